/*
 * Places a file in one run of consecutive disk blocks. kvat_writeKelvatraFile makes a scratch
 * directory beside the destination and keeps creating zero-filled scratch files until the block
 * map, read through kvat_longestRun and kvat_mapFragments, shows a run long enough. It then writes
 * the source data at that run's offset, renames the file over the destination and has the driver
 * compare the run's sectors with the data. Placement owns the descriptors, the scratch directory
 * and the buffer, so every early return closes, removes and wipes them. Two per-thread flags
 * change a placement: one wraps keys into the data, the other tolerates differences on the disk.
 */
#include "lib/placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/control.h"
#include "abi/sector.h"
#include "lib/driver_access.h"
#include "lib/key_wrap.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

// Zero by default; when nonzero, kvat_applyKeyBlock wraps the keys into the placement buffer
// before it is written to the run.
thread_local constinit std::uint8_t kvat_key_block_flag = 0;
// When nonzero, a placed copy whose sectors differ from the source, or could not be compared, is
// still reported as placed.
thread_local constinit std::uint8_t kvat_raw_rewrite_flag = 0;

namespace {

// mkstemp and mkdtemp template; the call replaces the six X's, so the same constant serves for the
// directory and for each attempt.
constexpr const char* kTempName = "kvat_XXXXXX";
// The "/" plus the template's 11 characters; it is added to a directory's length before any path
// is built from that directory.
constexpr std::size_t kTempNameRoom = 12;  // "/" and the name
// A comparison of 40 blocks goes to the driver as requests of 16, 16 and 8 blocks.
constexpr int kCompareChunk = 16;          // blocks per comparison request
// The extra blocks are added only when more than this many data blocks are needed, to leave room
// for the indirect block.
constexpr std::int64_t kExt2ExtraBlocks = 12;
constexpr const char* kControlDevice = "/dev/kvat";

// Writes a fixed text to the error stream, with no formatting.
void say(const char* text) { std::fputs(text, sys::err()); }

std::span<std::byte> bytesOf(unsigned char* data, std::size_t size) {
  return {reinterpret_cast<std::byte*>(data), size};
}

// Runs of consecutive blocks of a file: the count, and the longest run.
struct Runs {
  int count = 0;
  std::int32_t longest = 0, physical = 0, logical = 0;
};

// Fills all four fields at once; the result is kvat_longestRun's 0 or -1.
int measureRuns(int fd, Runs& runs) {
  return kvat_longestRun(fd, &runs.count, &runs.longest, &runs.physical, &runs.logical);
}

// Everything one placement holds, given back on every way out.
struct Placement {
  // The scratch directory on the destination's file system; all attempts are created inside it,
  // and the destructor removes it with whatever is still in it.
  std::string tempDir;
  // Only the newest attempt's path is kept; the earlier attempts stay in the directory until it is
  // removed.
  std::string tempPath;  // the newest attempt
  sys::UniqueFd source;
  sys::UniqueFd temp;
  // A calloc block of needed + extra blocks: zeros at first, then the source data at its front,
  // and with the key flag set the wrapped keys too.
  unsigned char* buffer = nullptr;
  std::size_t bufferSize = 0;

  // Closes both descriptors before removing the directory's files. The directory path is copied
  // into a writable buffer because kvat_removeTempDir appends entry names to it in place.
  ~Placement() {
    sys::SignalsHeld held;
    source.reset();
    temp.reset();
    if (!tempDir.empty()) {
      char path[KVAT_PATH_BUFFER];
      std::snprintf(path, sizeof path, "%s", tempDir.c_str());
      (void)kvat_removeTempDir(path, sizeof path);
    }
    if (buffer != nullptr) {
      // It may hold the wrapped key block.
      kvat_wipe(buffer, bufferSize);
      std::free(buffer);
    }
  }
};

// A new scratch file in the temporary directory: the newest attempt.
int createAttempt(Placement& p) {
  // The path is built before the length check but used only after it.
  std::string path = p.tempDir + "/" + kTempName;
  // Refuses paths that would not fit in KVAT_PATH_BUFFER, the buffer size kvat_removeTempDir later
  // works in.
  if (p.tempDir.size() + kTempNameRoom > KVAT_PATH_BUFFER) {
    say("path loo long!\n");
    return -1;
  }
  auto fd = sys::mkstemp(path);
  if (!fd) {
    std::fprintf(sys::err(), "unable to create temporary file %s!\n", path.c_str());
    return -1;
  }
  // Replaces the newest attempt; the previous attempt's file is never unlinked, so it keeps its
  // blocks allocated.
  p.temp.reset(*fd);
  p.tempPath = path;
  return 0;
}

// Fills the newest attempt with the zero buffer, so that the file system allocates its
// blocks now; ReiserFS must also unpack the file's tail into whole blocks.
int fillAttempt(Placement& p, bool reiserfs, bool firstTry) {
  // Writes the whole zero buffer, so the attempt is as large as the final file and its blocks are
  // allocated before they are measured.
  if (auto written = sys::writeAll(p.temp.get(), bytesOf(p.buffer, p.bufferSize)); !written) {
    std::fprintf(sys::err(), "could not write %d bytes in tempfile!\n", static_cast<int>(p.bufferSize));
    sys::perror(p.tempDir.c_str(), written.error());
    return -1;
  }
  if (reiserfs) {
    auto unpacked = sys::reiserfsUnpack(p.temp.get());
    // Only a lack of space fails here; any other unpack error is ignored, and the attempt is
    // measured anyway.
    if (!unpacked && unpacked.error() == ENOSPC) {
      say("Cannot unpack ReiserFS file!\n");
      // After the first try the path is printed with the error as well.
      if (!firstTry) sys::perror(p.tempPath.c_str(), ENOSPC);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int kvat_writeKelvatraFile(const char* source, const char* destination, int reserve,
                           kvat_file_location* location) {
  if (source == nullptr || location == nullptr) return -1;
  // With no destination, the placed copy replaces the source itself; the source is read in full
  // before the rename.
  if (destination == nullptr) destination = source;
  // Clamps reserve to 0..50000 percent; a reserve of 100 doubles the room given to the data.
  if (reserve > KVAT_PLACEMENT_MAX_RESERVE) reserve = KVAT_PLACEMENT_MAX_RESERVE;
  if (reserve < 0) reserve = 0;

  Placement p;
  {
    // Opening with create makes sure the destination exists, mode 0400 when it is new, so that
    // realpath can resolve it and its directory can be found.
    auto made = sys::open(destination, sys::kCreate | sys::kReadOnly, 0400);
    if (!made) {
      std::fprintf(sys::err(), "unable to open/create file %s!\n", destination);
      sys::perror(destination, made.error());
      return -1;
    }
    (void)sys::close(*made);
  }
  auto real = sys::realpath(destination);
  if (!real) {
    std::fprintf(sys::err(), "file not existing: %s\n", destination);
    return -1;
  }
  // The directory part of the resolved path; for a file in the root rfind returns 0, and the empty
  // string is passed to statfs as "/".
  const std::string directory = real->substr(0, real->rfind('/'));
  auto fs = sys::statfs(directory.empty() ? "/" : directory);
  if (!fs) {
    std::fprintf(sys::err(), "unable to get filesystem statistics for %s!\n", directory.c_str());
    return -1;
  }
  // Only ext2-type file systems get the block limit and the extra blocks; only ReiserFS gets its
  // tail unpacked.
  const bool ext2 = fs->type == KVAT_EXT2_MAGIC;
  const bool reiserfs = fs->type == KVAT_REISERFS_MAGIC;

  if (directory.size() + kTempNameRoom > KVAT_PATH_BUFFER) {
    say("path loo long!\n");
    return -1;
  }
  // The scratch directory sits next to the destination, on the same file system, so the final
  // rename keeps the placed file's blocks where they were measured.
  auto tempDir = sys::mkdtemp(directory + "/" + kTempName);
  if (!tempDir) {
    const std::string name = directory + "/" + kTempName;
    std::fprintf(sys::err(), "unable to create temporary directory %s!\n", name.c_str());
    sys::perror(name.c_str(), tempDir.error());
    return -1;
  }
  p.tempDir = *tempDir;

  auto src = sys::open(source, sys::kReadOnly);
  if (!src) {
    std::fprintf(sys::err(), "unable to open source file %s!\n", source);
    sys::perror(source, src.error());
    return -1;
  }
  p.source.reset(*src);

  // The first attempt is created before the sizes are known: its block size counts.
  if (createAttempt(p) != 0) return -1;
  // The first attempt's descriptor gives the block size of the file system the placement happens
  // on.
  auto sourceStat = sys::fstat(p.source.get());
  auto tempStat = sys::fstat(p.temp.get());
  if (!sourceStat || !tempStat) {
    say("stat() failed!\n");
    return -1;
  }
  const long blockSize = kvat_getBlocksize(p.temp.get());
  if (blockSize <= 0) return -1;
  // Sizes are taken as 32 bits. A source of 10000 bytes with reserve 50 gives fileSize 15000; with
  // B 4096, needed = (15000 + 4095) / 4096 = 4 blocks.
  const auto sourceSize = static_cast<std::uint32_t>(sourceStat->size);
  const auto B = static_cast<std::uint32_t>(blockSize);
  const std::uint32_t fileSize = sourceSize + static_cast<std::uint32_t>(reserve) * sourceSize / 100;
  const std::int64_t needed = (fileSize + B - 1) / B;

  std::int64_t extra = 0;
  if (ext2) {
    kvat_logMessage("needed blocks: %ld (blocksize %ld/%d)\n", static_cast<long>(needed), blockSize,
                    static_cast<int>(fs->bsize));
    // The limit is blockSize / 4 blocks, e.g. 1024 blocks for 4096-byte blocks.
    if (needed > blockSize / 4) {
      std::fprintf(sys::err(), "number of needed blocks (%ld) too big for ext2/ext3, maximum is %ld!\n",
                   static_cast<long>(needed), blockSize / 4);
      return -1;
    }
    // Past the direct blocks ext2 puts an indirect block among the data.
    if (needed > kExt2ExtraBlocks) extra = kExt2ExtraBlocks;
  }
  kvat_logMessage("filesize=%d, blocksize=%ld, needed blocks=%ld\n", static_cast<int>(fileSize), blockSize,
                  static_cast<long>(needed));
  // needed 20 on ext2 gives a buffer of 32 blocks. A zero size still allocates 1 byte, so a null
  // result means only that the allocation failed.
  p.bufferSize = static_cast<std::size_t>((needed + extra) * B);
  p.buffer = static_cast<unsigned char*>(std::calloc(p.bufferSize == 0 ? 1 : p.bufferSize, 1));
  if (p.buffer == nullptr) {
    say("kvat_writeKelvatraFile(): malloc failed\n");
    return -1;
  }
  if (fillAttempt(p, reiserfs, true) != 0) return -1;
  Runs runs;
  if (measureRuns(p.temp.get(), runs) != 0) return -1;
  // Counts the first attempt; with the loop there are at most KVAT_PLACEMENT_MAX_TRIES attempts in
  // all.
  int tries = 1;
  // Earlier attempts stay allocated, so each new one gets blocks further on.
  while (runs.longest < needed && tries < KVAT_PLACEMENT_MAX_TRIES) {
    // Closes the old attempt but keeps its file, then waits one second before the next attempt.
    p.temp.reset();
    (void)sys::sleep(1);
    if (createAttempt(p) != 0 || fillAttempt(p, reiserfs, false) != 0) return -1;
    if (measureRuns(p.temp.get(), runs) != 0) return -1;
    ++tries;
  }
  if (runs.longest < needed) {
    say("no unfragmented space found!\n");
    // -2 tells the caller that no long enough run was found, as opposed to any other failure.
    return -2;
  }
  kvat_logMessage("tries: %d, fragments: %d, biggest fragment (rel/abs) 0x%X/0x%X, length: %d\n", tries,
                  runs.count, static_cast<unsigned>(runs.logical), static_cast<unsigned>(runs.physical),
                  static_cast<int>(runs.longest));

  // The source bytes overwrite the front of the zero buffer; the bytes after them, up to needed
  // blocks, stay zero and form the reserve.
  auto got = sys::read(p.source.get(), bytesOf(p.buffer, sourceSize));
  if (!got || *got != sourceSize) {  // one read: the source is a regular file
    std::fprintf(sys::err(), "could not read %d bytes from file!\n", static_cast<int>(sourceSize));
    // A short read has no errno of its own, so it is reported as EIO.
    sys::perror(source, got ? EIO : got.error());
    return -1;
  }
  p.source.reset();

  // Byte offset of the longest run within the attempt, e.g. logical block 5 with B 4096 gives
  // 20480. Rewriting the data from there puts it exactly into that run; the blocks before it keep
  // their zeros.
  const std::uint64_t at = static_cast<std::uint64_t>(runs.logical) * B;
  // The run's needed blocks must lie inside what fillAttempt wrote.
  if (p.bufferSize < at + static_cast<std::uint64_t>(needed) * B) {
    say("strange: destination file too small!\n");
    return -1;
  }
  if (!sys::lseek(p.temp.get(), static_cast<std::int64_t>(at), sys::Whence::Set)) {
    std::fprintf(sys::err(), "could not lseek %ld bytes in file!\n", static_cast<long>(at));
    return -1;
  }
  // Runs over the whole buffer, but only its first needed blocks are written to the run.
  if (kvat_applyKeyBlock(p.buffer, static_cast<unsigned>(p.bufferSize)) != 0) return -1;
  const std::size_t dataBytes = static_cast<std::size_t>(needed) * B;
  if (auto written = sys::writeAll(p.temp.get(), bytesOf(p.buffer, dataBytes)); !written) {
    std::fprintf(sys::err(), "could not write %ld bytes in tempfile!\n", static_cast<long>(dataBytes));
    sys::perror(p.tempDir.c_str(), written.error());
    return -1;
  }
  // Taken while the placed file is still open; a 0 means the driver could not answer.
  const std::uint64_t partitionStart = kvat_getSectorOffset(p.temp.get());
  if (partitionStart == 0) {
    std::fprintf(sys::err(), "unable to request sector offset of partition (%s)!\n", p.tempPath.c_str());
    return -1;
  }
  (void)sys::fsync(p.temp.get());
  p.temp.reset();
  sys::sync();
  // A rename within one file system moves no blocks, so the run measured above stays the file's
  // data.
  if (auto renamed = sys::rename(p.tempPath, destination); !renamed) {
    say("unable to rename tempfile!\n");
    sys::perror(p.tempPath.c_str(), renamed.error());
    return -1;
  }
  // Compares only the source's bytes, not the reserve, with the sectors from the run's physical
  // start.
  const int compared = kvat_checkFileSectors(destination, runs.physical, p.buffer, static_cast<long>(sourceSize));
  if (compared > 0) {
    kvat_logMessage("kvat_writeKelvatraFile(): First difference in sector %d of the file!\n", compared - 1);
  } else if (compared == 0) {
    kvat_logMessage("kvat_writeKelvatraFile(): No differences.\n");
  }
  // The loader reads these sectors as they are: unverified data is no placement, unless
  // the caller writes them raw next and checks that write itself.
  if ((compared > 0 || (compared < 0 && sourceSize > 0)) && kvat_raw_rewrite_flag == 0) {
    std::fprintf(sys::err(), "placed file %s differs from its source on the disk!\n", destination);
    return -1;
  }
  // The location is filled only here, after success; block_count includes the reserve.
  location->block_size = static_cast<std::int32_t>(B);
  location->first_block = runs.physical;
  location->block_count = static_cast<std::int32_t>(needed);
  location->partition_start_low = static_cast<std::uint32_t>(partitionStart);
  location->partition_start_high = static_cast<std::uint32_t>(partitionStart >> 32);
  location->file_size = static_cast<std::int32_t>(sourceSize);
  return 0;
}

// The ioctl buffer's data points at the 64-bit result, and arg1 carries the file's descriptor; any
// failure gives 0.
std::uint64_t kvat_getSectorOffset(int fd) {
  if (fd < 0) return 0;
  std::uint64_t offset = 0;
  kvat_ioctl_buffer request{};
  request.size = sizeof offset;
  request.arg1 = static_cast<std::uint32_t>(fd);
  request.data = &offset;
  if (kvat_driverIoctl(request, KVAT_IOC_GET_SECTOR_OFFSET) != 0) return 0;
  return offset;
}

long kvat_getBlocksize(int fd) {
  // Prints the ioctl error and returns -1 when the block size cannot be read.
  auto size = sys::figetbsz(fd);
  if (!size) {
    say("kvat_getBlocksize(): ioctl failed (FIGETBSZ)");
    sys::perror(nullptr, size.error());
    return -1;
  }
  return *size;
}

// Allocates three parallel arrays of count entries. If any allocation fails, all three are freed
// and set to null, and count is left as it was.
int kvat_initFragmentList(kvat_fragment_list* list, int count) {
  if (list == nullptr) return -1;
  if (count <= 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(std::int32_t);
  list->logical_start = static_cast<std::int32_t*>(std::malloc(bytes));
  list->physical_start = static_cast<std::int32_t*>(std::malloc(bytes));
  list->length = static_cast<std::int32_t*>(std::malloc(bytes));
  if (list->logical_start == nullptr || list->physical_start == nullptr || list->length == nullptr) {
    kvat_freeFragmentList(list);
    return -2;
  }
  list->count = count;
  return 0;
}

// The arrays are set to null after freeing, so a second call does nothing; count is not changed.
void kvat_freeFragmentList(kvat_fragment_list* list) {
  if (list == nullptr) return;
  std::free(list->logical_start);
  std::free(list->physical_start);
  std::free(list->length);
  list->logical_start = list->physical_start = list->length = nullptr;
}

// Walks the file's blocks from 0 and starts a new run whenever a block does not follow the
// previous physical block; physical blocks 100, 101, 102, 300, 301 give two runs, of 3 and 2
// blocks.
int kvat_mapFragments(int fd, kvat_fragment_list* list) {
  // The list's count on entry is its capacity; it is reset and then counts the runs recorded.
  const int capacity = list != nullptr ? list->count : 0;
  if (list != nullptr) {
    list->count = 0;
    list->longest_length = 0;
  }
  int runs = 0;
  std::int32_t previous = 0, runLength = 0;
  // Closes the run recorded last: its length, and whether it is the longest so far.
  auto closeRun = [&] {
    // Nothing is closed before the first recorded run, or once runs exceed the capacity, because
    // the last recorded entry then belongs to an earlier run.
    if (list == nullptr || list->count == 0 || runs > capacity) return;
    const int index = list->count - 1;
    list->length[index] = runLength;
    if (runLength > list->longest_length) {
      list->longest_length = runLength;
      list->longest_physical = list->physical_start[index];
      list->longest_logical = list->logical_start[index];
    }
  };
  for (int block = 0;; ++block) {
    auto physical = sys::fibmap(fd, block);
    if (!physical) {
      say("ioctl: ");
      sys::perror(nullptr, physical.error());
      return -1;
    }
    // A physical block of 0, past the file's end or at a hole, ends the walk.
    if (*physical == 0) break;
    // The runs check makes the file's first block always start a new run.
    if (runs > 0 && *physical == previous + 1) {
      ++runLength;
    } else {
      closeRun();
      // Runs beyond the capacity are counted but not recorded.
      if (list != nullptr && list->count < capacity) {
        list->logical_start[list->count] = block;
        list->physical_start[list->count] = *physical;
        ++list->count;
      }
      ++runs;
      runLength = 1;
    }
    previous = *physical;
  }
  // Closes the last run, which no later block closed.
  closeRun();
  return runs;
}

int kvat_longestRun(int fd, int* runs, std::int32_t* length, std::int32_t* physical, std::int32_t* logical) {
  // First pass, with no list: it only counts the runs. A file with no blocks (count 0) is an
  // error.
  const int count = kvat_mapFragments(fd, nullptr);
  if (count <= 0) {
    std::fprintf(sys::err(), "wrong fragment count (%d)!\n", count);
    return -1;
  }
  kvat_fragment_list list{};
  if (kvat_initFragmentList(&list, count) != 0) {
    say("malloc failed!\n");
    return -1;
  }
  // Second pass into a list of exactly that size; the outputs are stored even when it fails, and
  // only the return value says whether they can be used.
  const int mapped = kvat_mapFragments(fd, &list);
  *runs = mapped;
  *length = list.longest_length;
  *physical = list.longest_physical;
  *logical = list.longest_logical;
  kvat_freeFragmentList(&list);
  return mapped < 0 ? -1 : 0;
}

int kvat_applyKeyBlock(unsigned char* data, unsigned size) {
  // Does nothing unless the key block flag is set; otherwise kvat_wrapKeys works on the buffer and
  // any nonzero result becomes -1.
  if (kvat_key_block_flag == 0) return 0;
  return kvat_wrapKeys(data, size) == 0 ? 0 : -1;
}

// Sends whole blocks in chunks of up to 16, then the remainder as one request: 70000 bytes with B
// 4096 give 17 whole blocks, sent as 16 and 1, and then 368 bytes.
int kvat_checkFileSectors(const char* path, long first_block, const unsigned char* data, long size) {
  auto fd = sys::open(path, sys::kReadOnly);
  if (!fd) {
    say("unable to open source file!\n");
    sys::perror(path, fd.error());
    return -1;
  }
  sys::UniqueFd file(*fd);
  auto st = sys::fstat(file.get());
  if (!st) {
    say("unable to get filesystem statistics!\n");
    sys::perror(path, st.error());
    return -1;
  }
  const long B = static_cast<long>(st->blksize);
  const long blocks = size / B;
  kvat_logMessage("kvat_checkFileSectors(): start_block= %ld, number_blocks = %ld, blocksize = %ld\n",
                  first_block, blocks, B);
  // Stays -1 when there is nothing to compare at all, i.e. size 0.
  int result = -1;
  auto compare = [&](long block, long count, long bytes, long offset) {
    kvat_ioctl_buffer request{};
    request.size = static_cast<std::uint32_t>(bytes);
    request.arg1 = static_cast<std::uint32_t>(file.get());
    request.arg2 = static_cast<std::uint32_t>(block);
    request.arg3 = static_cast<std::uint32_t>(count);
    request.data = const_cast<unsigned char*>(data + offset);  // only read by the driver
    if (kvat_driverIoctl(request, KVAT_IOC_CHECK_FILE_DATA) != 0) return -1;
    // The driver answers in arg2: 0 for equal, n > 0 for a difference in sector n - 1 of this
    // request.
    return static_cast<int>(request.arg2);
  };
  // The driver counts a difference from the request's first sector; the caller learns
  // the sector of the file.
  auto ofFile = [&](int answer, long blocksDone) {
    // With 8 sectors per block, an answer of 3 after 16 compared blocks becomes 3 + 128 = 131.
    return answer > 0 ? answer + static_cast<int>(blocksDone * (B / KVAT_SECTOR_SIZE)) : answer;
  };
  long done = 0;
  while (done < blocks) {
    const long chunk = blocks - done < kCompareChunk ? blocks - done : kCompareChunk;
    result = compare(first_block + done, chunk, chunk * B, done * B);
    // Stops at the first difference or failed request, without comparing the rest.
    if (result != 0) return ofFile(result, done);
    done += chunk;
  }
  // The last partial block is compared with its real byte count, so the zeros after the data are
  // not checked.
  if (size % B != 0) result = ofFile(compare(first_block + done, 1, size % B, done * B), done);
  return result;
}

// Protecting sets mode 0, then the ext2 attributes, then the driver's immutable flag. Unprotecting
// clears the driver flag first, then the attributes, and restores 0700 last.
int kvat_protectFile(const char* path, int on) {
  kvat_logMessage("kvat_protectFile(): %sprotect file %s\n", on ? "" : "un", path);
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    std::fprintf(sys::err(), "kvat_protectFile() unable to open file %s!\n", path);
    sys::perror(path, opened.error());
    return -1;
  }
  sys::UniqueFd file(*opened);
  auto ctlOpened = sys::open(kControlDevice, sys::kReadOnly);
  if (!ctlOpened) {
    say("open: ");
    sys::perror(kControlDevice, ctlOpened.error());
    return -1;
  }
  sys::UniqueFd ctl(*ctlOpened);
  const auto fdValue = static_cast<std::uint32_t>(file.get());
  // Immutable files refuse chmod: the mode goes first on, last off.
  if (on) {
    (void)sys::fchmod(file.get(), 0);
  } else if (auto cleared = sys::kvatIoctlValue(ctl.get(), KVAT_IOC_CLEAR_FILE_IMMUTABLE, fdValue); !cleared) {
    say("ioctl: ");
    sys::perror(kControlDevice, cleared.error());
    return -1;
  }
  auto fs = sys::fstatfs(file.get());
  if (!fs) {
    say("kvat_protectFile() statfs failed!\n");
    sys::perror(path, fs.error());
    return -1;
  }
  if (fs->type == KVAT_EXT2_MAGIC) {
    // When unprotecting, 0 is passed, which clears all of the file's ext2 attributes and not only
    // these two.
    constexpr std::uint32_t kImmutable = 0x10, kNoDump = 0x40;
    if (auto set = sys::ext2SetFlags(file.get(), on ? kImmutable | kNoDump : 0); !set) {
      // A failed attribute change is reported but does not fail the call.
      std::fprintf(sys::err(), "ioctl failed on fd %d!\n", file.get());
      sys::perror(path, set.error());
    }
  }
  if (on) {
    if (auto set = sys::kvatIoctlValue(ctl.get(), KVAT_IOC_SET_FILE_IMMUTABLE, fdValue); !set) {
      say("ioctl: ");
      sys::perror(kControlDevice, set.error());
      return -1;
    }
  } else {
    (void)sys::fchmod(file.get(), 0700);
  }
  return 0;
}

// Both wrappers return kvat_protectFile's 0 or -1.
int kvat_protect(const char* path) { return kvat_protectFile(path, 1); }
int kvat_unprotect(const char* path) { return kvat_protectFile(path, 0); }

// Appends each entry's name to the path in place, unprotects and unlinks that file, then cuts the
// path back at the saved length. Entries whose path would not fit are skipped, and rmdir then
// fails because the directory is not empty.
int kvat_removeTempDir(char* path, std::size_t size) {
  if (path == nullptr) return 0;
  const std::size_t length = std::strlen(path);
  if (length > size) return -1;
  auto entries = sys::readDir(path);
  if (!entries) {
    sys::perror("scandir", entries.error());
    return -1;
  }
  // Entries are sorted by name and handled in descending order.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
    if (e->name == "." || e->name == "..") continue;
    if (length + e->name.size() + 1 >= size) continue;
    std::snprintf(path + length, size - length, "/%s", e->name.c_str());
    (void)kvat_unprotect(path);
    if (auto gone = sys::unlink(path); !gone) sys::perror(path, gone.error());
    path[length] = '\0';
  }
  if (auto gone = sys::rmdir(path); !gone) {
    sys::perror(path, gone.error());
    return -1;
  }
  return 0;
}

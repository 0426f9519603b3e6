/*
 * Connects libext2fs to a SectorIo and wraps the resulting file system as an Ext2Volume. The
 * io_manager at the top turns libext2fs's block and byte requests into sector transfers; the
 * channel finds its SectorIo through an address printed into the channel name. Ext2Volume::open or
 * format builds an ext2_filsys over that channel, and each changing method calls stamp() first so
 * that inode and super block times come from the volume's clock through fs_->now. open marks the
 * file system as not clean, flush writes bitmaps and the super block when something is dirty, and
 * unmount restores the state saved at mount before closing. libext2fs error codes are turned into
 * errno values by errnoOf.
 */
#include "platform/vfs/ext2_volume.h"

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim::vfs {

namespace {

// ---------------------------------------------------------------------------------
// The io_manager: libext2fs asks for blocks of the channel's block size (or a byte
// count when the count is negative); they become whole-sector transfers on the
// SectorIo, with a read-modify-write only for the rare unaligned edges.

SectorIo* channelIo(io_channel channel) { return static_cast<SectorIo*>(channel->private_data); }

// Splits a byte range into whole-sector runs sent in one call and single-sector read-modify-write
// steps at unaligned edges. With S-byte sectors, offset S+10 and size 2S: the first pass copies
// S-10 bytes through the bounce sector, the second moves one whole sector at offset 2S, and the
// third copies the last 10 bytes through the bounce sector again.
errcode_t transfer(SectorIo& io, std::uint64_t offset, std::size_t size, void* data,
                   bool toDisk) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  // Allocated only when an unaligned edge occurs, then reused for later edges of the same
  // transfer.
  std::vector<std::uint8_t> bounce;
  while (size > 0) {
    const std::uint64_t sector = offset / KVAT_SECTOR_SIZE;
    const std::size_t within = offset % KVAT_SECTOR_SIZE;
    int rc;
    std::size_t done;
    if (within == 0 && size >= KVAT_SECTOR_SIZE) {
      // Rounds down to whole sectors; any tail shorter than a sector is handled by a later pass
      // through the bounce path.
      done = size - size % KVAT_SECTOR_SIZE;
      rc = toDisk ? io.writeSectors(sector, {bytes, done}) : io.readSectors(sector, {bytes, done});
    } else {
      bounce.resize(KVAT_SECTOR_SIZE);
      done = std::min<std::size_t>(size, KVAT_SECTOR_SIZE - within);
      // The sector is read even for a write so that bytes outside the copied range keep their
      // on-disk values.
      rc = io.readSectors(sector, bounce);
      if (rc == 0) {
        if (toDisk) {
          std::memcpy(bounce.data() + within, bytes, done);
          rc = io.writeSectors(sector, bounce);
        } else {
          std::memcpy(bytes, bounce.data() + within, done);
        }
      }
    }
    // A negative SectorIo result is taken as a negated errno and returned positive, which errnoOf
    // passes through; any positive result becomes EIO.
    if (rc != 0) return rc < 0 ? -rc : EIO;
    offset += done;
    bytes += done;
    size -= done;
  }
  return 0;
}

// A negative count is a byte count, a positive one a count of channel blocks. Negation goes
// through long so that the most negative int does not overflow. Example: -100 gives 100 bytes; 3
// with 4096-byte blocks gives 12288.
std::size_t transferSize(io_channel channel, int count) {
  return count < 0 ? static_cast<std::size_t>(-static_cast<long>(count))
                   : static_cast<std::size_t>(count) * static_cast<std::size_t>(channel->block_size);
}

// Declared ahead because sectorManager points at them, while ioOpen in turn stores a pointer to
// sectorManager.
errcode_t ioOpen(const char* name, int flags, io_channel* channel);
errcode_t ioClose(io_channel channel);

// Only recorded: transfers have no per-block buffers, and the size is used solely to turn block
// numbers into byte offsets.
errcode_t ioSetBlockSize(io_channel channel, int size) {
  channel->block_size = size;
  return 0;
}

errcode_t ioRead64(io_channel channel, unsigned long long block, int count, void* data) {
  return transfer(*channelIo(channel), block * static_cast<std::uint64_t>(channel->block_size),
                  transferSize(channel, count), data, false);
}

errcode_t ioWrite64(io_channel channel, unsigned long long block, int count, const void* data) {
  return transfer(*channelIo(channel), block * static_cast<std::uint64_t>(channel->block_size),
                  transferSize(channel, count), const_cast<void*>(data), true);
}

// The 32-bit entry points widen the block number and share the 64-bit path.
errcode_t ioRead(io_channel channel, unsigned long block, int count, void* data) {
  return ioRead64(channel, block, count, data);
}

errcode_t ioWrite(io_channel channel, unsigned long block, int count, const void* data) {
  return ioWrite64(channel, block, count, data);
}

// Takes a byte offset rather than a block number, so no block size is applied.
errcode_t ioWriteByte(io_channel channel, unsigned long offset, int count, const void* data) {
  if (count < 0) return EXT2_ET_INVALID_ARGUMENT;
  return transfer(*channelIo(channel), offset, static_cast<std::size_t>(count),
                  const_cast<void*>(data), true);
}

errcode_t ioFlush(io_channel) { return 0; }  // every write is already on its way down

// Every channel option is refused.
errcode_t ioSetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

// Discard, readahead and zero-out all report EXT2_ET_UNIMPLEMENTED for any range.
errcode_t ioUnsupported64(io_channel, unsigned long long, unsigned long long) {
  return EXT2_ET_UNIMPLEMENTED;
}

// Built by an immediately invoked lambda so every field not assigned here stays zeroed.
struct_io_manager sectorManager = [] {
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "kvat sector I/O manager";
  m.open = ioOpen;
  m.close = ioClose;
  m.set_blksize = ioSetBlockSize;
  m.read_blk = ioRead;
  m.write_blk = ioWrite;
  m.flush = ioFlush;
  m.write_byte = ioWriteByte;
  m.set_option = ioSetOption;
  m.read_blk64 = ioRead64;
  m.write_blk64 = ioWrite64;
  m.discard = ioUnsupported64;
  m.cache_readahead = ioUnsupported64;
  m.zeroout = ioUnsupported64;
  return m;
}();

// libext2fs opens a channel by name; the name carries the SectorIo's address.
std::string channelName(SectorIo& io) {
  // Large enough for the prefix and a printed pointer; ioOpen parses the same "%p" form back, so
  // the SectorIo must outlive every channel opened by this name.
  char name[64];
  std::snprintf(name, sizeof name, "sector-io:%p", static_cast<void*>(&io));
  return name;
}

// Rejects a null or malformed name and a null address with EXT2_ET_BAD_DEVICE_NAME; the open flags
// are ignored.
errcode_t ioOpen(const char* name, int, io_channel* channel) {
  void* io = nullptr;
  if (name == nullptr || std::sscanf(name, "sector-io:%p", &io) != 1 || io == nullptr) {
    return EXT2_ET_BAD_DEVICE_NAME;
  }
  auto* ch = new struct_io_channel{};
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = &sectorManager;
  // The name is copied so the channel owns it; ioClose frees it with delete[].
  ch->name = new char[std::strlen(name) + 1];
  std::strcpy(ch->name, name);
  // Starting block size until libext2fs calls set_blksize.
  ch->block_size = 1024;
  ch->refcount = 1;
  ch->flags = CHANNEL_FLAGS_WRITETHROUGH | CHANNEL_FLAGS_BLOCK_DEVICE;
  ch->private_data = io;
  *channel = ch;
  return 0;
}

errcode_t ioClose(io_channel channel) {
  // Only the last reference frees the name and the channel allocated in ioOpen.
  if (--channel->refcount > 0) return 0;
  delete[] channel->name;
  delete channel;
  return 0;
}

// ---------------------------------------------------------------------------------

int errnoOf(errcode_t rc) {
  if (rc > 0 && rc < 256) return static_cast<int>(rc);  // libext2fs passes errno through
  // Super block and feature problems map to EINVAL, which mount reports as no ext2 file system;
  // unlisted codes become EIO.
  switch (rc) {
    case EXT2_ET_BAD_MAGIC:
    case EXT2_ET_SB_CSUM_INVALID:
    case EXT2_ET_CORRUPT_SUPERBLOCK:
    case EXT2_ET_UNSUPP_FEATURE:
    case EXT2_ET_RO_UNSUPP_FEATURE:
    case EXT2_ET_UNEXPECTED_BLOCK_SIZE:
      return EINVAL;
    case EXT2_ET_FILE_NOT_FOUND:
      return ENOENT;
    case EXT2_ET_DIR_EXISTS:
      return EEXIST;
    case EXT2_ET_NO_DIRECTORY:
      return ENOTDIR;
    case EXT2_ET_DIR_NO_SPACE:
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_INODE_ALLOC_FAIL:
    case EXT2_ET_DIR_NO_SPACE_FOR_CSUM:
      return ENOSPC;
    case EXT2_ET_FILE_TOO_BIG:
      return EFBIG;
    case EXT2_ET_RO_FILSYS:
    case EXT2_ET_FILE_RO:
      return EROFS;
    case EXT2_ET_NO_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

Error failure(errcode_t rc) { return Error{errnoOf(rc)}; }

// Converts libext2fs directory entry types to the numbering used by dirent's d_type; an unknown
// type gives 0.
std::uint8_t directoryType(int ext2Type) {
  switch (ext2Type) {
    case EXT2_FT_REG_FILE: return 8;
    case EXT2_FT_DIR: return 4;
    case EXT2_FT_CHRDEV: return 2;
    case EXT2_FT_BLKDEV: return 6;
    case EXT2_FT_FIFO: return 1;
    case EXT2_FT_SOCK: return 12;
    case EXT2_FT_SYMLINK: return 10;
    default: return 0;
  }
}

// Supplies the entry type byte when a name is linked to an inode that already exists, as in
// addLink and rename.
int fileTypeOfMode(std::uint32_t mode) {
  switch (mode & LINUX_S_IFMT) {
    case LINUX_S_IFREG: return EXT2_FT_REG_FILE;
    case LINUX_S_IFDIR: return EXT2_FT_DIR;
    case LINUX_S_IFCHR: return EXT2_FT_CHRDEV;
    case LINUX_S_IFBLK: return EXT2_FT_BLKDEV;
    case LINUX_S_IFIFO: return EXT2_FT_FIFO;
    case LINUX_S_IFSOCK: return EXT2_FT_SOCK;
    case LINUX_S_IFLNK: return EXT2_FT_SYMLINK;
    default: return EXT2_FT_UNKNOWN;
  }
}

// Form is checked before length, so an over-long name containing '/' yields EINVAL, not
// ENAMETOOLONG.
Result<void> checkName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Error{EINVAL};
  }
  if (name.size() > EXT2_NAME_LEN) return Error{ENAMETOOLONG};
  return {};
}

// The low 16 bits go in i_uid/i_gid and the high 16 bits through the helpers. Example: uid 70000
// (0x11170) stores 0x1170 low and 1 high.
void setOwner(ext2_inode& inode, std::uint32_t uid, std::uint32_t gid) {
  inode.i_uid = static_cast<__u16>(uid);
  ext2fs_set_i_uid_high(inode, static_cast<__u16>(uid >> 16));
  inode.i_gid = static_cast<__u16>(gid);
  ext2fs_set_i_gid_high(inode, static_cast<__u16>(gid >> 16));
}

void setTimes(ext2_inode& inode, std::int64_t now, bool access, bool modify, bool change) {
  // Times are cut to 32 bits, the width of the on-disk fields.
  const auto t = static_cast<__u32>(now);
  if (access) inode.i_atime = t;
  if (modify) inode.i_mtime = t;
  if (change) inode.i_ctime = t;
}

// An open libext2fs file that is closed on every path.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Closes only a file still open; close() clears the pointer, so a file closed explicitly is
  // never closed twice.
  ~FileHandle() {
    if (file_ != nullptr) ext2fs_file_close(file_);
  }
  // Passing no inode lets libext2fs read it from disk.
  errcode_t open(ext2_filsys fs, Ino ino, int flags) { return ext2fs_file_open2(fs, ino, nullptr, flags, &file_); }
  ext2_file_t get() const { return file_; }
  errcode_t close() {
    const errcode_t rc = ext2fs_file_close(file_);
    file_ = nullptr;
    return rc;
  }

 private:
  ext2_file_t file_ = nullptr;
};

// Directory walks report through a callback with a private pointer.
template <class F>
errcode_t iterateDirectory(ext2_filsys fs, Ino dir, F&& visit) {
  // A captureless lambda converts to the plain function pointer libext2fs expects; priv carries
  // the caller's callable, whose return value (0, DIRENT_ABORT, DIRENT_CHANGED) steers the walk.
  auto trampoline = [](ext2_ino_t, int entry, ext2_dir_entry* dirent, int, int, char*,
                       void* priv) -> int { return (*static_cast<F*>(priv))(entry, dirent); };
  // With flags 0 empty slots are skipped, but "." and ".." are visited, which isEmptyDirectory and
  // setParent rely on.
  return ext2fs_dir_iterate2(fs, dir, 0, nullptr, trampoline, &visit);
}

}  // namespace

// ---------------------------------------------------------------------------------

Ext2Volume::Ext2Volume(bool writable, Clock clock) : writable_(writable), clock_(std::move(clock)) {}

Ext2Volume::~Ext2Volume() {
  // Frees without writing anything, so changes not yet flushed or closed are dropped; format
  // relies on this to discard a half-built file system.
  if (fs_ != nullptr) ext2fs_free(fs_);
}

// The volume's own time settings read fs_->now, so each changing method calls this first; without
// a clock the time is 0.
void Ext2Volume::stamp() { fs_->now = static_cast<time_t>(clock_ ? clock_() : 0); }

Result<std::unique_ptr<Ext2Volume>> Ext2Volume::open(SectorIo& io, bool writable, Clock clock) {
  // The volume owns fs_ as soon as it exists, so any failure after ext2fs_open2 frees the file
  // system through the destructor.
  std::unique_ptr<Ext2Volume> volume(new Ext2Volume(writable, std::move(clock)));
  const std::string name = channelName(io);
  int flags = EXT2_FLAG_64BITS;
  if (writable) flags |= EXT2_FLAG_RW;
  ext2_filsys fs = nullptr;
  if (errcode_t rc = ext2fs_open2(name.c_str(), nullptr, flags, 0, 0, &sectorManager, &fs)) {
    return failure(rc);
  }
  volume->fs_ = fs;
  // The bitmaps are loaded up front because allocation needs them and flush writes them back.
  if (errcode_t rc = ext2fs_read_bitmaps(fs)) return failure(rc);
  // Saved before the valid bit is cleared, so wasClean and unmount see the state found on disk.
  volume->mountState_ = fs->super->s_state;
  if (writable) {
    // A mounted file system is not clean until it is unmounted; only the primary
    // super block follows the changes, as with the kernel's driver.
    volume->stamp();
    fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    fs->super->s_state &= static_cast<__u16>(~EXT2_VALID_FS);
    fs->super->s_mnt_count++;
    fs->super->s_mtime = static_cast<__u32>(fs->now);
    ext2fs_mark_super_dirty(fs);
    // Written immediately, so the not-clean state is on disk before any file change.
    if (errcode_t rc = ext2fs_flush(fs)) return failure(rc);
  }
  return volume;
}

// Block size must be a power of two from 1024 to 65536. For 4096, ctz is 12, so s_log_block_size
// is 2. The block count rounds the device size down, and fewer than 64 blocks gives ENOSPC.
Result<void> Ext2Volume::format(SectorIo& io, const Ext2FormatOptions& options) {
  const std::uint32_t blockSize = options.blockSize;
  if (blockSize < 1024 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0) {
    return Error{EINVAL};
  }
  const std::uint64_t blocks = io.sectorCount() * KVAT_SECTOR_SIZE / blockSize;
  if (blocks < 64) return Error{ENOSPC};

  ext2_super_block param{};
  ext2fs_blocks_count_set(&param, blocks);
  param.s_log_block_size = static_cast<__u32>(__builtin_ctz(blockSize) - 10);
  param.s_rev_level = EXT2_DYNAMIC_REV;
  param.s_inode_size = 256;
  param.s_feature_incompat = EXT2_FEATURE_INCOMPAT_FILETYPE;
  param.s_feature_ro_compat =
      EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
  // At least 64 inodes. Example: 262144 blocks of 4096 bytes with 16384 bytes per inode gives
  // 65536 inodes.
  param.s_inodes_count = static_cast<__u32>(
      std::max<std::uint64_t>(blocks * blockSize / options.bytesPerInode, 64));
  // Five percent is reserved: 262144 blocks reserve 13107.
  ext2fs_r_blocks_count_set(&param, blocks * 5 / 100);

  const std::string name = channelName(io);
  // The new file system is a volume from the start: its own directory code makes
  // lost+found, and a failure on the way frees everything.
  const auto now = static_cast<__u32>(options.now);
  // The fixed clock makes every stamp() during formatting use options.now.
  Ext2Volume volume(true, [now] { return static_cast<std::int64_t>(now); });
  // fs_ is written straight into the volume, so its destructor frees it on any later failure.
  if (errcode_t rc = ext2fs_initialize(name.c_str(), EXT2_FLAG_64BITS, &param, &sectorManager, &volume.fs_)) {
    return failure(rc);
  }
  ext2_filsys fs = volume.fs_;
  fs->now = static_cast<time_t>(options.now);
  ext2_super_block* sb = fs->super;
  sb->s_mkfs_time = sb->s_wtime = sb->s_lastcheck = now;
  // -1 turns off checks forced by mount count.
  sb->s_max_mnt_count = -1;
  sb->s_state = EXT2_VALID_FS;
  // Copies sizeof s_uuid bytes, so options.uuid must hold at least that many.
  std::memcpy(sb->s_uuid, options.uuid.data(), sizeof sb->s_uuid);
  // strncpy pads a short label with zeros and cuts a long one without a terminator.
  std::strncpy(reinterpret_cast<char*>(sb->s_volume_name), options.label.c_str(),
               sizeof sb->s_volume_name);

  if (errcode_t rc = ext2fs_allocate_tables(fs)) return failure(rc);
  // The inode tables must read as zeros, whatever the sectors held before.
  for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
    if (errcode_t rc = ext2fs_zero_blocks2(fs, ext2fs_inode_table_loc(fs, group),
                                           static_cast<int>(fs->inode_blocks_per_group), nullptr,
                                           nullptr)) {
      return failure(rc);
    }
  }

  // The bad-blocks inode is counted as used and given an empty block list.
  ext2fs_mark_inode_bitmap2(fs->inode_map, EXT2_BAD_INO);
  ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
  if (errcode_t rc = ext2fs_update_bb_inode(fs, nullptr)) return failure(rc);
  // The root is its own parent, so its ".." points back to it.
  if (errcode_t rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr)) return failure(rc);
  // Every reserved inode below EXT2_FIRST_INODE is counted as used, so new inodes start there.
  for (ext2_ino_t ino = EXT2_ROOT_INO + 1; ino < EXT2_FIRST_INODE(fs->super); ++ino) {
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  }
  ext2fs_mark_ib_dirty(fs);

  // lost+found, grown to 16 KiB so that a checker has room to reconnect files.
  auto lostFound = volume.makeDirectory(EXT2_ROOT_INO, "lost+found", 0700, 0, 0);
  if (!lostFound) return Error{lostFound.error()};
  // Grows one block at a time; with 4096-byte blocks, 4096 becomes 8192, 12288 and 16384, three
  // expansions.
  for (;;) {
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(fs, *lostFound, &inode)) return failure(rc);
    if (EXT2_I_SIZE(&inode) >= 16 * 1024) break;
    if (errcode_t rc = ext2fs_expand_dir(fs, *lostFound)) return failure(rc);
  }

  // Writes everything out and clears volume.fs_, leaving the destructor nothing to free.
  if (errcode_t rc = ext2fs_close_free(&volume.fs_)) return failure(rc);
  return {};
}

bool Ext2Volume::wasClean() const {
  // Judged by the state at mount time: the valid bit set and the error bit clear.
  return (mountState_ & EXT2_VALID_FS) != 0 && (mountState_ & EXT2_ERROR_FS) == 0;
}

Result<void> Ext2Volume::unmount() {
  // A second unmount fails with EINVAL, because the first one clears fs_.
  if (fs_ == nullptr) return Error{EINVAL};
  if (writable_) {
    stamp();
    // The state it had at the mount goes back, as the kernel's driver writes it: a file
    // system mounted unchecked stays to be checked, whatever was written since.
    fs_->super->s_state = mountState_;
    ext2fs_mark_super_dirty(fs_);
  }
  // ext2fs_close_free also writes the dirty super block; fs_ is null afterwards even on failure,
  // so the destructor never frees it again.
  const errcode_t rc = ext2fs_close_free(&fs_);
  fs_ = nullptr;
  if (rc) return failure(rc);
  return {};
}

Result<void> Ext2Volume::flush() {
  if (!writable_) return {};
  // Only what changed since the last flush goes down: it runs after every command.
  if ((fs_->flags & (EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY)) == 0) return {};
  stamp();
  // Bitmaps are written explicitly; marking the super block dirty then makes ext2fs_flush write it
  // and the group descriptors with their current counts.
  if (errcode_t rc = ext2fs_write_bitmaps(fs_)) return failure(rc);
  ext2fs_mark_super_dirty(fs_);
  if (errcode_t rc = ext2fs_flush(fs_)) return failure(rc);
  return {};
}

std::uint32_t Ext2Volume::blockSize() const { return fs_->blocksize; }

Ext2Usage Ext2Volume::usage() const {
  Ext2Usage u;
  u.blockSize = fs_->blocksize;
  u.blocks = ext2fs_blocks_count(fs_->super);
  u.freeBlocks = ext2fs_free_blocks_count(fs_->super);
  const std::uint64_t reserved = ext2fs_r_blocks_count(fs_->super);
  // Reserved blocks are not offered; with 1000 free and 1300 reserved, 0 are available.
  u.availableBlocks = u.freeBlocks > reserved ? u.freeBlocks - reserved : 0;
  u.inodes = fs_->super->s_inodes_count;
  u.freeInodes = fs_->super->s_free_inodes_count;
  return u;
}

// Owner ids are joined from both halves, and blocks512 counts 512-byte units.
Result<Ext2Attributes> Ext2Volume::attributes(Ino ino) {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  Ext2Attributes a;
  a.mode = inode.i_mode;
  a.uid = inode_uid(inode);
  a.gid = inode_gid(inode);
  a.links = inode.i_links_count;
  a.flags = inode.i_flags;
  a.size = EXT2_I_SIZE(&inode);
  a.blocks512 = ext2fs_get_stat_i_blocks(fs_, reinterpret_cast<ext2_inode*>(&inode));
  a.atime = inode.i_atime;
  a.mtime = inode.i_mtime;
  a.ctime = inode.i_ctime;
  return a;
}

Result<Ino> Ext2Volume::lookup(Ino dir, std::string_view name) {
  // Length is checked before the cast to int; the name is not checked otherwise, so "." and ".."
  // resolve, which rename uses.
  if (name.size() > EXT2_NAME_LEN) return Error{ENAMETOOLONG};
  ext2_ino_t ino = 0;
  if (errcode_t rc = ext2fs_lookup(fs_, dir, name.data(), static_cast<int>(name.size()), nullptr, &ino)) {
    return failure(rc);
  }
  return ino;
}

Result<std::vector<Ext2Entry>> Ext2Volume::list(Ino dir) {
  std::vector<Ext2Entry> entries;
  const errcode_t rc = iterateDirectory(fs_, dir, [&](int, ext2_dir_entry* dirent) {
    // Names are copied by length because dirent names have no terminator; "." and ".." are
    // included.
    const int length = ext2fs_dirent_name_len(dirent);
    entries.push_back(Ext2Entry{std::string(dirent->name, static_cast<std::size_t>(length)),
                                dirent->inode, directoryType(ext2fs_dirent_file_type(dirent))});
    return 0;
  });
  if (rc) return failure(rc);
  return entries;
}

Result<void> Ext2Volume::checkNewName(Ino dir, std::string_view name) {
  if (auto ok = checkName(name); !ok) return ok;
  auto existing = lookup(dir, name);
  if (existing) return Error{EEXIST};
  // Only ENOENT means the name is free; other lookup errors are passed on.
  if (existing.error() != ENOENT) return Error{existing.error()};
  return {};
}

Result<void> Ext2Volume::linkName(Ino dir, std::string_view name, Ino ino, int fileType) {
  // The copy gives ext2fs_link a terminated string.
  const std::string n(name);
  for (int attempt = 0;; ++attempt) {
    const errcode_t rc = ext2fs_link(fs_, dir, n.c_str(), ino, fileType);
    if (rc == 0) return {};
    // One retry after growing the directory by one block; a second lack of space is returned,
    // mapped to ENOSPC.
    if (rc != EXT2_ET_DIR_NO_SPACE || attempt > 0) return failure(rc);
    if (errcode_t grown = ext2fs_expand_dir(fs_, dir)) return failure(grown);
  }
}

Result<void> Ext2Volume::adjustLinks(Ino ino, int delta) {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  // A delta of 0 is used only to set the change time.
  inode.i_links_count = static_cast<__u16>(inode.i_links_count + delta);
  setTimes(inode, fs_->now, false, false, true);
  if (errcode_t rc = ext2fs_write_inode(fs_, ino, &inode)) return failure(rc);
  return {};
}

Result<Ino> Ext2Volume::createFile(Ino dir, std::string_view name, std::uint32_t permissions,
                                   std::uint32_t uid, std::uint32_t gid) {
  stamp();
  if (auto ok = checkNewName(dir, name); !ok) return Error{ok.error()};
  // Only permission bits are kept from the caller; the type is always a regular file.
  const int mode = LINUX_S_IFREG | static_cast<int>(permissions & 07777);
  ext2_ino_t ino = 0;
  // ext2fs_new_inode only picks a free number; the bitmap is marked later by
  // ext2fs_inode_alloc_stats2.
  if (errcode_t rc = ext2fs_new_inode(fs_, dir, mode, nullptr, &ino)) return failure(rc);
  // The name goes in first: if the directory is full and cannot grow, nothing else
  // has been touched.
  if (auto ok = linkName(dir, name, ino, EXT2_FT_REG_FILE); !ok) return Error{ok.error()};
  ext2_inode inode{};
  inode.i_mode = static_cast<__u16>(mode);
  setOwner(inode, uid, gid);
  inode.i_links_count = 1;
  setTimes(inode, fs_->now, true, true, true);
  // ext2fs_write_new_inode also initialises the extra inode bytes beyond struct ext2_inode.
  if (errcode_t rc = ext2fs_write_new_inode(fs_, ino, &inode)) return failure(rc);
  ext2fs_inode_alloc_stats2(fs_, ino, +1, 0);
  if (auto ok = adjustLinks(dir, 0); !ok) return Error{ok.error()};  // directory ctime
  return ino;
}

Result<Ino> Ext2Volume::makeSymlink(Ino dir, std::string_view name, std::string_view target,
                                    std::uint32_t uid, std::uint32_t gid) {
  stamp();
  if (auto ok = checkNewName(dir, name); !ok) return Error{ok.error()};
  // An empty target gives ENOENT, and one of a block or more gives ENAMETOOLONG.
  if (target.empty()) return Error{ENOENT};
  if (target.size() >= fs_->blocksize) return Error{ENAMETOOLONG};
  const int mode = LINUX_S_IFLNK | 0777;
  ext2_ino_t ino = 0;
  if (errcode_t rc = ext2fs_new_inode(fs_, dir, mode, nullptr, &ino)) return failure(rc);
  if (auto ok = linkName(dir, name, ino, EXT2_FT_SYMLINK); !ok) return Error{ok.error()};
  ext2_inode inode{};
  inode.i_mode = static_cast<__u16>(mode);
  setOwner(inode, uid, gid);
  inode.i_links_count = 1;
  setTimes(inode, fs_->now, true, true, true);
  // A target shorter than i_block (60 bytes) is stored inline: 59 bytes fit, while 60 go to a data
  // block written after the inode, which also sets the size.
  const bool fast = target.size() < sizeof inode.i_block;
  if (fast) {
    std::memcpy(inode.i_block, target.data(), target.size());
    inode.i_size = static_cast<__u32>(target.size());
  }
  if (errcode_t rc = ext2fs_write_new_inode(fs_, ino, &inode)) return failure(rc);
  ext2fs_inode_alloc_stats2(fs_, ino, +1, 0);
  if (!fast) {
    auto written = write(ino, 0, std::as_bytes(std::span(target.data(), target.size())));
    if (!written) return Error{written.error()};
  }
  if (auto ok = adjustLinks(dir, 0); !ok) return Error{ok.error()};  // directory ctime
  return ino;
}

Result<std::string> Ext2Volume::readSymlink(Ino ino) {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  if (!LINUX_S_ISLNK(inode.i_mode)) return Error{EINVAL};
  const std::uint64_t size = EXT2_I_SIZE(&inode);
  // A fast link returns at most the 60 inline bytes.
  if (ext2fs_is_fast_symlink(&inode)) {
    return std::string(reinterpret_cast<const char*>(inode.i_block),
                       std::min<std::size_t>(size, sizeof inode.i_block));
  }
  // A slow link reads at most one block, then trims to the bytes actually read.
  std::string target(std::min<std::uint64_t>(size, fs_->blocksize), '\0');
  auto got = read(ino, 0, std::as_writable_bytes(std::span(target.data(), target.size())));
  if (!got) return Error{got.error()};
  target.resize(*got);
  return target;
}

Result<Ino> Ext2Volume::makeDirectory(Ino dir, std::string_view name, std::uint32_t permissions,
                                      std::uint32_t uid, std::uint32_t gid) {
  stamp();
  if (auto ok = checkNewName(dir, name); !ok) return Error{ok.error()};
  const int mode = LINUX_S_IFDIR | static_cast<int>(permissions & 07777);
  ext2_ino_t ino = 0;
  if (errcode_t rc = ext2fs_new_inode(fs_, dir, mode, nullptr, &ino)) return failure(rc);
  blk64_t block = 0;
  // The block is only chosen here; ext2fs_block_alloc_stats2 marks it after the inode is written.
  if (errcode_t rc = ext2fs_new_block2(fs_, 0, nullptr, &block)) return failure(rc);
  if (auto ok = linkName(dir, name, ino, EXT2_FT_DIR); !ok) return Error{ok.error()};

  char* contents = nullptr;
  // Builds the "." and ".." entries; on failure the name linked above is removed again.
  errcode_t rc = ext2fs_new_dir_block(fs_, ino, dir, &contents);
  if (rc == 0) rc = ext2fs_write_dir_block4(fs_, block, contents, 0, ino);
  if (contents != nullptr) ext2fs_free_mem(&contents);
  if (rc) {
    ext2fs_unlink(fs_, dir, std::string(name).c_str(), ino, 0);
    return failure(rc);
  }
  ext2_inode inode{};
  inode.i_mode = static_cast<__u16>(mode);
  setOwner(inode, uid, gid);
  // One link from the parent's entry and one from its own ".".
  inode.i_links_count = 2;
  inode.i_size = fs_->blocksize;
  inode.i_block[0] = static_cast<__u32>(block);
  ext2fs_iblk_set(fs_, &inode, 1);
  setTimes(inode, fs_->now, true, true, true);
  if (errcode_t wrc = ext2fs_write_new_inode(fs_, ino, &inode)) return failure(wrc);
  ext2fs_block_alloc_stats2(fs_, block, +1);
  // The last argument counts the inode as a directory in its group's statistics.
  ext2fs_inode_alloc_stats2(fs_, ino, +1, 1);
  // The parent gains a link for the child's "..".
  if (auto ok = adjustLinks(dir, +1); !ok) return Error{ok.error()};
  return ino;
}

Result<void> Ext2Volume::addLink(Ino dir, std::string_view name, Ino ino) {
  stamp();
  if (auto ok = checkNewName(dir, name); !ok) return ok;
  auto a = attributes(ino);
  if (!a) return Error{a.error()};
  // Directories cannot be hard-linked; a file at the link limit gives EMLINK.
  if (LINUX_S_ISDIR(a->mode)) return Error{EPERM};
  if (a->links >= EXT2_LINK_MAX) return Error{EMLINK};
  if (auto ok = linkName(dir, name, ino, fileTypeOfMode(a->mode)); !ok) return ok;
  return adjustLinks(ino, +1);
}

// Removes one name and returns the links left, computed from the count read before the unlink; the
// inode is never freed here, so the caller must call release when it chooses.
Result<std::uint32_t> Ext2Volume::removeLink(Ino dir, std::string_view name) {
  stamp();
  auto ino = lookup(dir, name);
  if (!ino) return Error{ino.error()};
  auto a = attributes(*ino);
  if (!a) return Error{a.error()};
  if (LINUX_S_ISDIR(a->mode)) return Error{EISDIR};
  if (errcode_t rc = ext2fs_unlink(fs_, dir, std::string(name).c_str(), *ino, 0)) return failure(rc);
  if (auto ok = adjustLinks(*ino, -1); !ok) return Error{ok.error()};
  if (auto ok = adjustLinks(dir, 0); !ok) return Error{ok.error()};
  return a->links - 1;
}

Result<bool> Ext2Volume::isEmptyDirectory(Ino dir) {
  bool empty = true;
  const errcode_t rc = iterateDirectory(fs_, dir, [&](int entry, ext2_dir_entry*) {
    // Stops at the first entry other than "." or "..".
    if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE) return 0;
    empty = false;
    return DIRENT_ABORT;
  });
  if (rc) return failure(rc);
  return empty;
}

Result<void> Ext2Volume::removeDirectory(Ino dir, std::string_view name) {
  stamp();
  // "." is refused with EINVAL and ".." with ENOTEMPTY.
  if (name == ".") return Error{EINVAL};
  if (name == "..") return Error{ENOTEMPTY};
  auto ino = lookup(dir, name);
  if (!ino) return Error{ino.error()};
  auto a = attributes(*ino);
  if (!a) return Error{a.error()};
  if (!LINUX_S_ISDIR(a->mode)) return Error{ENOTDIR};
  auto empty = isEmptyDirectory(*ino);
  if (!empty) return Error{empty.error()};
  if (!*empty) return Error{ENOTEMPTY};
  if (errcode_t rc = ext2fs_unlink(fs_, dir, std::string(name).c_str(), *ino, 0)) return failure(rc);
  // The parent loses the link held by the child's ".."; release then frees the child's blocks and
  // inode.
  if (auto ok = adjustLinks(dir, -1); !ok) return ok;
  return release(*ino);
}

Result<void> Ext2Volume::setParent(Ino dir, Ino parent) {
  // Rewrites only the ".." entry; DIRENT_CHANGED makes libext2fs write the block back.
  const errcode_t rc = iterateDirectory(fs_, dir, [&](int entry, ext2_dir_entry* dirent) {
    if (entry != DIRENT_DOT_DOT_FILE) return 0;
    dirent->inode = parent;
    return DIRENT_CHANGED | DIRENT_ABORT;
  });
  if (rc) return failure(rc);
  return {};
}

Result<Ext2Replaced> Ext2Volume::rename(Ino fromDir, std::string_view fromName, Ino toDir,
                                        std::string_view toName) {
  stamp();
  if (auto ok = checkName(fromName); !ok) return Error{ok.error()};
  if (auto ok = checkName(toName); !ok) return Error{ok.error()};
  auto ino = lookup(fromDir, fromName);
  if (!ino) return Error{ino.error()};
  auto source = attributes(*ino);
  if (!source) return Error{source.error()};
  const bool isDir = LINUX_S_ISDIR(source->mode);

  if (isDir) {
    // A directory may not move below itself.
    for (Ino up = toDir; up != kExt2RootIno;) {
      if (up == *ino) return Error{EINVAL};
      auto parent = lookup(up, "..");
      if (!parent) return Error{parent.error()};
      up = *parent;
    }
  }

  Ext2Replaced replaced;
  auto target = lookup(toDir, toName);
  if (target) {
    // Both names already refer to the same inode, so nothing changes and no error is returned.
    if (*target == *ino) return replaced;  // two names of one inode: nothing to do
    auto t = attributes(*target);
    if (!t) return Error{t.error()};
    const bool targetIsDir = LINUX_S_ISDIR(t->mode);
    if (isDir && !targetIsDir) return Error{ENOTDIR};
    if (!isDir && targetIsDir) return Error{EISDIR};
    if (targetIsDir) {
      auto empty = isEmptyDirectory(*target);
      if (!empty) return Error{empty.error()};
      if (!*empty) return Error{ENOTEMPTY};
      // An empty target directory is removed and freed outright, so replaced stays empty.
      if (auto ok = removeDirectory(toDir, toName); !ok) return Error{ok.error()};
    } else {
      auto left = removeLink(toDir, toName);
      if (!left) return Error{left.error()};
      // A replaced file's inode and remaining links are returned so the caller can decide whether
      // to release it.
      replaced = Ext2Replaced{*target, *left};
    }
  } else if (target.error() != ENOENT) {
    return Error{target.error()};
  }

  // The new name is linked before the old one is removed, so a failure here leaves the source
  // under its old name.
  if (auto ok = linkName(toDir, toName, *ino, fileTypeOfMode(source->mode)); !ok) return Error{ok.error()};
  if (errcode_t rc = ext2fs_unlink(fs_, fromDir, std::string(fromName).c_str(), *ino, 0)) {
    return failure(rc);
  }
  // A directory moving between parents gets a new "..", and the link it held moves from the old
  // parent to the new one; otherwise only change times are set.
  if (isDir && fromDir != toDir) {
    if (auto ok = setParent(*ino, toDir); !ok) return Error{ok.error()};
    if (auto ok = adjustLinks(fromDir, -1); !ok) return Error{ok.error()};
    if (auto ok = adjustLinks(toDir, +1); !ok) return Error{ok.error()};
  } else {
    if (auto ok = adjustLinks(fromDir, 0); !ok) return Error{ok.error()};
    if (toDir != fromDir) {
      if (auto ok = adjustLinks(toDir, 0); !ok) return Error{ok.error()};
    }
  }
  if (auto ok = adjustLinks(*ino, 0); !ok) return Error{ok.error()};
  return replaced;
}

Result<void> Ext2Volume::release(Ino ino) {
  stamp();
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  if (ext2fs_inode_has_valid_blocks2(fs_, &inode)) {
    // Frees every block from logical block 0 to the end.
    if (errcode_t rc = ext2fs_punch(fs_, ino, &inode, nullptr, 0, ~0ULL)) return failure(rc);
  }
  inode.i_links_count = 0;
  inode.i_size = 0;
  inode.i_size_high = 0;
  inode.i_dtime = static_cast<__u32>(fs_->now);
  if (errcode_t rc = ext2fs_write_inode(fs_, ino, &inode)) return failure(rc);
  // Clears the bitmap bit and lowers the counts; the last argument also lowers the group's
  // directory count for a directory.
  ext2fs_inode_alloc_stats2(fs_, ino, -1, isDir ? 1 : 0);
  return {};
}

Result<std::size_t> Ext2Volume::read(Ino ino, std::uint64_t offset, std::span<std::byte> buffer) {
  FileHandle file;
  if (errcode_t rc = file.open(fs_, ino, 0)) return failure(rc);
  if (errcode_t rc = ext2fs_file_llseek(file.get(), offset, EXT2_SEEK_SET, nullptr)) return failure(rc);
  std::size_t total = 0;
  while (total < buffer.size()) {
    // ext2fs_file_read takes an unsigned count, so the buffer is read in chunks of at most 2^30
    // bytes.
    const auto wanted =
        static_cast<unsigned>(std::min<std::size_t>(buffer.size() - total, 1u << 30));
    unsigned got = 0;
    if (errcode_t rc = ext2fs_file_read(file.get(), buffer.data() + total, wanted, &got)) {
      return failure(rc);
    }
    // A zero-byte read means end of file, so reads past the end return a short or zero total.
    if (got == 0) break;
    total += got;
  }
  return total;
}

Result<std::size_t> Ext2Volume::write(Ino ino, std::uint64_t offset, std::span<const std::byte> data) {
  stamp();
  FileHandle file;
  if (errcode_t rc = file.open(fs_, ino, EXT2_FILE_WRITE)) return failure(rc);
  if (errcode_t rc = ext2fs_file_llseek(file.get(), offset, EXT2_SEEK_SET, nullptr)) return failure(rc);
  std::size_t total = 0;
  errcode_t writeError = 0;
  while (total < data.size()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - total, 1u << 30));
    unsigned written = 0;
    writeError = ext2fs_file_write(file.get(), data.data() + total, chunk, &written);
    total += written;
    // Stops at the first error or zero-byte write, keeping what was written.
    if (writeError || written == 0) break;
  }
  // The last block is still in the file's buffer: writing it out allocates it, so the
  // block map is final when write returns.
  if (errcode_t rc = ext2fs_file_flush(file.get()); rc && !writeError) writeError = rc;
  ext2_inode* inode = ext2fs_file_get_inode(file.get());
  if (total > 0) {
    // The size only grows: offset 4000 with 200 bytes on a 1000-byte file gives 4200.
    if (offset + total > EXT2_I_SIZE(inode)) {
      if (errcode_t rc = ext2fs_inode_size_set(fs_, inode, offset + total)) return failure(rc);
    }
    setTimes(*inode, fs_->now, false, true, true);
    if (errcode_t rc = ext2fs_write_inode(fs_, ino, inode)) return failure(rc);
  }
  if (errcode_t rc = file.close(); rc && !writeError) writeError = rc;
  // An error is returned only when nothing was written; otherwise the partial total is.
  if (total == 0 && writeError) return failure(writeError);
  return total;
}

Result<void> Ext2Volume::truncate(Ino ino, std::uint64_t size) {
  stamp();
  FileHandle file;
  if (errcode_t rc = file.open(fs_, ino, EXT2_FILE_WRITE)) return failure(rc);
  // ext2fs_file_set_size2 frees blocks past a smaller size.
  if (errcode_t rc = ext2fs_file_set_size2(file.get(), size)) return failure(rc);
  ext2_inode* inode = ext2fs_file_get_inode(file.get());
  setTimes(*inode, fs_->now, false, true, true);
  if (errcode_t rc = ext2fs_write_inode(fs_, ino, inode)) return failure(rc);
  if (errcode_t rc = file.close()) return failure(rc);
  return {};
}

Result<void> Ext2Volume::setPermissions(Ino ino, std::uint32_t permissions) {
  stamp();
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  // The file type bits are kept; only the permission bits are replaced.
  inode.i_mode = static_cast<__u16>((inode.i_mode & LINUX_S_IFMT) | (permissions & 07777));
  setTimes(inode, fs_->now, false, false, true);
  if (errcode_t rc = ext2fs_write_inode(fs_, ino, &inode)) return failure(rc);
  return {};
}

Result<void> Ext2Volume::setFlags(Ino ino, std::uint32_t flags) {
  stamp();
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(fs_, ino, &inode)) return failure(rc);
  // The whole flag word is replaced, not merged.
  inode.i_flags = flags;
  setTimes(inode, fs_->now, false, false, true);
  if (errcode_t rc = ext2fs_write_inode(fs_, ino, &inode)) return failure(rc);
  return {};
}

Result<std::uint64_t> Ext2Volume::mapBlock(Ino ino, std::uint64_t logicalBlock) {
  blk64_t physical = 0;
  // With flags 0 nothing is allocated, and an unmapped block yields 0.
  if (errcode_t rc = ext2fs_bmap2(fs_, ino, nullptr, nullptr, 0, logicalBlock, nullptr, &physical)) {
    return failure(rc);
  }
  return static_cast<std::uint64_t>(physical);
}

}  // namespace sim::vfs

/*
 * Reads and writes a FAT12 or FAT16 volume with long names on a SectorIo. open parses the boot
 * sector into a FatGeometry and loads the first FAT copy into table_. Allocating and freeing
 * clusters change only that in-memory table, which reaches the disk through flush, while directory
 * entries and file data go through the SectorIo during each call. A FatFile names a file by its
 * parent's first cluster and the slot of its short entry. Directory code reads the whole
 * directory, builds 32-byte entries (long-name parts, then the short entry) and writes back only
 * the touched sectors with writeSlots.
 */
#include "platform/vfs/fat_volume.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace sim::vfs {

namespace {

constexpr std::size_t kEntrySize = 32;
constexpr std::uint8_t kLongNameAttr = 0x0F;
constexpr std::uint8_t kDeleted = 0xE5;
// A long-name part holds 13 two-byte characters, so a 255-character name needs 20 parts.
constexpr std::size_t kLongNameChars = 13;
constexpr std::size_t kMaxNameLength = 255;

// Little-endian field readers and writers for the on-disk structures; the writers store only the
// low 16 or 32 bits of v.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-insensitive only for ASCII letters; bytes from 0x80 up must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A long name may use any byte from 0x20 up except the nine listed characters.
bool validLongChar(unsigned char c) {
  return c >= 0x20 && std::strchr("\"*/:<>?\\|", c) == nullptr;
}

// An 8.3 name may use letters, digits, bytes from 0x80 up and the listed punctuation. Space and
// '.' are not allowed, so names containing them need an alias.
bool validShortChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// Every long-name part stores this checksum to tie it to its short entry: rotate the sum right one
// bit, then add the next of the 11 name bytes.
std::uint8_t shortChecksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// The displayed form of a short entry, with the lower-case marks Windows NT leaves.
std::string shortName(const std::uint8_t* e) {
  // Bits 0x08 and 0x10 of byte 12 ask for the base and the extension to be shown in lower case.
  const bool lowerBase = (e[12] & 0x08) != 0, lowerExt = (e[12] & 0x10) != 0;
  std::string name;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) {
    // A stored first byte of 0x05 stands for 0xE5, which would otherwise mark the entry as freed.
    char c = static_cast<char>(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    name += lowerBase ? lowerAscii(c) : c;
  }
  if (e[8] != ' ') {
    name += '.';
    for (int i = 8; i < 11 && e[i] != ' '; ++i) {
      name += lowerExt ? lowerAscii(static_cast<char>(e[i])) : static_cast<char>(e[i]);
    }
  }
  return name;
}

// A name that fits 8.3 exactly, each part in one case: stored as a short entry alone.
bool fitsShort(std::string_view name, std::array<std::uint8_t, 11>& out, std::uint8_t& caseFlags) {
  // Example: "readme.txt" fills README and TXT and sets both lower-case bits. "ReadMe.txt" mixes
  // cases in its base, so it fails and takes the long-name path.
  const auto dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.find('.') != std::string_view::npos)) return false;
  caseFlags = 0;
  auto part = [&](std::string_view s, std::size_t at, std::uint8_t lowerFlag) {
    bool lower = false, upper = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!validShortChar(c)) return false;
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      out[at + i] = static_cast<std::uint8_t>(upperAscii(static_cast<char>(c)));
    }
    if (lower && upper) return false;
    if (lower) caseFlags |= lowerFlag;
    return true;
  };
  out.fill(' ');
  // A name whose first byte would read as the freed mark also takes the long-name path.
  return part(base, 0, 0x08) && part(ext, 8, 0x10) && out[0] != kDeleted;
}

// The numbered short alias ("BASIS~N.EXT") of a long name, unique among `taken`.
std::array<std::uint8_t, 11> shortAlias(std::string_view name, const std::set<std::string>& taken) {
  // Example: "My Long File.txt" loses its spaces and becomes MYLONGFILE.TXT; any other disallowed
  // character becomes '_'.
  std::string clean;
  for (char c : name) {
    if (c == ' ') continue;
    clean += validShortChar(static_cast<unsigned char>(c)) || c == '.' ? upperAscii(c) : '_';
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(clean.begin());
  // Only the last dot starts the extension; earlier dots are dropped from the base, and the
  // extension is cut to 3 characters.
  const auto dot = clean.rfind('.');
  std::string base = clean.substr(0, dot), ext = dot == std::string::npos ? "" : clean.substr(dot + 1);
  std::erase(base, '.');
  if (base.empty()) base.push_back('_');
  ext = ext.substr(0, 3);
  // Built in a plain buffer: GCC's -O3 sees phantom overlaps in std::string sums here.
  for (unsigned n = 1;; ++n) {
    char tail[12];
    // Tries ~1, ~2 and so on until the 11 bytes are not in taken, cutting the base so base plus
    // tail fit in 8 bytes. Example: base MYLONGFILE with "~1" keeps 6 characters and gives
    // MYLONG~1 with extension TXT.
    const auto tailLength = static_cast<std::size_t>(std::snprintf(tail, sizeof tail, "~%u", n));
    const std::size_t keep = std::min(base.size(), 8 - std::min<std::size_t>(tailLength, 7));
    std::array<std::uint8_t, 11> out;
    out.fill(' ');
    std::memcpy(out.data(), base.data(), keep);
    std::memcpy(out.data() + keep, tail, std::min<std::size_t>(tailLength, 8 - keep));
    std::memcpy(out.data() + 8, ext.data(), ext.size());
    if (!taken.contains(std::string(out.begin(), out.end()))) return out;
  }
}

// Rejects names the long-name form cannot hold: empty or dot names, more than 255 bytes, control
// or reserved characters, or a trailing dot or space.
Result<void> checkName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return Error{EINVAL};
  if (name.size() > kMaxNameLength) return Error{ENAMETOOLONG};
  for (char c : name) {
    if (!validLongChar(static_cast<unsigned char>(c))) return Error{EINVAL};
  }
  if (name.back() == '.' || name.back() == ' ') return Error{EINVAL};
  return {};
}

}  // namespace

// Example: 1 reserved sector, 2 FATs of 9 sectors and 224 root entries put the root at sector 19,
// taking 14 sectors, and the data at 33. With 2880 sectors and 1 sector per cluster, that makes
// 2847 clusters, so FAT12.
Result<FatGeometry> parseFatBootSector(std::span<const std::uint8_t> s, std::uint64_t sectorCount) {
  if (s.size() < KVAT_SECTOR_SIZE || s[510] != 0x55 || s[511] != 0xAA) return Error{EINVAL};
  FatGeometry g;
  g.bytesPerSector = le16(&s[11]);
  g.sectorsPerCluster = s[13];
  g.reservedSectors = le16(&s[14]);
  g.fatCount = s[16];
  g.rootEntries = le16(&s[17]);
  // The 16-bit count is 0 when the volume needs the 32-bit field.
  g.totalSectors = le16(&s[19]) != 0 ? le16(&s[19]) : le32(&s[32]);
  g.sectorsPerFat = le16(&s[22]);
  const std::uint32_t spc = g.sectorsPerCluster;
  // Only 512-byte sectors and power-of-two cluster sizes are accepted, and a volume claiming more
  // sectors than the device is refused.
  if (g.bytesPerSector != KVAT_SECTOR_SIZE || spc == 0 || (spc & (spc - 1)) != 0 || g.reservedSectors == 0 ||
      g.fatCount == 0 || g.fatCount > 4 || g.rootEntries == 0 || g.sectorsPerFat == 0 ||
      g.totalSectors > sectorCount) {
    return Error{EINVAL};
  }
  g.rootStart = g.reservedSectors + g.fatCount * g.sectorsPerFat;
  g.rootSectors = (g.rootEntries * kEntrySize + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE;
  g.dataStart = g.rootStart + g.rootSectors;
  if (g.dataStart >= g.totalSectors) return Error{EINVAL};
  g.clusterCount = (g.totalSectors - g.dataStart) / spc;
  if (g.clusterCount == 0 || g.clusterCount >= 65525) return Error{EINVAL};
  // The cluster count alone picks the type: below 4085 is FAT12, below 65525 FAT16, and anything
  // larger was refused above.
  g.bits = g.clusterCount < 4085 ? 12 : 16;
  // Each FAT must have room for one entry per cluster plus the two reserved entries.
  if (static_cast<std::uint64_t>(g.clusterCount + 2) * g.bits >
      static_cast<std::uint64_t>(g.sectorsPerFat) * KVAT_SECTOR_SIZE * 8) {
    return Error{EINVAL};
  }
  return g;
}

// Reads sector 0, checks it and loads the table. Nothing else is read until a call needs it.
Result<std::unique_ptr<FatVolume>> FatVolume::open(SectorIo& io, bool writable, Clock clock) {
  std::vector<std::uint8_t> boot(KVAT_SECTOR_SIZE);
  if (io.readSectors(0, boot) != 0) return Error{EIO};
  auto g = parseFatBootSector(boot, io.sectorCount());
  if (!g) return Error{g.error()};
  std::unique_ptr<FatVolume> v(new FatVolume(io, writable, std::move(clock), *g));
  if (auto ok = v->loadTable(); !ok) return Error{ok.error()};
  return v;
}

FatVolume::FatVolume(SectorIo& io, bool writable, Clock clock, FatGeometry g)
    : io_(io), writable_(writable), clock_(std::move(clock)), g_(g) {}

FatVolume::~FatVolume() = default;

FatFile FatVolume::rootDirectory() {
  FatFile root;
  root.attr = kFatDirectory;
  return root;
}

// Reads the first FAT copy into table_, one value per cluster, including the reserved entries 0
// and 1.
Result<void> FatVolume::loadTable() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g_.sectorsPerFat) * KVAT_SECTOR_SIZE);
  if (io_.readSectors(g_.reservedSectors, bytes) != 0) return Error{EIO};
  table_.resize(g_.clusterCount + 2);
  for (std::uint32_t c = 0; c < table_.size(); ++c) {
    if (g_.bits == 16) {
      table_[c] = le16(&bytes[c * 2]);
    } else {
      // Entry c starts at byte c*3/2. Entry 2 reads bytes 3–4 and keeps the low 12 bits; entry 3
      // reads bytes 4–5 and keeps the high 12.
      const std::uint32_t pair = le16(&bytes[c * 3 / 2]);
      table_[c] = (c & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
  }
  // Keeps the raw bytes of entries 0 and 1 so flush can restore them unchanged.
  reservedTableBytes_.assign(bytes.begin(), bytes.begin() + (g_.bits == 16 ? 4 : 3));
  return {};
}

// Does nothing unless the table changed on a writable volume. It rebuilds the whole FAT image from
// table_ and writes it over every copy.
Result<void> FatVolume::flush() {
  if (!tableDirty_ || !writable_) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g_.sectorsPerFat) * KVAT_SECTOR_SIZE, 0);
  // In FAT12 two entries share three bytes, with one byte split between them; each write keeps the
  // other entry's half of that shared byte.
  for (std::uint32_t c = 2; c < table_.size(); ++c) {
    if (g_.bits == 16) {
      put16(&bytes[c * 2], table_[c]);
    } else {
      std::uint8_t* p = &bytes[c * 3 / 2];
      if ((c & 1) != 0) {
        p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | (table_[c] << 4));
        p[1] = static_cast<std::uint8_t>(table_[c] >> 4);
      } else {
        p[0] = static_cast<std::uint8_t>(table_[c]);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((table_[c] >> 8) & 0x0F));
      }
    }
  }
  // Entries 0 and 1 (media byte, clean marks) stay as they were.
  std::copy(reservedTableBytes_.begin(), reservedTableBytes_.end(), bytes.begin());
  for (std::uint32_t copy = 0; copy < g_.fatCount; ++copy) {
    if (io_.writeSectors(g_.reservedSectors + copy * g_.sectorsPerFat, bytes) != 0) return Error{EIO};
  }
  tableDirty_ = false;
  return {};
}

// Free clusters are counted by scanning table_ on each call.
FatUsage FatVolume::usage() const {
  FatUsage u;
  u.clusterBytes = g_.sectorsPerCluster * KVAT_SECTOR_SIZE;
  u.clusters = g_.clusterCount;
  u.freeClusters = static_cast<std::uint32_t>(std::count(table_.begin() + 2, table_.end(), 0u));
  return u;
}

// FAT12 values from 0xFF8 and FAT16 values from 0xFFF8 end a chain.
bool FatVolume::isEnd(std::uint32_t value) const {
  return value >= (g_.bits == 16 ? 0xFFF8u : 0xFF8u);
}

std::uint32_t FatVolume::next(std::uint32_t cluster) const { return table_[cluster]; }

// Follows the table from first until 0 or an end mark; a first cluster of 0 gives an empty chain.
Result<std::vector<std::uint32_t>> FatVolume::chain(std::uint32_t first) const {
  std::vector<std::uint32_t> clusters;
  for (std::uint32_t c = first; c != 0 && !isEnd(c);) {
    // A value outside 2..clusterCount+1, or a chain longer than the cluster count (a loop), is
    // reported as EIO.
    if (c < 2 || c >= table_.size() || clusters.size() > g_.clusterCount) return Error{EIO};
    clusters.push_back(c);
    c = next(c);
  }
  return clusters;
}

// Searches round-robin from nextFree_, wrapping from the last cluster to 2, and marks the cluster
// found as a chain end. Example with 100 clusters and nextFree_ 50: clusters 50–101 are tried,
// then 2–49.
Result<std::uint32_t> FatVolume::allocate() {
  const std::uint32_t total = g_.clusterCount;
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::uint32_t c = 2 + (nextFree_ - 2 + i) % total;
    if (table_[c] == 0) {
      table_[c] = g_.bits == 16 ? 0xFFFF : 0xFFF;
      nextFree_ = c + 1 < table_.size() ? c + 1 : 2;
      tableDirty_ = true;
      return c;
    }
  }
  return Error{ENOSPC};
}

// A chain that cannot be walked is left allocated; an empty chain leaves the table unmarked.
void FatVolume::freeChain(std::uint32_t first) {
  auto clusters = chain(first);
  if (!clusters) return;
  for (std::uint32_t c : *clusters) table_[c] = 0;
  tableDirty_ = tableDirty_ || !clusters->empty();
}

// Cluster n starts at dataStart + (n-2) * sectorsPerCluster, because clusters 0 and 1 have no
// data.
Result<void> FatVolume::zeroCluster(std::uint32_t cluster) {
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(g_.sectorsPerCluster) * KVAT_SECTOR_SIZE, 0);
  if (io_.writeSectors(g_.dataStart + (cluster - 2) * g_.sectorsPerCluster, zeros) != 0) return Error{EIO};
  return {};
}

// Appends newly allocated clusters until the chain is `clusters` long. Clusters linked before a
// failure stay in the chain.
Result<void> FatVolume::growTo(FatFile& file, std::uint32_t clusters) {
  auto have = chain(file.first);
  if (!have) return Error{have.error()};
  std::uint32_t last = have->empty() ? 0 : have->back();
  for (std::size_t n = have->size(); n < clusters; ++n) {
    auto c = allocate();
    if (!c) return Error{c.error()};
    // New directory clusters are zeroed so their first entry reads as the end mark in list and
    // findFreeSlots.
    if (file.isDirectory()) {
      if (auto ok = zeroCluster(*c); !ok) return ok;
    }
    // An empty file's first cluster goes into file.first, and the caller must store it in the
    // entry.
    if (last == 0) {
      file.first = *c;
    } else {
      table_[last] = *c;
    }
    last = *c;
  }
  return {};
}

// Without a clock the time is 0, which falls before 1980, so the stamp becomes 1980-01-01 00:00.
void FatVolume::stampNow(std::uint16_t& date, std::uint16_t& time) const {
  std::time_t t = clock_ ? static_cast<std::time_t>(clock_()) : 0;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  if (tm.tm_year < 80) {  // FAT's dates begin in 1980
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = 80;
  }
  // Example: 2020-03-15 12:30:41 encodes year 40, month 3, day 15 and hour 12, minute 30, 20
  // two-second units, so the odd second is dropped.
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Returns the directory's raw entries: the fixed root area, or every cluster of a subdirectory's
// chain joined in order.
Result<std::vector<std::uint8_t>> FatVolume::readDirectory(const FatFile& dir) {
  std::vector<std::uint8_t> bytes;
  if (dir.isRoot()) {
    bytes.resize(static_cast<std::size_t>(g_.rootSectors) * KVAT_SECTOR_SIZE);
    if (io_.readSectors(g_.rootStart, bytes) != 0) return Error{EIO};
    // The root's last sector may hold more bytes than its entries, so only rootEntries slots are
    // returned.
    bytes.resize(static_cast<std::size_t>(g_.rootEntries) * kEntrySize);
    return bytes;
  }
  auto clusters = chain(dir.first);
  if (!clusters) return Error{clusters.error()};
  const std::size_t clusterBytes = static_cast<std::size_t>(g_.sectorsPerCluster) * KVAT_SECTOR_SIZE;
  bytes.resize(clusters->size() * clusterBytes);
  for (std::size_t i = 0; i < clusters->size(); ++i) {
    std::span<std::uint8_t> part(bytes.data() + i * clusterBytes, clusterBytes);
    if (io_.readSectors(g_.dataStart + ((*clusters)[i] - 2) * g_.sectorsPerCluster, part) != 0) return Error{EIO};
  }
  return bytes;
}

// Lists the directory's sectors in order, then for each sector the entries touch, reads it,
// overlays the entries and writes it back.
Result<void> FatVolume::writeSlots(const FatFile& dir, std::size_t firstSlot,
                                   std::span<const std::uint8_t> entries) {
  std::vector<std::uint64_t> sectors;  // the directory's sectors in order
  if (dir.isRoot()) {
    for (std::uint32_t s = 0; s < g_.rootSectors; ++s) sectors.push_back(g_.rootStart + s);
  } else {
    auto clusters = chain(dir.first);
    if (!clusters) return Error{clusters.error()};
    for (std::uint32_t c : *clusters) {
      for (std::uint32_t s = 0; s < g_.sectorsPerCluster; ++s) {
        sectors.push_back(g_.dataStart + (c - 2) * g_.sectorsPerCluster + s);
      }
    }
  }
  const std::size_t perSector = KVAT_SECTOR_SIZE / kEntrySize;
  std::vector<std::uint8_t> buffer(KVAT_SECTOR_SIZE);
  for (std::size_t done = 0; done < entries.size() / kEntrySize;) {
    const std::size_t slot = firstSlot + done;
    // 16 entries fit a sector, so slot 17 lies in the second sector at position 1. A slot past the
    // directory's end is EIO.
    const std::size_t index = slot / perSector;
    if (index >= sectors.size()) return Error{EIO};
    if (io_.readSectors(sectors[index], buffer) != 0) return Error{EIO};
    for (std::size_t s = slot % perSector; s < perSector && done < entries.size() / kEntrySize; ++s, ++done) {
      std::memcpy(&buffer[s * kEntrySize], &entries[done * kEntrySize], kEntrySize);
    }
    if (io_.writeSectors(sectors[index], buffer) != 0) return Error{EIO};
  }
  return {};
}

namespace {

// Rebuilds a directory FatFile from the cluster number that a FatFile keeps in dir.
FatFile directoryOf(std::uint32_t cluster) {
  FatFile d = FatVolume::rootDirectory();
  d.first = cluster;
  return d;
}

}  // namespace

// Rewrites the attribute, first cluster, size and write stamp inside the existing short entry. For
// a nameless file (slot < 0) it does nothing.
Result<void> FatVolume::storeEntry(const FatFile& file) {
  if (file.slot < 0) return {};
  auto bytes = readDirectory(directoryOf(file.dir));
  if (!bytes) return Error{bytes.error()};
  const std::size_t at = static_cast<std::size_t>(file.slot) * kEntrySize;
  if (at + kEntrySize > bytes->size()) return Error{EIO};
  std::array<std::uint8_t, kEntrySize> e;
  std::memcpy(e.data(), bytes->data() + at, kEntrySize);
  e[11] = file.attr;
  put16(&e[20], file.first >> 16);
  put16(&e[26], file.first & 0xFFFF);
  // Directories keep size 0 on disk.
  put32(&e[28], file.isDirectory() ? 0 : file.size);
  put16(&e[22], file.time);
  put16(&e[24], file.date);
  return writeSlots(directoryOf(file.dir), static_cast<std::size_t>(file.slot), e);
}

// Walks the entries up to the end mark, collecting long-name parts until the short entry they
// belong to. Freed, volume-label and dot entries are not returned.
Result<std::vector<FatEntry>> FatVolume::list(const FatFile& dir) {
  auto bytes = readDirectory(dir);
  if (!bytes) return Error{bytes.error()};
  std::vector<FatEntry> out;
  std::u16string longName;
  int expected = 0;
  std::uint8_t checksum = 0;
  for (std::size_t slot = 0; slot * kEntrySize < bytes->size(); ++slot) {
    const std::uint8_t* e = bytes->data() + slot * kEntrySize;
    if (e[0] == 0) break;
    if (e[0] == kDeleted) {
      expected = 0;
      continue;
    }
    if (e[11] == kLongNameAttr) {
      const int ord = e[0] & 0x3F;
      // The part with bit 0x40 comes first and carries the highest ordinal, e.g. 2 for a
      // 20-character name. It sizes the buffer and fixes the checksum the other parts must match.
      if ((e[0] & 0x40) != 0) {
        longName.assign(static_cast<std::size_t>(ord) * kLongNameChars, u'\0');
        expected = ord;
        checksum = e[13];
      }
      // A part out of order or with a different checksum drops the long name, and the short entry
      // then shows its 8.3 name.
      if (ord == 0 || ord != expected || e[13] != checksum) {
        expected = 0;
        continue;
      }
      // Byte offsets of the 13 two-byte characters inside a long-name part.
      static constexpr int kOffsets[kLongNameChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (std::size_t i = 0; i < kLongNameChars; ++i) {
        longName[(static_cast<std::size_t>(ord) - 1) * kLongNameChars + i] =
            static_cast<char16_t>(le16(e + kOffsets[i]));
      }
      --expected;
      continue;
    }
    // The long name applies only when every part arrived and its checksum matches this short
    // entry.
    const bool haveLong = expected == 0 && !longName.empty() && shortChecksum(e) == checksum;
    if ((e[11] & kFatVolumeLabel) != 0 || e[0] == '.') {
      longName.clear();
      continue;
    }
    FatEntry entry;
    if (haveLong) {
      for (char16_t c : longName) {
        if (c == 0 || c == 0xFFFF) break;
        // Characters are narrowed one by one: a value above 0xFF becomes '?', and 0 or 0xFFFF
        // padding ends the name.
        entry.name += c < 0x100 ? static_cast<char>(c) : '?';
      }
    }
    if (entry.name.empty()) entry.name = shortName(e);
    longName.clear();
    expected = 0;
    // Identity of the file: its parent's first cluster and the slot of its short entry.
    entry.file.dir = dir.first;
    entry.file.slot = static_cast<std::int64_t>(slot);
    entry.file.attr = e[11];
    entry.file.first = static_cast<std::uint32_t>(le16(e + 20)) << 16 | le16(e + 26);
    entry.file.size = le32(e + 28);
    entry.file.time = le16(e + 22);
    entry.file.date = le16(e + 24);
    out.push_back(std::move(entry));
  }
  return out;
}

// Matches against both the long name and the 8.3 alias, ignoring ASCII case. The directory is read
// a second time to get the raw short names.
Result<FatEntry> FatVolume::lookup(const FatFile& dir, std::string_view name) {
  auto entries = list(dir);
  if (!entries) return Error{entries.error()};
  auto bytes = readDirectory(dir);
  if (!bytes) return Error{bytes.error()};
  for (auto& e : *entries) {
    const std::string alias = shortName(bytes->data() + e.file.slot * kEntrySize);
    if (sameName(e.name, name) || sameName(alias, name)) return std::move(e);
  }
  return Error{ENOENT};
}

// Returns the first slot of count free entries in a row, either freed entries or space from the
// end mark on. When none exist, it grows a subdirectory and searches again; dirSlots reports the
// size searched.
Result<std::size_t> FatVolume::findFreeSlots(FatFile& dir, std::size_t count, std::size_t& dirSlots) {
  for (;;) {
    auto bytes = readDirectory(dir);
    if (!bytes) return Error{bytes.error()};
    dirSlots = bytes->size() / kEntrySize;
    std::size_t run = 0;
    // Example: count 3, slots 5 and 6 freed and slot 7 the end mark: run is 2 at the end mark, so
    // slot 5 is returned if 5 + 3 slots fit.
    for (std::size_t slot = 0; slot < dirSlots; ++slot) {
      const std::uint8_t first = (*bytes)[slot * kEntrySize];
      if (first == 0) {
        // Everything from the end mark on is free; keep an end mark behind the new
        // entries unless they fill the directory.
        if (dirSlots - (slot - run) >= count) return slot - run;
        break;
      }
      // run counts consecutive freed entries; any live or long-name entry resets it.
      run = first == kDeleted ? run + 1 : 0;
      if (run == count) return slot + 1 - count;
    }
    // The root area has a fixed size and cannot grow.
    if (dir.isRoot()) return Error{ENOSPC};
    auto clusters = chain(dir.first);
    if (!clusters) return Error{clusters.error()};
    // The added cluster is zeroed, so the next pass finds an end mark in it.
    if (auto ok = growTo(dir, static_cast<std::uint32_t>(clusters->size() + 1)); !ok) return Error{ok.error()};
  }
}

// Builds the entries for a new name, finds room for them and writes them in one writeSlots call.
// It returns a FatFile pointing at the new short entry.
Result<FatFile> FatVolume::addEntry(const FatFile& dir, std::string_view name, std::uint8_t attr,
                                    std::uint32_t first, std::uint32_t size) {
  if (!writable_) return Error{EROFS};
  if (auto ok = checkName(name); !ok) return Error{ok.error()};
  auto bytes = readDirectory(dir);
  if (!bytes) return Error{bytes.error()};
  // Holds the 11 name bytes of every live short entry, for collision checks.
  std::set<std::string> taken;
  for (std::size_t slot = 0; slot * kEntrySize < bytes->size(); ++slot) {
    const std::uint8_t* e = bytes->data() + slot * kEntrySize;
    if (e[0] == 0) break;
    if (e[0] != kDeleted && e[11] != kLongNameAttr) taken.emplace(reinterpret_cast<const char*>(e), 11);
  }
  std::array<std::uint8_t, 11> short11;
  std::uint8_t caseFlags = 0;
  // A name that fits 8.3 and is not in use is stored as a single short entry. Otherwise it gets a
  // numbered alias, and the name goes into long-name parts.
  const bool shortOnly = fitsShort(name, short11, caseFlags) &&
                         !taken.contains(std::string(short11.begin(), short11.end()));
  if (!shortOnly) {
    short11 = shortAlias(name, taken);
    caseFlags = 0;
  }
  // One long part per 13 characters, e.g. 20 characters need 2.
  const std::size_t longSlots = shortOnly ? 0 : (name.size() + kLongNameChars - 1) / kLongNameChars;
  std::vector<std::uint8_t> entries((longSlots + 1) * kEntrySize, 0);
  const std::uint8_t sum = shortChecksum(short11.data());
  for (std::size_t i = 0; i < longSlots; ++i) {
    const std::size_t ord = longSlots - i;  // physically the last part comes first
    std::uint8_t* e = &entries[i * kEntrySize];
    e[0] = static_cast<std::uint8_t>(ord | (i == 0 ? 0x40 : 0));
    e[11] = kLongNameAttr;
    e[13] = sum;
    static constexpr int kOffsets[kLongNameChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t c = 0; c < kLongNameChars; ++c) {
      const std::size_t at = (ord - 1) * kLongNameChars + c;
      // After the last character comes one 0, then 0xFFFF padding. For 20 characters, part 2 holds
      // characters 13–19, a 0 and five 0xFFFF. Bytes are widened one by one, not decoded.
      const std::uint32_t ch = at < name.size() ? static_cast<unsigned char>(name[at]) : at == name.size() ? 0 : 0xFFFF;
      put16(e + kOffsets[c], ch);
    }
  }
  std::uint8_t* s = &entries[longSlots * kEntrySize];
  std::memcpy(s, short11.data(), 11);
  s[11] = attr;
  s[12] = caseFlags;
  FatFile file;
  // The creation, access and write stamps all take the current time.
  stampNow(file.date, file.time);
  put16(s + 14, file.time);
  put16(s + 16, file.date);
  put16(s + 18, file.date);
  put16(s + 20, first >> 16);
  put16(s + 22, file.time);
  put16(s + 24, file.date);
  put16(s + 26, first & 0xFFFF);
  put32(s + 28, (attr & kFatDirectory) != 0 ? 0 : size);

  FatFile target = dir;
  std::size_t dirSlots = 0;
  auto at = findFreeSlots(target, longSlots + 1, dirSlots);
  if (!at) return Error{at.error()};
  if (auto ok = writeSlots(target, *at, entries); !ok) return Error{ok.error()};
  file.dir = dir.first;
  // The slot recorded is the short entry's, after the long parts.
  file.slot = static_cast<std::int64_t>(*at + longSlots);
  file.attr = attr;
  file.first = first;
  file.size = size;
  return file;
}

// Marks a file's short entry and its long-name parts as freed.
Result<void> FatVolume::clearEntry(const FatFile& file) {
  if (file.slot < 0) return {};
  const FatFile dir = directoryOf(file.dir);
  auto bytes = readDirectory(dir);
  if (!bytes) return Error{bytes.error()};
  // The long-name parts in front of the short entry go with it.
  std::size_t firstSlot = static_cast<std::size_t>(file.slot);
  // Steps back over parts without the 0x40 mark, then takes the one that has it, which begins the
  // name.
  while (firstSlot > 0 && (*bytes)[(firstSlot - 1) * kEntrySize + 11] == kLongNameAttr &&
         (*bytes)[(firstSlot - 1) * kEntrySize] != kDeleted &&
         ((*bytes)[(firstSlot - 1) * kEntrySize] & 0x40) == 0) {
    --firstSlot;
  }
  if (firstSlot > 0 && (*bytes)[(firstSlot - 1) * kEntrySize + 11] == kLongNameAttr &&
      ((*bytes)[(firstSlot - 1) * kEntrySize] & 0x40) != 0) {
    --firstSlot;
  }
  std::vector<std::uint8_t> entries(bytes->begin() + static_cast<std::ptrdiff_t>(firstSlot * kEntrySize),
                                    bytes->begin() + static_cast<std::ptrdiff_t>((file.slot + 1) * kEntrySize));
  // Only the first byte of each entry changes, to the freed mark; the other bytes are written back
  // unchanged.
  for (std::size_t i = 0; i < entries.size(); i += kEntrySize) entries[i] = kDeleted;
  return writeSlots(dir, firstSlot, entries);
}

// A file starts with no clusters. A directory gets one zeroed cluster holding "." and "..".
Result<FatFile> FatVolume::create(const FatFile& dir, std::string_view name, bool directory) {
  if (!writable_) return Error{EROFS};
  // A name matching an existing long name or alias in ASCII case counts as taken.
  if (auto existing = lookup(dir, name)) return Error{EEXIST};
  if (!directory) return addEntry(dir, name, kFatArchive, 0, 0);
  auto cluster = allocate();
  if (!cluster) return Error{cluster.error()};
  if (auto ok = zeroCluster(*cluster); !ok) {
    // On failure the new cluster goes back to the table as free.
    table_[*cluster] = 0;
    return Error{ok.error()};
  }
  auto file = addEntry(dir, name, kFatDirectory, *cluster, 0);
  if (!file) {
    table_[*cluster] = 0;
    return file;
  }
  // "." points at the new cluster and ".." at the parent's first cluster, both stamped like the
  // new entry.
  std::vector<std::uint8_t> dots(2 * kEntrySize, 0);
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* e = &dots[static_cast<std::size_t>(i) * kEntrySize];
    std::memset(e, ' ', 11);
    e[0] = '.';
    if (i == 1) e[1] = '.';
    e[11] = kFatDirectory;
    const std::uint32_t target = i == 0 ? *cluster : dir.first;
    put16(e + 20, target >> 16);
    put16(e + 26, target & 0xFFFF);
    put16(e + 22, file->time);
    put16(e + 24, file->date);
    put16(e + 16, file->date);
  }
  if (auto ok = writeSlots(directoryOf(*cluster), 0, dots); !ok) return Error{ok.error()};
  return file;
}

// Clears the entry and marks the file nameless. The clusters are untouched, so the data stays
// readable until release.
Result<void> FatVolume::removeName(FatFile& file) {
  if (!writable_) return Error{EROFS};
  if (auto ok = clearEntry(file); !ok) return ok;
  file.slot = -1;
  return {};
}

// Frees the chain without touching any entry; callers clear or rewrite the entry themselves.
Result<void> FatVolume::release(FatFile& file) {
  freeChain(file.first);
  file.first = 0;
  file.size = 0;
  return {};
}

// Writes the new entry before clearing the old one, so a failed addEntry leaves the old name in
// place.
Result<void> FatVolume::move(FatFile& file, const FatFile& toDir, std::string_view toName) {
  if (!writable_) return Error{EROFS};
  auto added = addEntry(toDir, toName, file.attr, file.first, file.size);
  if (!added) return Error{added.error()};
  if (auto ok = clearEntry(file); !ok) return ok;
  const bool newParent = file.dir != toDir.first;
  file.dir = added->dir;
  file.slot = added->slot;
  // A directory that changed parent gets its ".." entry rewritten to the new parent's cluster.
  if (file.isDirectory() && newParent && file.first != 0) {
    auto bytes = readDirectory(directoryOf(file.first));
    if (!bytes) return Error{bytes.error()};
    if (bytes->size() >= 2 * kEntrySize && (*bytes)[kEntrySize] == '.' && (*bytes)[kEntrySize + 1] == '.') {
      std::array<std::uint8_t, kEntrySize> dotdot;
      std::memcpy(dotdot.data(), bytes->data() + kEntrySize, kEntrySize);
      put16(&dotdot[20], toDir.first >> 16);
      put16(&dotdot[26], toDir.first & 0xFFFF);
      if (auto ok = writeSlots(directoryOf(file.first), 1, dotdot); !ok) return ok;
    }
  }
  return {};
}

// Reads into `in`, or writes from `out` when `in` is empty, one sector at a time along the chain.
// Bytes past the chain's end are EIO, so callers grow the chain first.
Result<std::size_t> FatVolume::transfer(const FatFile& file, std::uint64_t offset, std::span<std::byte> in,
                                        std::span<const std::byte> out) {
  const bool reading = !in.empty();
  const std::size_t length = reading ? in.size() : out.size();
  auto clusters = chain(file.first);
  if (!clusters) return Error{clusters.error()};
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(g_.sectorsPerCluster) * KVAT_SECTOR_SIZE;
  std::vector<std::uint8_t> sector(KVAT_SECTOR_SIZE);
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t pos = offset + done;
    const std::uint64_t index = pos / clusterBytes;
    if (index >= clusters->size()) return Error{EIO};
    const std::uint64_t lba =
        g_.dataStart + ((*clusters)[index] - 2) * g_.sectorsPerCluster + (pos % clusterBytes) / KVAT_SECTOR_SIZE;
    const std::size_t within = pos % KVAT_SECTOR_SIZE;
    const std::size_t n = std::min<std::size_t>(KVAT_SECTOR_SIZE - within, length - done);
    // Whole-sector writes skip the read; a partial sector is read, patched and written back.
    // Example: a 100-byte write at offset 700 starts 188 bytes into its sector, so the sector is
    // read first.
    if (reading || n != KVAT_SECTOR_SIZE) {
      if (io_.readSectors(lba, sector) != 0) return Error{EIO};
    }
    if (reading) {
      std::memcpy(in.data() + done, sector.data() + within, n);
    } else {
      std::memcpy(sector.data() + within, out.data() + done, n);
      if (io_.writeSectors(lba, sector) != 0) return Error{EIO};
    }
    done += n;
  }
  return done;
}

Result<std::size_t> FatVolume::read(const FatFile& file, std::uint64_t offset, std::span<std::byte> buffer) {
  if (file.isDirectory()) return Error{EISDIR};
  // Reads stop at the recorded size: size 1000, offset 900 and a 4096-byte buffer read 100 bytes.
  if (offset >= file.size || buffer.empty()) return std::size_t{0};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size - offset));
  return transfer(file, offset, buffer.first(n), {});
}

Result<std::size_t> FatVolume::write(FatFile& file, std::uint64_t offset, std::span<const std::byte> data) {
  if (!writable_) return Error{EROFS};
  if (file.isDirectory()) return Error{EISDIR};
  if (data.empty()) return std::size_t{0};
  // The size field has 32 bits, so a write ending past 4 GiB − 1 is refused.
  const std::uint64_t end = offset + data.size();
  if (end > 0xFFFFFFFFull) return Error{EFBIG};
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(g_.sectorsPerCluster) * KVAT_SECTOR_SIZE;
  // Every cluster up to the end is linked before data is written; e.g. ending at byte 5000 with
  // 2048-byte clusters needs 3.
  if (auto ok = growTo(file, static_cast<std::uint32_t>((end + clusterBytes - 1) / clusterBytes)); !ok) {
    return Error{ok.error()};
  }
  if (offset > file.size) {  // a gap reads as zeros
    const std::vector<std::byte> zeros(static_cast<std::size_t>(offset - file.size));
    if (auto ok = transfer(file, file.size, {}, zeros); !ok) return Error{ok.error()};
  }
  auto written = transfer(file, offset, {}, data);
  if (!written) return written;
  // A write inside the file leaves its size unchanged.
  file.size = std::max<std::uint32_t>(file.size, static_cast<std::uint32_t>(end));
  stampNow(file.date, file.time);
  // The entry gets the new size, first cluster and stamp; for a nameless file nothing is written.
  if (auto ok = storeEntry(file); !ok) return Error{ok.error()};
  return written;
}

// Growing writes zeros from the old end. Shrinking frees the clusters beyond the new size and ends
// the chain there.
Result<void> FatVolume::truncate(FatFile& file, std::uint64_t size) {
  if (!writable_) return Error{EROFS};
  if (file.isDirectory()) return Error{EISDIR};
  if (size > file.size) {
    const std::vector<std::byte> zeros(static_cast<std::size_t>(size - file.size));
    auto grown = write(file, file.size, zeros);
    if (!grown) return Error{grown.error()};
    return {};
  }
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(g_.sectorsPerCluster) * KVAT_SECTOR_SIZE;
  // Size 5000 with 2048-byte clusters keeps 3: the chain is freed from the fourth, and the third
  // becomes the end. Size 0 frees every cluster and clears first.
  const std::uint64_t keep = (size + clusterBytes - 1) / clusterBytes;
  auto clusters = chain(file.first);
  if (!clusters) return Error{clusters.error()};
  if (keep == 0) {
    freeChain(file.first);
    file.first = 0;
  } else if (keep < clusters->size()) {
    freeChain((*clusters)[keep]);
    // The cluster now last gets the end mark that allocate uses.
    table_[(*clusters)[keep - 1]] = g_.bits == 16 ? 0xFFFF : 0xFFF;
    tableDirty_ = true;
  }
  file.size = static_cast<std::uint32_t>(size);
  stampNow(file.date, file.time);
  return storeEntry(file);
}

Result<void> FatVolume::setAttributes(FatFile& file, std::uint8_t attr) {
  if (!writable_) return Error{EROFS};
  file.attr = attr;
  return storeEntry(file);
}

// Example: with 4 sectors per cluster, logical sector 9 is sector 1 of the third cluster (index
// 2). Sectors past the size rounded up to whole sectors answer 0.
Result<std::uint64_t> FatVolume::mapSector(const FatFile& file, std::uint64_t logicalSector) {
  if (file.isDirectory()) return Error{EINVAL};
  if (logicalSector >= (static_cast<std::uint64_t>(file.size) + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE) {
    return std::uint64_t{0};
  }
  auto clusters = chain(file.first);
  if (!clusters) return Error{clusters.error()};
  const std::uint64_t index = logicalSector / g_.sectorsPerCluster;
  if (index >= clusters->size()) return std::uint64_t{0};
  return g_.dataStart + static_cast<std::uint64_t>((*clusters)[index] - 2) * g_.sectorsPerCluster +
         logicalSector % g_.sectorsPerCluster;
}

// Length of the file's chain; a chain that cannot be walked counts as 0.
std::uint32_t FatVolume::allocatedClusters(const FatFile& file) {
  auto clusters = chain(file.first);
  return clusters ? static_cast<std::uint32_t>(clusters->size()) : 0;
}

}  // namespace sim::vfs

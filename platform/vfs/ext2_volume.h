// One ext2 file system on a SectorIo, through libext2fs, addressed by inode number.
//
// The volume is not thread-safe: its owner serialises every call (one lock per
// mounted file system).  Nothing is cached above the sectors except what libext2fs
// keeps itself (super block, group descriptors, bitmaps, a few inodes): data blocks
// are read and written through the SectorIo on every call, and a write allocates its
// blocks before it returns, so a block map taken right after a write is final.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/result.h"
#include "platform/vfs/sector_io.h"

struct struct_ext2_filsys;

namespace sim::vfs {

using kvat::sys::Error;
using kvat::sys::Result;

using Ino = std::uint32_t;

inline constexpr std::uint32_t kExt2Magic = 0xEF53;
inline constexpr Ino kExt2RootIno = 2;

// Attribute flags as the file system stores them (and as EXT2_IOC_GETFLAGS shows them).
inline constexpr std::uint32_t kExt2ImmutableFlag = 0x10;
inline constexpr std::uint32_t kExt2NodumpFlag = 0x40;
inline constexpr std::uint32_t kExt2UserVisibleFlags = 0x0003DFFF;
inline constexpr std::uint32_t kExt2UserModifiableFlags = 0x000380FF;

struct Ext2Attributes {
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t links = 0;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks512 = 0;  // allocated space in 512-byte units
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
};

struct Ext2Entry {
  std::string name;
  Ino ino = 0;
  std::uint8_t type = 0;  // DT_* value
};

struct Ext2Usage {
  std::uint32_t blockSize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t availableBlocks = 0;  // free minus the blocks reserved for root
  std::uint64_t inodes = 0;
  std::uint64_t freeInodes = 0;
};

struct Ext2FormatOptions {
  std::uint32_t blockSize = 4096;
  std::uint32_t bytesPerInode = 16384;
  std::string label;
  std::int64_t now = 0;
  std::array<std::uint8_t, 16> uuid{};
};

// What a rename left behind: the inode a replaced target name pointed at, with the
// links it has now (the caller frees it when no name and no open file is left).
struct Ext2Replaced {
  Ino ino = 0;
  std::uint32_t links = 0;
};

class Ext2Volume {
 public:
  using Clock = std::function<std::int64_t()>;

  // Opens the file system; a writable volume is marked "not clean" until unmount().
  // EINVAL when there is no ext2 super block, EIO when the sectors cannot be read.
  static Result<std::unique_ptr<Ext2Volume>> open(SectorIo& io, bool writable, Clock clock);
  // Makes a new file system over the whole SectorIo: root directory, lost+found and
  // the reserved inodes, as mke2fs would (revision 1, file types, sparse super blocks).
  static Result<void> format(SectorIo& io, const Ext2FormatOptions& options);

  ~Ext2Volume();  // without unmount() nothing more is written (a crash)
  Ext2Volume(const Ext2Volume&) = delete;
  Ext2Volume& operator=(const Ext2Volume&) = delete;

  // Writes everything and marks the file system clean; the volume is unusable after.
  Result<void> unmount();
  // Writes the bitmaps, the group descriptors and the super block.
  Result<void> flush();

  bool writable() const { return writable_; }
  // Whether the file system was cleanly unmounted (and has no errors recorded) when
  // it was opened.
  bool wasClean() const;
  std::uint32_t blockSize() const;
  Ext2Usage usage() const;

  Result<Ext2Attributes> attributes(Ino ino);
  Result<Ino> lookup(Ino dir, std::string_view name);
  Result<std::vector<Ext2Entry>> list(Ino dir);

  Result<Ino> createFile(Ino dir, std::string_view name, std::uint32_t permissions,
                         std::uint32_t uid, std::uint32_t gid);
  Result<Ino> makeDirectory(Ino dir, std::string_view name, std::uint32_t permissions,
                            std::uint32_t uid, std::uint32_t gid);
  // Adds a name for an existing non-directory inode.
  Result<void> addLink(Ino dir, std::string_view name, Ino ino);
  // A symbolic link to `target`: in the inode itself when short, else in a data block.
  Result<Ino> makeSymlink(Ino dir, std::string_view name, std::string_view target,
                          std::uint32_t uid, std::uint32_t gid);
  Result<std::string> readSymlink(Ino ino);
  // Removes a non-directory name; returns the links the inode has left.
  Result<std::uint32_t> removeLink(Ino dir, std::string_view name);
  // Removes an empty directory (ENOTEMPTY otherwise) and frees it.
  Result<void> removeDirectory(Ino dir, std::string_view name);
  // Moves a name, replacing a target name of a compatible kind (an empty directory
  // over a directory, anything else over a non-directory).
  Result<Ext2Replaced> rename(Ino fromDir, std::string_view fromName, Ino toDir,
                              std::string_view toName);
  // Frees an inode without names: its blocks, then the inode itself.
  Result<void> release(Ino ino);

  Result<std::size_t> read(Ino ino, std::uint64_t offset, std::span<std::byte> buffer);
  Result<std::size_t> write(Ino ino, std::uint64_t offset, std::span<const std::byte> data);
  Result<void> truncate(Ino ino, std::uint64_t size);
  Result<void> setPermissions(Ino ino, std::uint32_t permissions);
  Result<void> setFlags(Ino ino, std::uint32_t flags);
  // The physical block of a logical block, counted from the start of the file
  // system's device; 0 in a hole or past the end.
  Result<std::uint64_t> mapBlock(Ino ino, std::uint64_t logicalBlock);

 private:
  Ext2Volume(bool writable, Clock clock);
  Result<void> linkName(Ino dir, std::string_view name, Ino ino, int fileType);
  Result<void> checkNewName(Ino dir, std::string_view name);
  Result<void> setParent(Ino dir, Ino parent);
  Result<bool> isEmptyDirectory(Ino dir);
  Result<void> adjustLinks(Ino ino, int delta);
  void stamp();

  bool writable_;
  Clock clock_;
  struct_ext2_filsys* fs_ = nullptr;
  std::uint16_t mountState_ = 0;  // the super block's state before the mount
};

}  // namespace sim::vfs

// A read-only view of one ext2 file system inside a disk image held in memory, parsed
// straight from the on-disk layout (revision 1, 32-byte group descriptors) without the
// machine's own file-system code: what the tests compare images with must not be the
// code that wrote them.  Sectors are absolute sectors of the disk image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvat_test::e2e {

class Ext2Image {
 public:
  using Ino = std::uint32_t;
  static constexpr Ino kRoot = 2;

  // The file system that starts at firstSector of the image; throws std::runtime_error
  // when no ext2 super block is found there.
  Ext2Image(std::string_view disk, std::uint64_t firstSector);

  std::uint32_t blockSize() const { return blockSize_; }
  std::uint64_t superBlockSector() const { return first_ + 2; }  // byte 1024 of the file system
  std::uint64_t sectorOfBlock(std::uint64_t block) const { return first_ + block * (blockSize_ / 512); }
  std::uint32_t sectorsPerBlock() const { return blockSize_ / 512; }
  std::uint32_t inodeCount() const { return inodes_; }
  std::uint32_t blockCount() const { return blocks_; }

  // The blocks that record what is allocated: the group descriptor table and the bitmaps.
  std::vector<std::uint64_t> allocationBlocks() const;
  bool blockInUse(std::uint64_t block) const;
  bool inodeInUse(Ino ino) const;

  std::string_view inodeRecord(Ino ino) const;
  std::uint64_t inodeSector(Ino ino) const;
  std::uint32_t deletionTime(Ino ino) const;
  bool isDirectory(Ino ino) const;
  // The blocks the inode points at: its data blocks, then the indirect blocks.
  std::vector<std::uint64_t> fileBlocks(Ino ino) const;
  // The live entries of a directory (without "." and ".."), name to inode.
  std::map<std::string, Ino> entries(Ino dir) const;
  // The inode of an absolute path; 0 when a component is missing.
  Ino lookup(std::string_view path) const;

  std::string_view block(std::uint64_t block) const;
  std::string_view sector(std::uint64_t sector) const;

 private:
  struct Group {
    std::uint32_t blockBitmap, inodeBitmap, inodeTable;
  };
  std::uint32_t word(std::string_view bytes, std::size_t at) const;
  std::uint64_t inodeOffset(Ino ino) const;
  bool bit(std::uint32_t bitmapBlock, std::uint32_t index) const;

  std::string_view disk_;
  std::uint64_t first_;
  std::uint32_t blockSize_ = 0, firstDataBlock_ = 0, blocks_ = 0, inodes_ = 0;
  std::uint32_t blocksPerGroup_ = 0, inodesPerGroup_ = 0, inodeSize_ = 0;
  std::vector<Group> groups_;
};

}  // namespace kvat_test::e2e

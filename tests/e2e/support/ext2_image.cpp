/*
 * Parses an ext2 file system directly from an in-memory disk image. The constructor reads the
 * super block fields and the group descriptors, and every later lookup turns block numbers into
 * absolute image sectors through sectorOfBlock. The bitmap checks, inode records, block lists and
 * directory entries all build on block() and the little-endian word(). lookup walks from the root
 * through entries, which in turn reads the blocks that fileBlocks lists. All views point into
 * disk_, so the image's bytes must outlive the object.
 */
#include "ext2_image.h"

#include <stdexcept>

namespace kvat_test::e2e {

namespace {

constexpr std::uint32_t kMagic = 0xEF53;
constexpr std::size_t kGroupDescriptorSize = 32;
constexpr std::size_t kBlockPointers = 40;  // i_block in the inode
constexpr std::size_t kDirectPointers = 12;

}  // namespace

std::uint32_t Ext2Image::word(std::string_view bytes, std::size_t at) const {
  if (at + 4 > bytes.size()) throw std::runtime_error("ext2 image: read past the end");
  std::uint32_t value = 0;
  // The bytes are assembled from the highest address down, so the value is little-endian; for
  // example, 53 EF 00 00 gives 0xEF53.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

Ext2Image::Ext2Image(std::string_view disk, std::uint64_t firstSector) : disk_(disk), first_(firstSector) {
  // The super block sits at byte 1024 of the file system, two sectors past its start.
  const std::string_view super = disk_.substr(superBlockSector() * 512, 1024);
  if (super.size() < 1024 || (word(super, 56) & 0xFFFF) != kMagic) {
    throw std::runtime_error("no ext2 super block at sector " + std::to_string(firstSector));
  }
  inodes_ = word(super, 0);
  blocks_ = word(super, 4);
  firstDataBlock_ = word(super, 20);
  // The stored value is a shift count; for example, 2 gives 4096-byte blocks.
  blockSize_ = 1024u << word(super, 24);
  blocksPerGroup_ = word(super, 32);
  inodesPerGroup_ = word(super, 40);
  inodeSize_ = word(super, 88) & 0xFFFF;
  // The group count is rounded up. For example, with 20000 blocks, first data block 1 and 8192
  // blocks per group, (19999 + 8191) / 8192 = 3.
  const std::uint32_t count = (blocks_ - firstDataBlock_ + blocksPerGroup_ - 1) / blocksPerGroup_;
  // The descriptor table starts in the block after the one holding the super block: block 2 with
  // 1024-byte blocks (first data block 1), otherwise block 1.
  const std::string_view table = block(firstDataBlock_ + 1);
  for (std::uint32_t g = 0; g < count; ++g) {
    const std::size_t at = g * kGroupDescriptorSize;
    const std::string_view descriptor =
        at + kGroupDescriptorSize <= table.size()
            ? table.substr(at, kGroupDescriptorSize)
            : disk_.substr(sectorOfBlock(firstDataBlock_ + 1) * 512 + at, kGroupDescriptorSize);
    // The block bitmap, inode bitmap and inode table numbers are at offsets 0, 4 and 8 of the
    // descriptor.
    groups_.push_back({word(descriptor, 0), word(descriptor, 4), word(descriptor, 8)});
  }
}

std::string_view Ext2Image::block(std::uint64_t n) const {
  const std::string_view b = disk_.substr(sectorOfBlock(n) * 512, blockSize_);
  // substr stops at the image's end, so a short view means the block lies past it.
  if (b.size() != blockSize_) throw std::runtime_error("ext2 image: block past the end");
  return b;
}

// This read has no size check: near the end of the image the view can be shorter than 512 bytes.
std::string_view Ext2Image::sector(std::uint64_t n) const { return disk_.substr(n * 512, 512); }

std::vector<std::uint64_t> Ext2Image::allocationBlocks() const {
  std::vector<std::uint64_t> blocks;
  // The table blocks are rounded up; for example, 3 groups × 32 bytes fit in one 1024-byte block.
  const std::uint64_t tableBlocks = (groups_.size() * kGroupDescriptorSize + blockSize_ - 1) / blockSize_;
  for (std::uint64_t b = 0; b < tableBlocks; ++b) blocks.push_back(firstDataBlock_ + 1 + b);
  for (const Group& g : groups_) {
    blocks.push_back(g.blockBitmap);
    blocks.push_back(g.inodeBitmap);
  }
  return blocks;
}

bool Ext2Image::bit(std::uint32_t bitmapBlock, std::uint32_t index) const {
  const std::string_view bitmap = block(bitmapBlock);
  // Bit index%8 of byte index/8, least significant first; at() throws past the bitmap.
  return (static_cast<std::uint8_t>(bitmap.at(index / 8)) >> (index % 8)) & 1;
}

bool Ext2Image::blockInUse(std::uint64_t n) const {
  // Bitmap indices count from the first data block. For example, with 8192 blocks per group and
  // first data block 1, block 8193 is group 1, bit 0.
  const std::uint64_t index = n - firstDataBlock_;
  return bit(groups_.at(index / blocksPerGroup_).blockBitmap, static_cast<std::uint32_t>(index % blocksPerGroup_));
}

bool Ext2Image::inodeInUse(Ino ino) const {
  // Inode numbers start at 1, so the index is shifted down by one.
  return bit(groups_.at((ino - 1) / inodesPerGroup_).inodeBitmap, (ino - 1) % inodesPerGroup_);
}

std::uint64_t Ext2Image::inodeOffset(Ino ino) const {
  if (ino == 0 || ino > inodes_) throw std::runtime_error("ext2 image: no inode " + std::to_string(ino));
  const Group& g = groups_.at((ino - 1) / inodesPerGroup_);
  // For example, inode 12 with 128-byte inodes lands 11 × 128 = 1408 bytes into its group's table.
  return sectorOfBlock(g.inodeTable) * 512 + std::uint64_t{(ino - 1) % inodesPerGroup_} * inodeSize_;
}

std::string_view Ext2Image::inodeRecord(Ino ino) const { return disk_.substr(inodeOffset(ino), inodeSize_); }
std::uint64_t Ext2Image::inodeSector(Ino ino) const { return inodeOffset(ino) / 512; }
std::uint32_t Ext2Image::deletionTime(Ino ino) const { return word(inodeRecord(ino), 20); }
// The file-type bits of i_mode equal 0x4000 for a directory.
bool Ext2Image::isDirectory(Ino ino) const { return (word(inodeRecord(ino), 0) & 0xF000) == 0x4000; }

std::vector<std::uint64_t> Ext2Image::fileBlocks(Ino ino) const {
  const std::string_view inode = inodeRecord(ino);
  std::vector<std::uint64_t> data, indirect;
  // Walks a pointer block of the given depth (0: a data block).
  auto walk = [&](auto& self, std::uint32_t pointer, int depth) -> void {
    // A zero pointer marks an unused slot and is skipped at every depth.
    if (pointer == 0) return;
    if (depth == 0) {
      data.push_back(pointer);
      return;
    }
    indirect.push_back(pointer);
    const std::string_view pointers = block(pointer);
    // Every 4-byte entry of a pointer block is followed one level down.
    for (std::size_t at = 0; at < blockSize_; at += 4) self(self, word(pointers, at), depth - 1);
  };
  for (std::size_t i = 0; i < kDirectPointers; ++i) walk(walk, word(inode, kBlockPointers + 4 * i), 0);
  for (int depth = 1; depth <= 3; ++depth) {
    // Slots 12, 13 and 14 of i_block hold the single, double and triple indirect pointers.
    walk(walk, word(inode, kBlockPointers + 4 * (kDirectPointers + depth - 1)), depth);
  }
  // The indirect blocks are appended after the data blocks, in the order they were met.
  data.insert(data.end(), indirect.begin(), indirect.end());
  return data;
}

std::map<std::string, Ext2Image::Ino> Ext2Image::entries(Ino dir) const {
  std::map<std::string, Ino> names;
  for (const std::uint64_t b : fileBlocks(dir)) {
    const std::string_view bytes = block(b);
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
      const Ino ino = word(bytes, at);
      // Each entry starts with an 8-byte header: the inode, a 16-bit record length at 4, and the
      // name length at byte 6.
      const std::uint32_t length = word(bytes, at + 4) & 0xFFFF;
      const std::size_t nameLength = static_cast<std::uint8_t>(bytes[at + 6]);
      // A record length below 8 would not move past the header, so the rest of the block is
      // abandoned.
      if (length < 8) break;
      const std::string name(bytes.substr(at + 8, nameLength));
      // Entries with inode 0 are unused slots and are left out.
      if (ino != 0 && name != "." && name != "..") names[name] = ino;
      // The record length also steps over any padding or slack left by removed entries.
      at += length;
    }
  }
  return names;
}

Ext2Image::Ino Ext2Image::lookup(std::string_view path) const {
  Ino ino = kRoot;
  while (!path.empty()) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) break;
    const std::size_t end = path.find('/');
    const std::string name(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    // The directory is reread for every component of the path.
    const auto names = entries(ino);
    const auto found = names.find(name);
    if (found == names.end()) return 0;
    ino = found->second;
  }
  return ino;
}

}  // namespace kvat_test::e2e

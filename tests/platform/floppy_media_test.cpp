// Floppy drives: the minors of major 2, diskettes put in, taken out and
// write-protected, and the block layer noticing the change.
#include "kernel/block_media.h"
#include "kernel/fd.h"
#include "kernel/genhd.h"
#include "peripheral_support.h"
#include "platform/machine/disk.h"
#include "sim/block.h"

namespace {

using kvat_test::peripherals::PeripheralFixture;

// Minors pack the drive into bits 0, 1 and 7 and the format into bits 2 to 6. Minor 28 is 0b11100,
// so drive 0 and format 7; 131 is 128+3, so drive 4+3=7; 255 sets every bit, so drive 7 and format
// 31.
TEST(FloppyMinors, DriveInBitsZeroOneAndSevenFormatInBitsTwoToSix) {
  struct Case {
    unsigned minor;
    int drive;
    int format;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{3, 3, 0}, Case{28, 0, 7}, Case{29, 1, 7}, Case{4, 0, 1},
                        Case{128, 4, 0}, Case{131, 7, 0}, Case{128 + 28, 4, 7}, Case{255, 7, 31}}) {
    EXPECT_EQ(fd_drive(c.minor), c.drive) << c.minor;
    EXPECT_EQ(fd_format(c.minor), c.format) << c.minor;
    // fd_minor must invert both decoders, and masking a minor must keep only its drive bits, the
    // same value that format 0 gives.
    EXPECT_EQ(fd_minor(c.drive, c.format), c.minor);
    EXPECT_EQ(c.minor & FD_DRIVE_MINOR_MASK, fd_minor(c.drive, 0));
  }
  // Format 7 is the one that minor 28 selects in the next test, a 2880-sector diskette.
  EXPECT_STREQ(floppy_formats[7].name, "u1440");
  EXPECT_EQ(floppy_formats[7].sectors, 2880u);
  EXPECT_EQ(fd_minor(0, 7), 28u);
}

class FloppyTest : public PeripheralFixture {
 protected:
  // Opens, reads and closes on each call. A failed open returns an empty vector, which then fails
  // the caller's comparison instead of dereferencing null.
  std::vector<std::uint8_t> read(dev_t dev, std::uint64_t sector, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    block_device* bdev = open(dev);
    EXPECT_NE(bdev, nullptr);
    if (!bdev) return {};
    EXPECT_EQ(sim::block_read(bdev, sector, data), 0);
    close(bdev);
    return data;
  }
};

TEST_F(FloppyTest, FormatMinorsOpenTheirDrivesDisk) {
  kvat_test::peripherals::write_image(dir() / "a.img", 2880, 1);
  kvat_test::peripherals::write_image(dir() / "b.img", 1440, 2);
  build(
      "floppy drive=0 image=a.img\n"
      "floppy drive=1 image=b.img\n");
  struct gendisk* fd0 = floppies().disk(0).gendisk();
  struct gendisk* fd1 = floppies().disk(1).gendisk();
  EXPECT_EQ(fd0->queue, fd1->queue);  // one queue for the controller's drives
  // Drive 1's whole-drive minor is 1, the same as fd_minor(1, 0).
  EXPECT_EQ(fd1->first_minor, 1);

  // Minor 28 is drive 0 in format 7. It must map onto drive 0's disk as a whole device, not a
  // partition, so bd_contains points back at itself.
  block_device* u1440 = open(MKDEV(FLOPPY_MAJOR, fd_minor(0, 7)));
  ASSERT_NE(u1440, nullptr);
  EXPECT_EQ(u1440->bd_disk, fd0);
  EXPECT_EQ(u1440->bd_contains, u1440);
  EXPECT_EQ(MINOR(u1440->bd_dev), 28u);
  close(u1440);

  // Sector 1439 is the last of b.img's 1440 sectors, read through drive 1's format-4 minor.
  EXPECT_EQ(read(MKDEV(FLOPPY_MAJOR, fd_minor(1, 4)), 1439, 512),
            kvat_test::peripherals::read_file(dir() / "b.img", 1439 * 512, 512));
  EXPECT_EQ(read(MKDEV(FLOPPY_MAJOR, 0), 0, 512), kvat_test::peripherals::read_file(dir() / "a.img", 0, 512));
  EXPECT_EQ(open_error(MKDEV(FLOPPY_MAJOR, 2)), -ENXIO);  // no drive 2
}

TEST_F(FloppyTest, EmptyDriveRefusesToOpenUntilADisketteIsIn) {
  kvat_test::peripherals::write_image(dir() / "d.img", 1440, 5);
  build("floppy drive=0\n");
  dev_t fd0 = MKDEV(FLOPPY_MAJOR, 0);
  // With no diskette in, the drive has zero capacity and refuses every open.
  EXPECT_EQ(open_error(fd0), -ENXIO);
  EXPECT_EQ(get_capacity(floppies().disk(0).gendisk()), 0u);

  floppies().insert(0, dir() / "d.img");
  EXPECT_EQ(read(fd0, 1000, 1024), kvat_test::peripherals::read_file(dir() / "d.img", 1000 * 512, 1024));
  EXPECT_EQ(get_capacity(floppies().disk(0).gendisk()), 1440u);
  // A second insert into an occupied drive throws logic_error, and a drive number that was never
  // declared throws out_of_range.
  EXPECT_THROW(floppies().insert(0, dir() / "d.img"), std::logic_error);
  EXPECT_THROW(floppies().eject(3), std::out_of_range);
}

// What a diskette does is the drive's, whatever the kernel series: a 2.4 kernel's
// buffer heads pass the drive as a 2.6 kernel's bios do.
class FloppyOnKernel : public FloppyTest, public ::testing::WithParamInterface<sim::KernelVersion> {
 protected:
  // Each parameter boots the fixture's kernel at that version, so every test below runs once per
  // kernel series.
  sim::KernelConfig kernel_config() const override { return {.version = GetParam()}; }
};

TEST_P(FloppyOnKernel, EjectEndsIOAndWritesTheDisketteBack) {
  kvat_test::peripherals::write_image(dir() / "d.img", 2880, 5);
  build("floppy drive=0 image=d.img\n");
  dev_t fd0 = MKDEV(FLOPPY_MAJOR, 0);
  block_device* bdev = open(fd0, FMODE_READ | FMODE_WRITE);
  ASSERT_NE(bdev, nullptr);
  std::vector<std::uint8_t> data = kvat_test::peripherals::pattern(2048, 42);
  // The 2048 bytes cover four sectors, 36 to 39, of the open disk.
  EXPECT_EQ(sim::block_write(bdev, 36, data), 0);

  // Ejecting writes pending data back to the image file, which is why the file read at byte 36*512
  // must already match.
  floppies().eject(0);
  EXPECT_EQ(kvat_test::peripherals::read_file(dir() / "d.img", 36 * 512, 2048), data);
  std::vector<std::uint8_t> buffer(512);
  // The handle opened before the eject stays usable as a handle, but every transfer through it
  // fails with EIO, and a fresh open finds no diskette.
  EXPECT_EQ(sim::block_read(bdev, 0, buffer), -EIO);
  EXPECT_EQ(sim::block_write(bdev, 0, buffer), -EIO);
  close(bdev);
  EXPECT_EQ(open_error(fd0), -ENXIO);
  floppies().eject(0);  // nothing in: nothing happens
}

TEST_P(FloppyOnKernel, WriteProtectedDisketteIsReadOnly) {
  kvat_test::peripherals::write_image(dir() / "d.img", 2880, 6);
  build("floppy drive=1 image=d.img readonly=yes\n");
  dev_t fd1 = MKDEV(FLOPPY_MAJOR, 1);
  // Write protection covers every minor of drive 1, here the whole-drive minor and format 7's
  // minor, while a read-only open still succeeds.
  EXPECT_EQ(open_error(fd1, FMODE_READ | FMODE_WRITE), -EROFS);
  EXPECT_EQ(open_error(MKDEV(FLOPPY_MAJOR, fd_minor(1, 7)), FMODE_READ | FMODE_WRITE), -EROFS);
  EXPECT_EQ(open_error(fd1), 0);

  // With the tab cleared, a read-write open goes through.
  floppies().set_write_protect(1, false);
  block_device* bdev = open(fd1, FMODE_READ | FMODE_WRITE);
  ASSERT_NE(bdev, nullptr);
  std::vector<std::uint8_t> data = kvat_test::peripherals::pattern(512, 1);
  EXPECT_EQ(sim::block_write(bdev, 1, data), 0);
  // Sliding the tab while the drive is open stops the writes that follow.
  floppies().set_write_protect(1, true);
  EXPECT_EQ(sim::block_write(bdev, 2, data), -EIO);
  close(bdev);
  // The tab that was set while the device was open stays set after close.
  EXPECT_TRUE(floppies().slot(1).write_protected());
}

INSTANTIATE_TEST_SUITE_P(Kernels, FloppyOnKernel,
                         ::testing::Values(sim::KernelVersion::Linux26, sim::KernelVersion::Linux24),
                         [](const auto& test) {
                           // Names the instances by kernel series so that reports show the series
                           // instead of an index.
                           return test.param == sim::KernelVersion::Linux24 ? "Linux24" : "Linux26";
                         });

TEST_F(FloppyTest, ChangeIsNoticedAtTheNextOpen) {
  kvat_test::peripherals::write_image(dir() / "small.img", 1440, 7);
  kvat_test::peripherals::write_image(dir() / "large.img", 2880, 8);
  build("floppy drive=0 image=small.img\n");
  dev_t fd0 = MKDEV(FLOPPY_MAJOR, 0);
  struct gendisk* disk = floppies().disk(0).gendisk();

  block_device* held = open(fd0);  // opened before the change
  ASSERT_NE(held, nullptr);
  floppies().eject(0);
  floppies().insert(0, dir() / "large.img");
  // Capacity keeps the old 1440 sectors until the block layer asks. media_changed reports the
  // swap, check_disk_change returns 1 once and rereads the capacity, and a second call returns 0.
  EXPECT_EQ(get_capacity(disk), 1440u);  // not noticed yet
  EXPECT_EQ(disk->fops->media_changed(disk), 1);
  EXPECT_EQ(check_disk_change(held), 1);
  EXPECT_EQ(get_capacity(disk), 2880u);
  EXPECT_EQ(check_disk_change(held), 0);
  close(held);

  floppies().eject(0);
  floppies().insert(0, "", false, 720);  // a blank 360K diskette
  // The 720-sector diskette reads back zeros at its last sector, 719, and this open replaces the
  // previous 2880-sector capacity.
  EXPECT_EQ(read(fd0, 719, 512), std::vector<std::uint8_t>(512, 0));
  EXPECT_EQ(get_capacity(disk), 720u);
}

TEST_F(FloppyTest, DriveNumbersAndDisketteSizesAreChecked) {
  kvat_test::peripherals::write_image(dir() / "big.img", 5760, 1);
  build("floppy drive=4\n");
  // Drive 4 sets minor bit 7, so its first minor is 128.
  EXPECT_EQ(floppies().disk(4).gendisk()->first_minor, 128);
  // A 5760-sector image is refused when inserted.
  EXPECT_THROW(floppies().insert(4, dir() / "big.img"), std::invalid_argument);
  sim::FloppySpec spec;
  spec.drive = 4;
  // Drive 4 is already built, and drive 8 lies beyond the drives 0 to 7 that the minor bits can
  // name. Both throw invalid_argument.
  EXPECT_THROW(floppies().add_drive(spec), std::invalid_argument);
  spec.drive = 8;
  EXPECT_THROW(floppies().add_drive(spec), std::invalid_argument);
}

}  // namespace

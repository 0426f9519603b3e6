// Block devices, partitions, geometry, drive records and the block subsystem's set of
// disks as the driver reaches them.
#include <gtest/gtest.h>

#include "block_support.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/hdreg.h"
#include "kernel/ide.h"
#include "kernel/kobject.h"
#include "kernel/scsi.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;
using kvat_test::block::pattern;
using kvat_test::block::TestBio;
using kvat_test::block::write_table;

// A disk whose table is written before it is registered, so that registration reads it.
sim::Disk& partitioned(sim::Machine& machine, sim::DiskSpec spec, std::vector<kvat_test::block::TableEntry> mbr) {
  sim::Disk& disk = machine.add_disk(spec);
  write_table(disk, 0, mbr);
  // The second table sits at sector 3000, where DeviceTest's extended entry (type 0x05 at 3000)
  // begins. Its one entry puts hda5 at 3000 + 10 = 3010, with 500 sectors.
  write_table(disk, 3000, {{0x83, 10, 500}});
  block_device* whole = bdget(disk.devt());
  // With bd_invalidated set, this open rereads both tables; the put closes the disk again.
  whole->bd_invalidated = 1;
  EXPECT_EQ(blkdev_get(whole, FMODE_READ, 0), 0);
  blkdev_put(whole);
  return disk;
}

// A make_request function put in front of a disk's own, as a driver takes a queue over.
struct Seen {
  // A bio's start sector and block device as the queue was handed them, before the disk's own
  // function ran.
  std::uint64_t sector;
  block_device* bdev;
};
std::vector<Seen> seen;
make_request_fn* own_make_request = nullptr;

// Records the bio and then forwards it to own_make_request, which the test must save before
// installing this.
int intercept(request_queue_t* q, struct bio* bio) {
  seen.push_back({bio->bi_sector, bio->bi_bdev});
  return own_make_request(q, bio);
}

class DeviceTest : public BlockFixture {
 protected:
  void SetUp() override {
    BlockFixture::SetUp();
    // Primaries: one of 1937 sectors at 63, an extended partition of 2000 sectors at 3000 holding
    // hda5 through the table partitioned writes there, and a third of 4000 sectors at 6000.
    hda = &partitioned(*machine, memory_disk(sim::Bus::Ide, "hda", 100000),
                       {{0x83, 63, 1937}, {0x05, 3000, 2000}, {0x0C, 6000, 4000}});
  }
  sim::Disk* hda = nullptr;
};

TEST_F(DeviceTest, RegistrationReadsThePartitionTableThroughTheDisksQueue) {
  sim::Disk& fresh = add(memory_disk(sim::Bus::Ide, "hdb", 20000));
  // Adding hdb reads its table: exactly one read, of sector 0, through the disk's queue. The trace
  // shows it because it was never drained.
  auto trace = fresh.take_trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].op, sim::IoRecord::Op::Read);
  EXPECT_EQ(trace[0].sector, 0u);

  struct gendisk* g = hda->gendisk();
  ASSERT_NE(g->part[0], nullptr);
  EXPECT_EQ(g->part[0]->start_sect, 63u);
  EXPECT_EQ(g->part[0]->nr_sects, 1937u);
  // Not the 2000 of the table: the extended partition is exposed with 2 sectors only.
  EXPECT_EQ(g->part[1]->nr_sects, 2u);  // the extended partition
  EXPECT_EQ(g->part[2]->start_sect, 6000u);
  // part[n] is partition n + 1. Slot 3 is empty with three primaries, logical partitions begin at
  // slot 4, and hda has only one.
  EXPECT_EQ(g->part[3], nullptr);
  EXPECT_EQ(g->part[4]->start_sect, 3010u);  // hda5
  EXPECT_EQ(g->part[5], nullptr);
}

TEST_F(DeviceTest, ADiskIsKnownToItsBlockDeviceOnlyWhileOpen) {
  block_device* bdev = bdget(hda->devt());
  // bd_disk stays null until blkdev_get. A whole disk's bd_contains is itself, and its start
  // sector is 0.
  EXPECT_EQ(bdev->bd_disk, nullptr);
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, 0), 0);
  EXPECT_EQ(bdev->bd_disk, hda->gendisk());
  EXPECT_EQ(bdev->bd_contains, bdev);
  EXPECT_EQ(bdev_get_queue(bdev), hda->queue());
  EXPECT_EQ(get_start_sect(bdev), 0u);
  // The extra bdget keeps the block_device alive past blkdev_put so its fields can be checked
  // after the close; bdput drops that reference.
  bdget(hda->devt());  // a second reference outlives the open
  blkdev_put(bdev);
  EXPECT_EQ(bdev->bd_disk, nullptr);
  EXPECT_EQ(bdev_get_queue(bdev), nullptr);
  bdput(bdev);
}

TEST_F(DeviceTest, APartitionOpensItsWholeDiskAndIsRemappedOntoIt) {
  // Opening hda5 also opens the whole disk once, which is counted in bd_part_count.
  block_device* part = open(MKDEV(3, 5));
  ASSERT_NE(part, nullptr);
  block_device* whole = part->bd_contains;
  ASSERT_NE(whole, part);
  EXPECT_EQ(whole->bd_dev, MKDEV(3, 0));
  EXPECT_EQ(whole->bd_openers, 1);
  EXPECT_EQ(whole->bd_part_count, 1u);
  EXPECT_EQ(get_start_sect(part), 3010u);

  // 3010 + 4 is sector 4 of hda5, as the disk numbers it.
  hda->write(3010 + 4, pattern(1024, 3));
  own_make_request = hda->queue()->make_request_fn;
  // Installed after the open so that only the bio below is recorded.
  hda->queue()->make_request_fn = intercept;
  seen.clear();
  TestBio bio(part, 4, {1024});
  submit_bio(READ, bio.bio());
  bio.wait();
  hda->queue()->make_request_fn = own_make_request;
  EXPECT_EQ(bio.data(), pattern(1024, 3));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sector, 3014u) << "the queue sees absolute sectors";
  EXPECT_EQ(seen[0].bdev, whole) << "and the whole disk";
  EXPECT_EQ(hda->take_trace().back().sector, 3014u);

  // The partition's own end bounds its bios.
  TestBio past(part, 499, {1024});
  // Sector 499 with 1024 bytes needs sectors 499 and 500, but hda5 has only sectors 0 to 499.
  submit_bio(READ, past.bio());
  past.wait();
  EXPECT_EQ(past.calls().at(0).error, -EIO);

  blkdev_put(part);
  // Nothing held means the partition's put also released the whole disk it had opened.
  EXPECT_EQ(sim::held_block_devices().size(), 0u);
}

TEST_F(DeviceTest, ADiskTakenAwayWhileOpenFailsItsBiosAndIsFreedAtTheLastClose) {
  sim::Disk& sdb = partitioned(*machine, memory_disk(sim::Bus::Scsi, "sdb", 10000), {{0x83, 100, 5000}});
  // sdb's minors start at 16, so 17 is its first partition, at sector 100.
  block_device* part = open(MKDEV(8, 17));
  ASSERT_NE(part, nullptr);
  struct gendisk* g = sdb.gendisk();
  // Removed while hda? no: while the partition is open, bd_disk keeps the gendisk until the last
  // close, but the gendisk loses its device. Its bios then fail with -EIO, and a fresh open of the
  // whole disk gets -ENXIO.
  machine->remove_disk("sdb");
  EXPECT_EQ(part->bd_disk, g);
  EXPECT_EQ(g->driverfs_dev, nullptr);
  TestBio bio(part, 0, {512});
  submit_bio(READ, bio.bio());
  bio.wait();
  EXPECT_EQ(bio.calls().at(0).error, -EIO);
  block_device* again = bdget(MKDEV(8, 16));
  EXPECT_EQ(blkdev_get(again, FMODE_READ, 0), -ENXIO);
  blkdev_put(part);
}

TEST_F(DeviceTest, OpenFailuresGiveTheirErrorAndDropTheReference) {
  sim::DiskSpec empty = memory_disk(sim::Bus::Scsi, "sda", 1000);
  empty.removable = true;
  empty.medium = false;
  add(empty);
  sim::DiskSpec protected_spec = memory_disk(sim::Bus::Scsi, "sdb", 1000);
  protected_spec.read_only = true;
  add(protected_spec);
  sim::DiskSpec no_diskette = memory_disk(sim::Bus::Floppy, "fd1", 2880);
  no_diskette.medium = false;
  add(no_diskette);

  struct Case {
    dev_t dev;
    unsigned mode;
    int error;
  };
  const Case cases[] = {
      {MKDEV(3, 64), FMODE_READ, -ENXIO},                  // no such disk
      {MKDEV(3, 4), FMODE_READ, -ENXIO},                   // no partition 4
      {MKDEV(3, 6), FMODE_READ, -ENXIO},                   // no partition 6
      {MKDEV(8, 0), FMODE_READ, -ENOMEDIUM},               // removable disk without medium
      {MKDEV(8, 16), FMODE_READ | FMODE_WRITE, -EROFS},    // write-protected
      {MKDEV(2, 1), FMODE_READ, -ENXIO},                   // empty diskette drive
  };
  for (const Case& c : cases) {
    // Each failed blkdev_get has to drop the reference bdget took; the check after the loop shows
    // nothing is held.
    block_device* bdev = bdget(c.dev);
    EXPECT_EQ(blkdev_get(bdev, c.mode, 0), c.error) << MAJOR(c.dev) << ":" << MINOR(c.dev);
  }
  EXPECT_TRUE(sim::held_block_devices().empty());
  // A read-only open of the write-protected disk still succeeds.
  block_device* reader = open(MKDEV(8, 16), FMODE_READ);
  blkdev_put(reader);
}

TEST_F(DeviceTest, DisketteFormatMinorsOpenTheirDrive) {
  sim::Disk& fd0 = add(memory_disk(sim::Bus::Floppy, "fd0", 2880));
  sim::Disk& fd4 = add(memory_disk(sim::Bus::Floppy, "fd4", 2880));
  // Floppy minors carry the drive in their low two bits plus bit 7, worth 4, and the format in
  // bits 2 to 6. So fd4 is minor 128, 28 = 7 * 4 + 0 is fd0, and 132 = 128 + 1 * 4 is fd4.
  EXPECT_EQ(fd4.devt(), MKDEV(2, 128));
  EXPECT_EQ(fd0.queue(), fd4.queue()) << "floppy drives share one queue";
  block_device* u1440 = open(MKDEV(2, 28));  // fd0, format 7
  ASSERT_NE(u1440, nullptr);
  EXPECT_EQ(u1440->bd_disk, fd0.gendisk());
  // A format minor opens as a whole device of its own, not as a partition of fd0.
  EXPECT_EQ(u1440->bd_contains, u1440);
  TestBio bio(u1440, 17, {512});
  submit_bio(READ, bio.bio());
  bio.wait();
  // The bio keeps the format minor's block device, and the drive sees sector 17 unmoved, since a
  // format adds no start offset.
  EXPECT_EQ(bio.bio()->bi_bdev->bd_dev, MKDEV(2, 28));
  EXPECT_EQ(fd0.take_trace().at(0).sector, 17u);
  blkdev_put(u1440);
  block_device* second = open(MKDEV(2, 132));  // fd4, format 1
  EXPECT_EQ(second->bd_disk, fd4.gendisk());
  blkdev_put(second);
}

TEST_F(DeviceTest, GeometryComesFromTheDriveAndTheStartFromThePartition) {
  sim::DiskSpec spec = memory_disk(sim::Bus::Ide, "hdb", 50000);
  // Reported as given: 49 cylinders, 16 heads, 63 sectors per track. The start comes from the
  // block device: 0 for the disk and 63 for minor 65, hdb's first partition.
  spec.geometry = sim::Geometry{49, 16, 63};
  sim::Disk& hdb = partitioned(*machine, spec, {{0x83, 63, 40000}});
  block_device* whole = open(hdb.devt());
  block_device* part = open(MKDEV(3, 65));
  struct hd_geometry geo {};
  ASSERT_EQ(ioctl_by_bdev(whole, HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), 0);
  EXPECT_EQ(geo.heads, 16);
  EXPECT_EQ(geo.sectors, 63);
  EXPECT_EQ(geo.cylinders, 49);
  EXPECT_EQ(geo.start, 0u);
  ASSERT_EQ(ioctl_by_bdev(part, HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), 0);
  EXPECT_EQ(geo.start, 63u);

  // fail_geometry(1) fails only the next HDIO_GETGEO; the one after succeeds again.
  hdb.fail_geometry(1);
  EXPECT_EQ(ioctl_by_bdev(part, HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), -EIO);
  EXPECT_EQ(ioctl_by_bdev(part, HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), 0);
  blkdev_put(part);
  blkdev_put(whole);
}

TEST_F(DeviceTest, TheDiskSetIsFoundThroughAThrowAwayGendisk) {
  sim::DiskSpec ram = memory_disk(sim::Bus::Other, "ram0", 64);
  ram.major = 1;
  add(ram);
  add(memory_disk(sim::Bus::Scsi, "sdb", 1000));

  std::size_t outstanding = sim::outstanding().size();
  // A gendisk from alloc_disk carries the block subsystem's kset in kobj.kset. Once that is read,
  // the gendisk is handed to the kset's own release, and the outstanding count returning to its
  // old value shows the release freed it.
  struct gendisk* probe = alloc_disk(1);
  ASSERT_NE(probe, nullptr);
  struct kset* set = probe->kobj.kset;
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->ktype, nullptr);
  ASSERT_NE(set->ktype->release, nullptr);
  set->ktype->release(&probe->kobj);
  EXPECT_EQ(sim::outstanding().size(), outstanding) << "the release frees the throw-away gendisk";

  // Each list entry is a kobject's entry field, and that kobject is the kobj inside a gendisk,
  // hence the two container_of steps. A disk matches on major and first minor.
  auto find = [set](int major, int first_minor) -> struct gendisk* {
    struct list_head* pos;
    list_for_each(pos, &set->list) {
      struct gendisk* g = container_of(container_of(pos, struct kobject, entry), struct gendisk, kobj);
      if (g->major == major && g->first_minor == first_minor) return g;
    }
    return nullptr;
  };
  // The list is walked with the subsystem's rwsem held for reading.
  down_read(&set->subsys->rwsem);
  EXPECT_EQ(find(3, 0), hda->gendisk());
  EXPECT_NE(find(8, 16), nullptr);
  // ram0's major was set to 1 above.
  EXPECT_NE(find(1, 0), nullptr);
  EXPECT_EQ(find(3, 1), nullptr) << "partitions are not on the list";
  up_read(&set->subsys->rwsem);
  EXPECT_EQ(sim::registered_disks(), (std::vector<std::string>{"hda", "ram0", "sdb"}));

  machine->remove_disk("sdb");
  // Removing sdb takes its gendisk off the list.
  EXPECT_EQ(find(8, 16), nullptr);
}

TEST_F(DeviceTest, DriveRecordsTellRemovableMedia) {
  sim::DiskSpec cd = memory_disk(sim::Bus::Ide, "hdc", 3000);
  // A CD-ROM with 2048-byte sectors gets one minor and no partition array, and its queue's
  // hardware sector size follows the spec.
  cd.ide_media = ide_cdrom;
  cd.removable = true;
  cd.sector_size = 2048;
  sim::Disk& hdc = add(cd);
  sim::DiskSpec stick = memory_disk(sim::Bus::Scsi, "sda", 2000);
  stick.removable = true;
  sim::Disk& sda = add(stick);

  // For an IDE disk, the driver data of the gendisk's device is the ide_drive_t, whose media and
  // removable follow the spec.
  auto* drive = static_cast<ide_drive_t*>(dev_get_drvdata(hda->gendisk()->driverfs_dev));
  EXPECT_EQ(drive->media, ide_disk);
  EXPECT_EQ(drive->removable, 0u);
  auto* cdrom = static_cast<ide_drive_t*>(dev_get_drvdata(hdc.gendisk()->driverfs_dev));
  EXPECT_EQ(cdrom->media, ide_cdrom);
  EXPECT_EQ(cdrom->removable, 1u);
  EXPECT_EQ(hdc.gendisk()->minors, 1);
  EXPECT_EQ(hdc.gendisk()->part, nullptr);
  EXPECT_EQ(queue_hardsect_size(hdc.gendisk()->queue), 2048);

  struct scsi_device* sdev = to_scsi_device(sda.gendisk()->driverfs_dev);
  EXPECT_EQ(sdev, sda.gendisk()->queue->queuedata);
  EXPECT_EQ(sdev->removable, 1u);
  EXPECT_EQ(sdev->type, TYPE_DISK);
  EXPECT_STREQ(sdev->host->hostt->name, "sim-scsi");
  EXPECT_EQ(sdev->host->hostt->present, 1);
  EXPECT_TRUE(sda.gendisk()->flags & GENHD_FL_REMOVABLE);
  // Of the disks checked, the removable SCSI disk has revalidate_disk and the fixed IDE disk has
  // none.
  EXPECT_EQ(hda->gendisk()->fops->revalidate_disk, nullptr);
  EXPECT_NE(sda.gendisk()->fops->revalidate_disk, nullptr);
}

TEST_F(DeviceTest, AnInvalidatedDiskRereadsItsTableAtTheNextOpenUnlessPartitionsAreOpen) {
  write_table(*hda, 0, {{0x83, 100, 900}});
  // The new table, with one partition at 100, is on the medium, but the kernel keeps the old one
  // until a reread. Holding hda1 open makes the disk busy, so the invalidated open below does not
  // reread.
  block_device* part = open(MKDEV(3, 1));
  block_device* whole = bdget(hda->devt());
  whole->bd_invalidated = 1;
  ASSERT_EQ(blkdev_get(whole, FMODE_READ, 0), 0);  // busy: the old table stays
  EXPECT_EQ(hda->gendisk()->part[0]->start_sect, 63u);
  blkdev_put(part);
  // The extra reference keeps whole valid across the put, so bd_invalidated can be set on it again
  // once nothing is open.
  bdget(hda->devt());
  blkdev_put(whole);

  whole->bd_invalidated = 1;
  ASSERT_EQ(blkdev_get(whole, FMODE_READ, 0), 0);
  // Reread: hda1 now starts at 100, and the old third primary at 6000 is gone.
  EXPECT_EQ(hda->gendisk()->part[0]->start_sect, 100u);
  EXPECT_EQ(hda->gendisk()->part[2], nullptr);
  blkdev_put(whole);
}

}  // namespace

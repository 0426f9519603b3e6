// Device records, the device lists and the major table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_test.h"
#include "kvat/device.h"
#include "platform/machine/machine.h"
#include "sim/block.h"

namespace {

// Every record made through device() is unlinked and freed in TearDown, even one that was never
// linked or was unlinked already. After that the major table is freed, and no simulated allocation
// may remain.
class Devices : public kvat_test::DriverTest {
 protected:
  void TearDown() override {
    for (kvat_device* cdev : made_) {
      kv_unlinkDevice(cdev);
      kv_freeDevice(cdev);
    }
    kv_freeMajorTable();
    EXPECT_TRUE(sim::outstanding().empty());
    DriverTest::TearDown();
  }

  // Returns a fresh record that is in no list yet. The default mask is the disk one, and a null
  // result is recorded as a failure.
  kvat_device* device(unsigned major, unsigned minor, u32 mask = KVAT_DISK_MINOR_MASK) {
    kvat_device* cdev = kv_allocCryptDevice();
    EXPECT_NE(cdev, nullptr);
    cdev->hd_major = major;
    cdev->hd_minor = minor;
    cdev->hd_minor_mask = mask;
    made_.push_back(cdev);
    return cdev;
  }

  std::vector<kvat_device*> made_;
};

// Walks from kv_nextHd(nullptr), which gives the first hard-disk record, until the call returns
// null.
std::vector<kvat_device*> walk_forward() {
  std::vector<kvat_device*> seen;
  for (kvat_device* cdev = kv_nextHd(nullptr); cdev; cdev = kv_nextHd(cdev)) seen.push_back(cdev);
  return seen;
}

// kv_previousHd(nullptr) gives the last record, so this walks the list in reverse.
std::vector<kvat_device*> walk_backward() {
  std::vector<kvat_device*> seen;
  for (kvat_device* cdev = kv_previousHd(nullptr); cdev; cdev = kv_previousHd(cdev)) {
    seen.push_back(cdev);
  }
  return seen;
}

TEST_F(Devices, NewRecordIsZeroedAndLinkedToItself) {
  kvat_device* cdev = device(0, 0);
  EXPECT_EQ(cdev->device_list.next, &cdev->device_list);
  EXPECT_EQ(cdev->device_list.prev, &cdev->device_list);
  EXPECT_EQ(cdev->disk, nullptr);
  EXPECT_EQ(cdev->crypt.function, nullptr);
  EXPECT_EQ(cdev->exception_kvat_files.code_length, 0);
  // A record in no list has no neighbours.
  EXPECT_EQ(kv_nextHd(cdev), nullptr);
  EXPECT_EQ(kv_previousFd(cdev), nullptr);
}

// Hard disks and diskettes sit in separate lists, each kept in the order added. The floppy never
// appears in a hard-disk walk.
TEST_F(Devices, ListsKeepTheOrderOfTakingAndEndInNull) {
  EXPECT_EQ(kv_firstHd(), nullptr);
  EXPECT_EQ(kv_nextHd(nullptr), nullptr);
  EXPECT_EQ(kv_previousHd(nullptr), nullptr);

  kvat_device* a = device(3, 0);
  kvat_device* b = device(3, 64);
  kvat_device* c = device(8, 0);
  kvat_device* floppy = device(2, 0, KVAT_FLOPPY_MINOR_MASK);
  ASSERT_EQ(kv_addHd(a), 0);
  ASSERT_EQ(kv_addHd(b), 0);
  ASSERT_EQ(kv_addHd(c), 0);
  ASSERT_EQ(kv_addFd(floppy), 0);

  EXPECT_EQ(walk_forward(), (std::vector<kvat_device*>{a, b, c}));
  EXPECT_EQ(walk_backward(), (std::vector<kvat_device*>{c, b, a}));
  EXPECT_EQ(kv_firstHd(), a);
  EXPECT_EQ(kv_firstFd(), floppy);
  EXPECT_EQ(kv_nextFd(floppy), nullptr);

  ASSERT_EQ(kv_unlinkDevice(b), 0);
  EXPECT_EQ(walk_forward(), (std::vector<kvat_device*>{a, c}));
  ASSERT_EQ(kv_unlinkDevice(b), 0);  // a second unlink changes nothing
  EXPECT_EQ(walk_forward(), (std::vector<kvat_device*>{a, c}));

  // Null arguments are reported with 1, where success is 0.
  EXPECT_EQ(kv_addHd(nullptr), 1);
  EXPECT_EQ(kv_addFd(nullptr), 1);
  EXPECT_EQ(kv_unlinkDevice(nullptr), 1);
  EXPECT_EQ(kv_freeDevice(nullptr), 1);
}

// Matching goes through the record's minor mask. The floppy record at minor 1 must answer minors
// 1, 5, ..., 125 but not 3 or 129, while a disk record answers only its own minor.
TEST_F(Devices, SelectionByNumberUsesTheMinorMask) {
  kvat_device* hdb = device(3, 64);
  kvat_device* sda = device(8, 0);
  kvat_device* fd1 = device(2, 1, KVAT_FLOPPY_MINOR_MASK);
  kv_addHd(hdb);
  kv_addHd(sda);
  kv_addFd(fd1);

  EXPECT_EQ(kv_selectHd(3, 64), hdb);
  EXPECT_EQ(kv_selectHd(3, 65), nullptr);  // a partition of a managed disk
  EXPECT_EQ(kv_selectHd(8, 0), sda);
  EXPECT_EQ(kv_selectHd(0x10008, 0x10000), sda);  // only the low 16 bits count
  EXPECT_EQ(kv_selectHd(2, 1), nullptr);
  for (int minor = 1; minor <= 125; minor += 4) EXPECT_EQ(kv_selectFd(2, minor), fd1) << minor;
  EXPECT_EQ(kv_selectFd(2, 3), nullptr);
  EXPECT_EQ(kv_selectFd(2, 129), nullptr);
  // kv_selectHdFd searches both lists, whichever one holds the record.
  EXPECT_EQ(kv_selectHdFd(2, 5), fd1);
  EXPECT_EQ(kv_selectHdFd(3, 64), hdb);
  EXPECT_EQ(kv_selectHdFd(4, 0), nullptr);
}

// Two distinct functions, so the test can tell which one a major record kept.
int fake_make_request(request_queue_t*, struct bio*) { return 0; }
int other_make_request(request_queue_t*, struct bio*) { return 0; }

// Covers creating a major record once, mapping minors to devices, redirecting and removing them,
// and the -1 answers for null or unmapped arguments.
TEST_F(Devices, MajorTableMapsMinorsToRecords) {
  kvat_device* disk = device(8, 16);
  kvat_device* other = device(8, 32);
  EXPECT_EQ(kv_getCMajor(8), nullptr);
  EXPECT_EQ(kv_selectCdev(8, 16), nullptr);

  cdev_major* cmajor = kv_getOrCreateCMajor(8, fake_make_request);
  ASSERT_NE(cmajor, nullptr);
  EXPECT_EQ(cmajor->orig_fn, &fake_make_request);
  EXPECT_EQ(atomic_read(&cmajor->multiple_fn), 0);
  // An existing record keeps its function.
  EXPECT_EQ(kv_getOrCreateCMajor(8, other_make_request), cmajor);
  EXPECT_EQ(cmajor->orig_fn, &fake_make_request);
  EXPECT_EQ(kv_getCMajor(8), cmajor);

  for (u32 minor = 16; minor < 32; minor++) ASSERT_EQ(kv_insertCdevIntoCMajor(cmajor, minor, disk), 0);
  // 16 and 147 share a minor bucket.
  ASSERT_EQ(kv_insertCdevIntoCMajor(cmajor, 147, other), 0);
  EXPECT_EQ(kv_selectCdev(8, 16), disk);
  EXPECT_EQ(kv_selectCdev(8, 31), disk);
  EXPECT_EQ(kv_selectCdev(8, 147), other);
  EXPECT_EQ(kv_selectCdev(8, 32), nullptr);
  EXPECT_EQ(kv_selectCdev(0x10008, 0x10010), disk);  // low 16 bits

  // Mapping a mapped minor again redirects its entry and allocates nothing.
  const size_t allocated = sim::outstanding().size();
  ASSERT_EQ(kv_insertCdevIntoCMajor(cmajor, 20, other), 0);
  EXPECT_EQ(sim::outstanding().size(), allocated);
  EXPECT_EQ(kv_selectCdev(8, 20), other);

  EXPECT_EQ(kv_removeCdevfromCMajor(cmajor, 20), 0);
  EXPECT_EQ(kv_selectCdev(8, 20), nullptr);
  // A second removal of the same minor finds no entry and returns -1.
  EXPECT_EQ(kv_removeCdevfromCMajor(cmajor, 20), -1);
  EXPECT_EQ(kv_removeCdevfromCMajor(nullptr, 16), -1);
  EXPECT_EQ(kv_insertCdevIntoCMajor(nullptr, 1, disk), -1);
  EXPECT_EQ(kv_insertCdevIntoCMajor(cmajor, 1, nullptr), -1);
  // One fewer allocation than before: removing minor 20 freed its entry, and the calls rejected
  // for null arguments allocated nothing.
  EXPECT_EQ(sim::outstanding().size(), allocated - 1);
}

// Majors 8 and 264 each get their own record, and minor 0 under each resolves to its own device.
TEST_F(Devices, MajorsSharingABucketStayApart) {
  kvat_device* low = device(8, 0);
  kvat_device* high = device(264, 0);
  cdev_major* m8 = kv_getOrCreateCMajor(8, fake_make_request);
  cdev_major* m264 = kv_getOrCreateCMajor(264, other_make_request);
  ASSERT_NE(m8, m264);
  EXPECT_EQ(kv_getCMajor(264), m264);
  EXPECT_EQ(kv_getCMajor(8), m8);
  kv_insertCdevIntoCMajor(m8, 0, low);
  kv_insertCdevIntoCMajor(m264, 0, high);
  EXPECT_EQ(kv_selectCdev(8, 0), low);
  EXPECT_EQ(kv_selectCdev(264, 0), high);
}

TEST_F(Devices, AllocationFailuresAreReported) {
  // The next two kmalloc calls fail, so both the record allocation and the major-record allocation
  // return null.
  kvat_test::fail_allocations(sim::AllocKind::Kmalloc, {}, 2);
  EXPECT_EQ(kv_allocCryptDevice(), nullptr);
  EXPECT_EQ(kv_getOrCreateCMajor(3, fake_make_request), nullptr);
  sim::clear_alloc_failures();
  cdev_major* cmajor = kv_getOrCreateCMajor(3, fake_make_request);
  ASSERT_NE(cmajor, nullptr);
  kvat_device* cdev = device(3, 0);
  // Fails allocations again, this time for the entry that maps minor 0.
  kvat_test::fail_allocations(sim::AllocKind::Kmalloc);
  EXPECT_EQ(kv_insertCdevIntoCMajor(cmajor, 0, cdev), -1);

  // One log line per failure, in order; the major-record failure is reported under kv_newCMajor.
  EXPECT_EQ(kvat_test::klog_texts(),
            (std::vector<std::string>{"kv_allocCryptDevice(): Error: kmalloc failed!",
                                      "kv_newCMajor(): unable to get memory",
                                      "kv_insertCdevIntoCMajor(): unable to get memory"}));
  // The failed insert leaves minor 0 unmapped.
  EXPECT_EQ(kv_selectCdev(3, 0), nullptr);
}

TEST_F(Devices, OpenAndCloseByNumber) {
  sim::Machine machine;
  sim::DiskSpec spec;
  spec.bus = sim::Bus::Ide;
  spec.name = "hdb";
  spec.sectors = 2048;
  machine.add_disk(spec);

  // The disk is on the IDE bus with name hdb, and the test opens it as major 3, minor 64.
  // safe_disk_name gives "hdb" for the disk's own minor and "hdb1" for the next one.
  struct block_device* bdev = kv_openDev(MKDEV(3, 64), 1);
  ASSERT_NE(bdev, nullptr);
  EXPECT_EQ(bdev->bd_dev, MKDEV(3, 64));
  ASSERT_NE(bdev->bd_disk, nullptr);
  char name[KVAT_DISK_NAME_LENGTH];
  EXPECT_STREQ(safe_disk_name(bdev->bd_disk, 64, name), "hdb");
  EXPECT_STREQ(safe_disk_name(bdev->bd_disk, 65, name), "hdb1");
  kv_closeDev(bdev);
  // kv_closeDev must release the device, so the simulator holds none afterwards.
  EXPECT_TRUE(sim::held_block_devices().empty());

  // No disk behind the number: nothing is held afterwards.
  EXPECT_EQ(kv_openDev(MKDEV(3, 0), 1), nullptr);
  EXPECT_TRUE(sim::held_block_devices().empty());
}

struct DiskName {
  const char* disk;
  int first_minor;
  int part;
  const char* name;
};

// Covers the naming rules. '/' becomes '_', and the partition number is part minus first_minor,
// left out when it is 0. A 'p' comes before it when the name ends in a digit. The result is cut to
// at most 31 characters, so the suffix loses its tail first.
TEST_F(Devices, SafeDiskNames) {
  const DiskName cases[] = {
      {"hdb", 64, 64, "hdb"},
      {"hdb", 64, 65, "hdb1"},
      {"sda", 0, 15, "sda15"},
      {"cciss/c0d0", 0, 0, "cciss_c0d0"},
      {"cciss/c0d0", 0, 2, "cciss_c0d0p2"},
      {"mmcblk0", 8, 9, "mmcblk0p1"},
      {"abcdefghijklmnopqrstuvwxyz01234", 0, 0, "abcdefghijklmnopqrstuvwxyz01234"},
      {"abcdefghijklmnopqrstuvwxyz01234", 0, 12, "abcdefghijklmnopqrstuvwxyz01234"},
      {"abcdefghijklmnopqrstuvwxyz0123", 0, 12, "abcdefghijklmnopqrstuvwxyz0123p"},
      {"abcdefghijklmnopqrstuvwxyz012", 0, 12, "abcdefghijklmnopqrstuvwxyz012p1"},
  };
  for (const DiskName& c : cases) {
    SCOPED_TRACE(c.name);
    struct gendisk disk {};
    // The zero-initialised disk keeps its last byte 0, so disk_name stays terminated even for long
    // names.
    strncpy(disk.disk_name, c.disk, sizeof(disk.disk_name) - 1);
    disk.first_minor = c.first_minor;
    char buf[KVAT_DISK_NAME_LENGTH];
    // Prefilling with 'x' makes a missing terminator or leftover byte show up in the string
    // comparison.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(safe_disk_name(&disk, c.part, buf), buf);
    EXPECT_STREQ(buf, c.name);
  }
}

}  // namespace

// The hard-disk scan: which disks are taken, the installation disk, the sectors the
// records protect, the extended partition chain and the diversion of queues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/removable_media.h"
#include "road.h"

namespace {

using kvat_test::LoaderFiles;
using kvat_test::PartitionEntry;

class HdScan : public kvat_test::RoadTest {
 protected:
  HdScan() : RoadTest(sim::Schedule::Deterministic) {}

  // Adds a plain disk and writes the product table with the given status and a background
  // encryption border of 4000. Loader files are written only when files is true. The LoaderFiles
  // object is local, so the pointer passed to write_product_table is valid only during the call.
  sim::Disk& disk_with_table(const std::string& name, std::uint8_t status, bool files) {
    sim::Disk& disk = add_plain_disk(name);
    const LoaderFiles loader;
    kvat_test::write_product_table(disk, status, files ? &loader : nullptr, 4000);
    return disk;
  }

  // A removable SCSI disk "sdb" of 2048 sectors on a new machine.
  sim::Disk& removable_scsi_disk() {
    // The spec describes a whole SCSI disk that reports itself as removable; later tests address
    // it as major 8, minor 16.
    sim::DiskSpec spec;
    spec.bus = sim::Bus::Scsi;
    spec.name = "sdb";
    spec.sectors = 2048;
    spec.removable = true;
    // The machine is replaced, so any disk added earlier is dropped. Tests call this before adding
    // other disks, as RemovableAndBusChecks does before adding hda.
    machine_ = std::make_unique<sim::Machine>();
    return machine_->add_disk(spec);
  }
};

// Looks up the driver's record for a device number. The tests read a null result as "not taken";
// the numbers follow the usual Linux assignment: 3/0 hda, 3/64 hdb, 22/0 hdc, 22/64 hdd, 8/0 sda.
kvat_device* record(unsigned major, unsigned minor) {
  return kv_selectCdev(static_cast<int>(major), static_cast<int>(minor));
}

TEST_F(HdScan, TakesEncryptedDisksAndTheFirstDiskWithLoaderFiles) {
  // Second disk with loader files, by status: taken unless plain or a pending
  // encryption.
  struct Case {
    std::uint8_t status;
    bool taken;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{4, false}, Case{2, true}, Case{3, true},
                        Case{5, true}, Case{6, true}, Case{7, true}}) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    // Each status starts from a fresh fixture, so records and driver status left by the previous
    // case cannot affect the count.
    TearDown();
    SetUp();
    disk_with_table("hda", KELVATRA_HD_PLAIN, true);
    disk_with_table("hdb", c.status, true);
    // Its status asks for encryption, but without loader files or an encrypted state it is
    // expected to stay untaken.
    disk_with_table("hdc", KELVATRA_HD_ENCRYPTION_REQUESTED, false);  // nothing to take
    add_plain_disk("hdd");                                             // no table at all
    disk_with_table("sda", KELVATRA_HD_CRYPTED, true);                 // SCSI after IDE
    // hda is taken as the first disk with loader files and sda as an encrypted disk, giving 2. hdb
    // adds one when its status is taken, giving 3.
    EXPECT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), c.taken ? 3 : 2);
    EXPECT_EQ(first_hd, 0);
    EXPECT_EQ(kvat_generic.driver_status & KVAT_STATUS_NO_HD, 0u);

    kvat_device* hda = record(3, 0);
    ASSERT_NE(hda, nullptr);
    EXPECT_TRUE(hda->flags.is_installation_disk);
    EXPECT_TRUE(hda->flags.is_plain);
    EXPECT_TRUE(hda->flags.may_have_partitions);
    EXPECT_EQ(hda->geometry.sectors, kvat_test::kSectorsPerTrack);
    // The plain installation disk still has its queue diverted to the driver's request function.
    EXPECT_EQ(hda->queue->make_request_fn.load(), kv_requestFunction);

    kvat_device* hdb = record(3, 64);
    EXPECT_EQ(hdb != nullptr, c.taken);
    if (hdb) {
      EXPECT_FALSE(hdb->flags.is_installation_disk);
      EXPECT_FALSE(hdb->flags.is_plain);
      EXPECT_EQ(hdb->encryption_status, c.status);
    }
    EXPECT_EQ(record(22, 0), nullptr);  // hdc
    EXPECT_EQ(record(22, 64), nullptr);  // hdd
    kvat_device* sda = record(8, 0);
    ASSERT_NE(sda, nullptr);
    EXPECT_FALSE(sda->flags.is_installation_disk);
    EXPECT_EQ(sda->type, KVAT_BUS_SCSI);
    // Installation facts come from the installation disk's table.
    EXPECT_EQ(kvat_generic.product_release, 0x0123);
    EXPECT_EQ(kvat_generic.installation_id[0], 0x44);
  }
}

TEST_F(HdScan, RecordsTheLoaderFilesWithTheKeyBlockAndTheBorder) {
  disk_with_table("hda", KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS, true);
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_256), 1);
  kvat_device* hda = record(3, 0);
  ASSERT_NE(hda, nullptr);
  const kvat_files_info& files = hda->exception_kvat_files;
  // The code range is widened by two sectors in front: the start moves from 1000 to 998 and the
  // length grows from 40 to 42. The logo and user ranges are kept as listed.
  EXPECT_EQ(files.code_start_sector, 998u);  // table lists 1000 and 40 sectors
  EXPECT_EQ(files.code_length, 42);
  EXPECT_EQ(files.logo_start_sector, 1100u);
  EXPECT_EQ(files.logo_length, 8);
  EXPECT_EQ(files.user_start_sector, 1200u);
  EXPECT_EQ(files.user_length, 4);
  // The 4000 given by disk_with_table becomes the border. An IDE whole disk gets 64 minors.
  EXPECT_EQ(files.bg_encryption_border, 4000u);
  EXPECT_EQ(files.update_length, 0);
  EXPECT_EQ(hda->sector_size, 512);
  EXPECT_EQ(hda->hd_minors, 64u);
}

TEST_F(HdScan, NothingTakenWithoutTheBlockSubsystemOrUnreadableDisks) {
  disk_with_table("hda", KELVATRA_HD_CRYPTED, false);
  sim::Disk& hdb = disk_with_table("hdb", KELVATRA_HD_CRYPTED, false);
  // A single read of sector 1 on hdb fails, which is enough to keep hdb from being taken.
  hdb.inject_error({.first = 1, .count = 1, .reads = true, .writes = false});
  // The geometry of the first disk cannot be read: it is not taken either.
  machine_->disk("hda")->fail_geometry(2);
  EXPECT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 0);
  EXPECT_NE(kvat_generic.driver_status & KVAT_STATUS_NO_HD, 0u);

  hdb.clear_errors();
  block_subsys = nullptr;
  // With the error cleared but no block subsystem list, the scan finds nothing and still reports
  // no hard disk.
  EXPECT_EQ(kv_scanAvailableHd(KELVATRA_ALGO_ID_AES_128, context_, 0, nullptr, 0, nullptr), 0);
  EXPECT_NE(kvat_generic.driver_status & KVAT_STATUS_NO_HD, 0u);
}

// Each case builds a chain of extended boot records. The expected vector lists the sectors the
// driver records as holding tables.
TEST_F(HdScan, ExtendedPartitionChains) {
  struct Case {
    const char* name;
    bool installation;
    bool signature_at_6;
    int links;
    std::vector<PartitionEntry> mbr;
    std::vector<std::uint32_t> expected;
  };
  std::vector<std::uint32_t> sixteen;
  // Holds sectors 3000, 3010, … 3150, the first sixteen of the twenty links.
  for (std::uint32_t i = 0; i < 16; i++) sixteen.push_back(3000 + 10 * i);
  const std::vector<Case> cases = {
      {"second entry followed", false, true, 2, {{0x83, 63, 2000}, {0x0F, 3000, 4000}}, {3000, 3010}},
      {"empty extended entry skipped", false, true, 1,
       {{0x05, 2500, 0}, {0x85, 3000, 4000}}, {3000}},
      {"no extended entry", false, true, 0, {{0x83, 63, 2000}}, {}},
      {"twenty links, sixteen kept", false, true, 20, {{0x05, 3000, 4000}}, sixteen},
      {"installation disk reads sector 6", true, true, 1, {{0x05, 3000, 4000}}, {3000}},
      {"installation disk without signature at 6", true, false, 1, {{0x05, 3000, 4000}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sim::Disk& disk = c.installation ? add_installation_disk("hda") : add_encrypted_disk("hda");
    for (int k = 0; k < c.links; k++) {
      std::vector<PartitionEntry> ebr = {{0x83, 1, 5}};
      // Every record but the last links to the next one. The link start 10*(k+1) is relative to
      // the extended partition at 3000, so link k sits at sector 3000+10k.
      if (k + 1 < c.links) ebr.push_back({0x05, static_cast<std::uint32_t>(10 * (k + 1)), 5});
      kvat_test::write_partition_table(disk, 3000 + 10 * static_cast<std::uint64_t>(k), ebr);
    }
    if (c.installation) {
      // Sector 0 holds the loader's MBR with no extended entry; the disk's own is at 6.
      kvat_test::write_partition_table(disk, 0, {{0x83, 63, 2000}});
      kvat_test::write_partition_table(disk, 6, c.mbr);
      // Zeroing byte 511 breaks the 0x55AA signature of the table at sector 6, and then no chain
      // is expected at all.
      if (!c.signature_at_6) {
        std::vector<std::uint8_t> sector(512);
        disk.read(6, sector);
        sector[511] = 0;
        disk.write(6, sector);
      }
    } else {
      kvat_test::write_partition_table(disk, 0, c.mbr);
    }
    ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
    const extended_partition_info& pi = record(3, 0)->exception_extended_partition;
    // The record holds count table sectors in pi.sector.
    std::vector<std::uint32_t> seen(pi.sector, pi.sector + pi.count);
    EXPECT_EQ(seen, c.expected);
  }
}

// A make_request function other than the driver's. It lets the test check whether release leaves
// alone a queue that now runs something else.
int other_make_request(request_queue_t*, struct bio*) { return 0; }

TEST_F(HdScan, DiversionOfASharedQueueIsCountedAndUndoneInOrder) {
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  kvat_device* first = record(3, 64);
  ASSERT_NE(first, nullptr);
  request_queue_t* q = hdb.queue();
  make_request_fn* own = first->orig_request_fn;
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, kv_requestFunction);

  // A second record on the same queue, as diskette drives sharing one have.
  kvat_device* second = kv_allocCryptDevice();
  second->disk = hdb.gendisk();
  second->hd_major = 3;
  second->hd_minor = 70;
  second->hd_minors = 1;
  // Hooking a queue that is already diverted increments the major's multiple_fn counter. It also
  // copies the saved original function rather than kv_requestFunction, so the second record does
  // not chain to the driver itself.
  ASSERT_EQ(kv_hookDevice(3, 70, kv_requestFunction, second), 0);
  cdev_major* cmajor = kv_getCMajor(3);
  EXPECT_EQ(atomic_read(&cmajor->multiple_fn), 1);
  EXPECT_EQ(second->orig_request_fn, own);

  // While the first record still uses the queue, releasing the second only decrements the counter
  // and keeps the queue diverted.
  EXPECT_EQ(kv_releaseCryptDevice(second), 0);
  EXPECT_EQ(atomic_read(&cmajor->multiple_fn), 0);
  EXPECT_EQ(q->make_request_fn.load(), kv_requestFunction);
  EXPECT_EQ(kv_selectCdev(3, 70), nullptr);
  kv_freeDevice(second);

  EXPECT_EQ(kv_releaseCryptDevice(first), 0);
  // The last release on the queue puts the saved function back.
  EXPECT_EQ(q->make_request_fn.load(), own);
  EXPECT_EQ(kv_selectCdev(3, 64), nullptr);
  EXPECT_EQ(first->orig_request_fn, own);  // for bios still on their way through the driver

  // A queue that runs someone else's function by now is left alone.
  ASSERT_EQ(kv_hookDevice(3, 64, kv_requestFunction, first), 0);
  q->make_request_fn.store(other_make_request);
  EXPECT_EQ(kv_releaseCryptDevice(first), 0);
  EXPECT_EQ(q->make_request_fn.load(), other_make_request);
  // The disk's own function is restored by hand so later teardown sees the queue as it was.
  q->make_request_fn.store(own);

  // The return codes distinguish the failures. A null record gives -1 and a record without a queue
  // gives 1. A queue on major 200, for which no major record exists, gives 3.
  EXPECT_EQ(kv_releaseCryptDevice(nullptr), -1);
  kvat_device bare{};
  EXPECT_EQ(kv_releaseCryptDevice(&bare), 1);
  bare.queue = q;
  bare.hd_major = 200;
  EXPECT_EQ(kv_releaseCryptDevice(&bare), 3);
}

TEST_F(HdScan, RemovableAndBusChecks) {
  sim::Disk& sdb = removable_scsi_disk();
  sim::Disk& hda = add_plain_disk("hda");
  // A removable SCSI disk gives 1 and a fixed IDE disk gives 0. An unknown bus value or a null
  // disk gives -1.
  EXPECT_EQ(kv_detectRd(sdb.gendisk(), 0, KVAT_BUS_SCSI), 1);
  EXPECT_EQ(kv_detectRd(hda.gendisk(), 0, KVAT_BUS_IDE), 0);
  EXPECT_EQ(kv_detectRd(hda.gendisk(), 0, 3), -1);
  EXPECT_EQ(kv_detectRd(nullptr, 0, KVAT_BUS_IDE), -1);

  kvat_device* rd = kv_createCryptRd(sdb.gendisk(), 16);
  ASSERT_NE(rd, nullptr);
  EXPECT_TRUE(rd->flags.is_removable_device);
  EXPECT_EQ(rd->hd_minor, 16u);
  EXPECT_EQ(rd->hd_minor_mask, KVAT_DISK_MINOR_MASK);
  EXPECT_EQ(rd->sector_size, 512);
  kv_freeDevice(rd);

  // Only whole disks are in the block subsystem's set.
  struct subsystem* subsys = kv_getBlockSubsysList();
  ASSERT_NE(subsys, nullptr);
  // Minor 0 of major 3 is hda as a whole disk. Its partition minor 1 is not in the set.
  EXPECT_EQ(kv_getGendiskFromSubsys(subsys, 3, 0), hda.gendisk());
  EXPECT_EQ(kv_getGendiskFromSubsys(subsys, 3, 1), nullptr);
  EXPECT_EQ(kv_getGendiskFromSubsys(nullptr, 3, 0), nullptr);
  // A disk without partition 1 is not taken.
  EXPECT_EQ(kv_scanHd(sdb.gendisk(), KVAT_BUS_SCSI, 0, nullptr, 0, nullptr, 0, nullptr), 0);
}

// A partition table fdisk writes after the take-over: the table that links to a new
// one is written first, then the new one, which must reach the disk plain for the next
// boot's partition scan; once unlinked, its sector is encrypted like any other.
TEST_F(HdScan, ExtendedTableCreatedAfterTakeOverIsWrittenPlain) {
  sim::Disk& disk = add_encrypted_disk("hda");
  kvat_test::write_partition_table(disk, 0, {{0x83, 63, 1937}, {0x05, 2000, 6000}});
  kvat_test::write_partition_table(disk, 2000, {{0x83, 63, 937}});
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* bdev = open(disk);

  // Builds an MBR-style sector. Entry i starts at byte 446+16i, with the type at offset 4 and the
  // start and count copied in host byte order at offsets 8 and 12. The 0x55 0xAA signature goes in
  // the last two bytes.
  auto table = [](std::vector<PartitionEntry> entries) {
    std::vector<std::uint8_t> sector(512, 0);
    for (std::size_t i = 0; i < entries.size(); i++) {
      std::uint8_t* entry = sector.data() + 446 + 16 * i;
      entry[4] = entries[i].type;
      std::memcpy(entry + 8, &entries[i].start, 4);
      std::memcpy(entry + 12, &entries[i].count, 4);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
  };
  // The link entry starts at 3000, relative to the extended partition at 2000, so the new table
  // lands at absolute sector 5000.
  const auto first = table({{0x83, 63, 937}, {0x05, 3000, 1000}});
  const auto second = table({{0x83, 63, 937}});
  ASSERT_EQ(write(bdev, 2000, first), 0);
  ASSERT_EQ(write(bdev, 5000, second), 0);
  // Queued writes are flushed before raw reads look at the medium.
  disk.drain();
  EXPECT_EQ(raw(disk, 2000, 1), first);
  EXPECT_EQ(raw(disk, 5000, 1), second);
  const auto data = kvat_test::pattern(512, 7);
  ASSERT_EQ(write(bdev, 5001, data), 0);
  disk.drain();
  // The sector after the new table is ordinary data, encrypted with its own sector number 5001.
  EXPECT_EQ(raw(disk, 5001, 1), kvat_test::reference_cipher(algo_, key_, 5001, data, true));

  // The link removed: the old table's sector holds data again, and data is encrypted.
  ASSERT_EQ(write(bdev, 2000, second), 0);
  ASSERT_EQ(write(bdev, 5000, data), 0);
  disk.drain();
  // After the link is removed, 5000 is no longer a table sector, so data written there is
  // encrypted.
  EXPECT_EQ(raw(disk, 5000, 1), kvat_test::reference_cipher(algo_, key_, 5000, data, true));
}

// A removable SCSI disk found by the hard-disk scan: bound to the removable-media key,
// its state decided from its table and the policy; a table it cannot take leaves it
// unwritten.
TEST_F(HdScan, RemovableDiskTakenWithTheRemovableMediaKeyAndItsState) {
  struct Case {
    const char* name;
    int table_algorithm;  // -1: no table in sector 1
    bool change_allowed;
    bool encrypted_at_boot;
    enum { Plain, Encrypted, Unwritten } outcome;
  };
  const Case cases[] = {
      {"table with our algorithm", KELVATRA_ALGO_ID_AES_256, true, false, Case::Encrypted},
      {"no table", -1, true, true, Case::Plain},
      {"no change allowed, encrypted at boot", -1, false, true, Case::Encrypted},
      {"table with another algorithm", KELVATRA_ALGO_ID_EXT_DES, true, true, Case::Unwritten},
  };
  std::uint8_t rd_key[32];
  // The removable-media key is filled with bytes 0xA0 to 0xBF, distinct from the hard-disk key.
  for (std::size_t i = 0; i < sizeof(rd_key); i++) rd_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sim::Disk& sdb = removable_scsi_disk();
    kvat_test::write_partition_table(sdb, 0, {{0x0C, 63, 2048 - 63}});
    if (c.table_algorithm >= 0) {
      std::vector<std::uint8_t> sector(512, 0);
      sector[0] = static_cast<std::uint8_t>(c.table_algorithm);
      const u32 signature[2] = {KVAT_RM_TABLE_SIGNATURE_0, KVAT_RM_TABLE_SIGNATURE_1};
      // The algorithm byte sits at offset 0 of sector 1 and the two signature words at byte 120.
      std::memcpy(sector.data() + 120, signature, sizeof(signature));
      sdb.write(1, sector);
    }
    kvat_test::reread_partitions(sdb);

    // The driver is started by hand instead of through start_driver, so the scan can get a second
    // context built from the removable key. started_ is set so stop_driver cleans up afterwards.
    create_caches();
    kv_initEmergencyPool();
    started_ = true;
    algo_ = KELVATRA_ALGO_ID_AES_128;
    context_ = kv_prepareCrypt(key_, algo_);
    void* rd_context = kv_prepareCrypt(rd_key, KELVATRA_ALGO_ID_AES_256);
    block_subsys = kv_getBlockSubsysList();
    kvat_generic.flags.change_removable_media_encryption_allowed = c.change_allowed;
    kvat_generic.flags.removable_media_is_encrypted_at_boot_time = c.encrypted_at_boot;
    // Exactly one disk, sdb, is expected to be taken. Its record must carry the AES-256 removable
    // context, not the hard-disk one.
    ASSERT_EQ(kv_scanAvailableHd(algo_, context_, KELVATRA_ALGO_ID_AES_256, rd_context, algo_,
                                 context_),
              1);
    kvat_device* cdev = record(8, 16);
    ASSERT_NE(cdev, nullptr);
    EXPECT_TRUE(kv_getFlags(cdev).is_removable_device);
    EXPECT_EQ(cdev->crypt.algorithm_id, KELVATRA_ALGO_ID_AES_256);
    EXPECT_EQ(cdev->crypt.parameter, rd_context);

    block_device* bdev = open(sdb);
    const auto data = kvat_test::pattern(1024, 11);
    // The raw contents are kept to prove that a refused write leaves the medium unchanged.
    const auto before = raw(sdb, 100, 2);
    const int written = write(bdev, 100, data);
    sdb.drain();
    // The outcomes follow the cases. Our algorithm in the table means encrypted. No table while
    // change is allowed means plain, even with encrypted_at_boot set. No table while change is not
    // allowed, with encrypted_at_boot set, means encrypted. A table with another algorithm means
    // -EIO and nothing written.
    switch (c.outcome) {
      case Case::Plain:
        EXPECT_EQ(written, 0);
        EXPECT_EQ(raw(sdb, 100, 2), data);
        break;
      case Case::Encrypted:
        EXPECT_EQ(written, 0);
        EXPECT_EQ(raw(sdb, 100, 2),
                  kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_256, rd_key, 100, data, true));
        break;
      case Case::Unwritten:
        EXPECT_EQ(written, -EIO);
        EXPECT_EQ(raw(sdb, 100, 2), before);
        break;
    }
    stop_driver();
    // The removable context is freed only after the driver has stopped and released the record
    // that points to it.
    kv_freeCryptParameter(rd_context);
  }
}

}  // namespace

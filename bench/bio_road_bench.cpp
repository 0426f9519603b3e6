// Encrypted I/O through the driver's diverted queue against the same memory-backed
// disk undiverted, and against the sector cipher's own speed measured in this run.
//
// Several submitters keep the disk busy, as file-system writeback and readers do: the
// writers wait for the tasklet's encryption, the readers for the disk and then the
// tasklet's decryption.
#include <sim/kernel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvat/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "abi/product_table.h"
#include "kvat/sector_cipher.h"
#include "platform/machine/machine.h"

namespace {

constexpr std::uint64_t kDiskSectors = 256 * 1024;  // 128 MiB
constexpr int kSubmitters = 4;
constexpr std::size_t kSequentialBytes = 128u << 20;  // per case, all submitters together
constexpr int kRandomOps = 6000;                       // per case, all submitters together

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int error = 0;
};

int bench_end_io(struct bio* bio, unsigned int, int error) {
  auto* w = static_cast<Waiter*>(bio->bi_private);
  std::lock_guard lock(w->mutex);
  if (error) w->error = error;
  if (bio->bi_size == 0) {
    w->done = true;
    w->cv.notify_all();
  }
  return 0;
}

// One synchronous bio of `bytes` over the submitter's pages.
int transfer(block_device* bdev, int rw, std::uint64_t sector, std::size_t bytes,
             const std::vector<struct page*>& pages) {
  struct bio* bio = bio_alloc(GFP_NOIO, static_cast<int>((bytes + PAGE_SIZE - 1) / PAGE_SIZE));
  bio->bi_bdev = bdev;
  bio->bi_sector = sector;
  for (std::size_t done = 0, i = 0; done < bytes; done += PAGE_SIZE, i++) {
    const unsigned len = static_cast<unsigned>(std::min<std::size_t>(PAGE_SIZE, bytes - done));
    bio_add_page(bio, pages[i], len, 0);
  }
  Waiter waiter;
  bio->bi_end_io = bench_end_io;
  bio->bi_private = &waiter;
  submit_bio(rw, bio);
  {
    std::unique_lock lock(waiter.mutex);
    waiter.cv.wait(lock, [&] { return waiter.done; });
  }
  bio_put(bio);
  return waiter.error;
}

struct Case {
  const char* name;
  int rw;
  std::size_t bytes;  // per bio
  bool random;
};

// MB/s of one case over the whole disk past its first track.
double run(block_device* bdev, const Case& c) {
  const std::uint64_t first = 1024;
  const std::uint64_t sectors = c.bytes / 512;
  const std::uint64_t slots = (kDiskSectors - first) / sectors;
  const std::size_t ops = c.random ? kRandomOps : kSequentialBytes / c.bytes;
  std::atomic<std::size_t> next{0};
  std::atomic<int> errors{0};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; t++) {
    threads.emplace_back([&, t] {
      sim::AttachedTask task("bench");
      std::vector<struct page*> pages;
      for (std::size_t i = 0; i < (c.bytes + PAGE_SIZE - 1) / PAGE_SIZE; i++) {
        struct page* page = alloc_page(GFP_KERNEL);
        std::memset(page_address(page), 0x5a + t, PAGE_SIZE);
        pages.push_back(page);
      }
      std::mt19937_64 random(static_cast<unsigned>(t) + 1);
      for (std::size_t op; (op = next.fetch_add(1)) < ops;) {
        const std::uint64_t slot = c.random ? random() % slots : op % slots;
        if (transfer(bdev, c.rw, first + slot * sectors, c.bytes, pages) != 0) errors++;
      }
      for (struct page* page : pages) __free_page(page);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (errors) std::printf("  (%d failed requests)\n", errors.load());
  return static_cast<double>(ops) * static_cast<double>(c.bytes) / seconds.count() / 1e6;
}

// The sector cipher alone, as the cipher benchmark measures it: in place, one IV per
// sector, over a 1 MiB buffer.
double cipher_speed(void* context, int mode) {
  constexpr std::size_t kSectors = 2048;
  constexpr int kPasses = 64;
  std::vector<u8> data(kSectors * 512, 0x5a);
  u8 iv[KVAT_IV_LENGTH];
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < kPasses; pass++) {
    for (std::size_t s = 0; s < kSectors; s++) {
      kv_sectorIv(iv, s);
      kv_aesCryptSectorCbc(data.data() + s * 512, data.data() + s * 512, 512, iv, context, mode);
    }
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(kPasses) * static_cast<double>(data.size()) / seconds.count() / 1e6;
}

void write_product_table(sim::Disk& disk) {
  KELVATRA_MBR_TABLE table{};
  table.hd_encryption_status = KELVATRA_HD_CRYPTED;
  table.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
  std::vector<std::uint8_t> sector(512, 0);
  std::memcpy(sector.data(), &table, sizeof(table));
  disk.write(KVAT_BOOT_SECTOR_TABLE, sector);
}

void write_partition_table(sim::Disk& disk) {
  std::vector<std::uint8_t> mbr(512, 0);
  std::uint8_t* entry = mbr.data() + 446;
  entry[4] = 0x83;
  const std::uint32_t start = 63, count = static_cast<std::uint32_t>(kDiskSectors - 63);
  std::memcpy(entry + 8, &start, 4);
  std::memcpy(entry + 12, &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  disk.write(0, mbr);
  struct block_device* bdev = bdget(disk.devt());
  bdev->bd_invalidated = 1;
  if (blkdev_get(bdev, FMODE_READ, 0) == 0) blkdev_put(bdev);
}

}  // namespace

int main() {
  sim::KernelConfig config;
  config.cpus = 2;
  config.schedule = sim::Schedule::Threads;
  sim::boot(config);
  {
    sim::Machine machine;
    sim::DiskSpec spec;
    spec.bus = sim::Bus::Ide;
    spec.name = "hdb";
    spec.sectors = kDiskSectors;
    sim::Disk& disk = machine.add_disk(spec);
    write_partition_table(disk);
    write_product_table(disk);

    struct block_device* bdev = bdget(disk.devt());
    blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0);

    const Case cases[] = {
        {"seq-write-64k", WRITE, 64 * 1024, false},
        {"seq-read-64k", READ, 64 * 1024, false},
        {"rand-write-4k", WRITE, 4096, true},
        {"rand-read-4k", READ, 4096, true},
    };
    // The memory behind the disk is made on first write: fill it before measuring.
    run(bdev, {"fill", WRITE, 64 * 1024, false});
    double raw_speed[4];
    for (int i = 0; i < 4; i++) raw_speed[i] = run(bdev, cases[i]);

    // The driver's start: caches, pools, key context, scan and diversion.
    hwreq_cachep = kmem_cache_create("kvat_request", sizeof(kvat_crypt_request), 0,
                                     SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    extra_cachep = kmem_cache_create("kvat_extra", sizeof(kvat_extra_entry), 0,
                                     SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    kv_initDeviceLists();
    kv_initCryptQueue(&crypt_queue);
    kv_initEmergencyPool();
    u8 key[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<u8>(i * 7 + 1);
    void* aes128 = kv_prepareCrypt(key, KELVATRA_ALGO_ID_AES_128);
    void* aes256 = kv_prepareCrypt(key, KELVATRA_ALGO_ID_AES_256);
    block_subsys = kv_getBlockSubsysList();
    if (kv_scanAvailableHd(KELVATRA_ALGO_ID_AES_128, aes128, 0, nullptr, 0, nullptr) != 1) {
      std::fprintf(stderr, "the disk was not taken\n");
      return 1;
    }
    kvat_device* cdev = kv_firstHd();

    struct Algorithm {
      const char* name;
      u8 id;
      void* context;
    };
    for (const Algorithm& algo : {Algorithm{"aes128", KELVATRA_ALGO_ID_AES_128, aes128},
                                  Algorithm{"aes256", KELVATRA_ALGO_ID_AES_256, aes256}}) {
      kv_setCryptParameter(cdev, algo.id, algo.context);
      const double encrypt = cipher_speed(algo.context, KVAT_CRYPT_ENCRYPT);
      const double decrypt = cipher_speed(algo.context, KVAT_CRYPT_DECRYPT);
      std::printf("%s sector cipher: encrypt %.1f MB/s, decrypt %.1f MB/s\n", algo.name, encrypt,
                  decrypt);
      for (int i = 0; i < 4; i++) {
        const double speed = run(bdev, cases[i]);
        const double cipher = cases[i].rw == WRITE ? encrypt : decrypt;
        const std::string name = std::string(cases[i].name) + "-" + algo.name;
        std::printf("%-22s raw %8.1f MB/s   encrypted %8.1f MB/s\n", name.c_str(), raw_speed[i],
                    speed);
        std::printf("ratio %s %.2f\n", name.c_str(), speed / raw_speed[i]);
        std::printf("ratio %s-vs-cipher %.2f\n", name.c_str(), speed / cipher);
      }
    }

    blkdev_put(bdev);
    sim::drain_softirqs();
    while (atomic_read(&active_requests) != 0) std::this_thread::yield();
    kv_releaseCryptDevice(cdev);
    kv_unlinkDevice(cdev);
    kv_freeDevice(cdev);
    kv_freeMajorTable();
    kv_cleanupEmergencyPool();
    kv_freeCryptParameter(aes128);
    kv_freeCryptParameter(aes256);
    kmem_cache_destroy(extra_cachep);
    kmem_cache_destroy(hwreq_cachep);
  }
  sim::shutdown();
  return 0;
}

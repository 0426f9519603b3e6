// Encrypted I/O through the driver's diverted queue against a memory disk of the same
// kind that the driver leaves alone, and against the sector cipher's own speed in this
// run.  Both disks complete in the submitter's context without a trace, as a RAM disk
// does, so that the raw figure is bounded by memory copies and the ratios judge the
// driver rather than the simulated hardware.  What the simulated hardware's interrupt
// hand-off and trace cost per request is a figure of its own.
//
// Raw and encrypted runs alternate, best of several, with one and with four
// submitters: file-system writeback and readers keep several requests in flight, the
// writers waiting for the tasklet's encryption, the readers for the disk and then the
// tasklet's decryption.
#include <sim/kernel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "abi/product_table.h"
#include "kvat/sector_cipher.h"
#include "platform/machine/machine.h"

namespace {

constexpr std::uint64_t kDiskSectors = 256 * 1024;     // 128 MiB
constexpr std::size_t kSequentialBytes = 64u << 20;    // per run, all submitters together
constexpr int kRandomOps = 8000;                       // per run, all submitters together
constexpr int kRounds = 5;                             // best of

// The submitter sleeps in the kernel until its bio has completed, as a file system's
// reader or writeback does.
struct Waiter {
  wait_queue_head_t queue;
  int done = 0;
  int error = 0;
};

int bench_end_io(struct bio* bio, unsigned int, int error) {
  auto* w = static_cast<Waiter*>(bio->bi_private);
  if (error) w->error = error;
  if (bio->bi_size == 0) {
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    wake_up(&w->queue);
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
  init_waitqueue_head(&waiter.queue);
  bio->bi_end_io = bench_end_io;
  bio->bi_private = &waiter;
  submit_bio(rw, bio);
  wait_event(waiter.queue, __atomic_load_n(&waiter.done, __ATOMIC_ACQUIRE));
  bio_put(bio);
  return waiter.error;
}

struct Case {
  const char* name;
  int rw;
  std::size_t bytes;  // per bio
  bool random;
};

const Case kCases[] = {
    {"seq-write-64k", WRITE, 64 * 1024, false},
    {"seq-read-64k", READ, 64 * 1024, false},
    {"rand-write-4k", WRITE, 4096, true},
    {"rand-read-4k", READ, 4096, true},
};

std::size_t operations(const Case& c) { return c.random ? kRandomOps : kSequentialBytes / c.bytes; }

// Seconds for one run of a case over the whole disk past its first track.
double run(block_device* bdev, const Case& c, int submitters) {
  const std::uint64_t first = 1024;
  const std::uint64_t sectors = c.bytes / 512;
  const std::uint64_t slots = (kDiskSectors - first) / sectors;
  const std::size_t ops = operations(c);
  std::atomic<std::size_t> next{0};
  std::atomic<int> errors{0};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < submitters; t++) {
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
  return seconds.count();
}

// Writes every 64 KiB slot of the disk once.
void fill(block_device* bdev) {
  std::thread([bdev] {
    sim::AttachedTask task("fill");
    std::vector<struct page*> pages;
    for (int i = 0; i < 16; i++) pages.push_back(alloc_page(GFP_KERNEL));
    for (std::uint64_t sector = 0; sector + 128 <= kDiskSectors; sector += 128) {
      if (sector >= 1024) transfer(bdev, WRITE, sector, 64 * 1024, pages);
    }
    for (struct page* page : pages) __free_page(page);
  }).join();
}

double megabytes_per_second(const Case& c, double seconds) {
  return static_cast<double>(operations(c)) * static_cast<double>(c.bytes) / seconds / 1e6;
}

// The sector cipher alone, as the driver's sector walk calls it for requests of
// `request_bytes`: in place over a 1 MiB buffer, as many sectors per call as the walk
// gathers from one request.  Seconds.
double cipher_run(void* context, int mode, std::size_t request_bytes) {
  constexpr std::size_t kSectors = 2048;
  const std::size_t per_call = std::min<std::size_t>(KVAT_CRYPT_BATCH_UNITS, request_bytes / 512);
  static std::vector<u8> data(kSectors * 512, 0x5a);
  const u8* from[KVAT_CRYPT_BATCH_UNITS];
  u8* to[KVAT_CRYPT_BATCH_UNITS];
  u8 iv[KVAT_CRYPT_BATCH_UNITS][KVAT_IV_LENGTH];
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t s = 0; s < kSectors; s += per_call) {
    for (std::size_t k = 0; k < per_call; k++) {
      kv_sectorIv(iv[k], s + k);
      from[k] = to[k] = data.data() + (s + k) * 512;
    }
    kv_aesCryptSectorsCbc(from, to, iv, static_cast<u32>(per_call), 512, context, mode);
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return seconds.count() * (kSequentialBytes / static_cast<double>(data.size()));
}

// Bytes the simulated kernel's ledger holds (pages, slab objects, bios, kmalloc).
std::size_t ledger_bytes() {
  std::size_t total = 0;
  for (const sim::Allocation& a : sim::outstanding()) total += a.size;
  return total;
}

// The most the ledger held beyond `base` while `work` ran, sampled every millisecond.
std::size_t peak_bytes(std::size_t base, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, ledger_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak > base ? peak - base : 0;
}

sim::Disk& add_memory_disk(sim::Machine& machine, const char* name) {
  sim::DiskSpec spec;
  spec.bus = sim::Bus::Ide;
  spec.name = name;
  spec.sectors = kDiskSectors;
  sim::Disk& disk = machine.add_disk(spec);
  disk.set_completion(sim::Completion::Submitter);
  disk.keep_trace(false);
  return disk;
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
    sim::Disk& disk = add_memory_disk(machine, "hdb");   // taken by the driver
    sim::Disk& plain = add_memory_disk(machine, "hdc");  // left alone: the raw figure
    write_partition_table(disk);
    write_product_table(disk);

    struct block_device* bdev = bdget(disk.devt());
    blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0);
    struct block_device* raw = bdget(plain.devt());
    blkdev_get(raw, FMODE_READ | FMODE_WRITE, 0);

    // The memory behind the disks is made on first write: fill all of them before
    // measuring, or the random writes pay for making it.
    fill(bdev);
    fill(raw);

    // What the simulated hardware costs per request beyond the memory disk: the hand-off
    // to the controller's interrupt thread and the trace with its data hash.
    {
      const Case probe{"rand-read-4k", READ, 4096, true};
      double memory = 1e9, interrupt = 1e9;
      for (int round = 0; round < kRounds; round++) {
        plain.set_completion(sim::Completion::Interrupt);
        plain.keep_trace(true);
        interrupt = std::min(interrupt, run(raw, probe, 1));
        plain.take_trace();
        plain.set_completion(sim::Completion::Submitter);
        plain.keep_trace(false);
        memory = std::min(memory, run(raw, probe, 1));
      }
      const double ops = static_cast<double>(operations(probe));
      std::printf("simulated disk per 4 KiB request: interrupt-completed and traced %.2f us, "
                  "memory disk %.2f us\n",
                  interrupt / ops * 1e6, memory / ops * 1e6);
      std::printf("figure sim-disk-request-us %.2f\n", interrupt / ops * 1e6);
      std::printf("figure memory-disk-request-us %.2f\n", memory / ops * 1e6);
    }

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
      double one_submitter[4] = {0, 0, 0, 0};  // MB/s of each case with one submitter
      for (int submitters : {1, 4}) {
        double raw_best[4], road_best[4];
        double cipher_best[4];
        std::fill(std::begin(raw_best), std::end(raw_best), 1e9);
        std::fill(std::begin(road_best), std::end(road_best), 1e9);
        std::fill(std::begin(cipher_best), std::end(cipher_best), 1e9);
        for (int round = 0; round < kRounds; round++) {
          for (int i = 0; i < 4; i++) {
            const Case& c = kCases[i];
            const int mode = c.rw == WRITE ? KVAT_CRYPT_ENCRYPT : KVAT_CRYPT_DECRYPT;
            cipher_best[i] = std::min(cipher_best[i], cipher_run(algo.context, mode, c.bytes));
            raw_best[i] = std::min(raw_best[i], run(raw, c, submitters));
            road_best[i] = std::min(road_best[i], run(bdev, c, submitters));
          }
        }
        for (int i = 0; i < 4; i++) {
          const Case& c = kCases[i];
          const double raw_speed = megabytes_per_second(c, raw_best[i]);
          const double speed = megabytes_per_second(c, road_best[i]);
          const double cipher = kSequentialBytes / cipher_best[i] / 1e6;
          std::printf("%s sector cipher on %zu KiB requests: %s %.1f MB/s\n", algo.name, c.bytes / 1024,
                      c.rw == WRITE ? "encrypt" : "decrypt", cipher);
          const std::string name =
              std::string(c.name) + "-" + algo.name + "-x" + std::to_string(submitters);
          std::printf("%-28s raw %8.1f MB/s   encrypted %8.1f MB/s\n", name.c_str(), raw_speed, speed);
          std::printf("ratio %s %.2f\n", name.c_str(), speed / raw_speed);
          std::printf("ratio %s-vs-cipher %.2f\n", name.c_str(), speed / cipher);
          // The disk's transfer and the cipher one after the other, each at its own
          // speed in this run: raw * cipher / (raw + cipher).
          std::printf("ratio %s-vs-bound %.2f\n", name.c_str(), speed / raw_speed + speed / cipher);
          if (submitters == 1) {
            one_submitter[i] = speed;
          } else {
            std::printf("ratio %s-%s-x%d-vs-x1 %.2f\n", c.name, algo.name, submitters,
                        speed / one_submitter[i]);
          }
        }
      }
    }

    // The road's memory beyond the raw disk's: in-flight copies and requests only, so
    // it follows the submitters, not the size or number of requests.
    kv_setCryptParameter(cdev, KELVATRA_ALGO_ID_AES_128, aes128);
    for (int submitters : {1, 4}) {
      for (const Case& c : kCases) {
        const std::size_t base = ledger_bytes();
        const std::size_t raw_peak = peak_bytes(base, [&] { run(raw, c, submitters); });
        const std::size_t road_peak = peak_bytes(base, [&] { run(bdev, c, submitters); });
        std::printf("memory %s-x%d peak beyond the submitters' pages: raw %zu KiB, road %zu KiB\n", c.name,
                    submitters, raw_peak / 1024, road_peak / 1024);
      }
    }
    std::printf("reserve pools after the runs: %d of %d requests, %d of %d pages, %d taken from "
                "them\n",
                nr_emergency_reqs, KVAT_EMERGENCY_REQS, nr_emergency_pages, KVAT_EMERGENCY_PAGES,
                atomic_read(&emergency_reqs_used) + atomic_read(&emergency_pages_used));

    blkdev_put(raw);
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

// What the older driver versions a 2.4 module can be built as differ in, built once per
// version (KVAT_DRIVER_VERSION_LOW 6 and 4): the 0.6 list functions, the rescan request
// that came only with 0.8, and the 0.4 name of the write road's page allocation.
#include <gtest/gtest.h>
#include <kernel/mm.h>
#include <kernel/slab.h>
#include <sim/kernel.h>

#include "abi/control.h"
#include "kvat/binding.h"
#include "kvat/control_device.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"

namespace {

class DriverVersion : public ::testing::Test {
 protected:
  DriverVersion() : kernel_({.cpus = 1, .schedule = sim::Schedule::Deterministic,
                             .version = sim::KernelVersion::Linux24}) {}
  void TearDown() override {
    for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }
  static std::size_t records() {
    std::size_t n = 0;
    for (const auto& a : sim::outstanding()) {
      if (a.kind == sim::AllocKind::Kmalloc && a.size == sizeof(kvat_device)) n++;
    }
    return n;
  }
  sim::Kernel kernel_;
};

TEST_F(DriverVersion, RecordsAreAppendedAndFreedAsTheVersionDoesIt) {
  LIST_HEAD(list);
  EXPECT_EQ(kv_addDevice(nullptr, &list), 1);
  kvat_device* first = kv_allocCryptDevice();
  kvat_device* second = kv_allocCryptDevice();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kv_addDevice(first, &list), 0);
  EXPECT_EQ(kv_addDevice(second, &list), 0);
  EXPECT_EQ(list.next, &first->device_list);
  EXPECT_EQ(list.prev, &second->device_list);
  EXPECT_EQ(records(), 2u);
  kv_freeAllDevices(&list);
  EXPECT_TRUE(list_empty(&list));
  EXPECT_EQ(records(), 0u);
}

TEST_F(DriverVersion, ThereIsNoRescanRequest) {
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_RESCAN_DISKS, 0), -ENOTTY);
}

TEST_F(DriverVersion, TheWriteRoadsPageComesFromTheReserveWhenTheKernelHasNone) {
#if KVAT_DRIVER_VERSION_LOW <= 4
  struct page* (*const allocate)(void) = kv_allocWritePage;
#else
  struct page* (*const allocate)(void) = kv_allocPage;
#endif
  spin_lock_init(&emergency_lock);
  ASSERT_EQ(kv_createCaches(), 0);
  kv_initEmergencyPool();
  const int reserve = nr_emergency_pages;
  ASSERT_GT(reserve, 0);
  const int used = atomic_read(&emergency_pages_used);
  sim::FaultRule no_page;
  no_page.kind = sim::AllocKind::Page;
  sim::inject_alloc_failure(no_page);
  struct page* page = allocate();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(nr_emergency_pages, reserve - 1);
  EXPECT_EQ(atomic_read(&emergency_pages_used), used + 1);
  kv_freePage(page);
  EXPECT_EQ(nr_emergency_pages, reserve);
  kv_cleanupEmergencyPool();
  kv_destroyCaches();
}

}  // namespace

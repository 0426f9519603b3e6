// Sector 1 of a disk is read as the product table by the library's installation,
// update and status commands; any disk can carry any bytes there.  The target takes a
// table out of the input with the library's reader and reads each file entry; the
// driver's hard-disk scan, which reads the same sector, is not run here.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "abi/product_table.h"
#include "lib/mbr_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> sector(data, size);
  std::vector<std::uint8_t> padded(data, data + size);
  padded.resize(std::max<std::size_t>(size, 512), 0);
  (void)kvat_hasMbrTableSignature(padded.data());

  KELVATRA_MBR_TABLE table{};
  if (kvat_mbrTableFromSector(sector, &table) != 0) return 0;
  for (int which : {int{KVAT_LOADER_FILE_CODE}, int{KVAT_LOADER_FILE_LOGO},
                    int{KVAT_LOADER_FILE_USER}, int{KVAT_LOADER_FILE_AUDIT}, 3, 0}) {
    std::uint64_t start = 0;
    std::uint16_t length = 0;
    kvat_getMbrTableFileEntry(&table, which, &start, &length);
  }
  // What is read back writes back unchanged.
  std::vector<std::uint8_t> out(padded.size(), 0);
  if (kvat_mbrTableToSector(&table, out) != 0) __builtin_trap();
  KELVATRA_MBR_TABLE again{};
  if (kvat_mbrTableFromSector(out, &again) != 0 || std::memcmp(&again, &table, sizeof(table)) != 0)
    __builtin_trap();
  return 0;
}

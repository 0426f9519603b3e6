// At a log-on the stand-in loader reads the user table from the sectors the product
// table names and walks its records for the user's; any disk can carry any bytes there.
// The input is the user table: the target puts it behind a product table on a small
// disk and logs on as the users of the seed table (alice with her password and her
// reset code, bob) and as an unknown user.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "abi/ids.h"
#include "abi/sector.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/product_table.h"
#include "platform/machine/loader/user_logon.h"

namespace {

constexpr std::uint64_t kUserSector = 8;  // behind the table and its copy

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::uint64_t tableSectors = size == 0 ? 1 : (size + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE;
  if (tableSectors > 0xFFFF) return 0;  // more than the table's 16-bit length can name
  sim::loader::MemoryDisk disk(kUserSector + tableSectors);
  std::vector<std::uint8_t> table(tableSectors * KVAT_SECTOR_SIZE, 0);
  if (size > 0) std::memcpy(table.data(), data, size);
  disk.write(kUserSector, table);
  const std::vector<std::string> fields = {"user_start_sector=" + std::to_string(kUserSector),
                                           "user_length_sectors=" + std::to_string(tableSectors)};
  sim::loader::set_table_fields(disk, fields);

  constexpr sim::loader::LogonAlgorithms kAlgorithms{KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_256,
                                                     KELVATRA_ALGO_ID_AES_256};
  for (const auto& [user, password] : {std::pair{"alice", "glade947"}, std::pair{"alice", "reset123"},
                                       std::pair{"bob", "secret"}, std::pair{"carol", "x"}}) {
    sim::loader::Credentials credentials;
    credentials.user_id = user;
    credentials.password = password;
    try {
      (void)sim::loader::logon(disk, credentials, kAlgorithms);
    } catch (const sim::loader::LogonRefused&) {
    }
  }
  return 0;
}

// dump_user_table on a running machine: the user table is read from the installation
// disk's reserved sectors through the driver and printed as the user-file dump prints it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abi/sector.h"
#include "central_files.h"
#include "handover_block.h"
#include "installation_machine.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/user_file_dumps.h"
#include "platform/pc/pc.h"

namespace {

namespace central = kvat::central;

// Each test gets a powered-on installation machine whose disk hdb carries a user table and a
// loaded kvat module; dump runs the library's dump inside that machine as a program.
class UserTableDump : public kvat_test::e2e::InstallationMachine {
 protected:
  // The order matters: the table and the handover block are placed first, and the kvat module is
  // loaded last, once they are in place.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
    central::UserFileSpec spec;
    spec.computer_id = "AB12CD34";
    spec.users = {{"alice", "pw", "reset"}};
    std::vector<std::uint8_t> table = central::user_file(spec);
    // The table is padded with zeros to exactly four sectors, so the disk write covers whole
    // sectors; a longer table would be cut at 4 * KVAT_SECTOR_SIZE bytes.
    table.resize(4 * KVAT_SECTOR_SIZE, 0);
    pc->hardware().disk("hdb")->write(kvat_test::e2e::kLoaderCodeStart + 200, table);
    kvat_test::write_handover_block({});
    ASSERT_EQ(sim::insmod("kvat"), 0);
  }

  // Holds the dump's return code, its standard output and its standard error.
  struct Dump {
    int result;
    std::string out, err;
  };
  // The program starts from a fresh config and loads the driver information; the install device is
  // overridden only when one is given, and nullptr leaves whatever kvat_loadDriverInfo chose.
  Dump dump(const char* device) {
    Dump d{};
    pc->addProgram("dump", [&](int, char**) {
      kvat_config config{};
      kvat_loadDriverInfo(&config);
      if (device != nullptr) kvat_setString(&config.install_device, device);
      d.result = kvat_dumpUserTable(&config);
      kvat_freeConfig(&config);
      // The program always exits with 0; the dump's own code reaches the test only through
      // d.result.
      return 0;
    });
    // The program fills d through the captured reference, and the captured output comes back in
    // the run result.
    const sim::pc::RunResult r = pc->run("dump", {}, {});
    d.out = r.out;
    d.err = r.err;
    return d;
  }
};

TEST_F(UserTableDump, PrintsTheInstalledTable) {
  const Dump d = dump("/dev/hdb");
  // hda, the first disk with a boot signature, carries no table.
  EXPECT_EQ(dump(nullptr).err, "Kelvatra seems to be NOT installed on this device (/dev/hda)!\n");
  ASSERT_EQ(d.result, 0) << d.err;
  // Only the head of the output is compared exactly; the OWF values after the labels come from the
  // one-way function, so only the labels are checked.
  EXPECT_TRUE(d.out.starts_with("Computer ID (hex): 41 42 31 32 43 44 33 34 (\"AB12CD34\")\n"
                                "Creation date of file content: 14.12.2026\n"
                                " OWF of User ID: "))
      << d.out;
  EXPECT_NE(d.out.find(" OWF of User ID (password reset code): "), std::string::npos);
  // The heading of the record list goes to standard error, while the records themselves go to
  // standard output.
  EXPECT_EQ(d.err, "Following user records found:\n");
}

TEST_F(UserTableDump, DiskWithoutTableIsRefused) {
  const Dump d = dump("/dev/hda");
  // A disk without a table gives -15 and a single line on standard error.
  EXPECT_EQ(d.result, -15);
  EXPECT_EQ(d.err, "Kelvatra seems to be NOT installed on this device (/dev/hda)!\n");
}

}  // namespace

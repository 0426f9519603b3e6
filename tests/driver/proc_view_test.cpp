// The status text and the texts and names of the /proc view, for states a test sets up
// directly: the editions, unknown values, and each kind of device record.
#include <gtest/gtest.h>
#include <sim/vfs.h>

#include <array>
#include <string>

#include "driver_test.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/proc_view.h"
#include "kvat/status_texts.h"

namespace {

using ProcView = kvat_test::DriverTest;

// Fills the buffer with '#' so any byte the translation leaves unwritten shows in the result. The
// string is read up to the first zero the call writes, and max_len bounds it; its default of 255
// is the buffer's size.
std::string status_text(u32 status, u32 argument = 0, int max_len = 255) {
  kvat_generic_data generic{};
  generic.driver_status = status;
  generic.status_argument = argument;
  std::array<char, 255> buf;
  buf.fill('#');
  EXPECT_EQ(kv_translateDriverStatus(&generic, buf.data(), max_len), 0);
  return buf.data();
}

// The whole status value picks the text, not single bits. 0x820000 still reads as installation
// mode, but 0x240000, which combines the no-disk and tag bits, falls back to its hex value. A
// known failure such as 0x80100000 appends its argument in parentheses, and an unknown one appends
// it after the hex.
TEST(StatusText, WholeValueSelectsTheTextAndFailuresCarryTheirArgument) {
  EXPECT_EQ(status_text(0x10000), "OK.");
  EXPECT_EQ(status_text(0x20000), "Missing Kelvatra Signature.");
  EXPECT_EQ(status_text(0x40000), "Kelvatra tag does not match.");
  EXPECT_EQ(status_text(0x80000), "BASE_INFO tag not found.");
  EXPECT_EQ(status_text(0x200000), "No HD found with installed Kelvatra.");
  EXPECT_EQ(status_text(0x400000), "Unable to get memory for crypt parameter.");
  EXPECT_EQ(status_text(0x800000), "Installation mode.");
  EXPECT_EQ(status_text(0x820000), "Installation mode.");
  EXPECT_EQ(status_text(0x1000000), "POLICY_INFORMATION tag not found.");
  EXPECT_EQ(status_text(0x80100000, 4), "hard disk crypt algorithm not supported (4)");
  EXPECT_EQ(status_text(0x00240000), "0x00240000");
  EXPECT_EQ(status_text(0x80500000, 6), "0x80500000 (6)");
  EXPECT_EQ(status_text(0), "0x00000000");
  // Bounded by max_len, the argument only with the room left.
  EXPECT_EQ(status_text(0x80100000, 4, 10), "hard disk");
  // With max_len 10 the text stops at nine characters, "hard disk", and with 13 at twelve. So
  // max_len counts the terminating zero, and the argument is cut like the rest of the text.
  EXPECT_EQ(status_text(0x80500000, 4, 13), "0x80500000 (");

  kvat_generic_data generic{};
  char buf[8];
  // A null record, a null buffer or a zero length each return -1.
  EXPECT_EQ(kv_translateDriverStatus(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(kv_translateDriverStatus(&generic, nullptr, sizeof(buf)), -1);
  EXPECT_EQ(kv_translateDriverStatus(&generic, buf, 0), -1);
}

// Reads from offset 0 with a count of 3072. start must stay null, meaning the text begins at the
// page's first byte, and the return value is its length.
std::string generic_text(const kvat_generic_data& generic) {
  std::array<char, 4096> page;
  page.fill('\x7f');
  char* start = nullptr;
  int eof = 0;
  const int n = kv_procGeneric(page.data(), &start, 0, 3072, &eof,
                               const_cast<kvat_generic_data*>(&generic));
  EXPECT_EQ(start, nullptr);
  return std::string(page.data(), static_cast<std::size_t>(n));
}

// The software edition, product type 1, adds the two signature lines. It has no usb-storage
// support or USB scan delay lines, and deinstallation reads FALSE because no policy flag is set.
TEST_F(ProcView, SoftwareEditionShowsSignaturesAndNoUsbLines) {
  kvat_generic_data generic{};
  generic.driver_status = KVAT_STATUS_OK;
  generic.product_type = 1;
  generic.product_release = 0x0206;
  generic.installation_type = 1;
  // The eight id bytes print as two little-endian 32-bit words in byte order: 01 02 03 04 gives
  // 0x04030201, and A1 B2 C3 D4 gives 0xD4C3B2A1.
  const u8 id[8] = {0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
  memcpy(generic.installation_id, id, sizeof(id));
  // Each 16-byte signature prints as four little-endian words. Bytes 0 to 3 give 03020100, and
  // bytes F0 to F3 give F3F2F1F0.
  for (int i = 0; i < 16; i++) {
    generic.user_signature[i] = static_cast<u8>(i);
    generic.supervisor_signature[i] = static_cast<u8>(0xF0 + i);
  }
  generic.device_minor = 233;
  generic.flags.usb_buslist_detected = 1;
  EXPECT_EQ(generic_text(generic),
            "driver status: OK.\n"
            "driver version: 0.8\n"
            "product type: Software (0x01)\n"
            "product release: 0x0206\n"
            "installation type: Admin (0x01)\n"
            "installation id: 0x04030201D4C3B2A1\n"
            "user signature: 0x03020100070605040B0A09080F0E0D0C\n"
            "supervisor signature: 0xF3F2F1F0F7F6F5F4FBFAF9F8FFFEFDFC\n"
            "deinstallation allowed: FALSE\n"
            "device name: kvat\n"
            "device major: 10\n"
            "device minor: 233\n"
            "thread period for removable device support (1/10 sec.): 5\n"
            "USB buslist detected: TRUE\n");
}

// Types outside the known set print as "0x07 (unknown)" and "0x09 (unknown)". Product 7 gets
// neither the signature lines nor a USB product name, while installation type 3 has its own name.
TEST_F(ProcView, UnknownProductAndInstallationTypesShowTheirValues) {
  kvat_generic_data generic{};
  generic.driver_status = KVAT_STATUS_OK;
  generic.product_type = 7;
  generic.installation_type = 9;
  const std::string text = generic_text(generic);
  EXPECT_NE(text.find("product type: 0x07 (unknown)\n"), std::string::npos);
  EXPECT_NE(text.find("installation type: 0x09 (unknown)\n"), std::string::npos);
  EXPECT_EQ(text.find("signature"), std::string::npos);
  EXPECT_EQ(text.find("USB ("), std::string::npos);
  generic.installation_type = 3;
  EXPECT_NE(generic_text(generic).find("installation type: Installer (0x03)\n"), std::string::npos);
}

// A negative count is answered with zero bytes.
TEST_F(ProcView, ReadWithANegativeCountGivesNothing) {
  char page[16];
  char* start = nullptr;
  int eof = 0;
  EXPECT_EQ(kv_procGeneric(page, &start, 0, -1, &eof, &kvat_generic), 0);
}

// ---------------------------------------------------------------------------------
// Device records

struct Records {
  gendisk disk{};
  kvat_device cdev{};
  // Gives the gendisk and the record the same major 8 and minor 16, which the device text prints.
  // The list head is initialised so the record is a list of its own.
  Records(const char* name, int type) {
    strcpy(disk.disk_name, name);
    disk.major = 8;
    disk.first_minor = 16;
    disk.minors = 16;
    cdev.disk = &disk;
    cdev.type = type;
    cdev.hd_major = 8;
    cdev.hd_minor = 16;
    INIT_LIST_HEAD(&cdev.device_list);
  }
};

// The text starts at the page's first byte, and n is its length.
std::string device_text(kvat_device* cdev) {
  std::array<char, 4096> page;
  char* start = nullptr;
  int eof = 0;
  const int n = kv_procDevices(page.data(), &start, 0, 3072, &eof, cdev);
  return std::string(page.data(), static_cast<std::size_t>(n));
}

// A floppy record prints only the algorithm, its status and the diskette policy. The boot-time
// line follows the shared kvat_generic flag set here, and the change line reads FALSE because that
// flag stays clear.
TEST_F(ProcView, DisketteDriveText) {
  kvat_device cdev{};
  cdev.type = KVAT_DEV_TYPE_FLOPPY;
  cdev.flags.is_floppy = 1;
  cdev.crypt.algorithm_id = KELVATRA_ALGO_ID_AES_256;
  kvat_generic.flags.diskette_is_encrypted_at_boot_time = 1;
  EXPECT_EQ(device_text(&cdev),
            "algorithm ID: 6\nalgorithm: KELVATRA_ALGO_ID_AES_256\nencryption status: ENCRYPTED\n"
            "encryption status at boot time: ENCRYPTED\n"
            "encryption status change allowed: FALSE\n");
  // is_plain switches the status to PLAIN, and algorithm 9 has no name. rfind at position 0 checks
  // only the prefix.
  cdev.flags.is_plain = 1;
  cdev.crypt.algorithm_id = 9;
  EXPECT_EQ(device_text(&cdev).rfind("algorithm ID: 9\nalgorithm: unknown\nencryption status: PLAIN\n", 0), 0u);
}

// An unknown encryption status and device type print as "unknown (n)". A non-removable, non-floppy
// disk gets no USB or boot-time policy lines.
TEST_F(ProcView, HardDiskTextWithUnknownStateAndType) {
  Records r("hda", 7);
  r.cdev.encryption_status = 9;
  r.cdev.crypt.algorithm_id = KELVATRA_ALGO_ID_AES_128;
  r.cdev.flags.is_installation_disk = 1;
  r.cdev.flags.may_have_partitions = 1;
  EXPECT_EQ(device_text(&r.cdev),
            "algorithm ID: 5\nalgorithm: KELVATRA_ALGO_ID_AES_128\n"
            "encryption status: unknown (9)\n"
            "installation disc: TRUE\npartition wise encryption: FALSE\n"
            "removable device: FALSE\nfloppy device: FALSE\ndevice may have partitions: TRUE\n"
            "device type: unknown (7)\n"
            "device major: 8\ndevice minor: 16\n");
}

// A USB storage record that is a floppy adds its interface class and subclass. It follows the
// diskette policy: encrypted-at-boot is clear, so PLAIN, and change allowed is set, so TRUE.
TEST_F(ProcView, UsbFloppyAndUsbDiskTexts) {
  Records r("sdb", KVAT_DEV_TYPE_USB_STORAGE);
  r.cdev.encryption_status = KELVATRA_HD_CRYPTED;
  r.cdev.crypt.algorithm_id = KELVATRA_ALGO_ID_EXT_DES;
  r.cdev.flags.is_floppy = 1;
  r.cdev.flags.is_removable_device = 1;
  r.cdev.private_.usb.interface_class = 8;
  r.cdev.private_.usb.interface_subclass = 4;
  kvat_generic.flags.change_diskette_encryption_allowed = 1;
  kvat_generic.flags.removable_media_is_encrypted_at_boot_time = 1;
  EXPECT_EQ(device_text(&r.cdev),
            "algorithm ID: 1\nalgorithm: KELVATRA_ALGO_ID_EXT_DES\n"
            "encryption status: KELVATRA_HD_CRYPTED\n"
            "installation disc: FALSE\npartition wise encryption: FALSE\n"
            "removable device: TRUE\nfloppy device: TRUE\ndevice may have partitions: FALSE\n"
            "device type: KVAT_DEV_TYPE_USB_STORAGE\n"
            "USB interface class: 8\nUSB interface subclass: 4\n"
            "USB floppy disk device: TRUE\n"
            "device major: 8\ndevice minor: 16\n"
            "encryption status at boot time: PLAIN\n"
            "encryption status change allowed: TRUE\n");

  // A USB stick: the removable-media policy, and the mark of an unsupported device.
  r.cdev.flags.is_floppy = 0;
  // Without is_floppy the removable-media policy applies instead: encrypted at boot, with change
  // not allowed. The unsupported mark appears right after the subclass line.
  r.cdev.flags.unsupported_device = 1;
  r.cdev.private_.usb.interface_subclass = 6;
  const std::string text = device_text(&r.cdev);
  EXPECT_NE(text.find("USB interface subclass: 6\nunsupported device: TRUE\nUSB floppy disk device: FALSE\n"),
            std::string::npos);
  EXPECT_NE(text.find("device minor: 16\nencryption status at boot time: ENCRYPTED\n"
                      "encryption status change allowed: FALSE\n"),
            std::string::npos);
}

// kv_initProc makes the driver/kvat directory that each record's entry goes into.
TEST_F(ProcView, EntriesAreNamedAfterTheDriveOrTheDisk) {
  kv_initProc();
  kvat_device fd5{}, fd3{}, nameless{};
  for (kvat_device* cdev : {&fd5, &fd3}) {
    cdev->type = KVAT_DEV_TYPE_FLOPPY;
    cdev->flags.is_floppy = 1;
    cdev->hd_major = 2;
  }
  // Floppy drives take their entry name from the minor: 129 gives fd5 and 3 gives fd3.
  fd5.hd_minor = 129;
  fd3.hd_minor = 3;
  Records usb_floppy("sda", KVAT_DEV_TYPE_USB_STORAGE);
  usb_floppy.cdev.flags.is_floppy = 1;
  usb_floppy.cdev.flags.is_removable_device = 1;
  // A disk name has '/' turned into '_' and is cut to 15 characters, giving "a_very_long_dis".
  Records long_name("a/very_long_disk_name", KVAT_DEV_TYPE_SCSI);

  // The USB floppy keeps its disk's name "sda". The nameless record gets an empty name and no
  // entry, so the directory holds kelvatra and four records.
  for (kvat_device* cdev : {&fd5, &fd3, &usb_floppy.cdev, &long_name.cdev, &nameless}) kv_initProcCdev(cdev);
  EXPECT_STREQ(fd5.disk_name_in_proc, "fd5");
  EXPECT_STREQ(fd3.disk_name_in_proc, "fd3");
  EXPECT_STREQ(usb_floppy.cdev.disk_name_in_proc, "sda");
  EXPECT_STREQ(long_name.cdev.disk_name_in_proc, "a_very_long_dis");
  EXPECT_STREQ(nameless.disk_name_in_proc, "");
  const auto entries = sim::proc_list("driver/kvat");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 5u);  // kelvatra and four records
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/fd5").has_value());
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/a_very_long_dis").has_value());

  for (kvat_device* cdev : {&fd5, &fd3, &usb_floppy.cdev, &long_name.cdev, &nameless}) kv_releaseProcCdev(cdev);
  // Releasing removes the entry but leaves the stored name in place.
  EXPECT_STREQ(fd5.disk_name_in_proc, "fd5");  // kept after removal
  // Releasing the view removes the whole driver/kvat directory.
  kv_releaseProc();
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
}

}  // namespace

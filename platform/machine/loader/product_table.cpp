/*
 * Maps each byte of the product-table sector to a named field, so that text assignments can be
 * parsed, written to sector 1 and its copy, and listed back. kFields gives each field's name,
 * offset, size and kind. parse_assignment turns one `field=value` into the field's bytes.
 * set_table_fields parses all assignments before it reads the sector, and starts a fresh table
 * when the sector carries none. describe_table reads the same fields back out of the raw sector.
 * Assignments are copied into the raw Sector rather than the struct, so bytes after the table are
 * kept as read.
 */
#include "platform/machine/loader/product_table.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sim::loader {

namespace {

// One table member; offset and size come from offsetof and sizeof on the struct, so this list
// cannot drift from the layout without covers_table failing.
struct Field {
  std::string_view name;
  std::size_t offset;
  std::size_t size;
  bool number;  // a little-endian word; otherwise bytes in disk order
};

#define KVAT_TABLE_FIELD(name, number) \
  Field { #name, offsetof(KELVATRA_MBR_TABLE, name), sizeof(KELVATRA_MBR_TABLE::name), number }

// Must list the members in layout order: covers_table walks it as consecutive spans, and
// describe_table prints in this order.
constexpr Field kFields[] = {
    KVAT_TABLE_FIELD(code_start_sector, true),
    KVAT_TABLE_FIELD(code_start_sector_high, true),
    KVAT_TABLE_FIELD(code_length_sectors, true),
    KVAT_TABLE_FIELD(logo_start_sector, true),
    KVAT_TABLE_FIELD(logo_start_sector_high, true),
    KVAT_TABLE_FIELD(logo_length_sectors, true),
    KVAT_TABLE_FIELD(user_start_sector, true),
    KVAT_TABLE_FIELD(user_start_sector_high, true),
    KVAT_TABLE_FIELD(user_length_sectors, true),
    KVAT_TABLE_FIELD(hd_encryption_status, true),
    KVAT_TABLE_FIELD(foreground_colour, true),
    KVAT_TABLE_FIELD(background_colour, true),
    KVAT_TABLE_FIELD(user_signature, false),
    KVAT_TABLE_FIELD(supervisor_signature, false),
    KVAT_TABLE_FIELD(product_type, true),
    KVAT_TABLE_FIELD(installation_type, true),
    KVAT_TABLE_FIELD(national_keyboard, true),
    KVAT_TABLE_FIELD(no_user_dialog, true),
    KVAT_TABLE_FIELD(product_release, true),
    KVAT_TABLE_FIELD(encrypted_virtual_disks, true),
    KVAT_TABLE_FIELD(installed_disk_drivers, true),
    KVAT_TABLE_FIELD(installation_id, false),
    KVAT_TABLE_FIELD(force_password_change, true),
    KVAT_TABLE_FIELD(remaining_sectors_to_crypt, true),
    KVAT_TABLE_FIELD(next_sector_to_crypt, true),
    KVAT_TABLE_FIELD(audit_start_sector, true),
    KVAT_TABLE_FIELD(audit_start_sector_high, true),
    KVAT_TABLE_FIELD(audit_length_sectors, true),
    KVAT_TABLE_FIELD(shutdown_mode, true),
    KVAT_TABLE_FIELD(reserved_mbr_table, false),
    KVAT_TABLE_FIELD(mbr_table_signature, true),
    KVAT_TABLE_FIELD(autostart, false),
};

#undef KVAT_TABLE_FIELD

// Every byte of the table belongs to exactly one field, in order.
constexpr bool covers_table() {
  // A gap, overlap or reordering makes an offset differ from the running sum; fields of sizes 4
  // and 2 must sit at offsets 0 and 4, leaving at at 6.
  std::size_t at = 0;
  for (const Field& f : kFields) {
    if (f.offset != at) return false;
    at += f.size;
  }
  return at == sizeof(KELVATRA_MBR_TABLE);
}
static_assert(covers_table());

struct Assignment {
  const Field* field;
  std::vector<std::uint8_t> bytes;  // little-endian for numbers
};

// Values are not echoed: the autostart record has room for a key.
[[noreturn]] void fail(std::string_view what_failed, const std::string& why) {
  throw std::invalid_argument("table: " + std::string(what_failed) + ": " + why);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal, or hexadecimal after 0x or 0X; the whole text must be consumed, so "12a", an empty
// text, a bare "0x" and a value beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Assignment parse_assignment(std::string_view text, std::size_t index) {
  // Splits at the first '=', so a value may itself contain '='; an empty name finds no field.
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) fail("assignment " + std::to_string(index), "expected field=value");
  std::string_view name = text.substr(0, equals), value = text.substr(equals + 1);
  const Field* field = nullptr;
  for (const Field& f : kFields) {
    if (f.name == name) field = &f;
  }
  if (!field) {
    fail("assignment " + std::to_string(index), "no field \"" + std::string(name) + "\" in the product table");
  }

  Assignment a{field, std::vector<std::uint8_t>(field->size)};
  if (field->number) {
    auto number = parse_number(value);
    if (!number) fail(name, "not a number (decimal or 0x...)");
    // Values wider than the field are refused, not truncated: for a 2-byte field 70000 >> 16 is 1
    // and fails, while 65535 passes; an 8-byte field skips the test because shifting by 64 bits is
    // undefined.
    if (field->size < 8 && *number >> (8 * field->size) != 0) {
      fail(name, "does not fit into the field's " + std::to_string(field->size) + " bytes");
    }
    // Least significant byte first: 0x1234 in a 2-byte field becomes 34 12.
    for (std::size_t i = 0; i < field->size; ++i) a.bytes[i] = static_cast<std::uint8_t>(*number >> (8 * i));
  } else {
    // Two digits per byte, in the order written: "0aff" gives 0a then ff.
    if (value.size() != 2 * field->size) {
      fail(name, "needs exactly " + std::to_string(2 * field->size) + " hexadecimal digits");
    }
    for (std::size_t i = 0; i < field->size; ++i) {
      int high = hex_digit(value[2 * i]), low = hex_digit(value[2 * i + 1]);
      if (high < 0 || low < 0) fail(name, "not hexadecimal");
      a.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
  }
  return a;
}

}  // namespace

Sector read_table_sector(BootDisk& disk) {
  Sector sector;
  disk.read(KVAT_BOOT_SECTOR_TABLE, sector);
  return sector;
}

void write_table_sectors(BootDisk& disk, const Sector& sector) {
  disk.write(KVAT_BOOT_SECTOR_TABLE, sector);
  disk.write(KVAT_BOOT_SECTOR_TABLE_COPY, sector);
}

bool has_table(const Sector& sector) { return kvat_hasMbrTableSignature(sector.data()); }

KELVATRA_MBR_TABLE table_of(const Sector& sector) {
  KELVATRA_MBR_TABLE table;
  std::memcpy(&table, sector.data(), sizeof table);
  return table;
}

void put_table(Sector& sector, const KELVATRA_MBR_TABLE& table) { std::memcpy(sector.data(), &table, sizeof table); }

void set_table_fields(BootDisk& disk, std::span<const std::string> assignments) {
  std::vector<Assignment> parsed;
  // Parsing every assignment first means a bad one throws before the disk is read or written;
  // message indexes count from 1.
  for (std::size_t i = 0; i < assignments.size(); ++i) parsed.push_back(parse_assignment(assignments[i], i + 1));

  Sector sector = read_table_sector(disk);
  // A sector without the signature is replaced whole: zeroed, then given a zero table with only
  // the signature set.
  if (!has_table(sector)) {
    sector.fill(0);
    KELVATRA_MBR_TABLE fresh{};
    fresh.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
    put_table(sector, fresh);
  }
  // Applied in the given order, so a field assigned twice keeps the last value; an assignment to
  // mbr_table_signature changes what has_table sees on the next read.
  for (const Assignment& a : parsed) std::memcpy(sector.data() + a.field->offset, a.bytes.data(), a.bytes.size());
  write_table_sectors(disk, sector);
}

std::string describe_table(BootDisk& disk) {
  const Sector sector = read_table_sector(disk);
  if (!has_table(sector)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const Field& f : kFields) {
    text += std::string(f.name) + "=";
    if (f.name == "autostart") {
      text += "<not shown>";  // it has room for a hard-disk key
    } else if (f.number) {
      std::uint64_t value = 0;
      // Rebuilds the number from little-endian bytes, the order parse_assignment writes.
      for (std::size_t i = 0; i < f.size; ++i) value |= std::uint64_t{sector[f.offset + i]} << (8 * i);
      text += std::to_string(value);
    } else {
      for (std::size_t i = 0; i < f.size; ++i) {
        // High nibble first, in lowercase, which is the form set_table_fields accepts for byte
        // fields.
        text += kHex[sector[f.offset + i] >> 4];
        text += kHex[sector[f.offset + i] & 15];
      }
    }
    text += '\n';
  }
  return text;
}

void table_command(sim::Disk& disk, std::span<const std::string> assignments) {
  // Passes the machine disk, wrapped in FirmwareDisk, where a BootDisk is expected.
  FirmwareDisk firmware(disk);
  set_table_fields(firmware, assignments);
}

}  // namespace sim::loader

// What the console hands the stand-in loader: the hand-over block it writes into low
// memory (byte for byte, with interrupt vector 0x80), the key option of
// `boot --handover` and the product table of `table DISK field=value...`.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "block_support.h"
#include "abi/product_table.h"
#include "platform/machine/loader/handover_block.h"
#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/product_table.h"
#include "sim/kernel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes low(std::uint32_t address, std::size_t size) {
  auto memory = sim::low_memory();
  return Bytes(memory.begin() + address, memory.begin() + address + size);
}

sim::loader::Handover sample() {
  sim::loader::Handover h;
  h.hd.algorithm_id = 6;
  h.fd.algorithm_id = 1;
  h.rd.algorithm_id = 5;
  for (int i = 0; i < 32; ++i) {
    h.hd.key[i] = static_cast<std::uint8_t>(i);
    h.fd.key[i] = static_cast<std::uint8_t>(0x40 + i);
    h.rd.key[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  h.policy = 0x2B;
  h.hd_encryption_status[0] = 3;
  return h;
}

// The block of `sample()`, spelt out byte by byte.
Bytes expected_block() {
  // tl_all's extent is 127 = 135 - 8, counted from offset 8. The base-info value is 107 bytes = 96
  // key bytes + 11 further bytes. Both tags and lengths are stored little-endian.
  Bytes b = {0xC3, 0x20, 0x69, 0xB1, 0x55, 0x2A, 0xF3, 0x87,  // signature
             0xCE, 0x00, 127,  0x00,                          // tl_all: tag, extent from offset 8
             0xCE, 0x70, 107,  0x00};                         // base info: tag, value bytes
  // Three 32-byte keys in the order hd, fd, rd, as sample() fills them: k=0 gives 0..31, k=1
  // starts at 0x40, and k=2 starts at 0x80.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0x40 * k + i));
  }
  // Algorithm ids hd 6, fd 1 and rd 5, then the status byte 3 and seven zero bytes.
  for (std::uint8_t v : {6, 1, 5, 3, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);
  // A 4-byte record header with value length 8, then 0x2B and seven zeros, giving a total of
  // 8+4+4+96+11+12 = 135 bytes.
  for (std::uint8_t v : {0xCE, 0x6C, 8, 0, 0x2B, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // policy
  return b;
}

class HandoverBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = sim::low_memory();
    // Fills the first MiB with 0xEE, so any byte the writer touches outside the block and the
    // vector shows up.
    std::fill(memory.begin(), memory.begin() + 0x100000, 0xEE);
  }
};

TEST_F(HandoverBlockTest, BlockAndVectorAreExactlyAsTheSystemReadsThem) {
  auto place = sim::loader::write_handover_block(sample());
  // Default placement: the block sits at 0x9E000, base info follows the 12 header bytes at
  // 0x9E00C, and policy starts 123 bytes in, at 0x9E07B.
  EXPECT_EQ(place.address, 0x9E000u);
  EXPECT_EQ(place.size, 135u);
  EXPECT_EQ(place.base_info, 0x9E00Cu);
  EXPECT_EQ(place.policy, 0x9E07Bu);
  EXPECT_EQ(low(0x9E000, 135), expected_block());
  // The four-byte entry of interrupt vector 0x80 sits at 0x80 * 4 = 0x200.
  EXPECT_EQ(low(0x200, 4), (Bytes{0x00, 0x00, 0x00, 0x9E}));  // offset 0000, segment 9E00
  EXPECT_EQ(low(0x9E000 + 135, 1), Bytes{0xEE});                 // nothing written behind it
  // The bytes on both sides of the vector entry must stay 0xEE.
  EXPECT_EQ(low(0x1FF, 1), Bytes{0xEE});
  EXPECT_EQ(low(0x204, 1), Bytes{0xEE});
}

TEST_F(HandoverBlockTest, PlacedAtAnySegmentAndOffsetUpToTheRealModeLimit) {
  sim::loader::HandoverLayout layout;
  // 0xFFFF * 16 + 0xFFEF = 0xFFFF0 + 0xFFEF = 0x10FFDF.
  layout.segment = 0xFFFF;
  layout.offset = 0xFFEF;  // 0x10FFDF, beyond 1 MiB
  auto place = sim::loader::write_handover_block(sample(), layout);
  EXPECT_EQ(place.address, 0x10FFDFu);
  EXPECT_EQ(low(0x10FFDF, 135), expected_block());
  // The vector holds the layout's offset, then its segment, both little-endian.
  EXPECT_EQ(low(0x200, 4), (Bytes{0xEF, 0xFF, 0xFF, 0xFF}));

  layout.segment = 0x0010;
  layout.offset = 0x00F0;  // 0x1F0: the block would cover the vector itself
  // 0x10 * 16 + 0xF0 = 0x1F0, and 135 bytes from there reach 0x276, which overlaps vector bytes
  // 0x200 to 0x203, so the write is refused.
  EXPECT_THROW(sim::loader::write_handover_block(sample(), layout), std::invalid_argument);
}

TEST_F(HandoverBlockTest, SpoiltVariantsForTheSystemsChecks) {
  const Bytes good = expected_block();
  // base holds the base-info record, bytes 12 to 122; policy holds the policy record, bytes 123 to
  // 134.
  const Bytes base(good.begin() + 12, good.begin() + 123), policy(good.begin() + 123, good.end());
  // Checks the reported size and returns exactly the bytes that landed in memory.
  auto block = [](sim::loader::HandoverLayout layout, std::size_t size) {
    auto place = sim::loader::write_handover_block(sample(), layout);
    EXPECT_EQ(place.size, size);
    return low(place.address, size);
  };

  sim::loader::HandoverLayout no_signature;
  no_signature.signature = false;
  Bytes want = good;
  // Without a signature, its 8 bytes stay zero and the rest is unchanged.
  std::fill(want.begin(), want.begin() + 8, 0);
  EXPECT_EQ(block(no_signature, 135), want);

  sim::loader::HandoverLayout wrong_tag;
  wrong_tag.info_tag = 0x00CF;
  want = good;
  // The tag is stored little-endian, so only byte 8 changes, to 0xCF.
  want[8] = 0xCF;
  EXPECT_EQ(block(wrong_tag, 135), want);

  // Another record first, then policy before base info, with the extent cut short
  // so that the base-info record lies beyond it.
  sim::loader::HandoverLayout reordered;
  // The leading record is tag 0x1234, stored as 34 12, then length 2 and its two bytes. That adds
  // 6 bytes, so the block grows to 141.
  reordered.leading = {{0x1234, {0xAA, 0xBB}}};
  reordered.policy_first = true;
  // Extent 22 from offset 8 covers the tl_all header, the leading record and the policy record,
  // and ends at offset 30, where base info begins.
  reordered.tl_all_length = 4 + 6 + 12;
  want = Bytes(good.begin(), good.begin() + 12);
  want[10] = 22;
  for (std::uint8_t v : {0x34, 0x12, 2, 0, 0xAA, 0xBB}) want.push_back(v);
  want.insert(want.end(), policy.begin(), policy.end());
  want.insert(want.end(), base.begin(), base.end());
  EXPECT_EQ(block(reordered, 141), want);

  sim::loader::HandoverLayout without_policy;
  without_policy.policy = false;
  want = Bytes(good.begin(), good.begin() + 123);
  // Without a policy record, the block ends at 123 and the extent is 123 - 8 = 115.
  want[10] = 115;
  EXPECT_EQ(block(without_policy, 123), want);
}

TEST(HandoverOption, ReadsKeysAlgorithmsAndPolicy) {
  const std::string hd(64, 'f');
  auto h = sim::loader::parse_handover_option("policy=0b101001,rd=5:00112233445566778899AABBCCDDEEFF,hd=aes256:" + hd +
                                            ",fd=xdes:0102030405060708090a0b0c0d0e0f10");
  // aes256 maps to 6 and xdes to 1, 64 f digits give 32 bytes of 0xFF, and 0b101001 = 41 = 0x29.
  EXPECT_EQ(h.hd.algorithm_id, 6);
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xFF);
  EXPECT_EQ(h.hd.key, all_ff);
  EXPECT_EQ(h.fd.algorithm_id, 1);
  EXPECT_EQ(h.fd.key[0], 0x01);
  EXPECT_EQ(h.fd.key[15], 0x10);
  EXPECT_EQ(h.fd.key[16], 0x00);  // a shorter key is filled up with zeros
  EXPECT_EQ(h.rd.algorithm_id, 5);
  // rd's 16-byte key ends in 0xFF at index 15.
  EXPECT_EQ(h.rd.key[15], 0xFF);
  EXPECT_EQ(h.policy, 0x29);

  // Items may come in any order. Numeric ids such as 4 and 255 are taken as given, none is 0, and
  // the policy may be written in hex.
  auto other = sim::loader::parse_handover_option("hd=4:00,fd=none:00,rd=255:00,policy=0x3f");
  EXPECT_EQ(other.hd.algorithm_id, 4);
  EXPECT_EQ(other.fd.algorithm_id, 0);
  EXPECT_EQ(other.rd.algorithm_id, 255);
  EXPECT_EQ(other.policy, 0x3F);
}

TEST(HandoverOption, RejectsBadInputWithoutShowingKeys) {
  const std::string key16 = "c0ffee00c0ffee00c0ffee00c0ffee00";
  const std::string rest = ",fd=aes128:" + key16 + ",rd=aes128:" + key16 + ",policy=0";
  struct Case {
    std::string option;
    std::string message;
  };
  // key16 is 16 bytes. Items are counted from 1 across commas, so rest's items plus one more make
  // item 5. An unknown name made of key digits is reported by number instead of text. 64 is
  // refused even though 0x3f above is accepted.
  const Case cases[] = {
      {"", "handover: option: missing hd=ALG:HEXKEY"},
      {"hd=aes128:" + key16 + ",policy=1", "handover: option: missing fd=ALG:HEXKEY"},
      {"hd=aes128:" + key16 + ",fd=aes128:" + key16 + ",rd=aes128:" + key16, "handover: option: missing policy=BITS"},
      {"hd=aes512:" + key16 + rest, "handover: hd: unknown algorithm (a number 0-255 or none, xdes, 3des2, 3des3, sca, "
                                    "aes128, aes256)"},
      {"hd=256:" + key16 + rest, "handover: hd: unknown algorithm"},
      {"hd=" + key16 + rest, "handover: hd: expected ALG:HEXKEY"},
      {"hd=" + key16 + ":aes128" + rest, "handover: hd: unknown algorithm"},
      {"hd=aes128:" + rest, "handover: hd: the key is empty"},
      {"hd=aes128:" + key16 + "c" + rest, "handover: hd: the key has an odd number of hexadecimal digits"},
      {"hd=aes128:" + key16 + key16 + "00" + rest, "handover: hd: the key is longer than 32 bytes"},
      {"hd=aes128:c0ffee00c0ffee00c0ffee00c0ffeezz" + rest, "handover: hd: the key holds a character that is not"},
      {"hd=aes256:" + key16 + rest, "handover: hd: aes256 needs a key of 32 bytes, 16 given"},
      {"hd=xdes:c0ffee00" + rest, "handover: hd: xdes needs a key of 16 bytes, 4 given"},
      {"hd=aes128:" + key16 + rest + ",hd=aes128:" + key16, "handover: hd: given twice"},
      {"hd=aes128:" + key16 + rest + ",", "handover: option: ends with a comma"},
      {"hd=aes128:" + key16 + rest + ",,x=1", "handover: option: item 5 is not NAME=VALUE"},
      {key16 + rest, "handover: option: item 1 is not NAME=VALUE"},
      {"hd=aes128:" + key16 + rest + ",usb=1", "handover: option: unknown item \"usb\""},
      {"hd=aes128:" + key16 + rest + "," + key16 + "=1", "handover: option: unknown item 5"},
      {"hd=aes128:" + key16 + rest.substr(0, rest.size() - 1) + "64", "handover: policy: \"64\" sets bits beyond"},
      {"hd=aes128:" + key16 + rest.substr(0, rest.size() - 1) + "0x", "handover: policy: \"0x\" is not a number"},
      {"hd=aes128:" + key16 + rest.substr(0, rest.size() - 1) + "-1", "handover: policy: \"-1\" is not a number"},
  };
  for (const Case& c : cases) {
    try {
      sim::loader::parse_handover_option(c.option);
      ADD_FAILURE() << "accepted: " << c.option;
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      // Each expected message must be a prefix of the actual one.
      EXPECT_EQ(what.rfind(c.message, 0), 0u) << c.option << "\n -> " << what;
      // No message may echo the key's hexadecimal digits.
      EXPECT_EQ(what.find("c0ffee"), std::string::npos) << what;
    }
  }
}

class TableCommandTest : public kvat_test::block::BlockFixture {
 protected:
  void SetUp() override {
    BlockFixture::SetUp();
    // Each test gets a fresh 128-sector in-memory IDE disk named hda.
    disk = &add(kvat_test::block::memory_disk(sim::Bus::Ide, "hda", 128));
  }
  sim::loader::Sector sector(std::uint64_t n) const {
    sim::loader::Sector s;
    disk->read(n, s);
    return s;
  }
  void run(std::vector<std::string> words) { sim::loader::table_command(*disk, words); }

  sim::Disk* disk = nullptr;
};

TEST_F(TableCommandTest, BuildsAFreshTableInSectorsOneAndThree) {
  sim::loader::Sector junk;
  junk.fill(0x77);
  // The junk in sector 1 carries no table signature, so the command builds a fresh table over it.
  disk->write(1, junk);
  run({"code_start_sector=865", "code_length_sectors=0x4", "hd_encryption_status=1",
       "installation_id=0102030405060708", "product_release=0x0203", "next_sector_to_crypt=4294967295"});

  sim::loader::Sector want{};
  const std::uint8_t marker[] = {0x1C, 0x62, 0xD5, 0x3F, 0x87, 0x75, 0x28, 0x2D};
  // Every fresh table gets these 8 marker bytes at offset 120.
  std::memcpy(want.data() + 120, marker, 8);
  // 865 = 0x0361, stored little-endian as 61 03 in bytes 0 and 1.
  want[0] = 0x61;  // 865
  want[1] = 0x03;
  want[8] = 4;
  want[30] = 1;
  // The 16 digits of installation_id become bytes 1 to 8 at offset 73.
  for (int i = 0; i < 8; ++i) want[73 + i] = static_cast<std::uint8_t>(i + 1);
  // product_release 0x0203 is stored little-endian at 69 and 70, and 4294967295 = 0xFFFFFFFF fills
  // bytes 86 to 89.
  want[69] = 0x03;
  want[70] = 0x02;
  std::memset(want.data() + 86, 0xFF, 4);
  EXPECT_EQ(sector(1), want);  // the bytes behind the table are zeroed too
  EXPECT_EQ(sector(3), want);
}

TEST_F(TableCommandTest, ChangesOnlyTheNamedFieldsOfAnExistingTable) {
  sim::loader::Sector s{};
  // Each byte holds its own index, so any change the command should not make shows up.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  KELVATRA_MBR_TABLE t;
  std::memcpy(&t, s.data(), sizeof t);
  // With the table signature set, the command treats sector 1 as an existing table.
  t.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
  std::memcpy(s.data(), &t, sizeof t);
  disk->write(1, s);

  // 162 zero digits make 81 bytes for autostart, at bytes 128 to 208, and hd_encryption_status 6
  // goes to byte 30. Every other byte, including those past the table, keeps its value, and sector
  // 3 gets the same sector.
  run({"hd_encryption_status=6", "autostart=" + std::string(162, '0')});

  s[30] = 6;
  std::memset(s.data() + 128, 0, 81);
  EXPECT_EQ(sector(1), s);
  EXPECT_EQ(sector(3), s);
}

TEST_F(TableCommandTest, RejectsBadAssignmentsBeforeWritingAnything) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"hd_encryption_status"}, "table: assignment 1: expected field=value"},
      {{"hd_encryption_status=1", "colour=3"}, "table: assignment 2: no field \"colour\" in the product table"},
      {{"hd_encryption_status=256"}, "table: hd_encryption_status: does not fit into the field's 1 bytes"},
      {{"code_length_sectors=65536"}, "table: code_length_sectors: does not fit into the field's 2 bytes"},
      {{"code_start_sector=-1"}, "table: code_start_sector: not a number (decimal or 0x...)"},
      {{"code_start_sector=12ab"}, "table: code_start_sector: not a number"},
      {{"code_start_sector="}, "table: code_start_sector: not a number"},
      {{"installation_id=01020304"}, "table: installation_id: needs exactly 16 hexadecimal digits"},
      {{"user_signature=" + std::string(30, '0') + "zz"}, "table: user_signature: not hexadecimal"},
  };
  for (const Case& c : cases) {
    try {
      run(c.words);
      ADD_FAILURE() << "accepted: " << c.words.back();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    // Each rejected case must leave both sectors all zero, so every assignment is checked before
    // anything is written.
    EXPECT_EQ(sector(1), sim::loader::Sector{});
    EXPECT_EQ(sector(3), sim::loader::Sector{});
  }
}

}  // namespace

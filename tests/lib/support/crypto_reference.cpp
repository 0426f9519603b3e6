/*
 * Reference computations on OpenSSL check the library's crypto independently of its own code.
 * Numbers move between the library's 288-bit kvat_mp_number and BIGNUM through little-endian byte
 * arrays. The curve's parameter text is parsed into six BIGNUMs and made into an OpenSSL group,
 * which unwrapKeyBlock uses with the built-in private key to undo the key wrapping chunk by chunk.
 * p256 supplies a second curve from OpenSSL's own tables.
 */
#include "crypto_reference.h"

#include <openssl/obj_mac.h>

#include <stdexcept>

namespace kvat_test::crypto_reference {

const char kBuiltInCurveText[] =
    "00258 "
    "284A6836CD6DF87452AA9D17A4DB8E2A88E9BC68249E7BDFB51713FE4745C7DDB "
    "107200F0364A8C2FDDD5DA8D7400CC8B6D7DEFDBD512383B6D16A0001A70D434E "
    "087F33D8AE9412C3B6E4445F63B7E156645A01026538CC59FFC12400B629D851F "
    "3 "
    "1D4863D992B8C0A8C62BEDC7F1237A644D0918D775596CF84037BB8F6F50CC6D7 "
    "284A6836CD6DF87452AA9D17A4DB8E2A9EEFD4AC60E95452A96AF081D206096C9 ";

const char kBuiltInPrivateKey[] = "2242ADF1C2BA6ADA1CBF7E32C991CFAB190F0AC14A50A9099463B07CE54B9D64A";

std::vector<unsigned char> hexBytes(std::string_view text) {
  std::vector<unsigned char> out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Or-ing 0x20 lower-cases a letter before it is turned into its value.
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      // Two hex digits make one byte, high digit first, so "0A 1f" gives {0x0A, 0x1F}. An unpaired
      // last digit is dropped.
      out.push_back(static_cast<unsigned char>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

Bn newBn() { return Bn(BN_new()); }

Bn bnFromHex(std::string_view hex) {
  const std::string text(hex);
  BIGNUM* b = nullptr;
  // BN_hex2bn returns the number of hex digits it read, so 0 means no digit was read.
  if (BN_hex2bn(&b, text.c_str()) == 0) throw std::runtime_error("bad hex");
  return Bn(b);
}

Bn toBn(const kvat_mp_number& x) {
  unsigned char bytes[4 * KVAT_MP_WORDS];
  for (int i = 0; i < KVAT_MP_WORDS; ++i)
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<unsigned char>(x[i] >> (8 * j));
  return Bn(BN_lebin2bn(bytes, sizeof bytes, nullptr));
}

kvat_mp_number fromBn(const BIGNUM* b) {
  Bn low(BN_dup(b));
  // Bits above 288 are dropped on a copy, so the padded output fits the array.
  BN_mask_bits(low.get(), KVAT_MP_BITS);
  unsigned char bytes[4 * KVAT_MP_WORDS];
  BN_bn2lebinpad(low.get(), bytes, sizeof bytes);
  kvat_mp_number x{};
  for (int i = 0; i < KVAT_MP_WORDS; ++i)
    for (int j = 0; j < 4; ++j) x[i] |= std::uint32_t{bytes[4 * i + j]} << (8 * j);
  return x;
}

kvat_mp_number numberFromHex(std::string_view hex) { return fromBn(bnFromHex(hex).get()); }

CurveNumbers parseCurveText(std::string_view text) {
  // This skips the leading bit-count field, six characters including its blank, as in "00258 ".
  text.remove_prefix(6);
  Bn fields[6];
  for (Bn& field : fields) {
    const std::size_t end = text.find(' ');
    field = bnFromHex(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
          std::move(fields[3]), std::move(fields[4]), std::move(fields[5])};
}

std::string curveText(const CurveNumbers& c) {
  std::string text = "00" + std::to_string(BN_num_bits(c.p.get())) + " ";
  // Keeping the last six characters pads the bit count with zeros: 258 bits give "00258 ".
  text = text.substr(text.size() - 6);
  for (const Bn* b : {&c.p, &c.a, &c.b, &c.gx, &c.gy, &c.n}) {
    char* hex = BN_bn2hex(b->get());
    text += hex;
    text += ' ';
    OPENSSL_free(hex);
  }
  return text;
}

Group openSslGroup(const CurveNumbers& c) {
  BnCtx ctx(BN_CTX_new());
  Group group(EC_GROUP_new_curve_GFp(c.p.get(), c.a.get(), c.b.get(), ctx.get()));
  Point g(EC_POINT_new(group.get()));
  EC_POINT_set_affine_coordinates(group.get(), g.get(), c.gx.get(), c.gy.get(), ctx.get());
  Bn one = bnFromHex("1");
  EC_GROUP_set_generator(group.get(), g.get(), c.n.get(), one.get());
  return group;
}

namespace {

std::uint32_t loadLittleEndian(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

// Per 72-byte block: the ephemeral point from its x coordinate and y parity, the mask
// x(d P1), the number v / x(d P1) mod p, the chaining undone with the previous block's v;
// each number's top 32 bytes, first byte highest, are the plaintext.
std::vector<unsigned char> unwrapKeyBlock(const unsigned char* block) {
  const CurveNumbers c = parseCurveText(kBuiltInCurveText);
  const Group group = openSslGroup(c);
  const Bn d = bnFromHex(kBuiltInPrivateKey);
  BnCtx ctx(BN_CTX_new());

  // The block starts with the plaintext length in bytes, stored little-endian. Then come 72-byte
  // chunks, each 36 bytes of x coordinate and 36 of v, until that many bytes are out: a length of
  // 40 takes two chunks, 32 bytes from the first and 8 from the second.
  const std::uint32_t length = loadLittleEndian(block);
  std::vector<unsigned char> plain;
  kvat_mp_number previousV{};
  for (const unsigned char* at = block + 4; plain.size() < length; at += 72) {
    kvat_mp_number x1, v;
    for (int i = 0; i < KVAT_MP_WORDS; ++i) {
      x1[i] = loadLittleEndian(at + 4 * i);
      v[i] = loadLittleEndian(at + 36 + 4 * i);
    }
    // The top bit of the x coordinate's highest word carries the y parity, and it is cleared
    // before the coordinate is used.
    const int yParity = static_cast<int>(x1[8] >> 31);
    x1[8] &= 0x7FFFFFFF;

    Point ephemeral(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
    if (EC_POINT_set_compressed_coordinates(group.get(), ephemeral.get(), toBn(x1).get(), yParity,
                                            ctx.get()) != 1)
      return {};
    EC_POINT_mul(group.get(), shared.get(), nullptr, ephemeral.get(), d.get(), ctx.get());
    Bn mask = newBn(), m = newBn();
    EC_POINT_get_affine_coordinates(group.get(), shared.get(), mask.get(), nullptr, ctx.get());
    // Dividing by the mask: v times the inverse of x(d P1), modulo p.
    BN_mod_inverse(mask.get(), mask.get(), c.p.get(), ctx.get());
    BN_mod_mul(m.get(), toBn(v).get(), mask.get(), c.p.get(), ctx.get());

    kvat_mp_number number = fromBn(m.get());
    // A result wider than 256 bits is not a wrapped number, so nothing is returned.
    if (number[8] != 0) return {};
    // Only the low 8 words are chained, and for the first chunk the previous v is zero.
    for (int i = 0; i < 8; ++i) number[i] ^= previousV[i];
    previousV = v;
    // Bytes run from 31 down to 0, highest first, and stop once the length is reached.
    for (int byte = 31; byte >= 0 && plain.size() < length; --byte)
      plain.push_back(static_cast<unsigned char>(number[byte / 4] >> (8 * (byte % 4))));
  }
  return plain;
}

CurveNumbers p256() {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  CurveNumbers c{newBn(), newBn(), newBn(), newBn(), newBn(), newBn()};
  EC_GROUP_get_curve(group.get(), c.p.get(), c.a.get(), c.b.get(), nullptr);
  EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), c.gx.get(),
                                  c.gy.get(), nullptr);
  BN_copy(c.n.get(), EC_GROUP_get0_order(group.get()));
  return c;
}

}  // namespace kvat_test::crypto_reference

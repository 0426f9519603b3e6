#include "crypto_reference.h"

#include <openssl/obj_mac.h>

#include <stdexcept>

namespace crypto_reference {

std::vector<unsigned char> hexBytes(std::string_view text) {
  std::vector<unsigned char> out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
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

CurveNumbers p256() {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  CurveNumbers c{newBn(), newBn(), newBn(), newBn(), newBn(), newBn()};
  EC_GROUP_get_curve(group.get(), c.p.get(), c.a.get(), c.b.get(), nullptr);
  EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), c.gx.get(),
                                  c.gy.get(), nullptr);
  BN_copy(c.n.get(), EC_GROUP_get0_order(group.get()));
  return c;
}

}  // namespace crypto_reference

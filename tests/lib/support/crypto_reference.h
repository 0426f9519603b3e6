// Reference arithmetic for the library's crypto tests: conversions between the
// library's 288-bit numbers and OpenSSL's BIGNUM, and OpenSSL views of curves given
// in the library's parameter text.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bignum288.h"

namespace kvat_test::crypto_reference {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

std::vector<unsigned char> hexBytes(std::string_view text);  // blanks are skipped

Bn newBn();
Bn bnFromHex(std::string_view hex);
Bn toBn(const kvat_mp_number& x);
kvat_mp_number fromBn(const BIGNUM* b);  // low 288 bits
kvat_mp_number numberFromHex(std::string_view hex);

// The curve built into the key wrapping, in the library's parameter text, and the private
// key of its public point, which only the tests (and the party that recovers keys from an
// installed disk) hold.
extern const char kBuiltInCurveText[];
extern const char kBuiltInPrivateKey[];

// The six numbers of a parameter text: p, a, b, G.X, G.Y, n.
struct CurveNumbers {
  Bn p, a, b, gx, gy, n;
};
CurveNumbers parseCurveText(std::string_view text);
std::string curveText(const CurveNumbers& c);  // builds a text from the numbers

// The curve as an OpenSSL group with G as generator of order n (cofactor 1).
Group openSslGroup(const CurveNumbers& c);

// Recovers the plaintext of a wrapped key block with the built-in private key, as the
// recovering party does; empty when a block does not decrypt to a 256-bit number.
std::vector<unsigned char> unwrapKeyBlock(const unsigned char* block);

// A curve of OpenSSL's own (P-256), as numbers.
CurveNumbers p256();

}  // namespace kvat_test::crypto_reference

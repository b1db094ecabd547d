// Payload primitives of the IKEv1 exchanges: attribute encodings, nonce bounds, payload headers
// and the NAT-D pairing rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/v1/ikev1.h"
#include "ike/v1/ikev1_int.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace ikev1;

struct Builder {
  Bytes buf = Bytes(512, 0);
  ikeMsgContext ctx{};
  Builder() {
    ctx.cursor = buf.data();
    ctx.remaining = static_cast<uint32_t>(buf.size());
  }
  Bytes written() const { return Bytes(buf.begin(), buf.begin() + (ctx.cursor - buf.data())); }
};

TEST(Ikev1Attributes, LifeDurationIsBasicOnlyWhenItFits) {
  struct Case {
    uint32_t value;
    Bytes expected;
  };
  const Case cases[] = {
      {3600, {0x80, 11, 0, 1, 0x80, 12, 0x0e, 0x10}},
      {65535, {0x80, 11, 0, 1, 0x80, 12, 0xff, 0xff}},
      {65536, {0x80, 11, 0, 1, 0, 12, 0, 4, 0, 1, 0, 0}},
      {86400, {0x80, 11, 0, 1, 0, 12, 0, 4, 0, 1, 0x51, 0x80}},
  };
  for (const auto &c : cases) {
    Builder b;
    ASSERT_EQ(OutAttrLife(&b.ctx, 11, 1, 12, c.value), 0);
    EXPECT_EQ(b.written(), c.expected) << c.value;
  }
  Builder small;
  small.ctx.remaining = 6;
  EXPECT_EQ(OutAttrLife(&small.ctx, 11, 1, 12, 86400), E_NOROOM);
}

TEST(Ikev1Attributes, ReadingRefusesEmptyAndOverlongValues) {
  struct Case {
    const char *name;
    Bytes in;
    int32_t status;
  };
  const Case cases[] = {
      {"basic", {0x80, 1, 0, 7}, 0},
      {"four-byte value", {0, 12, 0, 4, 0, 1, 0x51, 0x80}, 0},
      {"empty variable value", {0, 12, 0, 0}, E_ATTR},
      {"value past the end", {0, 12, 0, 9, 1, 2}, E_LEN},
      {"header cut short", {0x80, 1, 0}, E_LEN},
  };
  for (const auto &c : cases) {
    const uint8_t *p = c.in.data();
    uint32_t n = static_cast<uint32_t>(c.in.size());
    uint16_t type, len, v16;
    uint32_t v32;
    EXPECT_EQ(InAttrBV(p, n, &type, &len, &v16, &v32, nullptr), c.status) << c.name;
  }
  const Bytes four = {0, 12, 0, 4, 0, 1, 0x51, 0x80};
  const uint8_t *p = four.data();
  uint32_t n = 8;
  uint16_t type, len, v16;
  uint32_t v32;
  ASSERT_EQ(InAttrBV(p, n, &type, &len, &v16, &v32, nullptr), 0);
  EXPECT_EQ(type, 12);
  EXPECT_EQ(v32, 86400u);
  EXPECT_EQ(n, 0u);
}

TEST(Ikev1Payloads, GenericHeaderBounds) {
  struct Case {
    const char *name;
    Bytes in;
    int32_t status;
  };
  const Case cases[] = {
      {"well formed", {0, 0, 0, 6, 1, 2}, 0},
      {"length below the header", {0, 0, 0, 3, 1, 2}, E_FIELD},
      {"longer than the message", {0, 0, 0, 9, 1, 2}, E_LEN},
      {"header cut short", {0, 0, 0}, E_LEN},
  };
  for (const auto &c : cases) {
    Bytes m = c.in;
    ikeMsgContext ctx{};
    ctx.cursor = m.data();
    ctx.remaining = static_cast<uint32_t>(m.size());
    EXPECT_EQ(InGen(&ctx, nullptr, nullptr), c.status) << c.name;
  }
  uint32_t len = 0;
  Bytes chain = {13, 0, 0, 5, 9, 0, 0, 0, 4};
  EXPECT_EQ(chainLength(chain.data(), 9, 13, &len), 0);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(chainLength(chain.data(), 8, 13, &len), E_LEN);
}

TEST(Ikev1Payloads, NonceLengthBounds) {
  ikeSa sa{};
  sa.flags = IKE_SA_FLAG_INITIATOR;
  for (uint32_t size : {7u, 8u, 256u, 257u}) {
    Bytes m(4 + size, 0x5A);
    m[0] = 0;
    m[1] = 0;
    m[2] = static_cast<uint8_t>((4 + size) >> 8);
    m[3] = static_cast<uint8_t>(4 + size);
    ikeMsgContext ctx{};
    ctx.cursor = m.data();
    ctx.remaining = static_cast<uint32_t>(m.size());
    ctx.sa = &sa;
    int32_t s = InNonce(&ctx);
    if (size == 7 || size == 257) {
      EXPECT_EQ(s, E_LEN) << size;
    } else {
      EXPECT_EQ(s, 0) << size;
      EXPECT_EQ(sa.nonceRLen, size);
      // A second nonce in the same message is refused.
      ctx.cursor = m.data();
      ctx.remaining = static_cast<uint32_t>(m.size());
      EXPECT_EQ(InNonce(&ctx), E_NONCE);
    }
  }
  std::free(sa.nonceR);
}

TEST(Ikev1Payloads, LoneNatDiscoveryPayloadIsRefused) {
  ikeSa sa{};
  sa.flags = IKE_SA_FLAG_INITIATOR;
  sa.natVariant = 1;  // RFC 3947: NAT-D is payload 20
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i)
    if (h->v1Hash == 2)
      sa.hashSuite = h;
  ASSERT_NE(sa.hashSuite, nullptr);
  Bytes one(24, 0);
  one[3] = 24;  // one 20-byte hash, nothing after it
  ikeMsgContext ctx{};
  ctx.cursor = one.data();
  ctx.remaining = 24;
  ctx.nextPayload = 20;
  ctx.sa = &sa;
  EXPECT_EQ(InNatD(&ctx), E_ORDER);
  Bytes wrong(4 + 16, 0);
  wrong[3] = 20;  // a hash of the wrong length
  ctx.cursor = wrong.data();
  ctx.remaining = 20;
  ctx.nextPayload = 20;
  EXPECT_EQ(InNatD(&ctx), E_LEN);
}

}  // namespace

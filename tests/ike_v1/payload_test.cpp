// Payload primitives of the IKEv1 exchanges: attribute encodings, nonce bounds, payload headers
// and the NAT-D pairing rule.
#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(OutAttrLife(&small.ctx, 11, 1, 12, 86400), ERR_IKE_BUFFER_TOO_SMALL);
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
      {"empty variable value", {0, 12, 0, 0}, ERR_IKE_BAD_ATTR},
      {"value past the end", {0, 12, 0, 9, 1, 2}, ERR_IKE_BAD_LENGTH},
      {"header cut short", {0x80, 1, 0}, ERR_IKE_BAD_LENGTH},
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
      {"length below the header", {0, 0, 0, 3, 1, 2}, ERR_IKE_BAD_EXCHANGE},
      {"longer than the message", {0, 0, 0, 9, 1, 2}, ERR_IKE_BAD_LENGTH},
      {"header cut short", {0, 0, 0}, ERR_IKE_BAD_LENGTH},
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
  EXPECT_EQ(chainLength(chain.data(), 8, 13, &len), ERR_IKE_BAD_LENGTH);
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
      EXPECT_EQ(s, ERR_IKE_BAD_LENGTH) << size;
    } else {
      EXPECT_EQ(s, 0) << size;
      EXPECT_EQ(sa.nonceRLen, size);
      // A second nonce in the same message is refused.
      ctx.cursor = m.data();
      ctx.remaining = static_cast<uint32_t>(m.size());
      EXPECT_EQ(InNonce(&ctx), ERR_IKE_NO_NONCE);
    }
  }
  std::free(sa.nonceR);
}

// The ID types of a fixed data length (IPv4 and IPv6 addresses, subnets, ranges) take only that
// length, in the phase-1 identity and in the Quick Mode identities alike; an FQDN any length.
TEST(Ikev1Payloads, IdPayloadsOfAFixedTypeTakeOnlyTheirLength) {
  struct Case {
    uint8_t type;
    uint32_t fixed;  // 0: any length
  };
  const Case cases[] = {{1, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 8}, {8, 32}, {2, 0}};
  // One ID payload: generic header, type, protocol 0, port 0, `n` octets of data (never all zero).
  auto idPayload = [](uint8_t next, uint8_t type, uint32_t n) {
    Bytes p = {next, 0, 0, 0, type, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i)
      p.push_back(static_cast<uint8_t>(0x0A + i));
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
  };
  for (const Case &c : cases) {
    const uint32_t base = c.fixed ? c.fixed : 12;
    for (const uint32_t n : {base - 1, base, base + 1}) {
      const bool fits = !c.fixed || n == c.fixed;
      ikeSa sa{};
      Bytes one = idPayload(0, c.type, n);
      ikeMsgContext ctx{};
      ctx.sa = &sa;
      ctx.cursor = one.data();
      ctx.remaining = static_cast<uint32_t>(one.size());
      ctx.nextPayload = NP_ID;
      EXPECT_EQ(InId(&ctx), fits ? 0 : ERR_IKE_BAD_LENGTH) << "phase 1, type " << int(c.type) << ", " << n << " octets";
      std::free(sa.peerIdPayload);

      // Quick Mode: the ID pair of the gateway's answer to our offer, the first one under test.
      Bytes pair = idPayload(NP_ID, c.type, n);
      Bytes second = idPayload(0, 1, 4);
      pair.insert(pair.end(), second.begin(), second.end());
      ikeXchg x{};
      x.child.flags = IPSEC_SA_INITIATOR;
      ikeMsgContext qctx{};
      qctx.sa = &sa;
      qctx.xchg = &x;
      qctx.cursor = pair.data();
      qctx.remaining = static_cast<uint32_t>(pair.size());
      qctx.nextPayload = NP_ID;
      const int32_t q = InId2(&qctx);
      if (fits)
        EXPECT_NE(q, ERR_IKE_BAD_LENGTH) << "Quick Mode, type " << int(c.type) << ", " << n << " octets";
      else
        EXPECT_EQ(q, ERR_IKE_BAD_LENGTH) << "Quick Mode, type " << int(c.type) << ", " << n << " octets";
    }
  }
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
  EXPECT_EQ(InNatD(&ctx), ERR_IKE_PAYLOAD_ORDER);
  Bytes wrong(4 + 16, 0);
  wrong[3] = 20;  // a hash of the wrong length
  ctx.cursor = wrong.data();
  ctx.remaining = 20;
  ctx.nextPayload = 20;
  EXPECT_EQ(InNatD(&ctx), ERR_IKE_BAD_LENGTH);
}

}  // namespace

namespace {

// One ESP (or other protocol) proposal with one transform: AES-CBC-256, HMAC-SHA2-256, the
// given encapsulation mode.
Bytes proposal(uint8_t num, uint8_t protocol, uint16_t encap, bool last) {
  Bytes attrs = {0x80, 5, 0, 5, 0x80, 6, 1, 0, 0x80, 4, static_cast<uint8_t>(encap >> 8),
                 static_cast<uint8_t>(encap)};
  Bytes t = {0, 0, 0, 0, 1, 12, 0, 0};
  t.insert(t.end(), attrs.begin(), attrs.end());
  t[3] = static_cast<uint8_t>(t.size());
  Bytes p = {static_cast<uint8_t>(last ? 0 : 2), 0, 0, 0, num, protocol, 4, 1, 0x11, 0x22, 0x33, 0x44};
  p.insert(p.end(), t.begin(), t.end());
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

Bytes saPayload(std::initializer_list<Bytes> props) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const auto &p : props)
    b.insert(b.end(), p.begin(), p.end());
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

int32_t offer(ikeSa &sa, ikeXchg &x, Bytes m) {
  std::memset(&x, 0, sizeof x);
  x.flags = IKE_XCHG_USED;
  x.state = IKE_STATE_QUICK_R1;
  x.child.flags = IPSEC_SA_USED;
  ikeMsgContext ctx{};
  ctx.cursor = m.data();
  ctx.remaining = static_cast<uint32_t>(m.size());
  ctx.nextPayload = NP_SA;
  ctx.sa = &sa;
  ctx.xchg = &x;
  return InSa(&ctx);
}

}  // namespace

TEST(Ikev1QuickResponder, TakesTheFirstSupportedEspProposal) {
  IKE_cryptoInit();
  IKE_setKeyReady([](ikeKeyAddRequest *) { return 0; });  // local policy admits everything
  ikeSa sa{};
  ikeXchg x;
  // IPCOMP (4) first, then ESP: the ESP one is taken.
  ASSERT_EQ(offer(sa, x, saPayload({proposal(1, 4, 1, false), proposal(2, 3, 1, true)})), 0);
  EXPECT_EQ(x.child.protos[0].proposalNum, 2);
  EXPECT_EQ(x.child.protos[0].spiI, 0x11223344u);
  EXPECT_GT(x.child.protos[0].spiR, 255u);
  EXPECT_EQ(x.child.protos[0].keyLen, 32);
  EXPECT_EQ(x.child.protos[0].integAlg, 5);
  // Behind NAT (moved to 4500) a plain tunnel is refused and the UDP tunnel of RFC 3947 taken.
  sa.natFlags = IKE_NAT_PORT_4500 | IKE_NAT_PEER_BEHIND;
  sa.natVariant = 1;
  EXPECT_EQ(offer(sa, x, saPayload({proposal(1, 3, 1, true)})), ERR_IKE_NO_PROPOSAL_CHOSEN);
  ASSERT_EQ(offer(sa, x, saPayload({proposal(1, 3, 1, false), proposal(2, 3, 3, true)})), 0);
  EXPECT_EQ(x.child.protos[0].proposalNum, 2);
  EXPECT_EQ(x.child.protos[0].udpEncap, 1u);
  EXPECT_EQ(x.child.protos[0].encapMode, 1);
  IKE_setKeyReady(nullptr);
  IKE_cryptoUninit();
}

TEST(Ikev1KeyExchange, EcdhSecretIsXOrTheWholePoint) {
  for (uint16_t group : {19, 20}) {
    KeyExchange a, b;
    ASSERT_EQ(kxGenerate(a, group), 0);
    ASSERT_EQ(kxGenerate(b, group), 0);
    size_t coord = group == 19 ? 32 : 48;
    ASSERT_EQ(a.own.size(), 2 * coord);
    ASSERT_EQ(kxAgree(a, b.own.data(), static_cast<uint32_t>(b.own.size()), false), 0);
    Bytes xOnly = a.secret;
    EXPECT_EQ(xOnly.size(), coord);
    ASSERT_EQ(kxAgree(a, b.own.data(), static_cast<uint32_t>(b.own.size()), true), 0);
    EXPECT_EQ(a.secret.size(), 2 * coord);
    EXPECT_TRUE(std::equal(xOnly.begin(), xOnly.end(), a.secret.begin()));
    ASSERT_EQ(kxAgree(b, a.own.data(), static_cast<uint32_t>(a.own.size()), true), 0);
    EXPECT_EQ(a.secret, b.secret);
    // A value of the wrong length is refused.
    EXPECT_EQ(kxAgree(a, b.own.data(), static_cast<uint32_t>(b.own.size() - 1), false), -9702);
    a.reset();
    b.reset();
  }
}

TEST(Ikev1KeyExchange, ModpPeerValueMustBeInRange) {
  KeyExchange a;
  ASSERT_EQ(kxGenerate(a, 14), 0);
  ASSERT_EQ(a.own.size(), 256u);
  Bytes one(256, 0);
  one[255] = 1;  // f = 1 would force a known secret
  EXPECT_EQ(kxAgree(a, one.data(), 256, false), ERR_IKE_BAD_KE);
  Bytes ff(256, 0xFF);  // above p - 1
  EXPECT_EQ(kxAgree(a, ff.data(), 256, false), ERR_IKE_BAD_KE);
  EXPECT_EQ(kxAgree(a, one.data(), 255, false), ERR_IKE_BAD_LENGTH);
  KeyExchange b;
  ASSERT_EQ(kxGenerate(b, 14), 0);
  ASSERT_EQ(kxAgree(a, b.own.data(), 256, false), 0);
  ASSERT_EQ(kxAgree(b, a.own.data(), 256, false), 0);
  EXPECT_EQ(a.secret, b.secret);
  a.reset();
  b.reset();
}

namespace {

// The gateway's fragmentation vendor ID comes as the 16 octets of MD5("FRAGMENTATION") alone
// or followed by 4 octets of capability flags; either form lets us fragment and be fragmented.
TEST(Ikev1VendorIds, FragmentationInBothForms) {
  const Bytes frag = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85,
                      0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};
  struct Case {
    const char *name;
    Bytes body;
    bool taken;
  } cases[] = {
      {"16 octets", frag, true},
      {"16 octets and the capability flags", [&] { Bytes b = frag; b.insert(b.end(), {0x80, 0, 0, 0}); return b; }(), true},
      {"another 20-octet vendor ID", [&] { Bytes b = frag; b[3] ^= 1; b.insert(b.end(), {0x80, 0, 0, 0}); return b; }(), false},
      {"cut to 12 octets", Bytes(frag.begin(), frag.begin() + 12), false},
  };
  for (const auto &c : cases) {
    Bytes m = {0, 0, 0, static_cast<uint8_t>(4 + c.body.size())};
    m.insert(m.end(), c.body.begin(), c.body.end());
    ikeSa sa{};
    ikeMsgContext ctx{};
    ctx.sa = &sa;
    ctx.cursor = m.data();
    ctx.remaining = static_cast<uint32_t>(m.size());
    ctx.nextPayload = NP_VID;
    EXPECT_EQ(InVid(&ctx), 0) << c.name;
    EXPECT_EQ(sa.fragAllowed, c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(sa.fragOwn, c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(sa.fragWhole, c.taken && c.body.size() == 20 ? 1 : 0) << c.name;
  }
}

// The key tables answer only for SAs and exchanges of the core's own tables: one from elsewhere
// is refused, and the key material of slot 0 (an SA in flight) stays as it was.
TEST(Ikev1KeyTables, SaOrExchangeOutsideTheTablesIsRefusedAndSlotZeroKeepsItsKeys) {
  ikeSa &first = m_ikeSa[0];
  const uint32_t wasId = first.id;
  first.id = 0x51;
  Phase1 *k = p1(&first);
  ASSERT_NE(k, nullptr);
  k->skeyid.assign(20, 0xA5);
  Phase2 *q = p2(&first, &first.xchg[1]);
  ASSERT_NE(q, nullptr);
  q->idci.assign(8, 0x5A);

  ikeSa stray{};
  stray.id = 0x77;
  ikeXchg strayX{};
  EXPECT_EQ(p1(&stray), nullptr);
  EXPECT_EQ(p1(nullptr), nullptr);
  EXPECT_EQ(p2(&stray, &stray.xchg[0]), nullptr);
  EXPECT_EQ(p2(&first, &strayX), nullptr);
  // Not the start of an SA of the table.
  EXPECT_EQ(p1(reinterpret_cast<ikeSa *>(reinterpret_cast<uint8_t *>(&m_ikeSa[1]) + 4)), nullptr);
  // A caller hands the refusal on.
  ikeMsgContext ctx{};
  ctx.sa = &stray;
  EXPECT_EQ(DoKe(&ctx), ERR_IKE_BAD_ARG);

  EXPECT_EQ(p1(&first)->skeyid, Bytes(20, 0xA5)) << "slot 0's phase-1 keys were cleared";
  EXPECT_EQ(p2(&first, &first.xchg[1])->idci, Bytes(8, 0x5A));
  freeAll();
  first.id = wasId;
}

// The record of a slot belongs to the SA whose id it names: the next SA in the slot finds
// neither the phase-1 keys nor the Quick Mode identities of the one before it.
TEST(Ikev1KeyTables, SlotTakenByAnotherSaStartsWithAnEmptyRecord) {
  ikeSa &slot = m_ikeSa[2];
  const uint32_t wasId = slot.id;
  slot.id = 0x61;
  p1(&slot)->skeyid.assign(20, 0xA5);
  p1(&slot)->saib.assign(12, 0x11);
  p2(&slot, &slot.xchg[0])->idci.assign(8, 0x5A);
  slot.id = 0x62;
  EXPECT_TRUE(p1(&slot)->skeyid.empty());
  EXPECT_TRUE(p1(&slot)->saib.empty());
  EXPECT_TRUE(p2(&slot, &slot.xchg[0])->idci.empty());
  freeAll();
  slot.id = wasId;
}

}  // namespace

// IKEv1 intake: one crafted datagram per failure code, the responder-SA gate, decryption and
// the send path's encryption, kilobyte counting and fragmentation on the wire.
#include <algorithm>
#include <openssl/evp.h>

#include "ike/core/ike_crypto.h"
#include "ike_test_env.h"

using namespace ike_test;

namespace {

const uint32_t kGateway = 0xC0000201;  // 192.0.2.1

// Builds the 28-octet ISAKMP header with multi-octet fields in network order: message id
// 0x01020304 becomes 1, 2, 3, 4 at offsets 20 to 23. The length is written as given and not
// compared with any body, so a case can claim 27 or 29 on purpose.
std::vector<uint8_t> header(const uint8_t icky[8], const uint8_t rcky[8], uint8_t np, uint8_t ver,
                            uint8_t xtype, uint8_t flags, uint32_t msgId, uint32_t len) {
  std::vector<uint8_t> h(28, 0);
  std::memcpy(h.data(), icky, 8);
  std::memcpy(h.data() + 8, rcky, 8);
  h[16] = np;
  h[17] = ver;
  h[18] = xtype;
  h[19] = flags;
  h[20] = static_cast<uint8_t>(msgId >> 24);
  h[21] = static_cast<uint8_t>(msgId >> 16);
  h[22] = static_cast<uint8_t>(msgId >> 8);
  h[23] = static_cast<uint8_t>(msgId);
  h[24] = static_cast<uint8_t>(len >> 24);
  h[25] = static_cast<uint8_t>(len >> 16);
  h[26] = static_cast<uint8_t>(len >> 8);
  h[27] = static_cast<uint8_t>(len);
  return h;
}

const uint8_t kIcky[8] = {0xA1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kZero[8] = {0};
const uint8_t kRcky[8] = {0xB1, 2, 3, 4, 5, 6, 7, 8};

// Handlers get nothing but the message context, so they report through globals; Intake::SetUp sets
// this one back to 0.
int g_inCalls = 0;
int32_t countIn(ikeMsgContext *) {
  ++g_inCalls;
  return 0;
}
const ikeStateInfo kResponder1{countIn, nullptr};

std::vector<uint8_t> g_seenPlain;
// Keeps the octets from the cursor to the end of the message, which for an encrypted message is
// the body after decryption.
int32_t captureIn(ikeMsgContext *ctx) {
  g_seenPlain.assign(ctx->cursor, ctx->cursor + ctx->remaining);
  return 0;
}

// Each test starts with one live initiator SA toward kGateway, opened by IKE_keyConnect. Counts of
// SAs and of free slots in the tests below include it.
class Intake : public IkeCoreTest {
protected:
  void SetUp() override {
    IkeCoreTest::SetUp();
    g_inCalls = 0;
    // Sets the configured gateway the way a connection does.
    vsk_ipaddr gw = v4(kGateway);
    uint32_t id = 0;
    IKE_keyConnect(&gw, 0, 500, 0, &id, 1, 0);
    // Drops anything the connect itself sent, so a test counts its own output from zero.
    env().sent.clear();
  }
  // The datagram is taken by value because the engine gets a writable pointer. A change made in
  // place, such as decryption, stays out of the caller's vector, so the same message can be
  // delivered again.
  int32_t recv(uint32_t from, uint16_t port, std::vector<uint8_t> d, int marked = 0) {
    vsk_ipaddr a = v4(from);
    return IKE_msgRecv(&a, port, d.data(), static_cast<uint32_t>(d.size()), 0, marked);
  }
  // A deleted SA can still occupy its slot with the used flag set, so both flags are needed to
  // tell a live one.
  int liveSas() const {
    int n = 0;
    for (auto &sa : m_ikeSa)
      n += (sa.flags & IKE_SA_FLAG_USED) && !(sa.flags & IKE_SA_FLAG_DELETED);
    return n;
  }
};

TEST_F(Intake, EveryFailureCodeFromOneCraftedDatagram) {
  // A well-formed first Main Mode message: responder cookie zero, version 1.0, exchange type 2,
  // message id 0, length 28. Most cases below alter one thing about it or about its sender.
  auto mm1 = header(kIcky, kZero, 1, 0x10, 2, 0, 0, 28);
  // Puts the four zero octets of the non-ESP marker in front, as on port 4500. The ESP case starts
  // with a nonzero SPI instead, which is how the two are told apart.
  auto marked = [](std::vector<uint8_t> d) {
    d.insert(d.begin(), 4, 0);
    return d;
  };
  struct Case {
    const char *what;
    uint32_t from;
    uint16_t port;
    std::vector<uint8_t> data;
    int marked;
    int32_t want;
  } cases[] = {
      {"sender address 0", 0, 500, mm1, 0, ERR_IKE_BAD_ARG},
      {"multicast sender", 0xE0000001, 500, mm1, 0, ERR_IKE_BAD_ARG},
      {"sender port 0", kGateway, 0, mm1, 0, ERR_IKE_BAD_ARG},
      {"ESP on the NAT-T path", kGateway, 4500, {0, 0, 0, 1, 9, 9, 9, 9}, 1, ERR_IKE_ESP_ON_IKE_PORT},
      {"marked from port 500", kGateway, 500, marked(mm1), 1, ERR_IKE_BAD_PORT},
      {"unmarked from port 4500", kGateway, 4500, mm1, 0, ERR_IKE_BAD_PORT},
      {"NAT keep-alive", kGateway, 4500, {0xFF}, 1, 0},
      {"2-byte marked", kGateway, 4500, {0xFF, 0xFF}, 1, ERR_IKE_BAD_LENGTH},
      {"shorter than a header", kGateway, 500, std::vector<uint8_t>(20, 1), 0, ERR_IKE_BAD_LENGTH},
      {"header length below 28", kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 0, 0, 27), 0,
       ERR_IKE_BAD_LENGTH},
      {"header length beyond datagram", kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 0, 0, 29), 0,
       ERR_IKE_BAD_LENGTH},
      {"version 2.0", kGateway, 500, header(kIcky, kZero, 1, 0x20, 2, 0, 0, 28), 0, ERR_IKE_BAD_VERSION},
      {"aggressive mode", kGateway, 500, header(kIcky, kZero, 1, 0x10, 4, 0, 0, 28), 0,
       ERR_IKE_UNSUPPORTED_EXCHANGE},
      {"unknown exchange", kGateway, 500, header(kIcky, kZero, 1, 0x10, 99, 0, 0, 28), 0,
       ERR_IKE_BAD_EXCHANGE},
      {"main mode with message id", kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 0, 5, 28), 0,
       ERR_IKE_BAD_MSGID},
      {"informational without message id", kGateway, 500, header(kIcky, kRcky, 11, 0x10, 5, 0, 0, 28),
       0, ERR_IKE_BAD_MSGID},
      {"quick mode in the clear", kGateway, 500, header(kIcky, kRcky, 8, 0x10, 32, 0, 9, 28), 0,
       ERR_IKE_ENCRYPTION_FLAG},
      {"zero initiator cookie", kGateway, 500, header(kZero, kZero, 1, 0x10, 2, 0, 0, 28), 0,
       ERR_IKE_BAD_COOKIE},
      {"first message with responder cookie", kGateway, 500, header(kIcky, kRcky, 1, 0x10, 2, 0, 0, 28),
       0, ERR_IKE_BAD_COOKIE},
      {"first message encrypted", kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 1, 0, 28), 0,
       ERR_IKE_ENCRYPTION_FLAG},
      {"first message of a stranger", 0xC6336401, 500, mm1, 0, ERR_IKE_BAD_EXCHANGE},
      {"no handler for the responder state", kGateway, 500, mm1, 0, ERR_IKE_UNSUPPORTED_EXCHANGE},
  };
  for (auto &c : cases) {
    // The count is taken around each datagram so that a refusal can't leave a half-open SA behind.
    // This matters most for the last case, which comes from the gateway and fails just because
    // SetUp left its state without a handler.
    int before = liveSas();
    EXPECT_EQ(recv(c.from, c.port, c.data, c.marked), c.want) << c.what;
    EXPECT_EQ(liveSas(), before) << c.what;
  }
  EXPECT_TRUE(env().sent.empty());
}

TEST_F(Intake, StrangersCannotFillOrEvictTheTable) {
  IKE_setStateInfo(IKE_STATE_MAIN_R1, &kResponder1);
  for (uint32_t i = 0; i < 50; ++i) {
    // The cookie changes with the sender, so no datagram can pass for a repeat of an earlier one.
    uint8_t icky[8] = {0x11, static_cast<uint8_t>(i), 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(recv(0xC6336400 + i + 1, 500, header(icky, kZero, 1, 0x10, 2, 0, 0, 28)),
              ERR_IKE_BAD_EXCHANGE);
  }
  // The one left is the SA from SetUp.
  EXPECT_EQ(liveSas(), 1);
  EXPECT_EQ(g_inCalls, 0);
  // The configured gateway may still open a responder SA.
  EXPECT_EQ(recv(kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 0, 0, 28)), 0);
  EXPECT_EQ(g_inCalls, 1);
  EXPECT_EQ(liveSas(), 2);
}

// The SA from SetUp and seven more fill the eight slots. They are all fresh and have different
// peers, so none qualifies for eviction and the gateway's own request has to fail.
TEST_F(Intake, ResponderSaFailsWhenTheTableIsFull) {
  IKE_setStateInfo(IKE_STATE_MAIN_R1, &kResponder1);
  for (uint32_t i = 0; i < 7; ++i)
    ASSERT_NE(makeSa(0xC0000210 + i, true), nullptr);
  EXPECT_EQ(recv(kGateway, 500, header(kIcky, kZero, 1, 0x10, 2, 0, 0, 28)), ERR_IKE_NO_SLOT);
}

TEST_F(Intake, MessageFromAnotherAddressForAKnownSa) {
  ikeSa *sa = makeSa(kGateway, true);
  std::memcpy(sa->rcky, kRcky, 8);
  auto info = header(sa->icky, kRcky, 11, 0x10, 5, 0, 77, 28);
  EXPECT_EQ(recv(0xC0000202, 500, info), ERR_IKE_BAD_EXCHANGE);
}

// Adds an established SA whose keys, suites and first IV are filled in by hand, in place of a real
// key exchange. The tests can then encrypt and decrypt with the same suite object the engine uses.
class EncryptedIntake : public Intake {
protected:
  ikeSa *sa = nullptr;
  // A member and not a local of SetUp, so the address handed to IKE_setStateInfo stays valid while
  // the test runs.
  const ikeStateInfo capture{captureIn, nullptr};
  void SetUp() override {
    Intake::SetUp();
    IKE_setStateInfo(IKE_STATE_INFO, &capture);
    sa = makeSa(kGateway, true);
    std::memcpy(sa->rcky, kRcky, 8);
    // Without this flag an encrypted message is refused even when the key fields are filled, as
    // EncryptedBeforeKeysIsRefused shows.
    sa->flags |= IKE_SA_FLAG_KEYS_READY;
    sa->cipherSuite = IKE_getCipherSuite(1);
    sa->hashSuite = IKE_getHashSuite(0);
    sa->encKeyLen = 16;
    for (int i = 0; i < 16; ++i) {
      sa->encKey[i] = static_cast<uint8_t>(i);
      sa->phase1Iv[i] = static_cast<uint8_t>(0xF0 + i);
    }
  }
};

TEST_F(EncryptedIntake, BodyMustBeWholeBlocks) {
  // The header says 48 and the datagram is 48 octets long, so the length checks pass and the
  // 20-octet body, not a multiple of 16, is what gets refused.
  auto d = header(sa->icky, kRcky, 11, 0x10, 5, 1, 77, 28 + 20);
  d.resize(48, 0);
  EXPECT_EQ(recv(kGateway, 500, d), ERR_IKE_BLOCK_SIZE);
}

TEST_F(EncryptedIntake, EncryptedBeforeKeysIsRefused) {
  sa->flags &= ~IKE_SA_FLAG_KEYS_READY;
  // One whole block of 16 octets, so neither length nor block size can be the cause of the error.
  auto d = header(sa->icky, kRcky, 11, 0x10, 5, 1, 77, 28 + 16);
  d.resize(44, 0);
  EXPECT_EQ(recv(kGateway, 500, d), ERR_IKE_ENCRYPTION_FLAG);
}

TEST_F(EncryptedIntake, InformationalIsDecryptedWithTheDerivedIvAndCounted) {
  uint32_t msgId = 0x01020304;
  uint8_t iv[16];
  // IKEv1 gives each phase 2 exchange its own IV, made from the last phase 1 IV and the message
  // id. The header below must therefore carry this same id, or the engine would derive another IV
  // and decrypt to garbage.
  ASSERT_EQ(IKE_newSaIv(sa, &msgId, iv), 0);
  std::vector<uint8_t> plain(1008, 0x5A);
  std::vector<uint8_t> body = plain;
  // The last argument selects the direction, 1 to encrypt and 0 to decrypt. The body is changed in
  // place, which is why plain is kept apart for the comparison.
  ASSERT_EQ(sa->cipherSuite->process(sa->encKey, 16, iv, body.data(), static_cast<uint32_t>(body.size()), 1), 0);
  // 1008 octets are 63 whole blocks, and with the 28 of the header the message is 1036 long.
  auto d = header(sa->icky, kRcky, 11, 0x10, 5, 1, msgId, 1036);
  d.insert(d.end(), body.begin(), body.end());
  uint32_t before = sa->usedKBytes;
  EXPECT_EQ(recv(kGateway, 500, d), 0);
  EXPECT_EQ(g_seenPlain, plain);
  // The header counts too: 1036 octets are one kilobyte of 1024 and a remainder of 12.
  EXPECT_EQ(sa->usedKBytes, before + 1);
  EXPECT_EQ(sa->byteRemainder, 12u);
}

// Writes 40 octets, which is not a multiple of the 16-octet block, so the send path has to pad.
// Moving the cursor is how a handler tells the engine how much it wrote.
int32_t quickOut(ikeMsgContext *ctx) {
  std::memset(ctx->cursor, 0x42, 40);
  ctx->cursor += 40;
  return 0;
}

TEST_F(EncryptedIntake, OutputIsPaddedEncryptedAndAdvancesTheExchange) {
  const ikeStateInfo q{nullptr, quickOut};
  IKE_setStateInfo(IKE_STATE_QUICK_I1, &q);
  ikeXchg *x = nullptr;
  ASSERT_EQ(IKE_newIPsecSa(sa, 0, &x), 0);
  uint8_t iv[16];
  // Must be copied before sending, because encryption moves the exchange's IV on to the last
  // cipher block.
  std::memcpy(iv, x->iv, 16);
  ikeMsgContext ctx{};
  ctx.sa = sa;
  ctx.xchg = x;
  ASSERT_EQ(IKE_xchgOut(&ctx), 0);
  ASSERT_EQ(env().sent.size(), 1u);
  auto &d = env().sent[0].data;
  // The 40 octets of body are padded to 48, and the header stays in the clear in front of them.
  ASSERT_EQ(d.size(), 28u + 48u);
  EXPECT_EQ(d[18], 32);
  EXPECT_EQ(d[19] & 1, 1);
  std::vector<uint8_t> body(d.begin() + 28, d.end());
  ASSERT_EQ(sa->cipherSuite->process(sa->encKey, 16, iv, body.data(), 48, 0), 0);
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 40), std::vector<uint8_t>(40, 0x42));
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 40, body.end()), std::vector<uint8_t>(8, 0));
  // The child keeps a copy of the exchange's state, and a send has to move both.
  EXPECT_EQ(x->state, 11);
  EXPECT_EQ(x->child.state, 11);
  EXPECT_EQ(x->lastSentMs, env().now);
}

// The engine steps the state on after an out handler returns. Setting I2C here makes that step end
// in I_DONE; left alone, I2 would step to I2C and wait there.
int32_t quickMsg3Out(ikeMsgContext *ctx) {
  std::memset(ctx->cursor, 0x33, 40);
  ctx->cursor += 40;
  ctx->xchg->state = IKE_STATE_QUICK_I2C;  // no commit requested: message 3 ends it
  return 0;
}
// Accepts the keys without installing anything, so the exchange can run to its end.
int32_t keyAddOk(const ikeKeyAddRequest *, uint32_t *) { return 0; }

// Message 3 ends our Quick Mode and is never resent on a timer; when it was lost, the gateway
// sends message 2 again and gets the very same message 3 (once per burst). Anything else aimed
// at the finished exchange gets nothing.
TEST_F(EncryptedIntake, ResentMessageTwoGetsTheSameMessageThree) {
  const ikeStateInfo q1{nullptr, quickOut};
  const ikeStateInfo q2{countIn, quickMsg3Out};
  IKE_setStateInfo(IKE_STATE_QUICK_I1, &q1);
  IKE_setStateInfo(IKE_STATE_QUICK_I2, &q2);
  IKE_setKeyAdd(keyAddOk);
  ikeXchg *x = nullptr;
  ASSERT_EQ(IKE_newIPsecSa(sa, 0, &x), 0);
  x->child.numProposals = 1;
  ikeMsgContext ctx{};
  ctx.sa = sa;
  ctx.xchg = x;
  ASSERT_EQ(IKE_xchgOut(&ctx), 0);  // message 1
  uint8_t iv[16];
  // After message 1 the exchange holds that message's last cipher block, and CBC chaining makes it
  // the IV for message 2.
  std::memcpy(iv, x->iv, 16);
  std::vector<uint8_t> body(32, 0x22);
  ASSERT_EQ(sa->cipherSuite->process(sa->encKey, 16, iv, body.data(), 32, 1), 0);
  auto msg2 = header(sa->icky, kRcky, 8, 0x10, 32, 1, x->msgId, 28 + 32);
  msg2.insert(msg2.end(), body.begin(), body.end());
  advance(100);
  ASSERT_EQ(recv(kGateway, 500, msg2), 0);
  ASSERT_EQ(env().sent.size(), 2u);
  // A copy, since a later send can make the sent vector reallocate and leave a reference dangling.
  const std::vector<uint8_t> msg3 = env().sent[1].data;
  ASSERT_EQ(x->state, IKE_STATE_QUICK_I_DONE);
  ASSERT_FALSE(x->flags & IKE_XCHG_DELETED);

  advance(2000);
  EXPECT_EQ(recv(kGateway, 500, msg2), 0);
  ASSERT_EQ(env().sent.size(), 3u);
  EXPECT_EQ(env().sent[2].data, msg3);
  EXPECT_EQ(x->state, IKE_STATE_QUICK_I_DONE);
  EXPECT_EQ(x->child.state, IKE_STATE_QUICK_I_DONE);
  // This copy comes 300 ms after one that was answered and counts as the same burst, while the
  // 2000 ms before that were long enough for a new answer.
  advance(300);
  EXPECT_EQ(recv(kGateway, 500, msg2), 0);  // same burst
  EXPECT_EQ(env().sent.size(), 3u);
  advance(2000);
  auto other = msg2;
  // One flipped bit changes the last cipher block. The 2000 ms just passed rule out the burst
  // limit as the cause of the silence.
  other.back() ^= 1;  // not the message 3 was chained to
  EXPECT_EQ(recv(kGateway, 500, other), ERR_IKE_UNSUPPORTED_EXCHANGE);
  EXPECT_EQ(env().sent.size(), 3u);
  EXPECT_EQ(g_inCalls, 1);  // the handler saw message 2 once
  // Takes the hook out again so that it doesn't stay behind for later tests.
  IKE_setKeyAdd(nullptr);
}

// 5000 octets add 4 kilobytes to 0xFFFFFFFE, which would wrap to 2 and look far below the limit of
// 100. Pinned at the maximum, the SA still counts as used up. In the second part two calls of 1000
// give 2000, one kilobyte and 976 over, so remainders carry between calls.
TEST(KilobyteCount, PinsAtMaximumOnWrap) {
  ikeSa sa{};
  sa.usedKBytes = 0xFFFFFFFE;
  sa.lifeKBytes = 100;
  IKE_countBytes(&sa, 5000);
  EXPECT_EQ(sa.usedKBytes, 0xFFFFFFFFu);
  ikeSa sb{};
  IKE_countBytes(&sb, 1000);
  IKE_countBytes(&sb, 1000);
  EXPECT_EQ(sb.usedKBytes, 1u);
  EXPECT_EQ(sb.byteRemainder, 976u);
}

// With the 28-octet header the message is exactly 3000 octets.
int32_t bigOut(ikeMsgContext *ctx) {
  std::memset(ctx->cursor, 0x33, 3000 - 28);
  ctx->cursor += 3000 - 28;
  return 0;
}

TEST_F(Intake, LargeMessageGoesOutInFragmentsThatFitTheSmallestPath) {
  // Each fragment's whole IP datagram fits 1280 octets over either family and port; the
  // configured size is the ceiling.
  IKE_ikeSettings()->maxMessageSize = 4000;
  const ikeStateInfo big{nullptr, bigOut};
  // A fragment carries 36 octets of its own, the header and an 8-octet fragment header, plus the
  // marker on port 4500. Over IPv4, 1280 less 28 leaves 1252, so 1216 of body fit and 2972 need
  // three fragments. At a configured 1000 just 964 fit, and it takes four.
  struct Case {
    const char *name;
    bool v6, natt;
    uint16_t configured;
    uint32_t ipUdp, full, count;  // full: a full fragment's UDP payload, marker included
  } cases[] = {
      {"IPv4 port 500", false, false, 1264, 28, 1252, 3},
      {"IPv4 port 4500", false, true, 1264, 28, 1252, 3},
      {"IPv6 port 500", true, false, 1264, 48, 1232, 3},
      {"IPv6 port 4500", true, true, 1264, 48, 1232, 3},
      {"a smaller configured size", false, false, 1000, 28, 1000, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    IKE_ikeSettings()->fragmentSize = c.configured;
    IKE_setStateInfo(IKE_STATE_MAIN_I1, &big);
    vsk_ipaddr peer = v4(kGateway + 10);
    if (c.v6) {
      peer = vsk_ipaddr{};
      peer.family = VSK_AF_INET6;
      peer.addr.v6[0] = 0x20;
      peer.addr.v6[1] = 0x01;
      peer.addr.v6[15] = static_cast<uint8_t>(c.natt ? 2 : 1);
    } else {
      peer.addr.v4 += c.natt ? 1 : 0;
    }
    ikeSa *sa = IKE_newSa(&peer, c.natt ? 4500 : 500, nullptr, 0, 0);
    ASSERT_NE(sa, nullptr);
    // With fragWhole left at 0 the body alone is cut, and each fragment gets the message's header
    // afresh.
    sa->fragAllowed = sa->fragOwn = 1;
    if (c.natt)
      sa->natFlags |= IKE_NAT_PORT_4500;
    ikeMsgContext ctx{};
    ctx.sa = sa;
    env().sent.clear();
    ASSERT_EQ(IKE_xchgOut(&ctx), 0);
    ASSERT_EQ(env().sent.size(), c.count);
    // The recorded data includes the marker on port 4500, so each header offset below shifts by
    // four.
    const uint32_t marker = c.natt ? 4 : 0;
    uint32_t body = 0;
    for (size_t i = 0; i < env().sent.size(); ++i) {
      const auto &d = env().sent[i].data;
      ASSERT_GE(d.size(), marker + 36u);
      EXPECT_LE(d.size() + c.ipUdp, 1280u) << "fragment " << i + 1;
      // The last fragment holds what is left over and may be shorter.
      if (i + 1 < env().sent.size()) {
        EXPECT_EQ(d.size(), c.full) << "fragment " << i + 1;
      }
      // Octet 16 is the header's next payload; 34 is the fragment number, counted from 1, and 35
      // is set to 1 on the last one.
      EXPECT_EQ(d[marker + 16], ISAKMP_NP_FRAGMENT);
      EXPECT_EQ(d[marker + 34], i + 1);
      EXPECT_EQ(d[marker + 35], i + 1 == env().sent.size() ? 1 : 0);
      body += static_cast<uint32_t>(d.size()) - marker - 36;
    }
    EXPECT_EQ(body, 3000u - 28u) << "every octet of the body once";
    // The state moves on once for the message, however many fragments it took.
    EXPECT_EQ(sa->state, 2);
  }
  // The part below needs this size: at the 1000 of the last case the 3000-octet message would take
  // four fragments, not three.
  IKE_ikeSettings()->fragmentSize = 1264;

  // Toward a peer that cuts whole messages: the fragments carry the header too, with the first
  // payload type left 0, and put together they are the message as it would have gone whole.
  std::vector<uint8_t> plain;
  ikeSa *other = makeSa(kGateway + 1, false);
  IKE_setStateInfo(IKE_STATE_MAIN_I1, &big);
  ikeMsgContext one{};
  one.sa = other;
  env().sent.clear();
  ASSERT_EQ(IKE_xchgOut(&one), 0);
  ASSERT_EQ(env().sent.size(), 1u);
  plain = env().sent[0].data;
  // Together with the SA from SetUp, the five from the cases and the one above, this takes the
  // eighth and last slot.
  ikeSa *cut = makeSa(kGateway + 2, false);
  std::memcpy(cut->icky, other->icky, 8);
  cut->fragAllowed = cut->fragOwn = cut->fragWhole = 1;
  ikeMsgContext two{};
  two.sa = cut;
  env().sent.clear();
  ASSERT_EQ(IKE_xchgOut(&two), 0);
  ASSERT_EQ(env().sent.size(), 3u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < env().sent.size(); ++i) {
    const auto &f = env().sent[i].data;
    EXPECT_EQ(f[16], ISAKMP_NP_FRAGMENT);
    EXPECT_EQ(f[28], 0) << "fragment " << i + 1;
    EXPECT_EQ(f[34], i + 1);
    // Skips the outer header and the fragment header, 36 octets, so the joined data starts with
    // the header of the message that was cut.
    joined.insert(joined.end(), f.begin() + 36, f.end());
  }
  EXPECT_EQ(env().sent[2].data[35], 1);
  ASSERT_EQ(joined.size(), plain.size());
  EXPECT_TRUE(std::equal(joined.begin() + 16, joined.end(), plain.begin() + 16)) << "same message after the cookies";
}

// With no handler there is no message to send, yet the state must move on from I4 to 5, or the
// negotiation would stop there.
TEST_F(Intake, StateWithoutOutHandlerSendsNothingButAdvances) {
  ikeSa *sa = makeSa(kGateway, false);
  sa->state = IKE_STATE_MAIN_I4;
  ikeMsgContext ctx{};
  ctx.sa = sa;
  EXPECT_EQ(IKE_xchgOut(&ctx), 0);
  EXPECT_TRUE(env().sent.empty());
  EXPECT_EQ(sa->state, 5);
}

TEST_F(Intake, EventShapedDatagramsFromTheNetworkAreNotEvents) {
  // A forged "Deleted" event for a live SA, sent to the IKE port.
  ikeSa *sa = makeSa(kGateway, true);
  ikeEvt evt{};
  evt.type = IKE_EVT_DELETED;
  evt.saId = sa->id;
  evt.spi = 0x1234;
  // The event's octets are read as an ISAKMP header, and what lies where the length field belongs
  // does not fit the 216 octets that arrived. The datagram ends there, before any event slot or SA
  // is touched.
  std::vector<uint8_t> d(216, 0);
  std::memcpy(d.data(), &evt, sizeof evt);
  EXPECT_EQ(recv(kGateway, 500, d), ERR_IKE_BAD_LENGTH);
  EXPECT_FALSE(sa->flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(m_ikeEvt[0].flags, 0);
}

} // namespace

namespace {

int g_cancelled = 0;
int32_t failIn(ikeMsgContext *) { return ERR_IKE_BAD_ATTR; }

// The same answer is delivered twice, first to a handler that fails and then to one that accepts.
// The cookie and the cancel call must come from the accepted one, because a forged answer could
// otherwise bind the SA to a false cookie and stop the fallback.
TEST_F(Intake, MessageTwoBringsTheResponderCookieAndCancelsTheFallback) {
  IKE_ikeSettings()->funcPtrCancelFallback = [] { ++g_cancelled; };
  g_cancelled = 0;
  ikeSa *sa = nullptr;
  // Finds the SA that IKE_keyConnect opened in SetUp, the one initiator in the table at this
  // point.
  for (auto &s : m_ikeSa)
    if ((s.flags & IKE_SA_FLAG_USED) && (s.flags & IKE_SA_FLAG_INITIATOR))
      sa = &s;
  ASSERT_NE(sa, nullptr);
  ASSERT_EQ(sa->state, 2);
  const ikeStateInfo failing{failIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &failing);
  EXPECT_EQ(recv(kGateway, 500, header(sa->icky, kRcky, 1, 0x10, 2, 0, 0, 28)), ERR_IKE_BAD_ATTR);
  EXPECT_TRUE(IKE_isEmptyCky(sa->rcky)) << "a rejected message leaves no trace";
  EXPECT_EQ(g_cancelled, 0);
  const ikeStateInfo ok{countIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &ok);
  EXPECT_EQ(recv(kGateway, 500, header(sa->icky, kRcky, 1, 0x10, 2, 0, 0, 28)), 0);
  EXPECT_EQ(std::memcmp(sa->rcky, kRcky, 8), 0);
  EXPECT_EQ(g_cancelled, 1);
  EXPECT_EQ(sa->state, 3) << "no out handler: the state still advances";
}

} // namespace

namespace {

// A NAT may answer from another source port, here 1500 instead of 500. The SA follows the new port
// if the handler accepts the message and keeps 500 if it fails.
TEST_F(Intake, PhaseOnePortMoveIsUndoneWhenTheHandlerFails) {
  ikeSa *sa = nullptr;
  for (auto &s : m_ikeSa)
    if ((s.flags & IKE_SA_FLAG_USED) && (s.flags & IKE_SA_FLAG_INITIATOR))
      sa = &s;
  ASSERT_NE(sa, nullptr);
  const ikeStateInfo failing{failIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &failing);
  EXPECT_EQ(recv(kGateway, 1500, header(sa->icky, kRcky, 1, 0x10, 2, 0, 0, 28)), ERR_IKE_BAD_ATTR);
  EXPECT_EQ(sa->peerPort, 500);
  const ikeStateInfo ok{countIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &ok);
  EXPECT_EQ(recv(kGateway, 1500, header(sa->icky, kRcky, 1, 0x10, 2, 0, 0, 28)), 0);
  EXPECT_EQ(sa->peerPort, 1500);
  // Once on port 4500, unmarked messages are refused.
  sa->natFlags |= IKE_NAT_PORT_4500;
  // The accepted message moved the state on. Setting it back makes the same message fit again, so
  // the port is the one thing left to refuse.
  sa->state = IKE_STATE_MAIN_I2;
  EXPECT_EQ(recv(kGateway, 1500, header(sa->icky, kRcky, 1, 0x10, 2, 0, 0, 28)), ERR_IKE_BAD_PORT);
}

} // namespace

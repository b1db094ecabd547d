// Fragment arithmetic and reassembly, the key-event queue, credentials and small utilities.
#include <algorithm>
#include <functional>
#include <string>

#include "ike/core/ike_crypto.h"
#include "kit/ipsec/policy.h"
#include "kit/platform/ipaddr.h"
#include "ike_test_env.h"
#include "ike/engine_hooks.h"
#include "support/log_fixture.h"
#include "platform/temp_home.h"
#include "support/log/logger.h"

using namespace ike_test;

namespace {

// ---- Fragments ----------------------------------------------------------------------

TEST(FragPlan, Arithmetic) {
  // The rows follow one sum. 1264 less 36 bytes of headers leaves 1228 per fragment, and 3000 less
  // the 28-byte ISAKMP header leaves 2972, which is 1228 + 1228 + 516. A length of 1264 is already
  // split (1228 + 8), 1263 is not. The marked row takes 4 bytes off 3004 and so gets the plan of
  // 3000. A body of exactly 2 * 1228 makes two full fragments and no empty third.
  struct Case {
    uint32_t F, L;
    int marked;
    bool fragment;
    uint32_t count, chunk, last;
  } cases[] = {
      {1264, 3000, 0, true, 3, 1228, 516},
      {1264, 1264, 0, true, 2, 1228, 8},
      {1264, 1263, 0, false, 0, 0, 0},
      {1264, 3004, 1, true, 3, 1228, 516},
      {1264, 28 + 2 * 1228, 0, true, 2, 1228, 1228},
  };
  for (const auto &c : cases) {
    ikeFragPlan p{};
    ASSERT_EQ(IKE_fragPlan(c.F, c.L, c.marked, &p), c.fragment) << c.L;
    if (!c.fragment)
      continue;
    EXPECT_EQ(p.count, c.count) << c.L;
    EXPECT_EQ(p.chunk, c.chunk) << c.L;
    EXPECT_EQ(p.lastChunk, c.last) << c.L;
  }
}

// A receiving SA in the middle of Main Mode, and a 3000-byte message cut by the engine's own
// sending side. feed() gives a piece straight to IKE_fragRecv; other tests go through IKE_msgRecv.
// Tests patch the fragment header, which starts at offset 28: bytes 30-31 are the payload length,
// 32-33 the id, 34 the number, 35 the last-fragment flag, and the data starts at 36.
class Fragments : public IkeCoreTest {
protected:
  // Kept for the whole test, so that a second split() continues from this sender's state and gets
  // another fragment id.
  ikeSa sender{};
  ikeSa *receiver = nullptr;
  std::vector<uint8_t> whole;
  std::vector<std::vector<uint8_t>> frags;

  void SetUp() override {
    IkeCoreTest::SetUp();
    receiver = makeSa(0xC0000201, false);
    // IKE_fragRecv checks both the state and fragAllowed before it takes a piece;
    // StateAndPermissionChecks covers the refusals.
    receiver->state = IKE_STATE_MAIN_I2;
    receiver->fragAllowed = 1;
    whole.assign(3000, 0);
    // Byte i holds 7 * i mod 256. A chunk put one place off, 1228 bytes, would differ by 148 in
    // each byte, so a wrong order cannot pass unseen.
    for (size_t i = 28; i < whole.size(); ++i)
      whole[i] = static_cast<uint8_t>(i * 7);
    whole[16] = 1;  // first payload: SA
    whole[17] = 0x10;
    whole[18] = 2;
    frags = split(whole);
  }
  std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t> &msg) {
    std::vector<std::vector<uint8_t>> out;
    ikeFragPlan p{};
    EXPECT_TRUE(IKE_fragPlan(1264, static_cast<uint32_t>(msg.size()), 0, &p));
    for (uint32_t i = 0; i < p.count; ++i) {
      bool last = i + 1 == p.count;
      // Only the last piece is shorter, so the offset is counted in full chunks: piece 3 starts at
      // 28 + 2 * 1228 = 2484 and its 516 bytes end at 3000.
      uint32_t chunk = last ? p.lastChunk : p.chunk;
      ikeMsgContext ctx{};
      ctx.sa = &sender;
      EXPECT_EQ(IKE_fragCreate(&ctx, static_cast<uint8_t>(i + 1), msg.data(), msg.data() + 28 + i * p.chunk,
                               chunk, last, chunk + 36),
                0);
      out.emplace_back(ctx.buf, ctx.buf + ctx.msgLen);
      // IKE_fragCreate allocates the buffer and the caller owns it, so it is copied and freed for
      // each piece.
      std::free(ctx.buf);
    }
    return out;
  }
  // Feeds one fragment; returns the status and fills `out` when the set completed.
  int32_t feed(std::vector<uint8_t> f, std::vector<uint8_t> *out = nullptr) {
    ikeMsgContext ctx{};
    ctx.sa = receiver;
    // The engine works on this function's own copy of the piece, so a test can send the same
    // fragment again unchanged.
    ctx.buf = f.data();
    ctx.msgLen = static_cast<uint32_t>(f.size());
    int complete = 0;
    int32_t s = IKE_fragRecv(&ctx, &complete);
    if (complete) {
      if (out)
        out->assign(ctx.buf, ctx.buf + ctx.msgLen);
      // On completion ctx.buf no longer points into `f` but at the reassembled message, which the
      // caller must free. Freeing it in the other case would free the vector's memory.
      std::free(ctx.buf);
    }
    return s;
  }
};

TEST_F(Fragments, OutOfOrderSetIsReassembledWithTheFirstPayloadType) {
  ASSERT_EQ(frags.size(), 3u);
  int isFrag = 0;
  EXPECT_EQ(IKE_fragCheckFragment(frags[0].data(), static_cast<uint32_t>(frags[0].size()), &isFrag), 0);
  EXPECT_EQ(isFrag, 1);
  std::vector<uint8_t> out;
  // The pieces arrive as 3, 1, 1, 2, so the set must wait for its gap, and a repeat of number 1
  // must not count as the missing piece.
  EXPECT_EQ(feed(frags[2], &out), 0);
  EXPECT_EQ(feed(frags[0], &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(feed(frags[0], &out), 0) << "duplicate number is dropped";
  EXPECT_EQ(feed(frags[1], &out), 0);
  ASSERT_EQ(out.size(), whole.size());
  std::vector<uint8_t> expect = whole;
  // The pieces carry only the body, so reassembly writes the total length into the header itself:
  // 3000 is 0x0BB8, giving 00 00 0B B8. `whole` was left with zeros there.
  expect[24] = 0;
  expect[25] = 0;
  expect[26] = static_cast<uint8_t>(3000 >> 8);
  expect[27] = static_cast<uint8_t>(3000 & 0xFF);
  EXPECT_EQ(out, expect);
  EXPECT_EQ(out[16], 1) << "first payload type comes from fragment 1";
  EXPECT_TRUE(receiver->fragOwn);
  // Later copies of the same set are ignored.
  EXPECT_EQ(feed(frags[1]), 0);
  EXPECT_EQ(receiver->fragCount, 0u);
}

TEST_F(Fragments, BadNumbersAreRefusedAndLoseNothing) {
  auto zero = frags[1];
  // Fragment numbers start at 1, so 0 is refused before the set is touched.
  zero[34] = 0;
  EXPECT_EQ(feed(zero), ERR_IKE_FRAG_ARG);
  EXPECT_EQ(feed(frags[2]), 0);  // last = 3
  auto beyond = frags[1];
  // Piece 3 carried the last flag, which fixes the size of the set; a number above it cannot
  // belong to it.
  beyond[34] = 4;
  EXPECT_EQ(feed(beyond), ERR_IKE_FRAG_ARG);
  // The refused pieces were not stored, and the set they named is still there and completes with
  // the genuine ones.
  EXPECT_EQ(receiver->fragCount, 1u);
  std::vector<uint8_t> out;
  EXPECT_EQ(feed(frags[0]), 0);
  EXPECT_EQ(feed(frags[1], &out), 0);
  EXPECT_EQ(out.size(), whole.size());
}

// The pieces of another fragment id are another message: collected beside the set in
// progress, each set is reassembled when its own pieces are in.
TEST_F(Fragments, AnotherFragmentIdIsCollectedBesideTheSetInProgress) {
  EXPECT_EQ(feed(frags[0]), 0);
  EXPECT_EQ(feed(frags[1]), 0);
  auto other = whole;
  // Offset 40 lies in the first chunk of either message and is where the two differ, so this byte
  // tells which message came out.
  other[40] ^= 0xFF;
  auto next = split(other);  // the sender's id moves on
  // The sets are told apart by id alone; with equal ids the rest of the test would prove nothing.
  ASSERT_NE(next[0][33], frags[0][33]);
  std::vector<uint8_t> out;
  EXPECT_EQ(feed(next[0]), 0);
  // fragCount covers all sets together: two pieces of the first message and one of the second.
  EXPECT_EQ(receiver->fragCount, 3u);
  EXPECT_EQ(feed(next[2]), 0);
  EXPECT_EQ(feed(next[1], &out), 0);
  ASSERT_EQ(out.size(), other.size());
  EXPECT_EQ(out[40], other[40]);
  out.clear();
  // The first set was not disturbed when the other one completed, so its last piece still finishes
  // it.
  EXPECT_EQ(feed(frags[2], &out), 0);
  ASSERT_EQ(out.size(), whole.size());
  EXPECT_EQ(out[40], whole[40]);
  EXPECT_EQ(receiver->fragCount, 0u);
  EXPECT_EQ(receiver->fragBytes, 0u);
}

// However many ids a sender makes up, what is held stays within a few sets and their byte
// bound; the set that waited longest for a piece gives way first.
TEST_F(Fragments, SetsOfManyIdsStayBounded) {
  auto withId = [](std::vector<uint8_t> f, uint16_t id) {
    f[32] = static_cast<uint8_t>(id >> 8);
    f[33] = static_cast<uint8_t>(id);
    return f;
  };
  // 200 ids each bring one piece, number 1 or 2 and never the last, so no set can complete and the
  // number of pieces must equal the number of sets in use.
  for (uint16_t id = 100; id < 300; ++id) {
    EXPECT_EQ(feed(withId(frags[id % 2], id)), 0);
    int used = 0;
    for (const auto &set : receiver->fragSets)
      used += set.used;
    ASSERT_LE(used, kIkeFragSets);
    ASSERT_EQ(receiver->fragCount, static_cast<uint32_t>(used));
  }
  // The newest sets are the ones kept.
  for (const auto &set : receiver->fragSets) {
    EXPECT_TRUE(set.used);
    // The last id is 299, so the kept ones run from 300 - kIkeFragSets to 299; an older id here
    // would mean that the wrong set gave way.
    EXPECT_GE(set.id, 300 - kIkeFragSets);
  }
  // Large pieces: the bytes of all sets together stay within their bound.
  std::vector<uint8_t> big(28 + 40 * 1228, 0x22);
  big[16] = 1;
  auto bigFrags = split(big);
  for (uint16_t id = 400; id < 410; ++id) {
    // Stops one short of the end: 39 of the 40 pieces, 39 * 1228 = 47892 bytes per id, so each set
    // stays open and keeps its bytes.
    for (size_t i = 0; i + 1 < bigFrags.size(); ++i)
      ASSERT_EQ(feed(withId(bigFrags[i], id)), 0);
    ASSERT_LE(receiver->fragBytes, kIkeFragSetsBytes);
  }
  // Guards the test itself: one more set of this size would not fit, so the bound really was what
  // limited the bytes.
  EXPECT_GT(receiver->fragBytes + 39 * 1228, kIkeFragSetsBytes) << "the bound was never reached";
  // The running total must follow each piece added and each set dropped; if it drifted, the bound
  // would be checked against a wrong number.
  uint32_t bytes = 0;
  for (const auto &set : receiver->fragSets)
    bytes += set.bytes;
  EXPECT_EQ(bytes, receiver->fragBytes);
}

TEST_F(Fragments, ReassembledSizeIsCapped) {
  // 60 fragments of 1228 bytes each would exceed the cap before the last arrives.
  std::vector<uint8_t> huge(28 + 60 * 1228, 0x11);
  huge[16] = 1;
  auto many = split(huge);
  int32_t s = 0;
  // The loop ends at the first refusal and leaves out the last piece, so the size must be refused
  // while collecting and not when the set completes.
  for (size_t i = 0; i + 1 < many.size() && s == 0; ++i)
    s = feed(many[i]);
  EXPECT_EQ(s, ERR_IKE_FRAG_LENGTH);
  // 28 is the ISAKMP header that reassembly puts before the collected bytes, and it counts toward
  // the cap.
  EXPECT_LE(receiver->fragBytes + 28, kIkeReassembledMax);
}

std::vector<uint32_t> g_mainInLens;
std::vector<uint8_t> g_mainInFirst;
// Records the length and the first 8 bytes at the cursor, which shows that the message arrives
// whole and that the cursor stands behind its header.
int32_t mainIn(ikeMsgContext *ctx) {
  g_mainInLens.push_back(ctx->msgLen);
  g_mainInFirst.assign(ctx->cursor, ctx->cursor + 8);
  return 0;
}

// Fragments that carry the whole message, its header included, with the first payload type
// left 0 (as other peers cut their messages).
std::vector<std::vector<uint8_t>> splitWhole(const std::vector<uint8_t> &msg, size_t chunk) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t number = 1;
  // With a chunk of 1000 the 3000 bytes, header included, give pieces at 0, 1000 and 2000. Each
  // gets a copy of the 28-byte header in front.
  for (size_t pos = 0; pos < msg.size(); pos += chunk, ++number) {
    size_t n = std::min(chunk, msg.size() - pos);
    std::vector<uint8_t> f(msg.begin(), msg.begin() + 28);
    f[16] = ISAKMP_NP_FRAGMENT;
    // The payload length covers its own 8-byte header: 1008 for 1000 bytes. The message length
    // below adds the ISAKMP header as well: 1036.
    uint16_t plen = static_cast<uint16_t>(8 + n);
    bool last = pos + n == msg.size();
    std::vector<uint8_t> ph = {0, 0, static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen), 0, 7, number,
                               static_cast<uint8_t>(last ? 1 : 0)};
    f.insert(f.end(), ph.begin(), ph.end());
    f.insert(f.end(), msg.begin() + static_cast<long>(pos), msg.begin() + static_cast<long>(pos + n));
    uint32_t len = static_cast<uint32_t>(f.size());
    f[24] = static_cast<uint8_t>(len >> 24);
    f[25] = static_cast<uint8_t>(len >> 16);
    f[26] = static_cast<uint8_t>(len >> 8);
    f[27] = static_cast<uint8_t>(len);
    out.push_back(f);
  }
  return out;
}

TEST_F(Fragments, MainModeAnswerInFragmentsIsTakenWithoutThePeersVendorId) {
  // Our Main Mode announced fragmentation: the gateway's fragmented answer (its own vendor ID
  // in a form we may not know) is reassembled and handed on once, not read as three messages.
  const ikeStateInfo in{mainIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &in);
  g_mainInLens.clear();
  // No vendor ID of the peer has set the permission; the waiting Main Mode state alone must be
  // enough on this path.
  receiver->fragAllowed = 0;
  // The initiator cookie must be the receiver's own for the datagrams to find its SA; the
  // responder cookie can be any non-zero value, as this is the first answer.
  std::memcpy(whole.data(), receiver->icky, 8);
  std::memset(whole.data() + 8, 0x5A, 8);
  whole[24] = 0;
  whole[25] = 0;
  // The second form carries this header inside its pieces, so its length must already be right;
  // split() leaves it out.
  whole[26] = static_cast<uint8_t>(whole.size() >> 8);
  whole[27] = static_cast<uint8_t>(whole.size());
  struct Case {
    const char *form;
    std::vector<std::vector<uint8_t>> parts;
  } cases[] = {{"body with the first payload type", split(whole)}, {"the whole message", splitWhole(whole, 1000)}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.form);
    g_mainInLens.clear();
    receiver->state = IKE_STATE_MAIN_I2;
    // The first form leaves its marks on the SA (fragOwn, the finished set, the peer's cookie), so
    // the second would otherwise start from another position.
    receiver->fragAllowed = receiver->fragOwn = receiver->fragDone = 0;
    std::memset(receiver->rcky, 0, 8);
    ASSERT_EQ(c.parts.size(), 3u);
    vsk_ipaddr gw = v4(0xC0000201);
    for (auto &f : c.parts)
      EXPECT_GE(IKE_msgRecv(&gw, 500, f.data(), static_cast<uint32_t>(f.size()), 0, 0), 0);
    // Three datagrams must lead to one call of the handler; three calls would mean that each
    // fragment was read as a message.
    ASSERT_EQ(g_mainInLens.size(), 1u);
    EXPECT_EQ(g_mainInLens[0], whole.size());
    EXPECT_EQ(g_mainInFirst, std::vector<uint8_t>(whole.begin() + 28, whole.begin() + 36));
    EXPECT_EQ(receiver->fragOwn, 1) << "the peer fragments, so we may too";
  }
}

// The handler as a HASH check would be: only the gateway's own message is taken.
std::vector<uint8_t> g_genuineBody;
int g_taken = 0, g_refused = 0;
int32_t verifyingIn(ikeMsgContext *ctx) {
  // The length first: a shorter forged message must not be read past its end.
  if (ctx->msgLen != g_genuineBody.size() + 28 ||
      !std::equal(g_genuineBody.begin(), g_genuineBody.end(), ctx->cursor)) {
    // The error tells the engine that the message was not accepted, so the genuine one can still
    // be taken afterwards, which the cases below rely on.
    ++g_refused;
    return ERR_IKE_BAD_EXCHANGE;
  }
  ++g_taken;
  return 0;
}

// A forged fragment (another copy of a genuine piece, or a set of its own) before or among the
// gateway's fragments: the gateway's message is taken at once, or with its next retransmission
// when the forgery made the first set into a message that was refused. Pieces under other ids
// are other messages and cost it nothing, unless more of them than the sets kept come between
// two of its pieces.
TEST_F(Fragments, ForgedFragmentCostsTheGenuineMessageOneRetransmissionAtMost) {
  const ikeStateInfo in{verifyingIn, nullptr};
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &in);
  // All forged pieces are derived from this message and so carry the right cookies: they reach the
  // same SA, and only the content can give them away.
  std::memcpy(whole.data(), receiver->icky, 8);
  std::memset(whole.data() + 8, 0x5A, 8);
  whole[26] = static_cast<uint8_t>(whole.size() >> 8);
  whole[27] = static_cast<uint8_t>(whole.size());
  g_genuineBody.assign(whole.begin() + 28, whole.end());
  auto genuine = split(whole);
  ASSERT_EQ(genuine.size(), 3u);
  auto forgedCopy = [&](size_t i) {
    auto f = genuine[i];
    // Offset 60 is behind the 36 header bytes, so the change is in the data and the fragment
    // header stays as genuine.
    f[60] ^= 0x5A;  // same number, id and length, other content
    return f;
  };
  auto lone = genuine[0];  // "fragment 1 of 1" with the genuine id
  // The last flag on number 1 makes this a complete set of one piece, so it is reassembled and
  // refused as soon as it arrives.
  lone[35] = 1;
  auto otherId = [&](size_t i, uint16_t id) {  // a piece of a message of another id
    auto f = genuine[i];
    f[32] = static_cast<uint8_t>(id >> 8);
    f[33] = static_cast<uint8_t>(id);
    f[60] ^= 0x5A;
    return f;
  };
  auto loneOf = [&](uint16_t id) {
    auto f = otherId(0, id);
    f[35] = 1;
    return f;
  };
  // `n` pieces of fresh ids before each genuine piece after the first.
  auto interleave = [&](int n) {
    std::vector<std::vector<uint8_t>> out;
    uint16_t id = 1000;
    for (size_t g = 0; g < genuine.size(); ++g) {
      // `id % 2` picks piece 1 or 2 and never the last one, so these sets stay open and take up
      // places. Nothing comes before the first genuine piece, where there is no set yet to push
      // out.
      for (int k = 0; g > 0 && k < n; ++k, ++id)
        out.push_back(otherId(id % 2, id));
      out.push_back(genuine[g]);
    }
    return out;
  };
  // The first two rows expect the later of two different copies of a piece to count: a forgery
  // before the genuine piece is replaced, one after it spoils the set. In the last two rows the
  // genuine set and kIkeFragSets - 1 others just fit, while kIkeFragSets others push it out before
  // its next piece comes.
  struct Case {
    const char *what;
    std::vector<std::vector<uint8_t>> first;  // what arrives before the retransmission
    bool takenAtOnce;
    int refused;  // forged messages refused
  } cases[] = {
      {"copy before the genuine piece", {forgedCopy(1), genuine[0], genuine[1], genuine[2]}, true, 0},
      {"copy after the genuine piece", {genuine[0], genuine[1], forgedCopy(1), genuine[2]}, false, 1},
      {"a whole forged set first", {lone, genuine[0], genuine[1], genuine[2]}, true, 1},
      {"pieces of other ids between the genuine ones",
       {genuine[0], otherId(1, 101), genuine[1], otherId(0, 102), otherId(2, 103), genuine[2]},
       true,
       0},
      {"whole forged messages of other ids between the genuine ones",
       {genuine[0], loneOf(101), genuine[1], loneOf(102), loneOf(103), genuine[2]},
       true,
       3},
      {"a stream of other ids, one set short of the bound between two genuine pieces",
       interleave(kIkeFragSets - 1),
       true,
       0},
      {"more sets of other ids than the bound between two genuine pieces", interleave(kIkeFragSets), false, 0},
  };
  vsk_ipaddr gw = v4(0xC0000201);
  auto deliver = [&](std::vector<uint8_t> f) {
    return IKE_msgRecv(&gw, 500, f.data(), static_cast<uint32_t>(f.size()), 0, 0);
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_taken = g_refused = 0;
    receiver->state = IKE_STATE_MAIN_I2;
    receiver->fragAllowed = receiver->fragOwn = receiver->fragDone = 0;
    // A case may leave open sets behind, and their ids are used again by the next one; without the
    // flush old pieces would complete new sets.
    IKE_flushFragReassemble(receiver);
    std::memset(receiver->rcky, 0, 8);
    // The return values are not checked, because refused forgeries come back as errors; g_taken
    // and g_refused tell the result.
    for (auto &f : c.first)
      deliver(f);
    EXPECT_EQ(g_refused, c.refused);
    if (c.takenAtOnce) {
      EXPECT_EQ(g_taken, 1) << "the genuine set was not taken at once";
      continue;
    }
    EXPECT_EQ(g_taken, 0);
    // The same three datagrams with the same id are sent again, so a record of finished sets must
    // not make the engine ignore them after a refusal.
    for (auto &f : genuine)  // the gateway's retransmission
      deliver(f);
    EXPECT_EQ(g_taken, 1) << "the retransmission was dropped as a repeat";
  }
}

// Datagrams for no SA (unknown cookies) and from a stranger for the SA in flight, 2,000 of
// each, leave a few lines a minute, not one each; the SA's own peer still gets its line.
TEST_F(Fragments, RefusedDatagramsWriteLimitedLines) {
  // The limited causes keep their minute across tests in one process (the clock starts again at
  // each test's set-up): a clock far past any earlier test's gives every cause a fresh minute,
  // and later tests, whose clock is behind it, open fresh minutes of their own. The counts
  // earlier tests left withheld go out on this tick, before this test's log starts.
  static uint64_t epoch = 0;
  epoch += uint64_t{1} << 40;
  env().now = epoch;
  IKE_traceRefusedDue();
  kova::test::TempHome home;
  kova::test::startProviderLog();
  const auto logFile = kova::test::providerLogDir(home) / "KovaPacketTunnel_0.log";
  // Two causes of refusal: `noSa` gets a cookie that no SA has, while `stranger` carries the
  // receiver's cookie but is sent from another address.
  std::vector<uint8_t> noSa = frags[0], stranger = frags[0];
  std::memset(noSa.data(), 0x33, 8);
  std::memcpy(stranger.data(), receiver->icky, 8);
  vsk_ipaddr gw = v4(0xC0000201), other = v4(0xC0000263);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> a = noSa, b = stranger;
    EXPECT_LT(IKE_msgRecv(&gw, 500, a.data(), static_cast<uint32_t>(a.size()), 0, 0), 0);
    EXPECT_LT(IKE_msgRecv(&other, 500, b.data(), static_cast<uint32_t>(b.size()), 0, 0), 0);
  }
  std::string text = kova::test::TempHome::readFile(logFile);
  // 4000 datagrams are refused in the loop, so the limit of 30 leaves room for the first lines of
  // each cause and for the log's own.
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 30) << "a line per refused datagram";
  EXPECT_NE(text.find("refused"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos) << "no count while the minute runs";
  // The flood stopped: no line of these causes comes again, and the engine's tick writes each
  // cause's count once its minute is over.
  advance(30000);
  // Half a minute after the flood the causes' minute still runs, so this tick must write no
  // summary.
  IKE_msgIdle();
  EXPECT_EQ(kova::test::TempHome::readFile(logFile).find("not written"), std::string::npos) << "counted too soon";
  // 30000 + 30000 ms completes the minute, and the tick alone must bring out the counts, as no
  // further datagram arrives to trigger them.
  advance(30000);
  IKE_msgIdle();
  text = kova::test::TempHome::readFile(logFile);
  size_t summaries = 0, withheld = 0;
  const std::string mark = "(the last of ";
  // Adds up the counts of all summary lines, since each cause writes its own: std::stoul reads the
  // digits behind the mark and stops at the next character.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    ++summaries;
    withheld += std::stoul(text.substr(at + mark.size()));
  }
  EXPECT_GE(summaries, 1u);
  // Of the 4000 refused datagrams fewer than 100 may be missing here, which are those that had a
  // line of their own.
  EXPECT_GT(withheld, 3900u) << "the flood's count of lines not written";
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  IKE_msgIdle();
  text = kova::test::TempHome::readFile(logFile);
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines) << "the count is written once";
  // Done while `home` is still in scope, as the log file lies under it.
  Logger::resetForTesting();
}

TEST_F(Fragments, StateAndPermissionChecks) {
  receiver->fragAllowed = 0;
  // Called directly, IKE_fragRecv insists on the flag. The Main Mode test above sends its pieces
  // through IKE_msgRecv with the flag at 0 and has them taken.
  EXPECT_EQ(feed(frags[0]), ERR_IKE_FRAG_NOT_ALLOWED);
  receiver->fragAllowed = 1;
  receiver->state = IKE_STATE_MAIN_I_DONE;
  receiver->state = IKE_STATE_QUICK_I2C;
  EXPECT_EQ(feed(frags[0]), ERR_IKE_FRAG_STATE);
  auto bad = frags[0];
  bad[31] = 0;  // payload length far below the message length
  bad[30] = 0;
  int isFrag = 0;
  EXPECT_EQ(IKE_fragCheckFragment(bad.data(), static_cast<uint32_t>(bad.size()), &isFrag),
            ERR_IKE_FRAG_LENGTH);
  EXPECT_EQ(IKE_fragCheckFragment(bad.data(), static_cast<uint32_t>(bad.size()), nullptr),
            ERR_IKE_FRAG_NULL);
}

TEST_F(Fragments, IncompleteSetIsFlushedAfterSeventySeconds) {
  EXPECT_EQ(feed(frags[0]), 0);
  EXPECT_EQ(receiver->fragCount, 1u);
  // One millisecond short of the 70 s, so the set must survive this tick and fall on the next, at
  // exactly 70000 ms.
  advance(69999);
  receiver->startMs = env().now;  // keep the negotiation itself from timing out
  IKE_msgIdle();
  EXPECT_EQ(receiver->fragCount, 1u);
  advance(1);
  // Renewing the SA's own times leaves the fragment deadline as the only thing that can be due on
  // this tick.
  receiver->lastActivityMs = env().now;
  receiver->startMs = env().now;
  IKE_msgIdle();
  EXPECT_EQ(receiver->fragCount, 0u);
  // With no set left there is no deadline to watch, and 0 stands for that.
  EXPECT_EQ(receiver->fragDeadlineMs, 0u);
  for (const auto &set : receiver->fragSets)
    EXPECT_FALSE(set.used);
}

// Each set has its own time: a set started later outlives the first one's deadline.
TEST_F(Fragments, EachSetIsFlushedSeventySecondsAfterItsStart) {
  EXPECT_EQ(feed(frags[0]), 0);
  advance(30000);
  auto later = frags[1];
  // Changes the low byte of the id, so this piece opens a second set 30 s after the first.
  later[33] ^= 0x40;
  EXPECT_EQ(feed(later), 0);
  EXPECT_EQ(receiver->fragCount, 2u);
  // The clock is now at 70000 ms: the first set is due, the second is 40000 ms old and has 30000
  // left. fragDeadlineMs must move on to that later time.
  advance(40000);
  receiver->lastActivityMs = env().now;
  receiver->startMs = env().now;
  IKE_msgIdle();
  EXPECT_EQ(receiver->fragCount, 1u) << "only the first set is old enough";
  EXPECT_EQ(receiver->fragDeadlineMs, env().now + 30000);
  advance(30000);
  receiver->lastActivityMs = env().now;
  receiver->startMs = env().now;
  IKE_msgIdle();
  EXPECT_EQ(receiver->fragCount, 0u);
  EXPECT_EQ(receiver->fragDeadlineMs, 0u);
}

// ---- Key events ------------------------------------------------------------------------

class Events : public IkeCoreTest {
protected:
  // The acquires differ in spdRef alone, so in these tests that value decides whether a second one
  // counts as a repeat or as new work.
  ikeEvt acquire(uint32_t spdRef) {
    ikeEvt e{};
    e.type = IKE_EVT_ACQUIRE;
    e.dstAddr = v4(0xC0000201);
    e.srcAddr = v4(0x0A000001);
    e.mode = 1;
    e.numProtos = 1;
    e.protoSpecs[0].kind = 2;
    e.spdRef = spdRef;
    return e;
  }
};

TEST_F(Events, DuplicateAcquireIsAbsorbedAndAFullQueueDrops) {
  ikeEvt a = acquire(0x10000);
  EXPECT_EQ(IKE_evtRecv(&a, 0, 0), 0);
  ASSERT_EQ(m_ikeEvt[0].flags & IKE_EVQ_USED, IKE_EVQ_USED);
  uint64_t firstQueued = m_ikeEvt[0].queuedMs;
  advance(500);
  ikeEvt again = acquire(0x10000);
  EXPECT_EQ(IKE_evtRecv(&again, 0, 0), ERR_IKE_BAD_EVENT);
  // "QUEUED" means that the repeat was matched with an entry still waiting for phase 1; once Quick
  // Mode runs the verdict is "XCHG".
  EXPECT_STREQ(g_ikeLastDupVerdict, "QUEUED");
  // The repeat is not queued but renews the time of the waiting entry, so the margin runs from the
  // last request.
  EXPECT_EQ(m_ikeEvt[0].queuedMs, firstQueued + 500);
  int sas = 0;
  for (auto &sa : m_ikeSa)
    sas += (sa.flags & IKE_SA_FLAG_USED) != 0;
  EXPECT_EQ(sas, 1) << "one negotiation for both";

  ikeEvt b = acquire(0x20000);
  EXPECT_EQ(IKE_evtRecv(&b, 0, 0), 0);
  ikeEvt c = acquire(0x30000);
  // The queue has two places, taken by the first two policies; a third is refused and does not
  // push out an entry that waits.
  EXPECT_EQ(IKE_evtRecv(&c, 0, 0), ERR_IKE_EVENT_QUEUE_FULL);

  // After the margin the slots are reusable.
  advance(60001);
  // An entry's margin is 60000 ms and the newest was queued at the last step, so after 60001 ms
  // both places may be used again. What else becomes of the event is left open here.
  ikeEvt d = acquire(0x40000);
  EXPECT_NE(IKE_evtRecv(&d, 0, 0), ERR_IKE_EVENT_QUEUE_FULL);
}

TEST_F(Events, CounterWrapSkipsZero) {
  m_ikeEvtId = 0xFFFFFFFF;
  ikeEvt a = acquire(0x10000);
  ikeEvtEntry *e = nullptr;
  ASSERT_EQ(IKE_evtQueue(&e, &a, 0, 0), 0);
  // 0xFFFFFFFF + 1 wraps to 0, which is skipped, so the entry gets id 1.
  EXPECT_EQ(e->evtId, 1u);
}

TEST_F(Events, ConnectRequestAgainstExistingSa) {
  ikeSa *sa = makeSa(0xC0000201, true);
  vsk_ipaddr gw = v4(0xC0000201);
  uint32_t outId = 0;
  EXPECT_EQ(IKE_keyConnect(&gw, 0, 500, 0, &outId, 1, 0), ERR_IKE_SA_PRESENT);
  // The id is filled in although the call returns an error, so the caller learns which SA is
  // already there.
  EXPECT_EQ(outId, sa->id);
}

TEST_F(Events, ConnectWhileNegotiatingIsPending) {
  ikeSa *sa = makeSa(0xC0000201, false);
  vsk_ipaddr gw = v4(0xC0000201);
  uint32_t outId = 0;
  EXPECT_EQ(IKE_keyConnect(&gw, 0, 500, 0, &outId, 1, 0), STATUS_IKE_PENDING);
  EXPECT_EQ(outId, sa->id);
}

TEST_F(Events, ConnectStartsMainModeTowardTheGateway) {
  vsk_ipaddr gw = v4(0xC0000201);
  uint32_t outId = 0;
  EXPECT_EQ(IKE_keyConnect(&gw, 0, 4500, 0, &outId, 1, 0), 0);
  ikeSa *sa = nullptr;
  ASSERT_EQ(IKE_getSaById(outId, -1, &sa), 0);
  ASSERT_NE(sa, nullptr);
  EXPECT_TRUE(sa->flags & IKE_SA_FLAG_INITIATOR);
  EXPECT_TRUE(sa->flags & IKE_SA_FLAG_SEND_INITIAL_CONTACT);
  // Asking for port 4500 marks the SA as already using the NAT traversal port from its first
  // message, in addition to setting the peer's port.
  EXPECT_TRUE(sa->natFlags & IKE_NAT_PORT_4500);
  EXPECT_EQ(sa->peerPort, 4500);
  EXPECT_EQ(m_ikeEvt[0].flags, 0) << "a connect request never stays queued";
}

TEST_F(Events, ConnectWithFamilyMismatchQueuesNothing) {
  vsk_ipaddr gw{};
  // The gateway is an IPv6 address while the host address of the test is IPv4, so no SA could join
  // the two.
  gw.family = VSK_AF_INET6;
  gw.addr.v6[15] = 1;
  // A value no call would give, so the check for 0 proves that a refused connect clears the
  // output.
  uint32_t outId = 0xDEAD;
  EXPECT_EQ(IKE_keyConnect(&gw, 0, 500, 0, &outId, 1, 0), ERR_IKE_BAD_ARG);
  EXPECT_EQ(outId, 0u);
  EXPECT_EQ(m_ikeEvt[0].flags, 0);
  IKE_ikeSettings()->funcPtrIkeGetHostAddr = nullptr;
  // The families still do not match, so this result also shows that the missing callback is
  // noticed before the addresses are compared.
  EXPECT_EQ(IKE_keyConnect(&gw, 0, 500, 0, &outId, 1, 0), ERR_IKE_NO_CALLBACK);
}

TEST_F(Events, ConnectedWithoutSpiClearsAPendingDpdQuery) {
  ikeSa *sa = makeSa(0xC0000201, true);
  sa->dpdQueryMs = 123;
  sa->flags |= IKE_SA_FLAG_DPD_FAILED;
  ikeEvt e{};
  e.type = IKE_EVT_CONNECTED;
  e.srcAddr = v4(0xC0000201);
  // The event names its SA by id and carries no SPI; it then counts as a sign of life from the
  // peer and ends the open query.
  e.saId = sa->id;
  EXPECT_EQ(IKE_evtRecv(&e, 0, 0), 0);
  EXPECT_EQ(sa->dpdQueryMs, 0u);
  EXPECT_FALSE(sa->flags & IKE_SA_FLAG_DPD_FAILED);
  ikeEvt bad = e;
  bad.saId = 0;
  EXPECT_EQ(IKE_evtRecv(&bad, 0, 0), ERR_IKE_BAD_ARG);
  bad.type = 9;
  // saId is still 0 here, so the unknown type is noticed before the missing id.
  EXPECT_EQ(IKE_evtRecv(&bad, 0, 0), ERR_IKE_BAD_EVENT);
}

TEST_F(Events, QueuedEventsComeBackInProcessOnly) {
  ikeSa *sa = makeSa(0xC0000201, true);
  sa->dpdQueryMs = 5;
  vsk_ipaddr dst = v4(0x0A000001), src = v4(0xC0000201);
  ASSERT_EQ(IKE_keyInform(&dst, &src, 0, 0, 50, sa->id, static_cast<uint32_t>(sa->slot),
                          IKE_EVT_CONNECTED),
            0);
  // IKE_keyInform does not change the SA itself. It passes the event out as 216 bytes, and the
  // engine acts on it when these come back through IKE_evtRecvLocal.
  ASSERT_EQ(env().events.size(), 1u);
  auto d = env().events[0];
  ASSERT_EQ(d.size(), 216u);
  // The same bytes from the network are not an event.
  vsk_ipaddr gw = v4(0xC0000201);
  EXPECT_LT(IKE_msgRecv(&gw, 500, d.data(), 216, 0, 0), 0);
  // The query still stands, so the bytes had no effect; otherwise anyone on the network could
  // declare a peer alive.
  EXPECT_EQ(sa->dpdQueryMs, 5u);
  // The length must match exactly; one byte less is refused before the content is used.
  EXPECT_EQ(IKE_evtRecvLocal(d.data(), 215, 0, 0), ERR_IKE_BAD_EVENT);
  EXPECT_EQ(IKE_evtRecvLocal(d.data(), 216, 0, 0), 0);
  EXPECT_EQ(sa->dpdQueryMs, 0u);
}

// A caller's null is refused with the engine's status and leaves the queue, the SA table and
// the wire untouched.
TEST_F(Events, NullArgumentsAreRefusedWithoutTouchingAnything) {
  ikeSa *sa = makeSa(0xC0000201, true);
  ikeEvt a = acquire(0x10000);
  ikeEvtEntry entry{};
  entry.evt = a;
  // Marked as used so that a function that wrongly frees the entry on its refusal path would show
  // up in the flag check below.
  entry.flags = IKE_EVQ_USED;
  ikeSa *out = nullptr;
  ikeEvtEntry *queued = &entry;
  vsk_ipaddr addr = v4(0xC0000201);
  const struct {
    const char *call;
    std::function<int32_t()> run;
  } cases[] = {
      {"IKE_evtInit(no entry)", [&] { return IKE_evtInit(nullptr, nullptr, &out); }},
      {"IKE_evtInit(no output)", [&] { return IKE_evtInit(&entry, nullptr, nullptr); }},
      {"IKE_evtInit(no entry, old SA)", [&] { return IKE_evtInit(nullptr, sa, &out); }},
      {"IKE_evtStartOf(no entry)", [&] { ikeEvtStart at{}; return IKE_evtStartOf(nullptr, sa, &out, &at); }},
      {"IKE_evtStartOf(no start)", [&] { return IKE_evtStartOf(&entry, nullptr, &out, nullptr); }},
      {"IKE_evtQuick(no SA)", [&] { return IKE_evtQuick(nullptr, &entry); }},
      {"IKE_evtQuick(no entry)", [&] { return IKE_evtQuick(sa, nullptr); }},
      {"IKE_evtInfo(no SA)", [&] { return IKE_evtInfo(nullptr, &entry); }},
      {"IKE_evtInfo(no entry)", [&] { return IKE_evtInfo(sa, nullptr); }},
      {"IKE_evtQueue(no event)", [&] { return IKE_evtQueue(&queued, nullptr, 0, 0); }},
      {"IKE_evtFindSa(no event)", [&] { return IKE_evtFindSa(nullptr, &out, 0); }},
      {"IKE_evtFindSa(no output)", [&] { return IKE_evtFindSa(&a, nullptr, 0); }},
      {"IKE_evtRecv(no event)", [&] { return IKE_evtRecv(nullptr, 0, 0); }},
      {"IKE_evtXchg(no SA)", [&] { return IKE_evtXchg(nullptr); }},
      {"IKE_keyInform(no destination)",
       [&] { return IKE_keyInform(nullptr, &addr, 0, 0, 50, sa->id, 0, IKE_EVT_CONNECTED); }},
      {"IKE_keyInform(no source)",
       [&] { return IKE_keyInform(&addr, nullptr, 0, 0, 50, sa->id, 0, IKE_EVT_CONNECTED); }},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.run(), ERR_IKE_BAD_ARG) << c.call;
  // Starts from a valid SA, so the null below can only come from the refused call.
  out = sa;
  IKE_evtInit(nullptr, nullptr, &out);
  EXPECT_EQ(out, nullptr) << "a refused start leaves no stale SA in the output";
  int sas = 0;
  for (auto &s : m_ikeSa)
    sas += (s.flags & IKE_SA_FLAG_USED) != 0;
  EXPECT_EQ(sas, 1) << "no phase 1 started";
  EXPECT_EQ(m_ikeEvt[0].flags | m_ikeEvt[1].flags, 0) << "nothing queued";
  EXPECT_TRUE(env().sent.empty());
  EXPECT_TRUE(env().events.empty());
  EXPECT_EQ(queued, &entry);
  EXPECT_EQ(entry.flags, IKE_EVQ_USED) << "the caller's entry is not freed";

  // The helpers without a status: nothing absorbed, an empty or marked line.
  EXPECT_EQ(DoDupEvt(nullptr, env().now, 60000, 0), 0);
  char line[64];
  EXPECT_STREQ(PrintEvent(&a, nullptr, 64), "");
  EXPECT_NE(std::string(PrintEvent(nullptr, line, sizeof line)).find("(no event)"), std::string::npos);
}

// ---- Credentials and utilities -------------------------------------------------------

TEST_F(IkeCoreTest, PreSharedKeyLoading) {
  const uint8_t *key = nullptr;
  uint32_t len = 0;
  // An odd number of hex digits is filled up on the right: 0a, Ff and 1 become 0A FF 10, three
  // bytes from five digits.
  EXPECT_EQ(IKE_initServer(nullptr, "0aFf1", 5, 1), 0);
  ASSERT_EQ(IKE_getPsk(&key, &len), 0);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(key[0], 0x0A);
  EXPECT_EQ(key[1], 0xFF);
  EXPECT_EQ(key[2], 0x10);

  std::string longKey(300, 'k');
  EXPECT_LT(IKE_initServer(nullptr, longKey.c_str(), 300, 0), 0) << "too long is refused, not cut";
  // The refused key has also removed the one loaded before, so a failed load cannot leave the old
  // key in use.
  EXPECT_EQ(IKE_getPsk(&key, &len), ERR_IKE_NO_PSK);
  std::string fits(256, 'k');
  EXPECT_EQ(IKE_initServer(nullptr, fits.c_str(), 256, 0), 0);
  EXPECT_EQ(IKE_getPsk(&key, &len), 0);
  EXPECT_EQ(len, 256u);

  // A length of 0 is accepted as "no key". Without a key the proposal with authentication method
  // 1, pre-shared key, is then refused.
  EXPECT_EQ(IKE_initServer(nullptr, "", 0, 0), 0);
  EXPECT_EQ(IKE_getPsk(&key, &len), ERR_IKE_NO_PSK);
  EXPECT_EQ(IKE_initProp(3, 1, 0, 0, 1), ERR_IKE_NO_PSK);

  IKE_ikeSettings()->funcPtrIkeGetHostAddr = nullptr;
  EXPECT_EQ(IKE_initServer(nullptr, "secret", 6, 0), ERR_IKE_NO_CALLBACK);
  // The key is loaded before the missing callback is noticed, so an error from IKE_initServer does
  // not mean that nothing has changed.
  EXPECT_EQ(IKE_getPsk(&key, &len), 0) << "the key stays loaded";
}

// The engine's, the IPsec layer's and the kit's address equality agree on addresses and differ on
// records without an IP family: the engine's child replacement check compares selectors that name
// an identity (no family, zeroed) and needs them equal; a key request with no peer address finds
// its policy by the layer's; the kit's never calls "no address" equal.
TEST(IkeUtils, AddressEqualityAgreesWithTheKitOnAddressesOnly) {
  auto v4 = [](uint32_t a, uint32_t scope = 0) {
    vsk_ipaddr r{};
    r.family = VSK_AF_INET;
    r.addr.v4 = a;
    r.scope = scope;
    return r;
  };
  auto v6 = [](uint8_t last) {
    vsk_ipaddr r{};
    r.family = VSK_AF_INET6;
    r.addr.v6[0] = 0x20;
    r.addr.v6[15] = last;
    return r;
  };
  // Its address bytes begin with the same word as the IPv4 record's, so a comparison that looked
  // at the address before the family would call them equal.
  vsk_ipaddr sameWordV6{};  // the IPv6 record whose first word is the IPv4 record's
  sameWordV6.family = VSK_AF_INET6;
  sameWordV6.addr.v4 = 0xC0000201;
  const vsk_ipaddr none{};
  vsk_ipaddr otherNone{};
  otherNone.addr.v4 = 7;  // no family, a stray word
  // One expected result for each of the three functions. With no family the IPsec layer ignores
  // the address bytes, so a stray 7 still compares equal, while the engine compares the word and
  // says no. The kit says no to both such rows.
  const struct {
    const char *what;
    vsk_ipaddr a, b;
    bool kit, ipsec, ike;
  } cases[] = {
      {"same IPv4", v4(0xC0000201), v4(0xC0000201), true, true, true},
      {"scope not compared", v4(0xC0000201), v4(0xC0000201, 9), true, true, true},
      {"other IPv4", v4(0xC0000201), v4(0xC0000202), false, false, false},
      {"same IPv6", v6(1), v6(1), true, true, true},
      {"IPv6 last byte", v6(1), v6(2), false, false, false},
      {"families differ", v4(0xC0000201), sameWordV6, false, false, false},
      {"no address twice", none, none, false, true, true},
      {"no address, other word", none, otherNone, false, true, false},
      {"no address and an address", none, v4(0), false, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(VSK_ipaddrEqual(&c.a, &c.b) != 0, c.kit) << c.what;
    EXPECT_EQ(kova::kit::ipsec::addrEqual(c.a, c.b), c.ipsec) << c.what;
    EXPECT_EQ(IKE_addrEqual(&c.a, &c.b), c.ike) << c.what;
  }
}

TEST(IkeUtils, HexKeyAndAttributes) {
  uint8_t buf[2];
  IKE_scanHexKey(4, "0aFf", 2, buf);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0xFF);
  // An odd count leaves the low half of the last byte at 0: "abc" gives AB C0.
  IKE_scanHexKey(3, "abc", 2, buf);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xC0);
  // The output is limited by the buffer's 2 bytes, not by the 8 digits, so 33 and 44 are dropped.
  IKE_scanHexKey(8, "11223344", 2, buf);
  EXPECT_EQ(buf[1], 0x22);
  IKE_scanHexKey(4, "g1z2", 2, buf);  // a character that is no hex digit reads as 0
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x02);

  struct Seen {
    uint16_t type;
    int basic;
    uint16_t v;
  };
  std::vector<Seen> seen;
  // The callback captures nothing, so it can be passed as a plain function pointer; the vector
  // reaches it through the context argument.
  auto cb = [](void *c, uint16_t t, int b, uint16_t v, const uint8_t *) -> int32_t {
    static_cast<std::vector<Seen> *>(c)->push_back({t, b, v});
    return 0;
  };
  // The top bit of 0x800E marks a basic attribute, which holds its value in place of a length:
  // type 14, value 0x0080 = 128.
  const uint8_t basic[] = {0x80, 0x0E, 0x00, 0x80};
  EXPECT_EQ(IKE_travAttrs(basic, 4, &seen, cb), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 14);
  EXPECT_EQ(seen[0].basic, 1);
  EXPECT_EQ(seen[0].v, 128);
  // Without the top bit the second word is a length. It says 10, but only 6 bytes follow, so
  // reading on would pass the end.
  const uint8_t var[] = {0x00, 0x10, 0x00, 0x0A, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(IKE_travAttrs(var, sizeof var, &seen, cb), ERR_IKE_BAD_LENGTH);
  EXPECT_EQ(IKE_travAttrs(nullptr, 0, &seen, cb), ERR_BAD_ARGUMENT);
  uint8_t cky[8] = {0};
  EXPECT_EQ(IKE_isEmptyCky(cky), 1);
  // Sets only the last byte, so a check that stopped before the eighth would be caught.
  cky[7] = 1;
  EXPECT_EQ(IKE_isEmptyCky(cky), 0);
}

TEST(IkeCrypto, TableEdges) {
  IKE_cryptoInit();
  EXPECT_EQ(IKE_initProp(1, 7, 20, 0, 1), ERR_IKE_BAD_KEY_SIZE);
  EXPECT_EQ(IKE_initProp(1, 7, 0, 0, 0), 0);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(IKE_getCipherSuite(i)->sw[IKE_SW_V1_I], 0u);
  EXPECT_EQ(IKE_initProp(1, 9, 0, 0, 1), ERR_IKE_NO_CIPHER);
  EXPECT_EQ(IKE_initProp(1, 7, 0, 3, 1), ERR_IKE_BAD_ARG);
  EXPECT_EQ(IKE_initProp(9, 7, 0, 0, 1), ERR_IKE_BAD_ATTR);
  IKE_cryptoInit();

  uint32_t key = 0;
  const childEncrAlgo *g = CHILDSA_findAeadAlgo(0, 0, 6, 12, 24, &key);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "gcm-12");
  EXPECT_EQ(g->keyMin, 24u);
  g = CHILDSA_findAeadAlgo(0, 0, 6, 12, 20, &key);
  ASSERT_NE(g, nullptr);
  // A 20-byte key fits no AES size, so the lookup goes up to the next one and returns 24 through
  // the last argument. Without that argument the caller could not learn of the change, and the
  // same request finds nothing.
  EXPECT_EQ(key, 24u);
  EXPECT_EQ(CHILDSA_findAeadAlgo(0, 0, 6, 12, 20, nullptr), nullptr);
  EXPECT_EQ(CHILDSA_findAeadAlgo(0, 0, 0, 16, 32, &key), nullptr) << "no id named matches nothing";

  const ikeHashSuite *h = nullptr;
  uint32_t plen = 0;
  // An unknown id does not fail but falls back to SHA-1, whose DigestInfo prefix is 15 bytes long.
  EXPECT_EQ(IKE_getSigHashAlgo(99, nullptr, &plen, &h), 0);
  EXPECT_EQ(plen, 15u);
  EXPECT_STREQ(h->name, "SHA");
  ASSERT_NE(IKE_dhGroup(0), nullptr);
  EXPECT_EQ(IKE_dhGroup(0)->group, 0);
  EXPECT_EQ(IKE_dhGroup(21), nullptr);
  uint8_t mac[12];
  uint8_t k20[20] = {0};
  // AES-XCBC takes a 16-byte key; 20 bytes are refused and neither cut nor hashed down.
  EXPECT_EQ(AES_XCBC_MAC_96(k20, 20, k20, 20, mac), ERR_IKE_BAD_HASH);
}

TEST(IkeCrypto, XcbcKnownAnswers) {
  // RFC 3566 test cases 1, 2 and 4.
  uint8_t key[16];
  for (int i = 0; i < 16; ++i)
    key[i] = static_cast<uint8_t>(i);
  uint8_t msg[34];
  for (int i = 0; i < 34; ++i)
    msg[i] = static_cast<uint8_t>(i);
  // The lengths cover both endings of the algorithm: 0, 3 and 20 bytes leave a last block that
  // must be padded, while 32 fills two blocks exactly and uses the other derived key.
  struct Case {
    uint32_t len;
    uint8_t mac[12];
  } cases[] = {
      {0, {0x75, 0xf0, 0x25, 0x1d, 0x52, 0x8a, 0xc0, 0x1c, 0x45, 0x73, 0xdf, 0xd5}},
      {3, {0x5b, 0x37, 0x65, 0x80, 0xae, 0x2f, 0x19, 0xaf, 0xe7, 0x21, 0x9c, 0xee}},
      {20, {0x47, 0xf5, 0x1b, 0x45, 0x64, 0x96, 0x62, 0x15, 0xb8, 0x98, 0x5c, 0x63}},
      {32, {0xf5, 0x4f, 0x0e, 0xc8, 0xd2, 0xb9, 0xf3, 0xd3, 0x68, 0x07, 0x73, 0x4b}},
  };
  for (const auto &c : cases) {
    uint8_t out[12];
    ASSERT_EQ(AES_XCBC_MAC_96(key, 16, msg, c.len, out), 0);
    EXPECT_EQ(0, std::memcmp(out, c.mac, 12)) << c.len;
  }
}

} // namespace

namespace {

// Replaces the real Quick Mode builder: 8 zero bytes give the engine a body to encrypt and send,
// and moving the cursor is how it learns their length.
int32_t quickOut(ikeMsgContext *ctx) {
  std::memset(ctx->cursor, 0, 8);
  ctx->cursor += 8;
  return 0;
}

// Starts from an established SA with keys, cipher and hash in place, so an acquire goes straight
// to Quick Mode and its entry owns a child. In the Events tests the entry waits for phase 1.
class QuickEvents : public Events {
protected:
  ikeSa *sa = nullptr;
  const ikeStateInfo quick{nullptr, quickOut};
  void SetUp() override {
    Events::SetUp();
    IKE_setStateInfo(IKE_STATE_QUICK_I1, &quick);
    sa = makeSa(0xC0000201, true);
    sa->flags |= IKE_SA_FLAG_KEYS_READY;
    sa->cipherSuite = IKE_getCipherSuite(1);
    sa->hashSuite = IKE_getHashSuite(0);
    sa->encKeyLen = 16;
  }
  ipsecSa *childOfEntry() { return m_ikeEvt[0].child; }
};

TEST_F(QuickEvents, AcquireStartsQuickModeAndSuspendHoldsTheEntry) {
  ikeEvt a = acquire(0x10000);
  a.protoSpecs[0].kind = 1;
  a.protoSpecs[0].constraint = 16;
  a.protoSpecs[0].keyLen = 32;
  ASSERT_EQ(IKE_evtRecv(&a, 0, 0), 0);
  ASSERT_NE(childOfEntry(), nullptr);
  // The pointer is kept because the suspend below takes the child off the entry, and its flags are
  // checked after that.
  ipsecSa *child = childOfEntry();
  EXPECT_TRUE(m_ikeEvt[0].flags & IKE_EVQ_IN_PROGRESS);
  EXPECT_EQ(child->protos[0].transformId, 20) << "AES-GCM with a 16-byte ICV";
  EXPECT_EQ(child->protos[0].keyLen, 32);
  // SPI values 0 to 255 are reserved for ESP, so a chosen one must start at 256.
  EXPECT_GE(child->protos[0].spiI, 256u);
  EXPECT_EQ(env().sent.size(), 1u);

  ikeEvt again = acquire(0x10000);
  EXPECT_EQ(IKE_evtRecv(&again, 0, 0), ERR_IKE_BAD_EVENT);
  EXPECT_STREQ(g_ikeLastDupVerdict, "XCHG");

  ikeEvt suspend = acquire(0x10000);
  suspend.type = IKE_EVT_SUSPEND;
  EXPECT_EQ(IKE_evtRecv(&suspend, 0, 0), 0);
  EXPECT_STREQ(g_ikeLastDupVerdict, "ACK");
  EXPECT_TRUE(child->flags & IPSEC_SA_DELETED);
  EXPECT_EQ(m_ikeEvt[0].child, nullptr);
  // Held: reusable 10 s later, not before.
  uint64_t margin = 60000;
  // The entry is dated back: queued at now - 50000 with a margin of 60000, it runs out at now +
  // 10000.
  EXPECT_EQ(m_ikeEvt[0].queuedMs, env().now - margin + 10000);
}

TEST_F(QuickEvents, UnknownIntegrityAlgorithmDropsTheEvent) {
  ikeEvt a = acquire(0x10000);
  a.protoSpecs[0].kind = 2;
  a.protoSpecs[0].integ = 99;
  EXPECT_EQ(IKE_evtRecv(&a, 0, 0), ERR_IKE_BAD_EVENT);
  // The place is free again at once, so an event that cannot be negotiated does not block the
  // queue for its margin.
  EXPECT_EQ(m_ikeEvt[0].flags, 0);
  a.numProtos = 3;
  EXPECT_EQ(IKE_evtRecv(&a, 0, 0), ERR_IKE_BAD_EVENT);
}

} // namespace

namespace {

// At namespace scope because the unset callback is a lambda without captures.
int g_unsets = 0;

TEST_F(IkeCoreTest, HostChainAdmitsItsAuthenticationMethod) {
  int dummy = 0;
  IKE_setHostChainOps({});
  // A chain is given but the host has no operations to load it, so the start is refused.
  EXPECT_EQ(IKE_initServer(&dummy, nullptr, 0, 0), ERR_IKE_NO_CERT_CHAIN);

  ikeHostChainOps ops{};
  ops.set = [](const void *, int32_t, int32_t copy, int32_t extractKey, uint16_t *method, int32_t *parsed) {
    EXPECT_EQ(copy, 1);
    EXPECT_EQ(extractKey, 0) << "the host keeps the key";
    *method = 9;
    *parsed = 2;
    return 0;
  };
  ops.unset = [] { ++g_unsets; };
  IKE_setHostChainOps(ops);
  g_unsets = 0;
  IKE_ikeSettings()->certChainMode = 1;
  EXPECT_EQ(IKE_initServer(&dummy, nullptr, 0, 0), 0);
  // The method reported by the host switches on 9 and 8 together; 3 stays off because this chain
  // cannot sign with it.
  EXPECT_NE(IKE_authMtd(9, 0)->sw[0], 0u);
  EXPECT_NE(IKE_authMtd(8, 0)->sw[0], 0u);
  EXPECT_EQ(IKE_authMtd(3, 0)->sw[0], 0u);
  // A new chain releases the old one first.
  EXPECT_EQ(IKE_initCertChain(&dummy, 20), 0);
  EXPECT_EQ(g_unsets, 1);
  IKE_shutdown();
  // Shutdown releases the second chain, so sets and unsets balance, and it withdraws the method
  // the chain had admitted.
  EXPECT_EQ(g_unsets, 2);
  EXPECT_EQ(IKE_authMtd(9, 0)->sw[0], 0u);
  IKE_setHostChainOps({});
  // The engine was shut down above and must run again when the test ends; the hooks come first
  // because IKE_init refuses to start without them.
  ike_test::installPlainEngineHooks();
  ASSERT_EQ(IKE_init(), 0);
}

TEST_F(IkeCoreTest, EachCustomisationHookLeftUnsetStopsTheStartByName) {
  struct Case {
    const char *name;
    void (*unset)(IkeCustomHooks &);
  };
  const Case cases[] = {
      {"IkeCustomHooks.getEapProto", [](IkeCustomHooks &h) { h.getEapProto = nullptr; }},
      {"IkeCustomHooks.getVid", [](IkeCustomHooks &h) { h.getVid = nullptr; }},
      {"IkeCustomHooks.getDHGroupP1", [](IkeCustomHooks &h) { h.getDHGroupP1 = nullptr; }},
      {"IkeCustomHooks.getDHGroupP2", [](IkeCustomHooks &h) { h.getDHGroupP2 = nullptr; }},
      {"IkeCustomHooks.getTranform", [](IkeCustomHooks &h) { h.getTranform = nullptr; }},
      {"IkeCustomHooks.getSignatureLength", [](IkeCustomHooks &h) { h.getSignatureLength = nullptr; }},
      {"IkeCustomHooks.getSignature", [](IkeCustomHooks &h) { h.getSignature = nullptr; }},
      {"IkeCustomHooks.getECMethod", [](IkeCustomHooks &h) { h.getECMethod = nullptr; }},
  };
  // IKE_init has to run anew in each case, so the engine the fixture started is taken down first.
  IKE_shutdown();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a full set and takes one hook away, so the name returned can only be
    // that of the missing one.
    IkeCustomHooks hooks = ike_test::plainEngineHooks();
    c.unset(hooks);
    ASSERT_NE(IKE_missingCustomHook(hooks), nullptr);
    EXPECT_STREQ(IKE_missingCustomHook(hooks), c.name);
    IKE_setCustomHooks(hooks);
    EXPECT_EQ(IKE_init(), ERR_IKE_NO_CALLBACK);
  }
  // Nothing set at all: the first hook of the list is named.
  EXPECT_STREQ(IKE_missingCustomHook(IkeCustomHooks{}), "IkeCustomHooks.getEapProto");
  // The last failed start left an incomplete set installed, so the full one is put back before the
  // engine is started again.
  ike_test::installPlainEngineHooks();
  EXPECT_EQ(IKE_missingCustomHook(IKE_customHooks()), nullptr);
  ASSERT_EQ(IKE_init(), 0);
}

} // namespace

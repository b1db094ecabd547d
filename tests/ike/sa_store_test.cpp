// SA table: ids, allocation, eviction, duplicates, lookup by id, expiry and the sweep's timers,
// all on a fake clock that crosses the 32-bit millisecond wrap.
#include "ike/core/ike_crypto.h"
#include "ike_test_env.h"

using namespace ike_test;

namespace {

struct InfoSeen {
  uint16_t notifyType;
  uint32_t seq;
  uint8_t deleteProto;
};
std::vector<InfoSeen> g_info;

// Copies what a notification or delete would have carried. Notify data of exactly four octets is
// read as a big-endian number, so 0, 0, 0, 7 gives sequence 7; with another length seq stays 0.
int32_t infoOut(ikeMsgContext *ctx) {
  InfoSeen s{ctx->info->notifyType, 0, ctx->info->deleteProto};
  if (ctx->info->notifyDataLen == 4) {
    const uint8_t *d = ctx->info->notifyData;
    s.seq = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
  }
  g_info.push_back(s);
  return 0;
}
const ikeStateInfo kInfo{nullptr, infoOut};

// Writes no body, but having a handler at all makes the engine send a message. A state without one
// sends nothing.
int32_t emptyOut(ikeMsgContext *) { return 0; }
const ikeStateInfo kOutOnly{nullptr, emptyOut};

class SaStore : public IkeCoreTest {
protected:
  void SetUp() override {
    IkeCoreTest::SetUp();
    g_info.clear();
    IKE_setStateInfo(IKE_STATE_INFO, &kInfo);
  }
  // Runs one sweep of the engine's timers. Time stands still between calls, so a test moves the
  // clock first and then ticks.
  void tick() { IKE_msgIdle(); }
};

// Ids stay within 31 bits and skip 0: after 0x7FFFFFFF comes 1. The slot search starts at the id
// to be given out modulo the eight slots, so a start of 12 begins at slot 5.
TEST_F(SaStore, IdsStartRandomAndWrapToOne) {
  uint32_t start = m_ikeSaId;
  EXPECT_LT(start, 0x80000000u);
  EXPECT_EQ(m_ikeSaLoc, static_cast<int32_t>((start + 1) % 8));
  ikeSa *first = makeSa(0xC0000201, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, start == 0x7FFFFFFFu ? 1u : start + 1);
  ikeSa *found = nullptr;
  EXPECT_EQ(IKE_getSaById(first->id, -1, &found), 0);
  EXPECT_EQ(found, first);

  m_ikeSaId = 0x7FFFFFFF;
  ikeSa *next = makeSa(0xC0000202, false);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, 1u);
}

TEST_F(SaStore, FullTableRefusesThenEvictsTheIdleSa) {
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_NE(makeSa(0xC0000210 + i, true), nullptr);
  ikeSa *out = nullptr;
  vsk_ipaddr p = v4(0xC0000299);
  // The table is full of SAs that are neither idle nor duplicates, so the call fails instead of
  // sacrificing one.
  EXPECT_EQ(IKE_allocSa(&p, 500, nullptr, &out, nullptr, 0, 0), ERR_IKE_NO_SLOT);

  advance(600001);
  for (auto &sa : m_ikeSa)
    sa.lastActivityMs = env().now;
  // Activity was just refreshed for the whole table, which leaves slot 3 as the sole one idle for
  // more than 600,000 ms.
  m_ikeSa[3].lastActivityMs = env().now - 600001;
  // Read before the allocation, because the new SA takes over this slot and gets an id of its own.
  uint32_t idleId = m_ikeSa[3].id;
  ASSERT_EQ(IKE_allocSa(&p, 500, nullptr, &out, nullptr, 0, 0), 0);
  EXPECT_EQ(out, &m_ikeSa[3]);
  ASSERT_FALSE(env().status.empty());
  const Status &st = env().status.back();
  EXPECT_EQ(st.category, 3);
  EXPECT_EQ(st.type, 2);
  EXPECT_EQ(st.id, idleId);
  EXPECT_EQ(st.reason, STATUS_IKE_IDLE_EVICT);
}

// Two SAs toward one peer and six others fill the table. None is idle, so the older of the pair
// has to give way, and 10 ms on the clock decide which one that is.
TEST_F(SaStore, FullTableEvictsTheOlderDuplicate) {
  ikeSa *older = makeSa(0xC0000220, true);
  advance(10);
  ikeSa *newer = makeSa(0xC0000220, true);
  for (uint32_t i = 0; i < 6; ++i)
    ASSERT_NE(makeSa(0xC0000230 + i, true), nullptr);
  uint32_t olderId = older->id, newerId = newer->id;
  vsk_ipaddr p = v4(0xC0000299);
  ikeSa *out = nullptr;
  ASSERT_EQ(IKE_allocSa(&p, 500, nullptr, &out, nullptr, 0, 0), 0);
  EXPECT_EQ(out, older);
  EXPECT_EQ(env().status.back().id, olderId);
  EXPECT_EQ(env().status.back().reason, STATUS_IKE_REKEY);
  EXPECT_EQ(newer->id, newerId);
  EXPECT_FALSE(newer->flags & IKE_SA_FLAG_DELETED);
}

// 5,000,000 seconds are 5,000,000,000 ms, more than the 4,294,967,295 that 32 bits hold. A
// lifetime of 0 takes the default of one day.
TEST_F(SaStore, LifetimeIsCappedToWhatMillisecondsHold) {
  IKE_ikeSettings()->ikeLifetime = 5000000;
  ikeSa *sa = makeSa(0xC0000201, false);
  EXPECT_EQ(sa->lifeSecs, kIkeLifetimeCapSecs);
  IKE_ikeSettings()->ikeLifetime = 0;
  sa = makeSa(0xC0000202, false);
  EXPECT_EQ(sa->lifeSecs, 86400u);
}

// The caller asks with the old id and gets the successor. Once that is deleted the call reports
// SA_GONE but still hands out the last SA in the chain, so the caller can see which one ended.
TEST_F(SaStore, LookupByIdFollowsTheRekeyChain) {
  ikeSa *a = makeSa(0xC0000201, true);
  ikeSa *b = makeSa(0xC0000201, true);
  a->flags |= IKE_SA_FLAG_REPLACED;
  a->next = b;
  a->nextId = b->id;
  ikeSa *found = nullptr;
  EXPECT_EQ(IKE_getSaById(a->id, -1, &found), 0);
  EXPECT_EQ(found, b);
  IKE_delSa(b, 0, 0);
  EXPECT_EQ(IKE_getSaById(a->id, -1, &found), ERR_IKE_SA_GONE);
  EXPECT_EQ(found, b);
}

TEST_F(SaStore, MerrorKeepsTheFirstReason) {
  ikeSa *sa = makeSa(0xC0000201, false);
  IKE_delSa(sa, 0, ERR_IKE_TIMEOUT);
  // A second delete with another reason must neither replace the first one nor report the SA
  // again.
  IKE_delSa(sa, 0, STATUS_IKE_REKEY);
  EXPECT_EQ(sa->merror, ERR_IKE_TIMEOUT);
  EXPECT_EQ(countStatus(3, 0), 1);
}

// Engine times are 64-bit: a negotiation that straddles the wrap of the 32-bit view is
// retransmitted and timed out exactly as anywhere else.
TEST_F(SaStore, RetransmitAndExpiryAcrossThe32BitWrap) {
  // Starts 2000 ms before the 32-bit view wraps, so the first resend at 3800 ms falls on the other
  // side.
  env().now = 0xFFFFFFFFull - 2000;
  IKE_setStateInfo(IKE_STATE_MAIN_I1, &kOutOnly);
  ikeSa *sa = makeSa(0xC0000201, false);
  ikeMsgContext ctx{};
  ctx.sa = sa;
  ASSERT_EQ(IKE_xchgOut(&ctx), 0);
  ASSERT_EQ(env().sent.size(), 1u);
  EXPECT_EQ(sa->state, 2);
  uint32_t before32 = IKE_nowMs32();

  // One millisecond short of the 3800 ms interval, so this tick has to stay silent and the next
  // one resends.
  advance(3799);
  tick();
  EXPECT_EQ(env().sent.size(), 1u) << "resent before the retransmit interval";
  advance(1);
  tick();
  EXPECT_EQ(env().sent.size(), 2u);
  EXPECT_EQ(sa->state, 2);
  EXPECT_LT(IKE_nowMs32(), before32) << "the 32-bit view wrapped";

  // The exchange time-out counts from the SA's start: 20,000 ms pass, then one more.
  env().now = sa->startMs + 20000;
  tick();
  EXPECT_FALSE(sa->flags & IKE_SA_FLAG_DELETED);
  env().now = sa->startMs + 20001;
  tick();
  EXPECT_TRUE(sa->flags & IKE_SA_FLAG_DELETED);
  ASSERT_EQ(countStatus(3, 0), 1);
  EXPECT_EQ(env().status.back().reason, ERR_IKE_TIMEOUT);
}

// The query goes out after more than 60 s of silence, is repeated with the same sequence number,
// and after 20 s without an answer the peer is reported dead. The SA itself stays and is probed
// again at growing intervals.
TEST_F(SaStore, DeadPeerDetectionTiming) {
  IKE_ikeSettings()->dpdIdleTime = 60;
  IKE_ikeSettings()->natKeepaliveSecs = 0;
  env().now = 0xFFFFFFFFull - 30000;  // cross the wrap while the peer is silent
  ikeSa *sa = makeSa(0xC0000201, true);
  sa->dpdSeq = 7;
  // No lifetime, so a rekey can't start and mix its messages with the queries.
  sa->lifeSecs = 0;

  advance(60000);
  tick();
  EXPECT_TRUE(g_info.empty()) << "idle must exceed the DPD time";
  advance(1);
  tick();
  ASSERT_EQ(g_info.size(), 1u);
  EXPECT_EQ(g_info[0].notifyType, ISAKMP_NOTIFY_R_U_THERE);
  EXPECT_EQ(g_info[0].seq, 7u);
  uint64_t query = env().now;

  // Repeated with the same sequence number once the retransmit interval has passed.
  advance(3000);
  tick();
  EXPECT_EQ(g_info.size(), 1u);
  advance(800);
  tick();
  ASSERT_EQ(g_info.size(), 2u);
  EXPECT_EQ(g_info[1].seq, 7u);

  // 20 s without an answer: dead peer, reported once, nothing sent on that tick.
  env().now = query + 20001;
  size_t sentBefore = g_info.size();
  tick();
  EXPECT_EQ(countStatus(3, 3), 1);
  EXPECT_EQ(g_info.size(), sentBefore);
  EXPECT_TRUE(sa->flags & IKE_SA_FLAG_DPD_FAILED);
  advance(3000);
  tick();
  EXPECT_EQ(countStatus(3, 3), 1);

  // The next query uses a fresh sequence number, spaced by the backoff.
  bool resent = false;
  // The bound of 100 rounds, 300 s in 3 s steps, lets the test fail instead of hang if no query
  // comes.
  for (int i = 0; i < 100 && !resent; ++i) {
    advance(3000);
    tick();
    if (g_info.size() > sentBefore) {
      resent = true;
      EXPECT_EQ(g_info.back().seq, 8u);
      // Checks the moment from both sides: the backoff has run out now and had not at the tick
      // 3000 ms before. The backoff depends on the idle time, so each side uses its own.
      EXPECT_GE(env().now - query, IKE_dpdBackoffMs(60000, env().now - sa->lastActivityMs));
      EXPECT_LT(env().now - query - 3000, IKE_dpdBackoffMs(60000, env().now - 3000 - sa->lastActivityMs));
    }
  }
  EXPECT_TRUE(resent);
}

// Half of 60,000 idle would be 30,000, but the 60,000 passed in is the floor; 160,000 gives its
// half, 80,000; 100,000,000 is held at 1,800,000, half an hour.
TEST_F(SaStore, BackoffAndRekeyArePureFunctions) {
  EXPECT_EQ(IKE_dpdBackoffMs(60000, 60000), 60000u);
  EXPECT_EQ(IKE_dpdBackoffMs(60000, 160000), 80000u);
  EXPECT_EQ(IKE_dpdBackoffMs(60000, 100000000), 1800000u);

  // For 3600 s the limit lies at 3,220,000 ms, which is 380,000 before the end and fits a tenth of
  // the life plus the 20,000 passed in. By volume, 995 of 1000 is due and 994 is not. A limit of 0
  // never triggers, and the largest values must not overflow.
  struct Case {
    uint32_t life;
    uint64_t age;
    uint32_t lifeKb, usedKb;
    bool due;
  } cases[] = {
      {3600, 3220000, 0, 0, false}, {3600, 3220001, 0, 0, true},   {3600, 1000, 0, 0, false},
      {0, 0, 1000, 994, false},     {0, 0, 1000, 995, true},       {0, 0, 1000, 500, false},
      {0, 0, 0xFFFFFFFF, 0xFFFFFFFE, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(IKE_rekeyDue(c.life, c.age, 20000, c.lifeKb, c.usedKb), c.due)
        << c.life << " " << c.age << " " << c.lifeKb << " " << c.usedKb;
}

TEST_F(SaStore, SweepStartsRekeyAndFlagsOnlyTheNewSa) {
  IKE_setStateInfo(IKE_STATE_MAIN_I1, &kOutOnly);
  ikeSa *old = makeSa(0xC0000201, true);
  old->lifeSecs = 3600;
  advance(3220001);
  // The peer counts as active, so the sweep sees an old SA and not a silent one.
  old->lastActivityMs = env().now;
  tick();
  ASSERT_NE(old->next, nullptr);
  EXPECT_EQ(old->nextId, old->next->id);
  EXPECT_TRUE(old->next->flags & IKE_SA_FLAG_REKEYING);
  EXPECT_FALSE(old->flags & IKE_SA_FLAG_REKEYING);
  EXPECT_EQ(env().sent.size(), 1u);
}

// Both SAs sit behind a NAT, but the second still waits for XAUTH and gets none. That is why a
// round adds one packet and not two.
TEST_F(SaStore, NatKeepaliveEveryPeriodOnlyForLiveBehindNatSas) {
  ikeSa *a = makeSa(0xC0000201, true);
  ikeSa *b = makeSa(0xC0000202, true);
  a->natFlags |= IKE_NAT_LOCAL_BEHIND;
  b->natFlags |= IKE_NAT_LOCAL_BEHIND;
  b->flags |= IKE_SA_FLAG_XAUTH_PENDING;
  a->lifeSecs = b->lifeSecs = 0;
  // Every 20 s by default: a home router's UDP mapping lasts about 30 s.
  advance(19999);
  // Keeps both SAs from looking silent, so what is sent comes from the keepalive timer.
  a->lastActivityMs = b->lastActivityMs = env().now;
  tick();
  EXPECT_TRUE(env().sent.empty());
  advance(1);
  tick();
  ASSERT_EQ(env().sent.size(), 1u);
  EXPECT_EQ(env().sent[0].data, std::vector<uint8_t>{0xFF});
  EXPECT_EQ(env().sent[0].marker, 1);
  advance(3000);
  tick();
  EXPECT_EQ(env().sent.size(), 1u);
  // 3000 and 17,000 make the full 20 s since the last round.
  advance(17000);
  tick();
  EXPECT_EQ(env().sent.size(), 2u) << "the next round 20 s after the first";

  // A period of the host's own replaces the default; 0 sends none.
  IKE_ikeSettings()->natKeepaliveSecs = 60;
  // 40 s after the last round is past the default period but short of the new 60.
  advance(40000);
  tick();
  EXPECT_EQ(env().sent.size(), 2u);
  advance(20000);
  tick();
  EXPECT_EQ(env().sent.size(), 3u);
  IKE_ikeSettings()->natKeepaliveSecs = 0;
  advance(600000);
  tick();
  EXPECT_EQ(env().sent.size(), 3u);
}

TEST_F(SaStore, FinalizeReportsEstablishedOnceAndResolvesDuplicates) {
  ikeSa *old = makeSa(0xC0000201, true);
  advance(100);
  ikeSa *fresh = makeSa(0xC0000201, false);
  fresh->state = IKE_STATE_MAIN_I_DONE;
  fresh->flags |= IKE_SA_FLAG_CONFIRMED;
  fresh->establishedMs = env().now;
  // The old SA toward the same peer is found and linked to the new one, so that lookups by its id
  // follow to the successor.
  IKE_finalizeSa(fresh, fresh->establishedMs);
  EXPECT_EQ(countStatus(3, 1), 1);
  EXPECT_TRUE(old->flags & IKE_SA_FLAG_REPLACED);
  EXPECT_EQ(old->next, fresh);
  // The old SA had no exchange running and we initiated the new one: it is gone at once.
  EXPECT_TRUE(old->flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(old->merror, STATUS_IKE_REKEY);
}

// The same case without the confirmed flag. Dropping the old SA now could leave no working one if
// the peer never finishes, so the new one is marked to be finalized again and the old stays
// untouched.
TEST_F(SaStore, UnconfirmedNewSaWaitsForConfirmationBeforeReplacing) {
  ikeSa *old = makeSa(0xC0000201, true);
  advance(100);
  ikeSa *fresh = makeSa(0xC0000201, false);
  fresh->state = IKE_STATE_MAIN_I_DONE;
  fresh->establishedMs = env().now;
  IKE_finalizeSa(fresh, fresh->establishedMs);
  EXPECT_TRUE(fresh->flags & IKE_SA_FLAG_REFINALIZE);
  EXPECT_FALSE(old->flags & (IKE_SA_FLAG_REPLACED | IKE_SA_FLAG_DELETED));
}

// Initial contact says the peer has forgotten earlier SAs. The established one goes, but a
// negotiation still under way may be live on the peer's side too and is spared, as is the SA that
// brought the message.
TEST_F(SaStore, InitialContactKeepsOurOwnNegotiation) {
  ikeSa *est = makeSa(0xC0000201, true);
  ikeSa *negotiating = makeSa(0xC0000201, false);
  ikeSa *winner = makeSa(0xC0000201, true);
  IKE_initContSa(winner);
  EXPECT_TRUE(est->flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(est->merror, STATUS_IKE_INITIAL_CONTACT);
  EXPECT_FALSE(negotiating->flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(countStatus(3, 4), 1);
}

TEST_F(SaStore, ExchangeSlotsTimeOutAndAreReused) {
  ikeSa *sa = makeSa(0xC0000201, true);
  ikeXchg *x[8];
  for (auto &p : x)
    ASSERT_EQ(IKE_newXchg(sa, 0, &p), 0);
  ikeXchg *none = nullptr;
  EXPECT_EQ(IKE_newXchg(sa, 0, &none), ERR_IKE_NO_SLOT);
  // An exchange that is exactly 20,000 ms old gives up its slot to a new one, without a sweep in
  // between.
  advance(20000);
  ikeXchg *y = nullptr;
  // An id passed in belongs to an exchange the peer started, so it is kept and the initiator flag
  // stays off.
  ASSERT_EQ(IKE_newXchg(sa, 0x1234, &y), 0);
  EXPECT_EQ(y->msgId, 0x1234u);
  EXPECT_FALSE(y->flags & IKE_XCHG_INITIATOR);
}

// The established SA reports type 2 and sends a delete for protocol 1, ISAKMP. The unfinished one
// reports type 0 and sends nothing, as the peer has no SA to delete yet.
TEST_F(SaStore, FlushDeletesEveryLiveSaWithNotification) {
  makeSa(0xC0000201, true);
  makeSa(0xC0000202, false);
  EXPECT_EQ(IKE_keyFlush(), 0);
  EXPECT_EQ(countStatus(3, 2), 1);
  EXPECT_EQ(countStatus(3, 0), 1);
  ASSERT_EQ(g_info.size(), 1u);
  EXPECT_EQ(g_info[0].deleteProto, 1);
}

} // namespace

namespace {

int g_quickSends = 0;
// Counts handler runs as sends, because a retransmission calls the out handler again to build the
// message.
int32_t countingOut(ikeMsgContext *ctx) {
  ++g_quickSends;
  std::memset(ctx->cursor, 0, 8);
  ctx->cursor += 8;
  return 0;
}

TEST_F(SaStore, QuickModeRetransmitsThenTimesOutWithAChildReport) {
  const ikeStateInfo q{nullptr, countingOut};
  IKE_setStateInfo(IKE_STATE_QUICK_I1, &q);
  g_quickSends = 0;
  ikeSa *sa = makeSa(0xC0000201, true);
  sa->lifeSecs = 0;
  // Quick Mode messages go out encrypted, so the SA needs keys and suites before the first send.
  sa->flags |= IKE_SA_FLAG_KEYS_READY;
  sa->cipherSuite = IKE_getCipherSuite(1);
  sa->hashSuite = IKE_getHashSuite(0);
  sa->encKeyLen = 16;
  env().now = 0xFFFFFFFFull - 1000;  // the exchange lives across the wrap
  sa->lastActivityMs = env().now;
  ikeXchg *x = nullptr;
  ASSERT_EQ(IKE_newIPsecSa(sa, 0, &x), 0);
  x->child.id = 9;
  ikeMsgContext ctx{};
  ctx.sa = sa;
  ctx.xchg = x;
  ASSERT_EQ(IKE_xchgOut(&ctx), 0);
  EXPECT_EQ(x->state, 11);
  EXPECT_EQ(g_quickSends, 1);
  for (int i = 0; i < 6; ++i) {
    advance(3000);
    // The SA has to look alive throughout, so that the exchange's own timer is the one under test.
    sa->lastActivityMs = env().now;
    tick();
  }
  // 18 s: resent at 3.8 s intervals on 3 s ticks -> at 6, 9(no), 12, 18 ...
  EXPECT_GE(g_quickSends, 4);
  EXPECT_EQ(x->state, 11);
  EXPECT_EQ(x->child.state, 11);
  EXPECT_EQ(countStatus(1, 0), 0);
  // One millisecond past the 20 s counted from the start of the exchange; resends in between don't
  // extend it.
  env().now = x->startMs + 20001;
  sa->lastActivityMs = env().now;
  tick();
  EXPECT_TRUE(x->flags & IKE_XCHG_DELETED);
  ASSERT_EQ(countStatus(1, 0), 1);
  EXPECT_EQ(env().status.back().id, 9u);
  EXPECT_EQ(env().status.back().reason, ERR_IKE_TIMEOUT);
}

int g_msg3Sends = 0;
bool g_commit = false;
// Message 3 of our Quick Mode; without a commit request nothing else follows it.
int32_t quickMsg3Out(ikeMsgContext *ctx) {
  ++g_msg3Sends;
  std::memset(ctx->cursor, 0, 8);
  ctx->cursor += 8;
  if (!g_commit)
    ctx->xchg->state = IKE_STATE_QUICK_I2C;
  return 0;
}

// Waiting for the gateway's CONNECTED, message 3 is resent; once the exchange is finished it
// never is (the gateway took a second copy for a broken request), and its time-out ends it
// without a child failure.
TEST_F(SaStore, FinishedQuickModeIsNotResent) {
  const ikeStateInfo q1{nullptr, countingOut};
  const ikeStateInfo q2{nullptr, quickMsg3Out};
  IKE_setStateInfo(IKE_STATE_QUICK_I1, &q1);
  IKE_setStateInfo(IKE_STATE_QUICK_I2, &q2);
  struct Case {
    bool commit;
    uint8_t stateAfterMsg3;
    bool resent;
  };
  const Case cases[] = {{true, IKE_STATE_QUICK_I2C, true}, {false, IKE_STATE_QUICK_I_DONE, false}};
  // Each case takes the next address, so its SA is no duplicate of the one before.
  uint32_t peer = 0xC0000201;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commit ? "waiting for CONNECTED" : "finished");
    g_commit = c.commit;
    ikeSa *sa = makeSa(peer++, true);
    sa->lifeSecs = 0;
    sa->flags |= IKE_SA_FLAG_KEYS_READY;
    sa->cipherSuite = IKE_getCipherSuite(1);
    sa->hashSuite = IKE_getHashSuite(0);
    sa->encKeyLen = 16;
    ikeXchg *x = nullptr;
    ASSERT_EQ(IKE_newIPsecSa(sa, 0, &x), 0);
    x->child.id = 7;
    ikeMsgContext ctx{};
    ctx.sa = sa;
    ctx.xchg = x;
    ASSERT_EQ(IKE_xchgOut(&ctx), 0);  // message 1
    advance(500);
    g_msg3Sends = 0;
    // Calling the send path directly stands in for receiving message 2, which would lead to the
    // same state.
    ASSERT_EQ(IKE_xchgOut(&ctx), 0);  // the answer came: message 3
    ASSERT_EQ(x->state, c.stateAfterMsg3);
    // Status records pile up over both cases, so the check below looks at the difference.
    const int failuresBefore = countStatus(1, 0);
    for (int i = 0; i < 6; ++i) {
      advance(3000);
      sa->lastActivityMs = env().now;
      tick();
    }
    if (c.resent) {
      EXPECT_GE(g_msg3Sends, 4);
    } else {
      EXPECT_EQ(g_msg3Sends, 1);
      EXPECT_EQ(x->child.state, IKE_STATE_QUICK_I_DONE);
    }
    EXPECT_EQ(x->state, c.stateAfterMsg3);
    EXPECT_FALSE(x->flags & IKE_XCHG_DELETED);
    env().now = x->startMs + 20001;
    sa->lastActivityMs = env().now;
    tick();
    EXPECT_TRUE(x->flags & IKE_XCHG_DELETED);
    // The time-out removes the exchange in both cases, but a finished one has delivered its child,
    // and reporting a failure would tell the host that a working child had died.
    EXPECT_EQ(countStatus(1, 0) - failuresBefore, c.resent ? 1 : 0);
  }
  g_commit = false;
}

} // namespace

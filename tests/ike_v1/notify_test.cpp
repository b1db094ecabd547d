// Notifications the gateway sends outside the protected exchanges: an unprotected
// TRY_NEW_UDP_PORT is only a hint, a protected one ends the negotiation once; R-U-THERE is
// answered only when the gateway announced DPD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ike/core/ike.h"
#include "ike/v1/ikev1.h"
#include "ike/v1/ikev1_int.h"
#include "ike/engine_hooks.h"
#include "support/case_name.h"

namespace {

using Bytes = std::vector<uint8_t>;
int g_sent = 0;
int g_status = 0;
int32_t sendCb(const vsk_ipaddr *, uint16_t, const uint8_t *, uint32_t, uint32_t, uint8_t) {
  ++g_sent;
  return 0;
}
int32_t g_statusReason = 0;  // the ending SA's reason at its last status
void statusCb(int32_t cat, int32_t, uint32_t, void *record, void *) {
  if (cat != IKE_STATUS_CAT_IKESA)
    return;
  ++g_status;
  g_statusReason = record ? static_cast<ikeSa *>(record)->merror : 0;
}
int32_t hostCb(vsk_ipaddr *out, uint32_t) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = 0xC0000202;
  return 0;
}

Bytes notify(uint16_t type, uint8_t spiSize, Bytes data) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 1, 1, spiSize, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  b.insert(b.end(), spiSize, 0xAB);
  b.insert(b.end(), data.begin(), data.end());
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

class Notify : public ::testing::Test {
protected:
  void SetUp() override {
    ike_test::installPlainEngineHooks();
    ASSERT_EQ(IKE_init(), 0);
    IKEv1_init();
    ikeSettings *s = IKE_ikeSettings();
    s->funcPtrIkeXchgSend = sendCb;
    s->funcPtrIkeGetHostAddr = hostCb;
    s->funcPtrIkeStatus = statusCb;
    vsk_ipaddr gw{};
    gw.family = VSK_AF_INET;
    gw.addr.v4 = 0xC0000201;
    sa_ = IKE_newSa(&gw, 4500, nullptr, 1, 0);
    ASSERT_NE(sa_, nullptr);
    g_sent = g_status = 0;
  }
  void TearDown() override {
    IKEv1_shutdown();
    IKE_shutdown();
  }
  int32_t feed(const Bytes &payload, bool encrypted, bool authenticated) {
    msg_.assign(28, 0);
    msg_[18] = 5;
    msg_[19] = encrypted ? 1 : 0;
    msg_[23] = 9;
    msg_.insert(msg_.end(), payload.begin(), payload.end());
    ikeMsgContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.header = msg_.data();
    ctx.cursor = msg_.data() + 28;
    ctx.remaining = static_cast<uint32_t>(payload.size());
    ctx.nextPayload = ikev1::NP_N;
    ctx.sa = sa_;
    if (authenticated) {
      // As after a verified HASH(1): straight to the notify parser.
      ctx.flags |= ikev1::CF_HASH_OK;
      return ikev1::InNotify(&ctx);
    }
    return ikev1::info_in(&ctx);
  }
  ikeSa *sa_ = nullptr;
  Bytes msg_;
};

TEST_F(Notify, UnprotectedTryNewPortIsOnlyAHint) {
  sa_->state = IKE_STATE_MAIN_I_DONE;
  EXPECT_EQ(feed(notify(37002, 0, {}), false, false), 0);
  EXPECT_EQ(sa_->merror, 0);
  EXPECT_EQ(g_status, 0);
  // Once the keys are ready it must come protected at all.
  sa_->flags |= IKE_SA_FLAG_KEYS_READY;
  EXPECT_EQ(feed(notify(37002, 0, {}), false, false), ERR_IKE_ENCRYPTION_FLAG);
  EXPECT_EQ(sa_->merror, 0);
  // Protected and authenticated: the negotiation ends, reported once.
  EXPECT_EQ(feed(notify(37002, 0, {}), true, true), ERR_IKE_BAD_PORT);
  EXPECT_EQ(sa_->merror, ERR_IKE_BAD_PORT);
  EXPECT_EQ(g_status, 1);
}

TEST_F(Notify, DpdIsAnsweredOnlyWhenAnnounced) {
  Bytes seq = {0, 0, 0, 7};
  sa_->dpdSeq = 0;
  EXPECT_EQ(feed(notify(36136, 16, seq), true, true), 0);
  EXPECT_EQ(g_sent, 0);
  sa_->dpdSeq = 5;
  EXPECT_EQ(feed(notify(36136, 16, seq), true, true), 0);
  EXPECT_EQ(g_sent, 1);
  // A sequence number of the wrong size is malformed.
  EXPECT_EQ(feed(notify(36136, 16, {0, 7}), true, true), ERR_IKE_BAD_EXCHANGE);
}

TEST_F(Notify, ResponderLifetimeLowersOnlyOurOwnSa) {
  Bytes life = {0x80, 11, 0, 1, 0x80, 12, 0x0e, 0x10};  // seconds, 3600
  sa_->lifeSecs = 28800;
  EXPECT_EQ(feed(notify(24576, 0, life), true, true), 0);
  EXPECT_EQ(sa_->lifeSecs, 3600u);
  // A larger value never raises it.
  Bytes longer = {0x80, 11, 0, 1, 0, 12, 0, 4, 0, 1, 0x51, 0x80};
  EXPECT_EQ(feed(notify(24576, 0, longer), true, true), 0);
  EXPECT_EQ(sa_->lifeSecs, 3600u);
  // On an SA the gateway started nothing changes.
  sa_->flags &= ~IKE_SA_FLAG_INITIATOR;
  sa_->lifeSecs = 28800;
  EXPECT_EQ(feed(notify(24576, 0, life), true, true), 0);
  EXPECT_EQ(sa_->lifeSecs, 28800u);
}

TEST_F(Notify, ProtectedNotificationsRefusedInTheClear) {
  EXPECT_EQ(feed(notify(24578, 16, {}), false, false), ERR_IKE_ENCRYPTION_FLAG);  // INITIAL-CONTACT
  EXPECT_EQ(feed(notify(24576, 0, {0x80, 11, 0, 1, 0x80, 12, 0x0e, 0x10}), false, false), ERR_IKE_ENCRYPTION_FLAG);
  Bytes truncated = notify(16384, 4, {});
  truncated[3] = 60;  // longer than the message
  EXPECT_EQ(feed(truncated, true, true), ERR_IKE_BAD_LENGTH);
}

}  // namespace

namespace {

// The gateway refusing our authentication ends the negotiation at once, with a reason that is
// published as an authentication failure (not a time-out followed by TCP 443).
TEST_F(Notify, AuthenticationFailedEndsTheNegotiationAtOnce) {
  sa_->flags |= IKE_SA_FLAG_INITIATOR;
  sa_->state = IKE_STATE_MAIN_I2;  // before the keys: the gateway can only send it in the clear
  EXPECT_EQ(feed(notify(24, 0, {}), false, false), ERR_IKE_AUTH_REFUSED);
  EXPECT_NE(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
  EXPECT_EQ(g_status, 1);
}

TEST_F(Notify, RefusalWhileThePromptIsOpenIsToldWithItsReason) {
  // After Main Mode the gateway's XAuth request waits for the user; the gateway then refuses
  // us: the SA's end must carry that refusal, which the host can tell the user, not the mark
  // of the parked request, for which it tells nothing.
  sa_->flags |= IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_XAUTH_PENDING | IKE_SA_FLAG_KEYS_READY;
  sa_->state = IKE_STATE_MAIN_I_DONE;
  sa_->merror = STATUS_IKE_PENDING;
  g_statusReason = 0;
  EXPECT_EQ(feed(notify(24, 0, {}), true, true), -8952);
  EXPECT_NE(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
  EXPECT_EQ(g_status, 1);
  EXPECT_EQ(g_statusReason, -8952);
}

TEST_F(Notify, AuthenticationFailedInTheClearIsIgnoredOnceKeysExist) {
  // XAuth was negotiated, but Main Mode is not through: the refusal is still of our key.
  sa_->flags |= IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_KEYS_READY | IKE_SA_FLAG_XAUTH_PENDING;
  sa_->state = IKE_STATE_MAIN_I4;
  EXPECT_EQ(feed(notify(24, 0, {}), false, false), 0);
  EXPECT_EQ(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
  // Protected and verified (or while message 6 is due): the end.
  EXPECT_EQ(feed(notify(24, 0, {}), true, true), ERR_IKE_AUTH_REFUSED);
  EXPECT_NE(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
}

TEST_F(Notify, UnreadableProtectedAnswerToMessageFiveIsAWrongKey) {
  // With another preshared key the gateway's keys differ: its answer to our message 5 (a
  // protected notification) does not verify under ours.
  sa_->flags |= IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_KEYS_READY;
  sa_->state = IKE_STATE_MAIN_I4;
  EXPECT_EQ(feed(notify(16, 0, {}), true, false), ERR_IKE_AUTH_REFUSED);
  EXPECT_NE(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
  EXPECT_EQ(g_status, 1);
}

}  // namespace

namespace {

// The gateway accepting none of our proposals ends the negotiation at once with that reason
// (no resends of message 1 into the time-out and the TCP 443 fallback); in the clear it counts
// only while no keys exist, and a Quick Mode refusal ends only the Quick Mode it names.
struct NoProposalCase {
  const char *what;
  uint32_t flags;
  IkeV1State state;
  bool encrypted, authenticated;
  int32_t result;
  bool deleted;
};
const NoProposalCase kNoProposalCases[] = {
    {"answer to message 1", IKE_SA_FLAG_INITIATOR, IKE_STATE_MAIN_I2, false, false, ERR_IKE_NO_PROPOSAL_CHOSEN, true},
    {"in the clear after our keys", IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_KEYS_READY, IKE_STATE_MAIN_I4, false, false, 0, false},
    {"protected and verified after our keys", IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_KEYS_READY, IKE_STATE_MAIN_I4, true, true,
     ERR_IKE_NO_PROPOSAL_CHOSEN, true},
    {"on an SA the gateway started", 0, IKE_STATE_MAIN_R2, false, false, 0, false},
};

class NotifyNoProposal : public Notify, public ::testing::WithParamInterface<NoProposalCase> {};

TEST_P(NotifyNoProposal, NoProposalChosenEndsTheNegotiationAtOnce) {
  const NoProposalCase &c = GetParam();
  sa_->flags = (sa_->flags & ~IKE_SA_FLAG_INITIATOR) | c.flags;
  sa_->state = c.state;
  EXPECT_EQ(feed(notify(14, 0, {}), c.encrypted, c.authenticated), c.result);
  EXPECT_EQ((sa_->flags & IKE_SA_FLAG_DELETED) != 0, c.deleted);
  EXPECT_EQ(g_status, c.deleted ? 1 : 0);
  if (c.deleted) {
    EXPECT_EQ(sa_->merror, ERR_IKE_NO_PROPOSAL_CHOSEN);
  }
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyNoProposal, ::testing::ValuesIn(kNoProposalCases), kova::test::whatNames());

TEST_F(Notify, NoProposalChosenForQuickModeEndsOnlyThatExchange) {
  sa_->flags |= IKE_SA_FLAG_INITIATOR | IKE_SA_FLAG_KEYS_READY | IKE_SA_FLAG_CONFIRMED;
  sa_->state = IKE_STATE_MAIN_I_DONE;
  auto quick = [&](int i, uint32_t spi) {
    ikeXchg &x = sa_->xchg[i];
    x.flags = IKE_XCHG_USED | IKE_XCHG_INITIATOR;
    x.state = IKE_STATE_QUICK_I2;
    x.child.flags = IPSEC_SA_USED | IPSEC_SA_INITIATOR;
    x.child.state = IKE_STATE_QUICK_I2;
    x.child.numProtos = 1;
    x.child.protos[0].spiI = spi;
    return &x;
  };
  ikeXchg *named = quick(0, 0x11223344);
  ikeXchg *other = quick(1, 0x55667788);
  Bytes n = {0, 0, 0, 0, 0, 0, 0, 1, 3, 4, 0, 14, 0x11, 0x22, 0x33, 0x44};
  n[3] = static_cast<uint8_t>(n.size());
  // Unverified it changes nothing; verified it ends the Quick Mode whose SPI it names.
  EXPECT_EQ(feed(n, true, false), ERR_IKE_BAD_HASH);
  EXPECT_EQ(named->flags & IKE_XCHG_DELETED, 0u);
  EXPECT_EQ(feed(n, true, true), 0);
  EXPECT_NE(named->flags & IKE_XCHG_DELETED, 0u);
  EXPECT_EQ(named->child.merror, ERR_IKE_NO_PROPOSAL_CHOSEN);
  EXPECT_EQ(other->flags & IKE_XCHG_DELETED, 0u);
  EXPECT_EQ(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
  // A zero SPI names none: the Quick Mode still waiting for its answer is the one refused.
  Bytes zero = n;
  std::fill(zero.end() - 4, zero.end(), 0);
  EXPECT_EQ(feed(zero, true, true), 0);
  EXPECT_NE(other->flags & IKE_XCHG_DELETED, 0u);
  EXPECT_EQ(other->child.merror, ERR_IKE_NO_PROPOSAL_CHOSEN);
  EXPECT_EQ(sa_->flags & IKE_SA_FLAG_DELETED, 0u);
}

}  // namespace

// The responder's choice among a gateway's offers: the phase-1 transform of a Main Mode the
// gateway starts, the Quick Mode bundle (AH, ESP, IPComp) under local policy, and the
// lifetimes the responder sends back in RESPONDER-LIFETIME.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/v1/ikev1.h"
#include "ike/v1/ikev1_int.h"
#include "kit/ipsec/ipsec.h"
#include "ike/engine_hooks.h"
#include "support/case_name.h"

using namespace ikev1;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high byte first, as ISAKMP fields go on the wire: 0x0E10 becomes 0E 10. The other
// builders put their two-byte values through here.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Short attribute form: the top bit of the type says that the two bytes after it are the value
// itself, not a length. basic(b, 14, 256) appends 80 0E 01 00.
void basic(Bytes &b, uint16_t type, uint16_t v) {
  put16(b, static_cast<uint16_t>(0x8000 | type));
  put16(b, v);
}
// Bytes 2 and 3 of a payload hold its whole length, header included. Call it after the body is
// appended, on a buffer of at least four bytes; appending later would leave the length too small.
void setLen(Bytes &b) {
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
}

// The first byte chains the transforms: NP_T says another follows, 0 ends the list. `num` is the
// number by which the answer names this transform, and the attributes start at offset 8.
Bytes transform(uint8_t num, uint8_t id, const Bytes &attrs, bool last) {
  Bytes t = {static_cast<uint8_t>(last ? 0 : NP_T), 0, 0, 0, num, id, 0, 0};
  t.insert(t.end(), attrs.begin(), attrs.end());
  setLen(t);
  return t;
}

// Twelve header bytes come before the proposals: the generic header, the four-byte DOI, whose low
// byte is `doi`, and the four-byte situation with value 1. Offsets into an SA payload in the tests
// start from this 12.
Bytes saPayload(const Bytes &proposals, uint8_t doi = 1) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, doi, 0, 0, 0, 1};
  b.insert(b.end(), proposals.begin(), proposals.end());
  setLen(b);
  return b;
}

// ---- Phase 1 ------------------------------------------------------------------------------

struct P1 {
  // The fields hold raw attribute values as sent, so a case can carry numbers the engine does not
  // know. A zero in `keyBits` leaves its attribute out of the offer altogether, as does a zero in
  // `lifeSecs`.
  uint16_t method, group, hash, encr, keyBits;
  uint32_t lifeSecs;
};

Bytes p1Attrs(const P1 &p) {
  Bytes a;
  basic(a, 1, p.encr);
  basic(a, 2, p.hash);
  basic(a, 3, p.method);
  basic(a, 4, p.group);
  if (p.lifeSecs) {
    // A duration has no unit of its own, so the life type (1, seconds) goes right before it. The
    // duration uses the short form and so has to fit in 16 bits; 3600 does.
    basic(a, 11, 1);
    basic(a, 12, static_cast<uint16_t>(p.lifeSecs));
  }
  if (p.keyBits)
    basic(a, 14, p.keyBits);
  return a;
}

// One proposal without an SPI, its transform count in byte 7. Transforms are numbered from 1 in
// list order, so number n is ts[n - 1], which the choice test uses to look up the expected
// lifetime.
Bytes p1Offer(const std::vector<P1> &ts, uint8_t protocol = 1, uint8_t tid = 1) {
  Bytes prop = {0, 0, 0, 0, 1, protocol, 0, static_cast<uint8_t>(ts.size())};
  for (size_t i = 0; i < ts.size(); ++i) {
    Bytes t = transform(static_cast<uint8_t>(i + 1), tid, p1Attrs(ts[i]), i + 1 == ts.size());
    prop.insert(prop.end(), t.begin(), t.end());
  }
  setLen(prop);
  return prop;
}

const P1 kXauthPsk{65002, 14, 4, 7, 256, 3600};  // the responder is the XAuth client
// Differs from kXauthPsk in the method number alone, so when it is refused the authentication
// method is the cause.
const P1 kXauthPskWrongSide{65001, 14, 4, 7, 256, 3600};
const P1 kPlainPsk{1, 14, 4, 7, 256, 3600};

int32_t hostAddr(vsk_ipaddr *out, uint32_t) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = 0xC0000202;
  return 0;
}

class MainResponder : public ::testing::Test {
protected:
  // Builds a responder SA through the engine's own IKE_newSa, with XAuth required by default. InSa
  // is then called directly, without a received packet, so the state is asserted here: a failure
  // in setup must not look like a refused offer.
  void SetUp() override {
    ike_test::installPlainEngineHooks();
    ASSERT_EQ(IKE_init(), 0);
    IKEv1_init();
    IKE_ikeSettings()->funcPtrIkeGetHostAddr = hostAddr;
    ASSERT_EQ(IKE_initServer(nullptr, "labsecret", 9, 0), 0);
    IKE_ikeSettings()->xauthRole = 1;
    IKE_ikeSettings()->xauthMode = 9;
    vsk_ipaddr gw{};
    gw.family = VSK_AF_INET;
    gw.addr.v4 = 0xC0000201;
    const uint8_t icky[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sa_ = IKE_newSa(&gw, 4500, icky, 1, 0);
    ASSERT_NE(sa_, nullptr);
    ASSERT_EQ(sa_->state, IKE_STATE_MAIN_R1);
  }
  void TearDown() override {
    IKEv1_shutdown();
    IKE_shutdown();
  }
  // Feeds one SA payload to InSa. The payload is copied into msg_ because the context keeps a
  // pointer into it and the callers pass temporaries. The context is cleared each time, so
  // notifyBack belongs to this offer, while sa_ carries over from one call to the next.
  int32_t offer(const Bytes &sa) {
    msg_ = sa;
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.cursor = msg_.data();
    ctx_.remaining = static_cast<uint32_t>(msg_.size());
    ctx_.nextPayload = NP_SA;
    ctx_.sa = sa_;
    return InSa(&ctx_);
  }
  ikeSa *sa_ = nullptr;
  Bytes msg_;
  ikeMsgContext ctx_{};
};

struct TransformChoiceCase {
  const char *what;
  std::vector<P1> transforms;
  uint8_t xauthRole;
  // The refusals in the table share one general status; `reason` tells them apart. `chosen` is the
  // transform number counted from 1, and 0 where nothing is taken.
  int32_t status;
  uint16_t notify;
  int32_t reason;        // the SA's merror after a refusal
  uint8_t chosen;        // transform number taken
};
// Refused rows have one unacceptable value each, so the reason points at that value. Rows with two
// transforms put the bad one first: number 2 being chosen shows that a refused transform is passed
// over and does not end the search.
const TransformChoiceCase kTransformChoiceCases[] = {
    {"XAuth with the responder as client", {kXauthPsk}, 1, 0, 0, 0, 1},
    {"the initiator's XAuth side is skipped", {kXauthPskWrongSide, kXauthPsk}, 1, 0, 0, 0, 2},
    {"plain PSK while XAuth is required", {kPlainPsk}, 1, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_AUTH_METHOD, 0},
    {"plain PSK without XAuth", {kPlainPsk}, 0, 0, 0, 0, 1},
    {"unknown group", {{65002, 99, 4, 7, 256, 0}}, 1, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_GROUP, 0},
    {"unknown cipher", {{65002, 14, 4, 99, 0, 0}}, 1, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_CIPHER, 0},
    {"key length not a multiple of 8", {{65002, 14, 4, 7, 250, 0}}, 1, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_BAD_KEY_SIZE, 0},
    {"unknown hash, then a good one", {{65002, 14, 99, 7, 256, 0}, kXauthPsk}, 1, 0, 0, 0, 2},
};

class MainResponderTransformChoice : public MainResponder,
                                     public ::testing::WithParamInterface<TransformChoiceCase> {};

TEST_P(MainResponderTransformChoice, ChoosesTheFirstAcceptableTransform) {
  const TransformChoiceCase &c = GetParam();
  // SetUp has already set the role to 1, so the row's value must replace it before the offer is
  // judged.
  IKE_ikeSettings()->xauthRole = c.xauthRole;
  EXPECT_EQ(offer(saPayload(p1Offer(c.transforms))), c.status);
  EXPECT_EQ(ctx_.notifyBack, c.notify);
  if (c.status == 0) {
    ASSERT_NE(p1(sa_), nullptr);
    EXPECT_EQ(p1(sa_)->chosenTransform, c.chosen);
    EXPECT_EQ(sa_->lifeSecs, c.transforms[c.chosen - 1].lifeSecs);
    EXPECT_EQ((sa_->flags & IKE_SA_FLAG_XAUTH_PENDING) != 0, c.xauthRole != 0);
    // The four bytes left out are the generic payload header. With kXauthPsk alone there are 7
    // attributes of 4 bytes, so the transform is 36, the proposal 44 and the payload 56 bytes, of
    // which 52 are kept.
    EXPECT_EQ(p1(sa_)->saib.size(), msg_.size() - 4);  // HASH_I/HASH_R cover the offer as received
  } else {
    EXPECT_EQ(sa_->merror, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(MainResponder, MainResponderTransformChoice, ::testing::ValuesIn(kTransformChoiceCases),
                         kova::test::whatNames());

// These offers end with an error of their own, not with the general "no proposal chosen": a wrong
// DOI (2), a wrong protocol (3) and a wrong transform id (2) stop the parse before any choice
// between transforms.
TEST_F(MainResponder, MalformedOffersAreAnsweredWithTheirNotify) {
  EXPECT_EQ(offer(saPayload(p1Offer({kXauthPsk}), 2)), ERR_IKE_BAD_EXCHANGE);
  EXPECT_EQ(ctx_.notifyBack, N_DOI_NOT_SUPPORTED);
  EXPECT_EQ(offer(saPayload(p1Offer({kXauthPsk}, 3))), ERR_IKE_BAD_PROTOCOL);
  EXPECT_EQ(ctx_.notifyBack, N_INVALID_PROTOCOL_ID);
  EXPECT_EQ(offer(saPayload(p1Offer({kXauthPsk}, 1, 2))), ERR_IKE_BAD_TRANSFORM);
  EXPECT_EQ(ctx_.notifyBack, N_INVALID_TRANSFORM_ID);
  // A transform count above what the proposal holds: no transform follows the first.
  Bytes prop = p1Offer({kXauthPsk});
  // Byte 7 of the proposal is its transform count. The lengths stay right, so the count is the one
  // thing that disagrees with the content.
  prop[7] = 2;
  EXPECT_EQ(offer(saPayload(prop)), ERR_IKE_BAD_TRANSFORM);
}

// Offers two transforms of which the second is acceptable, then has OutSa write the answer from
// what InSa stored in the SA. The number must stay 2 although the answer holds a single transform,
// since the initiator matches it against its own list.
TEST_F(MainResponder, AnswerCarriesTheChosenTransformUnderItsNumber) {
  ASSERT_EQ(offer(saPayload(p1Offer({kXauthPskWrongSide, kXauthPsk}))), 0);
  Bytes out(512, 0);
  ikeMsgContext o{};
  o.cursor = out.data();
  o.remaining = static_cast<uint32_t>(out.size());
  o.sa = sa_;
  ASSERT_EQ(OutSa(&o), 0);
  // SA header 12, proposal header 8, then the one transform.
  EXPECT_EQ(out[12 + 7], 1);   // one transform
  const uint8_t *t = out.data() + 20;
  EXPECT_EQ(t[4], 2);          // the initiator's number for it
  EXPECT_EQ(t[5], 1);          // KEY_IKE
  // The comparison is byte by byte, so the order counts: method, group, hash, cipher, lifetime,
  // key length. It is not the order p1Attrs offers them in, which shows that the answer is built
  // anew and not copied from the offer.
  Bytes want;
  basic(want, 3, 65002);
  basic(want, 4, 14);
  basic(want, 2, 4);
  basic(want, 1, 7);
  basic(want, 11, 1);
  basic(want, 12, 3600);
  basic(want, 14, 256);
  EXPECT_EQ(Bytes(t + 8, t + 8 + want.size()), want);
}

// The gateway's phase-1 lifetime against our maximum of 3600 s: a longer one is lowered and
// told in RESPONDER-LIFETIME, a shorter one gets no notify.
class MainResponderLifetime : public MainResponder, public ::testing::WithParamInterface<bool> {};

TEST_P(MainResponderLifetime, ResponderLifetimeLowersOnlyALongerLifetime) {
  const bool longer = GetParam();
  Bytes out(256, 0);
  ikeMsgContext o{};
  o.cursor = out.data();
  o.remaining = static_cast<uint32_t>(out.size());
  o.sa = sa_;
  IKE_ikeSettings()->ikeLifetimeMax = 3600;
  IKE_ikeSettings()->ikeLifetimeKBytesMax = 0;
  if (!longer) {
    // A gateway asking for less gets no notify.
    sa_->lifeSecs = 1800;
    // Success with the cursor unmoved is how the writer reports that there was nothing to send.
    ASSERT_EQ(OutInfoRespLife1(&o), 0);
    EXPECT_EQ(o.cursor, out.data());
    EXPECT_EQ(sa_->lifeSecs, 1800u);
    return;
  }
  sa_->lifeSecs = 28800;
  ASSERT_EQ(OutInfoRespLife1(&o), 0);
  EXPECT_EQ(sa_->lifeSecs, 3600u);
  // Twenty bytes: header with length 20, DOI 1, protocol 1 with no SPI, notify type 0x6000
  // (RESPONDER-LIFETIME), then life type 1 for seconds and duration 0x0E10, which is 3600.
  Bytes want = {0, 0, 0, 20, 0, 0, 0, 1, 1, 0, 0x60, 0x00, 0x80, 11, 0, 1, 0x80, 12, 0x0e, 0x10};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), want);
  // Computed once: a rebuilt message 6 carries the same notify.
  ikeMsgContext again{};
  Bytes out2(256, 0);
  again.cursor = out2.data();
  again.remaining = 256;
  again.sa = sa_;
  // By now lifeSecs is already 3600 and no longer above the maximum. Comparing again would write
  // nothing, so the notify has to come from what the first call remembered.
  ASSERT_EQ(OutInfoRespLife1(&again), 0);
  EXPECT_EQ(Bytes(out2.begin(), out2.begin() + 20), want);
}

INSTANTIATE_TEST_SUITE_P(MainResponder, MainResponderLifetime, ::testing::Bool(),
                         kova::test::flagNames("LongerLifetime", "ShorterLifetime"));

// ---- Quick Mode ---------------------------------------------------------------------------

// What local policy answers, by IP protocol (50 ESP, 51 AH), and the lifetimes it gives.
int32_t g_espAnswer = 0;
int32_t g_ahAnswer = 0;
// Zero stands for a policy without a lifetime of its own; the lifetime table uses it to let the
// configured maximum decide.
uint32_t g_policySecs = 0;
int g_asked = 0;
// Stands in for local policy and counts the questions. Protocol 51 gets the AH answer, anything
// else the ESP one. A negative answer is a refusal and leaves the request's lifetime untouched.
int32_t policyDouble(ikeKeyAddRequest *req) {
  ++g_asked;
  int32_t s = req->ipProto == 51 ? g_ahAnswer : g_espAnswer;
  if (s >= 0)
    req->lifeSecs = g_policySecs;
  return s;
}

// Protocol numbers as proposals carry them. They are not the IP protocol numbers 50 and 51 that
// policyDouble sees.
enum : uint8_t { AH = 2, ESP = 3, IPCOMP = 4 };

// One proposal payload: AH carries HMAC-SHA2-256 (transform 5), ESP AES-CBC-256 with it,
// IPComp DEFLATE. `group` adds a PFS group, `life` an SA lifetime in seconds.
Bytes entry(uint8_t num, uint8_t protocol, bool last, uint8_t espId = 12, uint16_t group = 0,
            uint16_t life = 0, uint8_t spiSize = 4) {
  Bytes a;
  basic(a, 5, 5);
  // AES-CBC takes several key sizes and so needs the length attribute. For another cipher id, such
  // as the unknown 99, it is left out, so that the cipher itself is what gets refused.
  if (protocol == ESP && espId == 12)
    basic(a, 6, 256);
  if (life) {
    basic(a, 1, 1);
    basic(a, 2, life);
  }
  if (group)
    basic(a, 3, group);
  // The mode stays the last attribute: the NAT test turns tunnel into UDP tunnel by overwriting
  // the last byte of the finished proposal.
  basic(a, 4, 1);  // tunnel
  uint8_t id = protocol == AH ? 5 : protocol == ESP ? espId : 2;
  Bytes p = {static_cast<uint8_t>(last ? 0 : NP_P), 0, 0, 0, num, protocol, spiSize, 1};
  // The SPI repeats one byte made from the protocol: AH gives 0x12121212 and ESP 0x13131313, which
  // the choice table checks for in spiI.
  for (uint8_t i = 0; i < spiSize; ++i)
    p.push_back(static_cast<uint8_t>(0x10 + protocol));
  Bytes t = transform(1, id, a, true);
  p.insert(p.end(), t.begin(), t.end());
  setLen(p);
  return p;
}

// Joins proposal payloads into one list. Neighbours with the same number form a bundle to be taken
// or refused together; different numbers are alternatives. `last` must be true just for the final
// entry, since it ends the chain.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

class QuickResponder : public ::testing::Test {
protected:
  // Unlike the Main Mode fixture, the SA is a plain member that is given two addresses and never
  // enters the engine through IKE_newSa. The policy answers are globals, so they are reset here to
  // keep one test's refusals out of the next.
  void SetUp() override {
    ike_test::installPlainEngineHooks();
    ASSERT_EQ(IKE_init(), 0);
    IKEv1_init();
    IKE_setKeyReady(policyDouble);
    g_espAnswer = g_ahAnswer = 0;
    g_policySecs = 0;
    g_asked = 0;
    sa_.hostAddr.family = sa_.peerAddr.family = VSK_AF_INET;
    sa_.hostAddr.addr.v4 = 0xC0000202;
    sa_.peerAddr.addr.v4 = 0xC0000201;
  }
  void TearDown() override {
    IKE_setKeyReady(nullptr);
    IKEv1_shutdown();
    IKE_shutdown();
  }
  // Starts a fresh exchange for each offer, so the protocols, PFS group and merror of an earlier
  // one cannot show through. sa_ and g_asked do carry over between calls.
  int32_t offer(const Bytes &proposals) {
    msg_ = saPayload(proposals);
    std::memset(&x_, 0, sizeof x_);
    x_.flags = IKE_XCHG_USED;
    x_.state = IKE_STATE_QUICK_R1;
    x_.child.flags = IPSEC_SA_USED;
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.cursor = msg_.data();
    ctx_.remaining = static_cast<uint32_t>(msg_.size());
    ctx_.nextPayload = NP_SA;
    ctx_.sa = &sa_;
    ctx_.xchg = &x_;
    // The selectors must be copied after x_ is cleared, or the memset would wipe them.
    for (int side = 0; side < 2; ++side) {
      x_.child.selStart[side] = selStart_[side];
      x_.child.selEnd[side] = selEnd_[side];
    }
    return InSa(&ctx_);
  }
  ikeSa sa_{};
  ikeXchg x_{};
  // The identities of the offer as Quick Mode read them: [0] the gateway's side, [1] ours.
  vsk_ipaddr selStart_[2]{}, selEnd_[2]{};
  Bytes msg_;
  ikeMsgContext ctx_{};
};

TEST_F(QuickResponder, ProposalChoiceTable) {
  // A refusal other than ERR_IPSEC_NOT_IN_POLICY: it rules out the bundle at hand, and the search
  // goes on with the next proposal.
  constexpr int32_t kKitRefuses = -8854;
  struct Case {
    const char *what;
    Bytes offer;
    int32_t ahAnswer;
    int32_t status;
    uint16_t notify;
    int32_t reason;               // the child SA's merror
    uint8_t proposal;             // number taken
    std::vector<uint8_t> protos;  // protocols of the bundle taken
  } cases[] = {
      {"ESP alone", entry(1, ESP, true), 0, 0, 0, 0, 1, {ESP}},
      {"IPComp first, ESP second", cat({entry(1, IPCOMP, false), entry(2, ESP, true)}), 0, 0, 0, 0, 2, {ESP}},
      {"IPComp with ESP in one bundle, ESP alone next",
       cat({entry(1, IPCOMP, false), entry(1, ESP, false), entry(2, ESP, true)}), 0, 0, 0, 0, 2, {ESP}},
      {"IPComp only", entry(1, IPCOMP, true), 0, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_BAD_PROTOCOL, 0, {}},
      {"AH and ESP admitted by policy", cat({entry(1, AH, false), entry(1, ESP, true)}), 0, 0, 0, 0, 1, {AH, ESP}},
      {"AH refused by policy, ESP alone next", cat({entry(1, AH, false), entry(1, ESP, false), entry(2, ESP, true)}),
       kKitRefuses, 0, 0, 0, 2, {ESP}},
      {"AH refused by policy, nothing else", cat({entry(1, AH, false), entry(1, ESP, true)}), kKitRefuses,
       ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, kKitRefuses, 0, {}},
      {"three protocols in one bundle", cat({entry(1, AH, false), entry(1, ESP, false), entry(1, ESP, true)}), 0,
       ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, 0, 0, {}},
      {"unknown ESP cipher", entry(1, ESP, true, 99), 0, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_CIPHER, 0, {}},
      {"unsupported PFS group", entry(1, ESP, true, 12, 99), 0, ERR_IKE_NO_PROPOSAL_CHOSEN, N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_GROUP, 0, {}},
      {"SPI of 16 bytes", entry(1, ESP, true, 12, 0, 0, 16), 0, ERR_IKE_BAD_SPI_SIZE, N_INVALID_SPI, 0, 0, {}},
      {"unknown protocol", entry(1, 9, true), 0, ERR_IKE_BAD_PROTOCOL, N_INVALID_PROTOCOL_ID, 0, 0, {}},
  };
  // In the row where AH is refused and ESP alone comes next, the ESP half of bundle 1 falls with
  // its AH, and proposal 2 is taken. Its expected merror is 0, so the reason for the earlier
  // refusal must not outlast a later success.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_ahAnswer = c.ahAnswer;
    EXPECT_EQ(offer(c.offer), c.status);
    EXPECT_EQ(ctx_.notifyBack, c.notify);
    EXPECT_EQ(x_.child.merror, c.reason);
    if (c.status != 0)
      continue;
    ASSERT_EQ(x_.child.numProtos, c.protos.size());
    for (size_t i = 0; i < c.protos.size(); ++i) {
      const ipsecProto &p = x_.child.protos[i];
      EXPECT_EQ(p.protocol, c.protos[i]);
      EXPECT_EQ(p.proposalNum, c.proposal);
      EXPECT_EQ(p.spiI, c.protos[i] == AH ? 0x12121212u : 0x13131313u);
      // The responder picks this SPI itself; values up to 255 are reserved and must not be handed
      // out.
      EXPECT_GT(p.spiR, 255u);
      EXPECT_EQ(p.integAlg, 5);
      EXPECT_EQ(p.encapMode, 1);
    }
  }
}

TEST_F(QuickResponder, IdentitiesOutsidePolicyEndTheSearch) {
  // Identities belong to the whole exchange, not to one proposal, so this refusal would be the
  // same for each alternative and is returned as it is.
  g_espAnswer = ERR_IPSEC_NOT_IN_POLICY;
  EXPECT_EQ(offer(cat({entry(1, ESP, false), entry(2, ESP, true)})), ERR_IPSEC_NOT_IN_POLICY);
  EXPECT_EQ(ctx_.notifyBack, N_INVALID_ID_INFORMATION);
  EXPECT_EQ(g_asked, 1);  // the second proposal is not looked at
}

// With the kit's own policy behind the question, the offer's identities decide: our inner
// address is admitted (with the policy's lifetime), the whole address pool is not ours to carry
// and ends the search with INVALID-ID-INFORMATION.
TEST_F(QuickResponder, KitPolicyJudgesTheOffersIdentities) {
  // Takes policyDouble out, so the question goes to the kit's policy, which the script below
  // fills. The 1200 seconds in it are expected back as localLifeSecs.
  IKE_setKeyReady(nullptr);
  ASSERT_EQ(IPSEC_init(nullptr), 0);
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.30.0.1 } ipsec { tladdr 192.0.2.2 traddr 192.0.2.1 encr_algs any "
                              "encr_auth_algs any life_secs 1200 }",
                              nullptr),
            0);
  auto addr = [](uint32_t a) {
    vsk_ipaddr v{};
    v.family = VSK_AF_INET;
    v.addr.v4 = a;
    return v;
  };
  selStart_[0] = addr(0x0A140000);  // 10.20.0.0/24 behind the gateway
  selEnd_[0] = addr(0x0A1400FF);
  selStart_[1] = selEnd_[1] = addr(0x0A1E0001);  // our inner address
  ASSERT_EQ(offer(cat({entry(1, ESP, false), entry(2, ESP, true)})), 0);
  EXPECT_EQ(x_.child.protos[0].proposalNum, 1);
  EXPECT_EQ(x_.child.protos[0].localLifeSecs, 1200u);
  EXPECT_NE(x_.child.spdRef, 0u);
  // The proposals are the same as in the accepted offer; our side's range alone has changed, so
  // the refusal can come from nothing else.
  selStart_[1] = addr(0x0A1E0000);  // 10.30.0.0/24: the pool, wider than our address
  selEnd_[1] = addr(0x0A1E00FF);
  EXPECT_EQ(offer(cat({entry(1, ESP, false), entry(2, ESP, true)})), ERR_IPSEC_NOT_IN_POLICY);
  EXPECT_EQ(ctx_.notifyBack, N_INVALID_ID_INFORMATION);
  EXPECT_EQ(x_.child.merror, ERR_IPSEC_NOT_IN_POLICY);
  IPSEC_shutdown();
}

TEST_F(QuickResponder, PfsGroupComesFromTheChosenTransform) {
  ASSERT_EQ(offer(entry(1, ESP, true, 12, 14)), 0);
  EXPECT_EQ(x_.child.pfsGroup, 14);
  // A refused alternative leaves no group behind.
  g_espAnswer = -8854;
  // offer() clears the exchange first, so a group found here would have been written while the
  // refused proposal was being tried.
  EXPECT_EQ(offer(entry(1, ESP, true, 12, 14)), ERR_IKE_NO_PROPOSAL_CHOSEN);
  EXPECT_EQ(x_.child.pfsGroup, 0);
}

TEST_F(QuickResponder, NatDecidesBetweenPlainAndUdpEncapsulation) {
  sa_.natVariant = 1;
  sa_.natFlags = IKE_NAT_PEER_BEHIND;  // NAT seen, but phase 1 never moved to 4500
  Bytes udp = entry(1, ESP, true);
  // The last byte is the low byte of the encapsulation mode, which entry() writes last. Replacing
  // it keeps the lengths valid.
  udp[udp.size() - 1] = 3;  // UDP tunnel of RFC 3947
  EXPECT_EQ(offer(entry(1, ESP, true)), ERR_IKE_NO_PROPOSAL_CHOSEN);  // plain: "UDP-ENCAP: missing"
  EXPECT_EQ(x_.child.merror, ERR_IKE_NO_ENCAP);
  EXPECT_EQ(offer(udp), ERR_IKE_NO_PROPOSAL_CHOSEN);  // UDP while still on port 500
  // Added to the flags, not assigned, because NAT must still count as seen. The very proposal
  // refused a moment ago is now accepted.
  sa_.natFlags |= IKE_NAT_PORT_4500;
  ASSERT_EQ(offer(udp), 0);
  EXPECT_EQ(x_.child.protos[0].udpEncap, 1u);
}

// The shortest of policy and maximum is set against the proposal, or against the default of 28800
// s where none was made. In the first row 3600 is below 28800 and is sent; in the second the
// proposed 1800 is already shorter, so nothing is.
TEST_F(QuickResponder, ResponderLifetimeTable) {
  struct Case {
    const char *what;
    uint16_t proposedSecs;  // 0: the gateway proposed none
    uint32_t policySecs;
    uint32_t maxSecs;       // ipsecLifetimeMax
    uint32_t sent;          // 0: no RESPONDER-LIFETIME
  } cases[] = {
      {"policy shorter than the proposal", 28800, 3600, 86400, 3600},
      {"proposal already shorter", 1800, 3600, 86400, 0},
      {"no proposal, default maximum", 0, 0, 28800, 0},
      {"no proposal, shorter maximum", 0, 0, 3600, 3600},
      {"maximum below the policy", 28800, 7200, 3600, 3600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_policySecs = c.policySecs;
    IKE_ikeSettings()->ipsecLifetimeMax = c.maxSecs;
    IKE_ikeSettings()->ipsecLifetimeKBytesMax = 0;
    ASSERT_EQ(offer(entry(1, ESP, true, 12, 0, c.proposedSecs)), 0);
    // What the gateway proposed is kept unchanged next to localLifeSecs, which holds the value
    // sent back.
    EXPECT_EQ(x_.child.protos[0].lifeSecs, c.proposedSecs);
    Bytes out(128, 0);
    ikeMsgContext o{};
    o.cursor = out.data();
    o.remaining = 128;
    o.sa = &sa_;
    o.xchg = &x_;
    ASSERT_EQ(OutInfoRespLife(&o), 0);
    if (c.sent == 0) {
      EXPECT_EQ(o.cursor, out.data());
      continue;
    }
    // Notify: DOI 1, ESP, the responder's SPI, SA Life Type seconds and the duration.
    ASSERT_EQ(o.cursor - out.data(), 24);
    EXPECT_EQ(out[8], ESP);
    EXPECT_EQ(out[9], 4);
    EXPECT_EQ(rd32(out.data() + 12), x_.child.protos[0].spiR);
    // Phase 2 numbers life type and duration 1 and 2, where phase 1 uses 11 and 12. The short form
    // carries 16 bits, enough for the 3600 expected here.
    Bytes attrs = {0x80, 1, 0, 1, 0x80, 2, static_cast<uint8_t>(c.sent >> 8), static_cast<uint8_t>(c.sent)};
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 24), attrs);
    EXPECT_EQ(x_.child.protos[0].localLifeSecs, c.sent);
  }
}

}  // namespace

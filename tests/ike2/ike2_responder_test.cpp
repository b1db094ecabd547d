// The engine as responder: the gateway of the connection starts an IKE SA toward the client.
// The gateway's side is built in process from the engine's own codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/childsa/ike2_childsa.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/info/ike2_info.h"
#include "ike2/upkeep/ike2_addr_update.h"
#include "ike2/ike2_engine_fixture.h"
#include "ike2/ike2_wire_helpers.h"
#include "ike2/ike2_gateway_initiator.h"
#include "kit/ipsec/ipsec.h"
#include "support/log_fixture.h"
#include "platform/temp_home.h"
#include "support/log/logger.h"

using namespace ike2;

namespace {

constexpr uint32_t kClient = 0xC0000202;  // 192.0.2.2
constexpr uint32_t kGw = 0xC0000201;      // 192.0.2.1
constexpr uint32_t kStranger = 0xC0000263;
const char kPsk[] = "labsecret-v2";

using ike2_test::find;
using ike2_test::header;
using ike2_test::Sent;
using ike2_test::v4;
using ike2_test::GatewayInitiator;
using ike2_test::notifyType;

struct Env {
  uint64_t now = 1000;
  std::vector<Sent> sent;
  std::vector<std::pair<uint32_t, uint16_t>> to;
  ike2_test::StatusLog log;
  std::vector<ikeKeyAddRequest> keys;
};
Env g;

uint64_t clockFn() { return g.now; }
int32_t sendFn(const vsk_ipaddr *peer, uint16_t port, const uint8_t *d, uint32_t len, uint32_t, uint8_t marker) {
  g.sent.push_back({port, Bytes(d, d + len), marker});
  g.to.push_back({peer->addr.v4, port});
  return static_cast<int32_t>(len);
}
void statusFn(int32_t cat, int32_t type, uint32_t, void *rec, void *) { g.log.add(cat, type, rec); }
int32_t keyAddFn(const ikeKeyAddRequest *r, uint32_t *) {
  g.keys.push_back(*r);
  return 0;
}

ikeSa *responderSa() {
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if ((sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED) && (sa->id & IKE2_SA_ID_BIT) &&
        !(sa->flags & IKE_SA_FLAG_INITIATOR))
      return sa;
  }
  return nullptr;
}

class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Env{};
    ASSERT_NO_FATAL_FAILURE(
        ike2_test::startClient({clockFn, sendFn, ike2_test::hostAt<kClient>, statusFn, keyAddFn}, kPsk));
    // The connection names the gateway; its own IKE_SA_INIT tells the group the client takes.
    vsk_ipaddr gw = v4(kGw);
    uint32_t id = 0;
    ASSERT_GE(IKE_keyConnect(&gw, 0, 500, 0, &id, 1, 0), 0);
    ASSERT_FALSE(g.sent.empty());
    std::vector<Payload> pl;
    const Bytes &m = g.sent[0].data;
    ASSERT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
    ASSERT_NE(find(pl, NP_KE), nullptr);
    clientGroup = rd16(find(pl, NP_KE)->body);
    gwi.reset(clientGroup);
  }
  void TearDown() override { ike2_test::stopClient(); }

  int32_t deliver(const Bytes &m, uint32_t from = kGw, uint16_t port = 500) {
    vsk_ipaddr a = v4(from);
    Bytes d;
    const bool marker = port != 500;
    if (marker)
      d.assign(4, 0);
    d.insert(d.end(), m.begin(), m.end());
    return IKE2_msgRecv(&a, port, d.data(), static_cast<uint32_t>(d.size()), 0, marker ? 1 : 0);
  }
  // The cookie round, then the IKE_SA_INIT answer.
  void initWithCookie() {
    size_t before = g.sent.size();
    ASSERT_EQ(deliver(gwi.initRequest()), 0);
    ASSERT_EQ(g.sent.size(), before + 1);
    std::vector<Payload> pl = gwi.takeInitAnswer(g.sent.back().data);
    ASSERT_EQ(pl.size(), 1u);
    ASSERT_EQ(notifyType(pl[0]), N_COOKIE);
    const Payload &c = pl[0];
    gwi.cookie.assign(c.body + 4 + c.body[1], c.body + c.len);
    ASSERT_EQ(deliver(gwi.initRequest()), 0);
    ASSERT_EQ(g.sent.size(), before + 2);
    pl = gwi.takeInitAnswer(g.sent.back().data);
    ASSERT_TRUE(find(pl, NP_SA) && find(pl, NP_KE) && find(pl, NP_NONCE));
  }
  int count(int32_t cat, int32_t type) const { return g.log.count(cat, type); }

  uint16_t clientGroup = 0;
  GatewayInitiator gwi;
};

// Only the gateway of the connection starts an SA here; before its cookie is right nothing is
// kept; the refusals that need no SA keep the request's SPIs, type and message ID.
TEST_F(Responder, InitRequestNeedsTheGatewayAndItsCookieBeforeAnySaExists) {
  size_t before = g.sent.size();
  EXPECT_LT(deliver(gwi.initRequest(), kStranger), 0);
  EXPECT_EQ(g.sent.size(), before) << "a stranger was answered";

  ASSERT_EQ(deliver(gwi.initRequest()), 0);
  ASSERT_EQ(g.sent.size(), before + 1);
  const Bytes cookieAnswer = g.sent.back().data;
  EXPECT_EQ(responderSa(), nullptr) << "an SA exists before the cookie";
  EXPECT_EQ(std::memcmp(cookieAnswer.data(), gwi.spiI, 8), 0);
  EXPECT_TRUE(IKE_isEmptyCky(cookieAnswer.data() + 8));
  EXPECT_EQ(cookieAnswer[18], XCHG_SA_INIT);
  EXPECT_EQ(cookieAnswer[19], HDR_RESPONSE);
  EXPECT_EQ(rd32(&cookieAnswer[20]), 0u);
  std::vector<Payload> pl;
  ASSERT_EQ(splitPayloads(cookieAnswer[16], cookieAnswer.data() + kHdrLen, cookieAnswer.size() - kHdrLen, pl), 0);
  ASSERT_EQ(pl.size(), 1u);
  ASSERT_EQ(notifyType(pl[0]), N_COOKIE);
  ASSERT_EQ(pl[0].len, 4u + 20u);

  // A cookie one bit off is no cookie: no answer, no SA.
  gwi.cookie.assign(pl[0].body + 4, pl[0].body + pl[0].len);
  gwi.cookie.back() ^= 1;
  EXPECT_EQ(deliver(gwi.initRequest()), ERR_IKE2_COOKIE_MISMATCH);
  EXPECT_EQ(g.sent.size(), before + 1);
  EXPECT_EQ(responderSa(), nullptr);
  gwi.cookie.back() ^= 1;

  // The right cookie with a KE of a group the proposal does not name: INVALID_KE_PAYLOAD.
  const uint16_t other = clientGroup == 14 ? 2 : 14;
  EXPECT_EQ(deliver(gwi.initRequest(other)), ERR_IKE_BAD_KE);
  ASSERT_EQ(g.sent.size(), before + 2);
  pl = gwi.takeInitAnswer(g.sent.back().data);
  ASSERT_EQ(pl.size(), 1u);
  ASSERT_EQ(notifyType(pl[0]), N_INVALID_KE_PAYLOAD);
  EXPECT_EQ(rd16(pl[0].body + 4), clientGroup);
  EXPECT_EQ(responderSa(), nullptr);

  // The cookie of a secret that has since been replaced is asked for again.
  g.now += 301000;
  IKE2_updateSadb();
  EXPECT_EQ(deliver(gwi.initRequest()), 0);
  pl = gwi.takeInitAnswer(g.sent.back().data);
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(notifyType(pl[0]), N_COOKIE);
  EXPECT_EQ(responderSa(), nullptr);
}

// The whole responder road with the preshared key: the IKE_SA_INIT answer (again, unchanged,
// for a retransmitted request), the gateway's AUTH verified, our AUTH, the child SA installed.
TEST_F(Responder, GatewayStartedSaComesUpAndInstallsItsChild) {
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->state, ST_R_KEYED);
  const Bytes answer = g.sent.back().data;
  ASSERT_EQ(deliver(gwi.req1), 0);
  EXPECT_EQ(g.sent.back().data, answer) << "a retransmitted IKE_SA_INIT got another answer";
  Bytes changed = gwi.req1;
  changed.back() ^= 1;
  size_t before = g.sent.size();
  EXPECT_EQ(deliver(changed), ERR_IKE_BAD_EXCHANGE);
  EXPECT_EQ(g.sent.size(), before);

  ASSERT_EQ(deliver(gwi.authRequest()), 0);
  ASSERT_EQ(sa->state, ST_R_DONE);
  EXPECT_TRUE(sa->flags & IKE2_SA_FLAG_MOBIKE);
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(gwi.open(g.sent.back().data, pl, inner));
  const Payload *idr = find(pl, NP_IDR), *auth = find(pl, NP_AUTH);
  ASSERT_TRUE(idr && auth && find(pl, NP_SA) && find(pl, NP_TSI) && find(pl, NP_TSR));
  // Our AUTH: over our IKE_SA_INIT answer, Ni and prf(SK_pr, IDr), keyed with the shared key.
  Bytes oct, want;
  ASSERT_EQ(authOctets(5, gwi.resp1, gwi.ni, gwi.keys.pr(), ike2_test::idPayload(Bytes(idr->body, idr->body + idr->len)), oct), 0);
  ASSERT_EQ(pskAuth(5, reinterpret_cast<const uint8_t *>(kPsk), sizeof kPsk - 1, oct, want), 0);
  ASSERT_EQ(auth->len, 4 + want.size());
  EXPECT_EQ(Bytes(auth->body + 4, auth->body + auth->len), want);
  bool mobike = false;
  for (const auto &p : pl)
    mobike = mobike || (p.type == NP_NOTIFY && notifyType(p) == N_MOBIKE_SUPPORTED);
  EXPECT_TRUE(mobike);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 1);
  ASSERT_EQ(g.keys.size(), 2u) << "the child SA was not installed in both directions";
  bool outToGateway = false;
  for (const auto &k : g.keys)
    outToGateway = outToGateway || (!(k.flags & IKE_KEYADD_INBOUND) && k.spi == gwi.childSpi);
  EXPECT_TRUE(outToGateway);

  // The gateway's next request gets its answer on the responder SA.
  Writer probe;
  size_t sentBefore = g.sent.size();
  ASSERT_EQ(deliver(gwi.protect(XCHG_INFO, 2, probe)), 0);
  ASSERT_EQ(g.sent.size(), sentBefore + 1);
  EXPECT_TRUE(gwi.open(g.sent.back().data, pl, inner));
}

// A gateway behind a NAT starts on port 500 and moves to 4500 with IKE_AUTH: the SA follows
// it there only for a request whose ICV verifies, and answers with the marker.
TEST_F(Responder, GatewayBehindANatMovesToPort4500WithAVerifiedIkeAuth) {
  gwi.behindNat = true;
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  EXPECT_TRUE(sa->natFlags & IKE_NAT_PEER_BEHIND);
  EXPECT_FALSE(sa->natFlags & IKE_NAT_PORT_4500);
  Bytes auth = gwi.authRequest();
  Bytes forged = auth;
  forged.back() ^= 1;
  size_t before = g.sent.size();
  EXPECT_LT(deliver(forged, kGw, 4500), 0);
  EXPECT_EQ(g.sent.size(), before);
  EXPECT_EQ(sa->peerPort, 500) << "a forged message moved the SA";
  EXPECT_FALSE(sa->natFlags & IKE_NAT_PORT_4500);
  // From another port without the marker: refused as well.
  {
    vsk_ipaddr a = v4(kGw);
    Bytes d(auth);
    EXPECT_EQ(IKE2_msgRecv(&a, 501, d.data(), static_cast<uint32_t>(d.size()), 0, 0), ERR_IKE_BAD_PORT);
    EXPECT_EQ(sa->peerPort, 500);
  }
  ASSERT_EQ(deliver(auth, kGw, 4500), 0);
  EXPECT_EQ(sa->state, ST_R_DONE);
  EXPECT_EQ(sa->peerPort, 4500);
  EXPECT_TRUE(sa->natFlags & IKE_NAT_PORT_4500);
  ASSERT_EQ(g.sent.size(), before + 1);
  EXPECT_EQ(g.sent.back().port, 4500);
  EXPECT_EQ(g.sent.back().marker, 1);
  std::vector<Payload> pl;
  Bytes inner;
  Bytes answer(g.sent.back().data.begin() + 4, g.sent.back().data.end());
  ASSERT_TRUE(gwi.open(answer, pl, inner));
  EXPECT_NE(find(pl, NP_AUTH), nullptr);
}

// A gateway AUTH that does not verify (one octet changed, another key, none at all) is
// answered with AUTHENTICATION_FAILED, brings nothing up and installs nothing.
struct ForgedAuthCase {
  const char *name;
  std::function<void(GatewayInitiator &)> setup;
  std::function<void(Bytes &)> edit;
};
const ForgedAuthCase kForgedAuthCases[] = {
    {"octet changed", {}, [](Bytes &a) { a.back() ^= 0x01; }},
    {"other key", [](GatewayInitiator &gw) { gw.psk = "not-the-secret"; }, {}},
    {"signature method claimed", {}, [](Bytes &a) { a[0] = AUTH_RSA; }},
};
class ResponderForgedAuth : public Responder, public ::testing::WithParamInterface<ForgedAuthCase> {};

TEST_P(ResponderForgedAuth, GatewayAuthThatDoesNotVerifyEndsTheResponderSa) {
  const ForgedAuthCase &c = GetParam();
  SCOPED_TRACE(c.name);
  if (c.setup)
    c.setup(gwi);
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  size_t before = g.sent.size();
  EXPECT_LT(deliver(gwi.authRequest(c.edit)), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 0) << "established with a forged AUTH";
  EXPECT_TRUE(g.keys.empty()) << "a child SA was installed";
  EXPECT_EQ(responderSa(), nullptr) << "the responder SA lives on";
  ASSERT_EQ(g.sent.size(), before + 1);
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(gwi.open(g.sent.back().data, pl, inner));
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(notifyType(pl[0]), N_AUTHENTICATION_FAILED);
}
INSTANTIATE_TEST_SUITE_P(Responder, ResponderForgedAuth, ::testing::ValuesIn(kForgedAuthCases),
                         [](const auto &i) { return ike2_test::caseName(i.param.name); });

// A gateway IKE_AUTH request whose ICV verifies but whose inner payloads do not split (a length
// past the end) is answered with INVALID_SYNTAX alone, and the SA that is not yet up ends; the
// same request with its ICV broken draws nothing.
class ResponderUnsplittableAuth : public Responder, public ::testing::WithParamInterface<bool> {};

TEST_P(ResponderUnsplittableAuth, UnsplittableGatewayIkeAuthIsAnsweredWithInvalidSyntax) {
  const bool forged = GetParam();
  SCOPED_TRACE(forged ? "ICV broken" : "ICV verifies");
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ASSERT_NE(responderSa(), nullptr);
  Writer w;
  w.first = NP_IDI;
  w.buf = {0, 0, 0, 64, ID_FQDN, 0, 0, 0, 'g', 'w'};  // claims 64 octets, holds 10
  Bytes req = gwi.protect(XCHG_AUTH, 1, w);
  if (forged)
    req.back() ^= 1;
  const size_t before = g.sent.size();
  EXPECT_LT(deliver(req), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 0);
  EXPECT_TRUE(g.keys.empty());
  if (forged) {
    EXPECT_EQ(g.sent.size(), before) << "a forged request was answered";
    EXPECT_NE(responderSa(), nullptr) << "a forged request ended the SA";
    return;
  }
  ASSERT_EQ(g.sent.size(), before + 1) << "unanswered";
  const Bytes &answer = g.sent.back().data;
  EXPECT_EQ(answer[18], XCHG_AUTH);
  EXPECT_EQ(rd32(&answer[20]), 1u);
  EXPECT_NE(answer[19] & HDR_RESPONSE, 0);
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(gwi.open(answer, pl, inner));
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(notifyType(pl[0]), N_INVALID_SYNTAX);
  EXPECT_EQ(responderSa(), nullptr) << "the SA waits on";
}
INSTANTIATE_TEST_SUITE_P(Responder, ResponderUnsplittableAuth, ::testing::Bool(),
                         ike2_test::flagNames("IcvBroken", "IcvVerifies"));

// 2,000 IKE_SA_INIT requests from the gateway's address without a cookie, and as many
// datagrams that match no SA, write a few lines each minute and not one each: the gateway's
// own start that follows is in the log in full, with the count of what was withheld.
TEST_F(Responder, FloodOfRefusedInputLeavesTheRealStartInTheLog) {
  kova::test::TempHome home;
  kova::test::startProviderLog();
  const auto logFile = kova::test::providerLogDir(home) / "KovaPacketTunnel_0.log";
  auto lines = [&] {
    const std::string text = kova::test::TempHome::readFile(logFile);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const Bytes init = gwi.initRequest();
  Bytes stray = init;
  stray[8] = 0x77;  // a responder SPI no SA has
  stray[19] = HDR_RESPONSE;
  const size_t sentBefore = g.sent.size();
  for (int i = 0; i < 2000; ++i) {
    deliver(init);
    deliver(stray);
    g.now += 10;  // 20 s of flood
  }
  EXPECT_EQ(g.sent.size() - sentBefore, 2000u) << "each request still gets its cookie demand";
  const size_t flood = lines();
  EXPECT_LT(flood, 60u) << "the flood wrote a line per datagram";
  g.now += 61000;
  gwi.reset(clientGroup);
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ASSERT_EQ(deliver(gwi.authRequest()), 0);
  ASSERT_NE(responderSa(), nullptr);
  EXPECT_EQ(responderSa()->state, ST_R_DONE);
  const std::string text = kova::test::TempHome::readFile(logFile);
  EXPECT_NE(text.find("--> R IKE_SA_INIT"), std::string::npos);
  EXPECT_NE(text.find("more like this in the last minute not written"), std::string::npos);
  EXPECT_NE(text.find("<-- R IKE_AUTH"), std::string::npos);
  Logger::resetForTesting();
}

// Once the gateway's MOBIKE SA is up it may move: a request from a new address is answered
// there, and its UPDATE_SA_ADDRESSES moves the SA; without MOBIKE the new address is refused.
class ResponderMobike : public Responder, public ::testing::WithParamInterface<bool> {};

TEST_P(ResponderMobike, GatewayOnItsMobikeSaMovesWithUpdateSaAddresses) {
  const bool mobike = GetParam();
  SCOPED_TRACE(mobike ? "MOBIKE" : "no MOBIKE");
  gwi.mobike = mobike;
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ASSERT_EQ(deliver(gwi.authRequest()), 0);
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  ASSERT_EQ(sa->state, ST_R_DONE);
  constexpr uint32_t kMoved = 0xC0000209;
  Writer upd;
  upd.notify(IKE2_N_UPDATE_SA_ADDRESSES);
  size_t before = g.sent.size();
  int32_t rc = deliver(gwi.protect(XCHG_INFO, 2, upd), kMoved, 500);
  if (!mobike) {
    EXPECT_LT(rc, 0);
    EXPECT_EQ(g.sent.size(), before);
    EXPECT_EQ(sa->peerAddr.addr.v4, kGw);
    return;
  }
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(g.sent.size(), before + 1);
  EXPECT_EQ(g.to.back(), std::make_pair(kMoved, uint16_t(500)));
  EXPECT_EQ(sa->peerAddr.addr.v4, kMoved);
  EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 1) << "the IPsec SAs did not follow";
}
INSTANTIATE_TEST_SUITE_P(Responder, ResponderMobike, ::testing::Bool(),
                         ike2_test::flagNames("Mobike", "NoMobike"));

// The client's own upkeep on an SA the gateway started: its liveness check and its IKE SA rekey
// go as this side's requests (initiator flag clear, our own message IDs from 0, under the
// responder's keys), the rekey's successor is ours (we are its initiator), takes the child SA
// and carries the next exchange; the old SA ends with our Delete.
TEST_F(Responder, ClientsOwnLivenessAndRekeyOnAGatewayStartedSa) {
  IKE_ikeSettings()->dpdIdleTime = 60;
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ASSERT_EQ(deliver(gwi.authRequest()), 0);
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  ASSERT_EQ(sa->state, ST_R_DONE);
  const uint32_t saId = sa->id;
  // Our request on the gateway's SA: the latest datagram under its SPIs, opened with its keys.
  auto ourRequest = [&](size_t from, uint8_t type, uint32_t msgId, std::vector<Payload> &pl, Bytes &inner) {
    for (size_t i = g.sent.size(); i-- > from;) {
      const Bytes &m = g.sent[i].data;
      size_t off = g.sent[i].marker ? 4 : 0;
      if (m.size() < off + kHdrLen || std::memcmp(m.data() + off, gwi.spiI, 8) || std::memcmp(m.data() + off + 8, gwi.spiR, 8))
        continue;
      Bytes msg(m.begin() + static_cast<long>(off), m.end());
      EXPECT_EQ(msg[18], type);
      EXPECT_EQ(msg[19], 0) << "not a request of the SA's responder";
      EXPECT_EQ(rd32(&msg[20]), msgId);
      return gwi.open(msg, pl, inner);
    }
    return false;
  };
  auto gatewayAnswer = [&](uint8_t type, uint32_t msgId, const Writer &w) {
    Bytes hdr = header(gwi.spiI, gwi.spiR, type, HDR_INITIATOR | HDR_RESPONSE, msgId), out;
    EXPECT_EQ(skProtect(hdr.data(), w.first, w.buf, SkParams{12, gwi.keys.ei(), 32, 12, gwi.keys.ai(), 32}, out), 0);
    return out;
  };

  // A minute of silence: our liveness check, answered; the SA stays.
  size_t mark = g.sent.size();
  g.now += 61000;
  IKE2_updateSadb();
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(ourRequest(mark, XCHG_INFO, 0, pl, inner)) << "no liveness check on the gateway's SA";
  EXPECT_TRUE(pl.empty());
  ASSERT_EQ(deliver(gatewayAnswer(XCHG_INFO, 0, Writer{})), 0);
  g.now += 21000;
  IKE2_updateSadb();
  ASSERT_EQ(responderSa(), sa);
  EXPECT_EQ(sa->state, ST_R_DONE);
  EXPECT_FALSE(sa->flags & (IKE_SA_FLAG_DELETED | IKE_SA_FLAG_REPLACED));

  // Near the end of its lifetime we rekey it: SA (protocol 1, our new SPI), Nonce, KE.
  mark = g.sent.size();
  g.now = sa->establishedMs + uint64_t(sa->lifeSecs) * 1000 - 50000;
  IKE2_updateSadb();
  ASSERT_TRUE(ourRequest(mark, XCHG_CHILD, 1, pl, inner)) << "no rekey of the gateway's SA";
  const Payload *sp = find(pl, NP_SA), *kp = find(pl, NP_KE), *np = find(pl, NP_NONCE);
  ASSERT_TRUE(sp && kp && np);
  std::vector<Proposal> props;
  ASSERT_EQ(readSa(sp->body, sp->len, props), 0);
  ASSERT_EQ(props.size(), 1u);
  ASSERT_EQ(props[0].protocol, 1);
  ASSERT_EQ(props[0].spi.size(), 8u);
  const Bytes newI = props[0].spi, ni(np->body, np->body + np->len), nr(32, 0x72);
  const uint8_t newR[8] = {0x62, 9, 8, 7, 6, 5, 4, 3};
  SaState nke;
  ASSERT_EQ(keMake(nke, rd16(kp->body)), 0);
  ASSERT_EQ(keShared(nke, kp->body + 4, kp->len - 4, 0), 0);
  Writer w;
  Proposal o = props[0];
  o.spi.assign(newR, newR + 8);
  Bytes sab;
  writeSa(sab, {o});
  w.add(NP_SA, sab);
  w.add(NP_NONCE, nr);
  Bytes kb(4, 0);
  wr16(kb.data(), rd16(kp->body));
  kb.insert(kb.end(), nke.ownKe.begin(), nke.ownKe.end());
  w.add(NP_KE, kb);
  Bytes skeyseed, seed(ni);
  ASSERT_EQ(IKE2_rekeySkeyseed(5, gwi.keys.d(), 32, nke.shared, ni, nr, skeyseed), 0);
  keFree(nke);
  mark = g.sent.size();
  ASSERT_EQ(deliver(gatewayAnswer(XCHG_CHILD, 1, w)), 0);

  // The successor: our SPI as the initiator's, the gateway's as the responder's, the child with it.
  ikeSa *nsa = nullptr;
  for (int i = 0; i < m_ikeSaNum; ++i)
    if ((m_ikeSa[i].flags & IKE_SA_FLAG_USED) && !(m_ikeSa[i].flags & IKE_SA_FLAG_DELETED) &&
        !std::memcmp(m_ikeSa[i].icky, newI.data(), 8))
      nsa = &m_ikeSa[i];
  ASSERT_NE(nsa, nullptr) << "no successor with our SPI";
  EXPECT_EQ(std::memcmp(nsa->rcky, newR, 8), 0);
  EXPECT_TRUE(nsa->flags & IKE_SA_FLAG_INITIATOR);
  EXPECT_EQ(nsa->id, saId);
  bool child = false;
  for (int i = 0; i < kIkeXchgSlots; ++i)
    child = child || ((nsa->xchg[i].child.flags & IPSEC_SA_USED) && nsa->xchg[i].child.protos[0].spiI == gwi.childSpi);
  EXPECT_TRUE(child) << "the gateway's child SA did not move to the successor";
  // The old SA ends with our Delete of the IKE SA, our next request on it.
  ASSERT_TRUE(ourRequest(mark, XCHG_INFO, 2, pl, inner)) << "the old SA was not deleted";
  ASSERT_NE(find(pl, NP_DELETE), nullptr);
  EXPECT_EQ(find(pl, NP_DELETE)->body[0], 1);

  // The gateway's first request on the successor (it is the responder there) is answered under
  // the new keys, as the initiator's.
  seed.insert(seed.end(), nr.begin(), nr.end());
  seed.insert(seed.end(), newI.begin(), newI.end());
  seed.insert(seed.end(), newR, newR + 8);
  IkeKeys nk;
  nk.prfLen = nk.integLen = nk.encLen = 32;
  ASSERT_EQ(prfPlus(5, skeyseed, seed, 7 * 32, nk.material), 0);
  Bytes hdr = header(newI.data(), newR, XCHG_INFO, 0, 0), req;
  Writer probe;
  ASSERT_EQ(skProtect(hdr.data(), probe.first, probe.buf, SkParams{12, nk.er(), 32, 12, nk.ar(), 32}, req), 0);
  mark = g.sent.size();
  ASSERT_EQ(deliver(req), 0);
  ASSERT_EQ(g.sent.size(), mark + 1);
  Bytes ans = g.sent.back().data;
  if (g.sent.back().marker)
    ans.erase(ans.begin(), ans.begin() + 4);
  EXPECT_EQ(std::memcmp(ans.data(), newI.data(), 8), 0);
  EXPECT_EQ(ans[19], HDR_INITIATOR | HDR_RESPONSE);
  Bytes got;
  uint8_t first = 0;
  EXPECT_EQ(skOpen(ans.data(), ans.size(), SkParams{12, nk.ei(), 32, 12, nk.ai(), 32}, got, &first), 0);
}

// The IPsec layer's soft expiry of our inbound SA of the gateway's child.
void softExpire(const ikeKeyAddRequest &k) {
  ipsecPolicyInfo pol = ike2_test::tunnelPolicy(kClient, kGw, 0x0A1E0005);
  ike2_test::softExpire(k, pol, 0);
}

// Our rekey of the gateway's child (the IPsec layer's soft expiry): a request of the SA's
// responder naming our inbound SPI, with our side of the child (the gateway's TSr) as TSi; the
// gateway's answer installs the new child and we delete the old one.
TEST_F(Responder, ClientRekeysTheGatewaysChildWithItsSelectorsTurned) {
  IKE_ikeSettings()->funcPtrIkeEvtSend = ike2_test::loopKeyEventBack;
  ASSERT_NO_FATAL_FAILURE(initWithCookie());
  ASSERT_EQ(deliver(gwi.authRequest()), 0);
  ikeSa *sa = responderSa();
  ASSERT_NE(sa, nullptr);
  ASSERT_EQ(sa->state, ST_R_DONE);
  ikeKeyAddRequest inbound{};
  for (const auto &k : g.keys)
    if (k.flags & IKE_KEYADD_INBOUND)
      inbound = k;
  ASSERT_NE(inbound.spi, 0u);
  size_t mark = g.sent.size();
  softExpire(inbound);
  ASSERT_GT(g.sent.size(), mark) << "no rekey of the gateway's child";
  Bytes m = g.sent.back().data;
  if (g.sent.back().marker)
    m.erase(m.begin(), m.begin() + 4);
  ASSERT_EQ(std::memcmp(m.data(), gwi.spiI, 8), 0);
  EXPECT_EQ(m[18], XCHG_CHILD);
  EXPECT_EQ(m[19], 0) << "not a request of the SA's responder";
  EXPECT_EQ(rd32(&m[20]), 0u);
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(gwi.open(m, pl, inner));
  const Payload *n = find(pl, NP_NOTIFY), *sp = find(pl, NP_SA), *tsi = find(pl, NP_TSI), *tsr = find(pl, NP_TSR);
  ASSERT_TRUE(n && sp && tsi && tsr && find(pl, NP_NONCE));
  ike2Notify rk;
  ASSERT_EQ(IKE2_readNotify(n->body, n->len, rk), 0);
  EXPECT_EQ(rk.type, 16393);
  EXPECT_EQ(rk.spi, inbound.spi);
  TsRange ours, theirs;
  ASSERT_EQ(readTs(tsi->body, tsi->len, ours), 0);
  ASSERT_EQ(readTs(tsr->body, tsr->len, theirs), 0);
  EXPECT_EQ(ours.start.addr.v4, 0x0A1E0005u);
  EXPECT_EQ(ours.end.addr.v4, 0x0A1E0005u);
  EXPECT_EQ(theirs.start.addr.v4, 0x0A140000u);
  EXPECT_EQ(theirs.end.addr.v4, 0x0A1400FFu);

  std::vector<Proposal> props;
  ASSERT_EQ(readSa(sp->body, sp->len, props), 0);
  ASSERT_FALSE(props.empty());
  Proposal o = props[0];
  constexpr uint32_t kNewSpi = 0xC0FFEE88;
  o.spi.resize(4);
  wr32(o.spi.data(), kNewSpi);
  Writer w;
  Bytes sab;
  writeSa(sab, {o});
  w.add(NP_SA, sab);
  w.add(NP_NONCE, Bytes(32, 0x21));
  if (const Payload *kp = find(pl, NP_KE)) {
    SaState nke;
    ASSERT_EQ(keMake(nke, rd16(kp->body)), 0);
    Bytes kb(4, 0);
    wr16(kb.data(), rd16(kp->body));
    kb.insert(kb.end(), nke.ownKe.begin(), nke.ownKe.end());
    w.add(NP_KE, kb);
    keFree(nke);
  }
  w.add(NP_TSI, tsi->body, tsi->len);
  w.add(NP_TSR, tsr->body, tsr->len);
  Bytes hdr = header(gwi.spiI, gwi.spiR, XCHG_CHILD, HDR_INITIATOR | HDR_RESPONSE, 0), ans;
  ASSERT_EQ(skProtect(hdr.data(), w.first, w.buf, SkParams{12, gwi.keys.ei(), 32, 12, gwi.keys.ai(), 32}, ans), 0);
  size_t keys = g.keys.size();
  mark = g.sent.size();
  ASSERT_EQ(deliver(ans), 0);
  ASSERT_EQ(g.keys.size(), keys + 2) << "the new child was not installed";
  bool outNew = false;
  for (size_t i = keys; i < g.keys.size(); ++i)
    outNew = outNew || (!(g.keys[i].flags & IKE_KEYADD_INBOUND) && g.keys[i].spi == kNewSpi);
  EXPECT_TRUE(outNew);
  // The old child goes with our Delete naming its inbound SPI, our next request.
  ASSERT_GT(g.sent.size(), mark);
  m = g.sent.back().data;
  if (g.sent.back().marker)
    m.erase(m.begin(), m.begin() + 4);
  EXPECT_EQ(m[19], 0);
  EXPECT_EQ(rd32(&m[20]), 1u);
  ASSERT_TRUE(gwi.open(m, pl, inner));
  const Payload *d = find(pl, NP_DELETE);
  ASSERT_NE(d, nullptr);
  ike2Delete del;
  ASSERT_EQ(IKE2_readDelete(d->body, d->len, del), 0);
  EXPECT_EQ(del.spis, (std::vector<uint32_t>{inbound.spi}));
}

}  // namespace

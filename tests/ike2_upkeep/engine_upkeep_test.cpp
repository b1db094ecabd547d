// The IKEv2 engine's upkeep against an in-process gateway made of the engine's codecs:
// fragmented IKE_AUTH both ways (a large certificate in the answer, injected and duplicate
// pieces on the wire), the gateway's child Delete answered with the paired Delete, the
// gateway's child rekey, and the client's IKE SA rekey with and without a KE in the answer.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/ike2_engine_fixture.h"
#include "ike2/ike2_fake_gateway.h"
#include "ike2/ike2_wire_helpers.h"
#include "ike2/info/ike2_info.h"
#include "ike2/rules/ike2_rules.h"
#include "kit/ipsec/ipsec.h"

using namespace ike2;

namespace {

constexpr uint32_t kClient = 0xC0000202;
constexpr uint32_t kGw = 0xC0000201;
const char kPsk[] = "upkeep-secret";

using ike2_test::v4;

struct Env {
  uint64_t now = (uint64_t(1) << 32) + 1000;  // past the 32-bit wrap of milliseconds
  std::vector<Bytes> sent;                  // datagrams without the marker
  ike2_test::StatusLog log;
  std::vector<ikeKeyAddRequest> keys;
  bool socketDown = false;  // every IKE datagram is refused, as by a socket without a route
  int refused = 0;
};
Env g;

uint64_t clockFn() { return g.now; }
int32_t sendFn(const vsk_ipaddr *, uint16_t, const uint8_t *d, uint32_t len, uint32_t, uint8_t marker) {
  if (len == 1 && d[0] == 0xFF)
    return 1;  // a NAT keepalive, not an IKE message
  if (g.socketDown) {
    ++g.refused;
    return -1;
  }
  g.sent.emplace_back(d + (marker ? 4 : 0), d + len);
  return static_cast<int32_t>(len);
}
constexpr auto hostFn = ike2_test::hostAt<kClient>;
void statusFn(int32_t cat, int32_t type, uint32_t, void *rec, void *) { g.log.add(cat, type, rec); }
int32_t keyAddFn(const ikeKeyAddRequest *r, uint32_t *) {
  g.keys.push_back(*r);
  return 0;
}

using ike2_test::find;
using ike2_test::header;

// The fake gateway of one IKE SA (it is the responder of the SA): it takes the client's group,
// fragments, and its NAT detection hashes match nothing (a NAT, port 4500).
struct Gateway : ike2_test::FakeGateway {
  uint32_t nextReq = 0;  // message ID of the gateway's next request
  int64_t authLifetime = -1;  // AUTH_LIFETIME to send in IKE_AUTH (-1: none)
  Ike2FragStore frags;   // the client's fragments

  Gateway() {
    psk = kPsk;
    const uint8_t spi[8] = {0x77, 1, 2, 3, 4, 5, 6, 7};
    std::memcpy(spiR, spi, 8);
    nr = Bytes(32, 0x4E);
    anyGroup = true;
    hashesMatchNothing = true;
    initVids = {Bytes(vidIKEFrag, vidIKEFrag + sizeof vidIKEFrag)};  // we fragment
  }

  Bytes answerInit(const Bytes &req) { return FakeGateway::answerInit(req, kIkeNattPort); }

  // Takes one datagram of the client; a whole protected message once complete.
  bool take(const Bytes &d, Bytes &whole) {
    if (d.size() > kHdrLen && d[16] == IKE2_NP_FRAGMENT) {
      bool complete = false;
      SkParams p = in();
      auto verify = [&p](const uint8_t *m, size_t n) {
        Bytes inner;
        uint8_t f = 0;
        return skOpen(m, n, p, inner, &f) == 0;
      };
      EXPECT_EQ(frags.add(d.data(), uint32_t(d.size()), g.now, verify, whole, complete), 0);
      return complete;
    }
    whole = d;
    return true;
  }

  // IKE_AUTH answer with a 4 KiB certificate, a PSK AUTH, CP, child SA and selectors.
  Bytes answerAuth(const Bytes &m) {
    std::vector<Payload> pl;
    Bytes inner;
    EXPECT_TRUE(open(m, pl, inner));
    const Payload *sa = find(pl, NP_SA);
    EXPECT_NE(sa, nullptr);
    std::vector<Proposal> props;
    EXPECT_EQ(readSa(sa->body, sa->len, props), 0);
    clientChildSpi = rd32(props[0].spi.data());
    Writer w;
    Bytes idr = {ID_FQDN, 0, 0, 0, 'g', 'w'};
    w.add(NP_IDR, idr);
    Bytes cert(1 + 4096, 0x30);
    cert[0] = 4;
    w.add(NP_CERT, cert);
    Bytes idrp(4, 0);
    wr16(&idrp[2], static_cast<uint16_t>(idr.size() + 4));
    idrp.insert(idrp.end(), idr.begin(), idr.end());
    Bytes auth = pskAuthOver(resp1, ni, keys.pr(), idrp);
    Bytes a = {AUTH_PSK, 0, 0, 0};
    a.insert(a.end(), auth.begin(), auth.end());
    w.add(NP_AUTH, a);
    Bytes cp = {2, 0, 0, 0, 0, 1, 0, 4, 10, 30, 0, 5};
    w.add(NP_CP, cp);
    if (mobike)
      w.notify(N_MOBIKE_SUPPORTED);
    if (authLifetime >= 0) {
      uint8_t v[4];
      wr32(v, static_cast<uint32_t>(authLifetime));
      w.notify(IKE2_N_AUTH_LIFETIME, v, 4);
    }
    ike2_test::addChildAnswer(w, props[0].num, childSpi);
    return protect(XCHG_AUTH, HDR_RESPONSE, 1, w);
  }
};

class EngineUpkeep : public ::testing::Test {
protected:
  Gateway gw;

  void SetUp() override {
    g = Env{};
    ASSERT_NO_FATAL_FAILURE(ike2_test::startClient({clockFn, sendFn, hostFn, statusFn, keyAddFn}, kPsk, [](ikeSettings &s) {
      s.fragmentSize = 300;  // small, so the client's IKE_AUTH is cut too
      s.ikeLifetime = 100;
      s.dpdIdleTime = 0;
    }));
  }
  void TearDown() override { ike2_test::stopClient(); }
  // `inst` is the local address's instance the datagram arrives on.
  int32_t deliver(const Bytes &m, uint32_t inst = 0) {
    Bytes d(4, 0);
    d.insert(d.end(), m.begin(), m.end());
    vsk_ipaddr a = v4(kGw);
    return IKE2_msgRecv(&a, 4500, d.data(), static_cast<uint32_t>(d.size()), inst, 1);
  }
  int count(int32_t cat, int32_t type) const { return g.log.count(cat, type); }
  // The clock moves on `ms` and the engine's idle tick runs.
  void idleAfter(uint64_t ms) {
    g.now += ms;
    IKE_msgIdle();
  }
  // The gateway's answer to the client's CREATE_CHILD_SA rekey of the IKE SA: the proposal
  // taken with the gateway's SPI, a nonce and, unless left out, the KE.
  void answerIkeRekey(const Bytes &m, bool withKe, Bytes &answer) {
    std::vector<Payload> pl;
    Bytes inner;
    ASSERT_TRUE(gw.open(m, pl, inner));
    ASSERT_EQ(m[18], XCHG_CHILD);
    const Payload *sa = find(pl, NP_SA), *kp = find(pl, NP_KE), *np = find(pl, NP_NONCE);
    ASSERT_TRUE(sa && kp && np);
    std::vector<Proposal> props;
    ASSERT_EQ(readSa(sa->body, sa->len, props), 0);
    ASSERT_EQ(props[0].protocol, 1);
    ASSERT_EQ(props[0].spi.size(), 8u);
    SaState nke;
    ASSERT_EQ(keMake(nke, rd16(kp->body)), 0);
    ASSERT_EQ(keShared(nke, kp->body + 4, kp->len - 4, 0), 0);
    Writer w;
    Proposal o = props[0];
    o.spi.assign({0x99, 1, 2, 3, 4, 5, 6, 7});
    Bytes sab;
    writeSa(sab, {o});
    w.add(NP_SA, sab);
    w.add(NP_NONCE, Bytes(32, 0x5A));
    if (withKe) {
      Bytes kb(4, 0);
      wr16(kb.data(), rd16(kp->body));
      kb.insert(kb.end(), nke.ownKe.begin(), nke.ownKe.end());
      w.add(NP_KE, kb);
    }
    keFree(nke);
    answer = gw.protect(XCHG_CHILD, HDR_RESPONSE, rd32(&m[20]), w);
  }
  // A MOBIKE SA up with our address update in flight, unanswered: `update`, that request.
  void updateInFlight(Bytes &update) {
    IKE_ikeSettings()->ikeLifetime = 100000;
    gw.mobike = true;
    connect();
    const size_t mark = g.sent.size();
    ASSERT_EQ(IKE2_keyUpdate(0, 7), 0);
    update = clientMessage(mark);
    ASSERT_FALSE(update.empty());
  }
  // The Delete payload of a protected message of the client.
  void readDelete(const Bytes &m, ike2Delete &del) {
    std::vector<Payload> pl;
    Bytes inner;
    ASSERT_TRUE(gw.open(m, pl, inner));
    const Payload *d = find(pl, NP_DELETE);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(IKE2_readDelete(d->body, d->len, del), 0);
  }
  // Collects the client's datagrams since `from` into one protected message.
  Bytes clientMessage(size_t from) { return clientMessage(gw, from); }
  Bytes clientMessage(Gateway &gw, size_t from) {
    Bytes whole;
    for (size_t i = from; i < g.sent.size(); ++i)
      if (gw.take(g.sent[i], whole))
        return whole;
    return {};
  }
  int32_t deliver(const Bytes &m, Gateway &) { return deliver(m); }

  //   client                               gateway
  //   HDR, SA, KE, Ni, ...              -->
  //                                     <-- HDR, SA, KE, Nr, V(fragmentation)
  //   HDR, Frag{SK{IDi, AUTH, ...}} x n -->
  //                                     <-- HDR, Frag{SK{IDr, CERT(4 KiB), AUTH, ...}} x n
  void connect() { connectWith(gw, 0); }
  // `reauth`: the connection replaces one that asked for reauthentication.
  void connectWith(Gateway &gw, int32_t reauth) {
    vsk_ipaddr a = v4(kGw);
    uint32_t id = 0;
    const size_t first = g.sent.size();
    const int childUp = count(IKE_STATUS_CAT_CHILD, 1), saUp = count(IKE_STATUS_CAT_IKESA, 1);
    ASSERT_GE(IKE_keyConnect(&a, 0, 500, 0, &id, 1, reauth), 0);
    ASSERT_EQ(g.sent.size(), first + 1);
    Bytes r = gw.answerInit(g.sent[first]);
    vsk_ipaddr ga = v4(kGw);
    size_t mark = g.sent.size();
    ASSERT_EQ(IKE2_msgRecv(&ga, 500, r.data(), uint32_t(r.size()), 0, 0), 0);
    ASSERT_GT(g.sent.size() - mark, 1u) << "IKE_AUTH request not fragmented";
    for (size_t i = mark; i < g.sent.size(); ++i)
      ASSERT_LE(g.sent[i].size() + 4, 300u);  // the marker counts in the fragment size
    Bytes req = clientMessage(gw, mark);
    ASSERT_FALSE(req.empty());
    Bytes ans = gw.answerAuth(req);
    ASSERT_GT(ans.size(), 4096u);
    // Cut as the gateway would, then shuffled, one piece duplicated and one forged copy first.
    uint16_t fid = 0;
    Bytes dg(4, 0);
    dg.insert(dg.end(), ans.begin(), ans.end());
    std::vector<Bytes> pieces;
    ASSERT_EQ(IKE2_fragSplit(dg.data(), uint32_t(dg.size()), 1, 1264, &fid, pieces), 0);
    ASSERT_GE(pieces.size(), 4u);
    std::vector<Bytes> wire;
    Bytes forged = pieces[1];
    forged[50] ^= 0xFF;
    wire.push_back(Bytes(forged.begin() + 4, forged.end()));
    for (auto &p : pieces)
      wire.emplace_back(p.begin() + 4, p.end());
    wire.push_back(wire[2]);
    std::mt19937 rng(3);
    std::shuffle(wire.begin() + 1, wire.end(), rng);
    if (junkBeforeAuthAnswer)
      junkBeforeAuthAnswer(wire);
    for (auto &w : wire)
      deliver(w, gw);
    ASSERT_EQ(count(IKE_STATUS_CAT_CHILD, 1), childUp + 1) << "child SA not installed";
    ASSERT_EQ(count(IKE_STATUS_CAT_IKESA, 1), saUp + 1);
  }
  // Edits what reaches the client as the gateway's fragmented IKE_AUTH answer.
  std::function<void(std::vector<Bytes> &)> junkBeforeAuthAnswer;
  // The gateway's empty answer to the client's request `m`.
  int32_t answer(Gateway &gw, const Bytes &m) {
    return deliver(gw.protect(m[18], HDR_RESPONSE, rd32(&m[20]), Writer{}));
  }
};

TEST_F(EngineUpkeep, FragmentedAuthBothWaysConnects) {
  connect();
  EXPECT_EQ(g.keys.size(), 2u);
}

// Fragments from the gateway's address under other message IDs (requests and answers), 64
// ahead of the genuine answer and 64 after each of its pieces, are not stored and keep nothing
// from completing.
TEST_F(EngineUpkeep, JunkFragmentsOfOtherMessagesDuringIkeAuthDoNotStopTheConnect) {
  junkBeforeAuthAnswer = [](std::vector<Bytes> &wire) {
    uint32_t n = 0;
    auto junk = [&](const Bytes &like) {
      std::vector<Bytes> out;
      for (int k = 0; k < 64; ++k, ++n) {
        Bytes j = like;
        wr32(&j[20], 2 + n % 200);
        if (n % 2)
          j[19] &= ~HDR_RESPONSE;
        j[40] ^= static_cast<uint8_t>(n + 1);
        out.push_back(std::move(j));
      }
      return out;
    };
    std::vector<Bytes> mixed = junk(wire[1]);
    for (const auto &w : wire) {
      mixed.push_back(w);
      for (auto &j : junk(w))
        mixed.push_back(std::move(j));
    }
    wire = std::move(mixed);
  };
  connect();
  EXPECT_EQ(g.keys.size(), 2u);
}

//                                     <-- HDR, SK{D(ESP, gateway SPI, a stranger's SPI)}
//   HDR, SK{D(ESP, our SPI)}          -->
TEST_F(EngineUpkeep, GatewayChildDeleteGetsThePairedDelete) {
  connect();
  Writer w;
  w.add(NP_DELETE, IKE2_deleteBody(3, {gw.childSpi, 0x0BADBEEF}));
  size_t mark = g.sent.size();
  ASSERT_EQ(deliver(gw.protect(XCHG_INFO, 0, gw.nextReq++, w)), 0);
  ike2Delete del;
  ASSERT_NO_FATAL_FAILURE(readDelete(clientMessage(mark), del));
  EXPECT_EQ(del.proto, 3);
  EXPECT_EQ(del.spis, (std::vector<uint32_t>{gw.clientChildSpi}));
  // The IKE SA stays.
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
}

//                                     <-- HDR, SK{N(REKEY_SA), SA, Ni, TSi, TSr}
//   HDR, SK{SA, Nr, TSi, TSr}         -->   (the new child installed in both directions)
TEST_F(EngineUpkeep, GatewayChildRekeyIsAnsweredAndInstalled) {
  connect();
  Writer w;
  uint8_t spi[4];
  wr32(spi, gw.childSpi);
  w.notify(16393, nullptr, 0, 3);
  Proposal p;
  p.protocol = 3;
  p.spi.assign({0xC0, 0xFF, 0xEE, 0x02});
  p.transforms = {{T_ENCR, 12, 128}, {T_INTEG, 12, 0}, {T_ESN, 0, 0}};
  Bytes sab;
  writeSa(sab, {p});
  w.add(NP_SA, sab);
  w.add(NP_NONCE, Bytes(32, 0x33));
  ike2_test::addSelectors(w, true);
  size_t mark = g.sent.size();
  size_t keysBefore = g.keys.size();
  ASSERT_EQ(deliver(gw.protect(XCHG_CHILD, 0, gw.nextReq++, w)), 0);
  Bytes m = clientMessage(mark);
  std::vector<Payload> pl;
  Bytes inner;
  ASSERT_TRUE(gw.open(m, pl, inner));
  ASSERT_NE(find(pl, NP_SA), nullptr);
  ASSERT_NE(find(pl, NP_NONCE), nullptr);
  ASSERT_NE(find(pl, NP_TSI), nullptr);
  EXPECT_EQ(find(pl, NP_KE), nullptr);
  std::vector<Proposal> chosen;
  ASSERT_EQ(readSa(find(pl, NP_SA)->body, find(pl, NP_SA)->len, chosen), 0);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].spi.size(), 4u);
  EXPECT_EQ(g.keys.size(), keysBefore + 2);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 2);
}

// The client's rekey of the IKE SA: an answer without KE fails and leaves the SA; a complete
// answer makes the successor, and the old SA ends with STATUS_IKE_REKEY.
TEST_F(EngineUpkeep, ClientIkeRekeyNeedsKeAndRetiresTheOldSa) {
  connect();
  for (bool withKe : {false, true}) {
    SCOPED_TRACE(withKe);
    g.now += withKe ? 20001 : 60000;  // due after half of 100 s; the retry after one time-out
    size_t mark = g.sent.size();
    IKE_msgIdle();
    ASSERT_GT(g.sent.size(), mark) << "no rekey request";
    Bytes answer;
    ASSERT_NO_FATAL_FAILURE(answerIkeRekey(clientMessage(mark), withKe, answer));
    int before = count(IKE_STATUS_CAT_IKESA, 1);
    ASSERT_EQ(deliver(answer), 0);
    if (!withKe) {
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), before);
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0) << "old SA must stay";
    } else {
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), before + 1);
      // The old SA announced its end with a Delete of the IKE SA under the old keys and ends
      // once the gateway answers it.
      Bytes del = clientMessage(g.sent.size() - 1);
      std::vector<Payload> dl;
      Bytes di;
      ASSERT_TRUE(gw.open(del, dl, di));
      ASSERT_NE(find(dl, NP_DELETE), nullptr);
      EXPECT_EQ(find(dl, NP_DELETE)->body[0], 1);
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
      ASSERT_EQ(this->answer(gw, del), 0);
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
      EXPECT_NE(std::find(g.log.ikeReasons.begin(), g.log.ikeReasons.end(), STATUS_IKE_REKEY), g.log.ikeReasons.end());
    }
  }
}

// A rekey request the socket refuses is no failed rekey: the retransmission sends the kept
// datagram again and the gateway's answer to it makes the successor.
TEST_F(EngineUpkeep, IkeRekeyRequestTheSocketRefusedIsRetransmitted) {
  connect();
  g.now += 60000;  // due after half of 100 s
  size_t mark = g.sent.size();
  g.socketDown = true;
  IKE_msgIdle();
  ASSERT_GT(g.refused, 0) << "no rekey request";
  ASSERT_EQ(g.sent.size(), mark);
  g.socketDown = false;
  idleAfter(IKE_ikeSettings()->retransmitInterval);
  ASSERT_GT(g.sent.size(), mark) << "the refused request was not sent again";
  Bytes answer;
  ASSERT_NO_FATAL_FAILURE(answerIkeRekey(clientMessage(mark), true, answer));
  ASSERT_EQ(deliver(answer), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 2) << "no successor";
  ASSERT_EQ(this->answer(gw, clientMessage(g.sent.size() - 1)), 0);  // the old SA's Delete
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
  EXPECT_NE(std::find(g.log.ikeReasons.begin(), g.log.ikeReasons.end(), STATUS_IKE_REKEY), g.log.ikeReasons.end());
}

}  // namespace

namespace {

ipsecPolicyInfo tunnelPolicy() { return ike2_test::tunnelPolicy(kClient, kGw, 0x0A1E0005); }

// The IPsec layer's soft expiry of one of the SAs the engine installed, NAT-T on 4500.
void softExpire(const ikeKeyAddRequest &k) {
  ipsecPolicyInfo pol = tunnelPolicy();
  ike2_test::softExpire(k, pol, 4500);
}

// The gateway's answer to a CREATE_CHILD_SA request for a child: the first proposal with its
// own SPI, a nonce, a KE in the group asked for (unless left out), and the selectors given.
Bytes childAnswer(Gateway &gw, const Bytes &req, const std::vector<Payload> &pl, bool withKe, uint32_t spi,
                  const Bytes *tsiBody = nullptr, const Bytes *tsrBody = nullptr) {
  const Payload *sa = find(pl, NP_SA), *kp = find(pl, NP_KE);
  std::vector<Proposal> props;
  EXPECT_EQ(readSa(sa->body, sa->len, props), 0);
  Proposal o = props[0];
  o.spi.resize(4);
  wr32(o.spi.data(), spi);
  Writer w;
  Bytes sab;
  writeSa(sab, {o});
  w.add(NP_SA, sab);
  w.add(NP_NONCE, Bytes(32, 0x21));
  if (withKe && kp) {
    SaState nke;
    EXPECT_EQ(keMake(nke, rd16(kp->body)), 0);
    Bytes kb(4, 0);
    wr16(kb.data(), rd16(kp->body));
    kb.insert(kb.end(), nke.ownKe.begin(), nke.ownKe.end());
    w.add(NP_KE, kb);
    keFree(nke);
  }
  const Payload *tsi = find(pl, NP_TSI), *tsr = find(pl, NP_TSR);
  if (tsiBody)
    w.add(NP_TSI, *tsiBody);
  else
    w.add(NP_TSI, tsi->body, tsi->len);
  if (tsrBody)
    w.add(NP_TSR, *tsrBody);
  else
    w.add(NP_TSR, tsr->body, tsr->len);
  return gw.protect(XCHG_CHILD, HDR_RESPONSE, rd32(&req[20]), w);
}

// The client's child rekey, driven by the IPsec layer's soft expiry, with PFS: an answer that
// drops the KE fails and keeps the child; the event is offered again after a pause and a
// complete answer installs the new child and deletes the old one. The engine's own clock never
// rekeys a child.
//   HDR, SK{N(REKEY_SA), SA, Ni, KE, TSi, TSr} -->
//                                     <-- HDR, SK{SA, Nr, KE, TSi, TSr}
//   HDR, SK{D(ESP, old inbound SPI)}  -->
TEST_F(EngineUpkeep, SoftExpiryRekeysTheChildWithPfsAndDeletesTheOldOne) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  IKE_ikeSettings()->ipsecLifetime = 100;
  IKE_ikeSettings()->funcPtrIkeEvtSend = ike2_test::loopKeyEventBack;
  connect();
  ikeKeyAddRequest inbound{};
  for (const auto &k : g.keys)
    if (k.flags & IKE_KEYADD_INBOUND)
      inbound = k;
  ASSERT_EQ(inbound.spi, gw.clientChildSpi);
  g.now += 99000;
  size_t mark = g.sent.size();
  IKE_msgIdle();
  EXPECT_EQ(g.sent.size(), mark) << "a child rekeyed by the engine's clock";
  for (bool withKe : {false, true}) {
    SCOPED_TRACE(withKe);
    mark = g.sent.size();
    if (withKe) {
      idleAfter(20001);  // the refused rekey's event is offered again
    } else {
      softExpire(inbound);
    }
    ASSERT_GT(g.sent.size(), mark) << "no child rekey request";
    Bytes m = clientMessage(mark);
    std::vector<Payload> pl;
    Bytes inner;
    ASSERT_TRUE(gw.open(m, pl, inner));
    const Payload *n = find(pl, NP_NOTIFY), *sa = find(pl, NP_SA), *kp = find(pl, NP_KE);
    ASSERT_TRUE(n && sa && kp && find(pl, NP_TSI));
    ike2Notify rk;
    ASSERT_EQ(IKE2_readNotify(n->body, n->len, rk), 0);
    EXPECT_EQ(rk.type, 16393);
    EXPECT_EQ(rk.spi, gw.clientChildSpi);
    size_t keysBefore = g.keys.size();
    size_t sentBefore = g.sent.size();
    ASSERT_EQ(deliver(childAnswer(gw, m, pl, withKe, 0xC0FFEE77)), 0);
    if (!withKe) {
      EXPECT_EQ(g.keys.size(), keysBefore) << "child installed without the PFS it asked for";
      EXPECT_EQ(g.sent.size(), sentBefore);
      // The same expiry again, within the pause: nothing is sent yet.
      softExpire(inbound);
      EXPECT_EQ(g.sent.size(), sentBefore);
    } else {
      EXPECT_EQ(g.keys.size(), keysBefore + 2);
      ike2Delete dd;
      ASSERT_NO_FATAL_FAILURE(readDelete(clientMessage(sentBefore), dd));
      EXPECT_EQ(dd.spis, (std::vector<uint32_t>{gw.clientChildSpi}));
    }
  }
  // A late expiry of the replaced child's other SA starts nothing.
  ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&clientMessage(g.sent.size() - 1)[20]), Writer{})), 0);
  mark = g.sent.size();
  softExpire(inbound);
  EXPECT_EQ(g.sent.size(), mark);
}

// Traffic the first child does not carry: the IPsec layer's acquire names the packet's two
// hosts and the engine asks for a new child with them (the gateway's side followed by the whole
// range for the gateway to narrow), with every proposal and PFS; the new child is installed
// with the gateway's selectors under the acquire's policy, never with wider ones than asked.
// A refusal pauses further requests; an acquire for traffic a child already carries (or one the
// gateway already narrowed to the first child) asks for nothing.
//   HDR, SK{SA, Ni, KE, TSi(10.30.0.5), TSr(10.20.1.1, 0.0.0.0-255.255.255.255)} -->
//                                     <-- HDR, SK{N(TS_UNACCEPTABLE)}
//   (after the pause)
//   HDR, SK{SA, Ni, KE, TSi, TSr}     -->
//                                     <-- HDR, SK{SA, Nr, KE, TSi, TSr(10.20.1.0/24)}
TEST_F(EngineUpkeep, AcquireForTrafficBeyondTheFirstChildMakesANewChild) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  IKE_ikeSettings()->funcPtrIkeEvtSend = ike2_test::loopKeyEventBack;
  connect();
  ipsecPolicyInfo pol = tunnelPolicy();
  vsk_ipaddr inner = v4(0x0A1E0005);
  auto acquire = [&](uint32_t dst, bool fromPacket) {
    ipsecPolicyInfo p = pol;
    p.fromPacket = fromPacket ? 1 : 0;
    vsk_ipaddr d = v4(dst);
    return IKE_keyAcquire(&d, &inner, 0, 0, 0, &p);
  };
  size_t mark = g.sent.size();
  acquire(0x0A140002, true);  // 10.20.0.2: the first child carries it
  acquire(0, false);          // the whole policy: narrowed to the first child already
  EXPECT_EQ(g.sent.size(), mark);

  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    mark = g.sent.size();
    if (refused) {
      acquire(0x0A140101, true);  // 10.20.1.1
    } else {
      acquire(0x0A140101, true);
      EXPECT_EQ(g.sent.size(), mark) << "asked again within the pause";
      idleAfter(20001);  // the queued acquire is offered again
    }
    ASSERT_GT(g.sent.size(), mark) << "no CREATE_CHILD_SA request";
    Bytes m = clientMessage(mark);
    std::vector<Payload> pl;
    Bytes innerMsg;
    ASSERT_TRUE(gw.open(m, pl, innerMsg));
    EXPECT_EQ(find(pl, NP_NOTIFY), nullptr) << "a new child names no SA it replaces";
    const Payload *sa = find(pl, NP_SA), *tsi = find(pl, NP_TSI), *tsr = find(pl, NP_TSR);
    ASSERT_TRUE(sa && find(pl, NP_NONCE) && find(pl, NP_KE) && tsi && tsr);
    std::vector<Proposal> props;
    ASSERT_EQ(readSa(sa->body, sa->len, props), 0);
    Bytes want;
    writeSa(want, childProposals(rd32(props[0].spi.data()), gw.group));
    EXPECT_EQ(Bytes(sa->body, sa->body + sa->len), want) << "every proposal, each with the PFS group";
    TsRange ti, tr;
    ASSERT_EQ(readTs(tsi->body, tsi->len, ti), 0);
    ASSERT_EQ(readTs(tsr->body, tsr->len, tr), 0);
    EXPECT_EQ(ti.start.addr.v4, 0x0A1E0005u);
    EXPECT_EQ(ti.end.addr.v4, 0x0A1E0005u);
    EXPECT_EQ(tr.start.addr.v4, 0x0A140101u);
    EXPECT_EQ(tr.end.addr.v4, 0x0A140101u);
    ASSERT_GE(tsr->len, 4u + 2 * 16u);
    EXPECT_EQ(tsr->body[0], 2) << "the whole range follows the packet's host";
    EXPECT_EQ(rd32(tsr->body + 4 + 16 + 8), 0u);
    EXPECT_EQ(rd32(tsr->body + 4 + 16 + 12), 0xFFFFFFFFu);
    size_t keysBefore = g.keys.size();
    if (refused) {
      Writer w;
      w.notify(N_TS_UNACCEPTABLE);
      ASSERT_EQ(deliver(gw.protect(XCHG_CHILD, HDR_RESPONSE, rd32(&m[20]), w)), 0);
      EXPECT_EQ(g.keys.size(), keysBefore);
      EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0) << "a refused child ends the IKE SA";
      EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 0), 1) << "the failed exchange is reported";
      EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 0), 0) << "reported as a failed child, which ends the tunnel";
      continue;
    }
    // Our side wider than asked: refused.
    TsRange wideOurs = ti;
    wideOurs.start.addr.v4 = 0x0A1E0000;
    wideOurs.end.addr.v4 = 0x0A1E00FF;
    Bytes wideBody;
    writeTs(wideBody, wideOurs);
    size_t sentBefore = g.sent.size();
    ASSERT_EQ(deliver(childAnswer(gw, m, pl, true, 0xC0FFEE99, &wideBody)), 0);
    EXPECT_EQ(g.keys.size(), keysBefore) << "installed selectors wider than asked for";
    // Narrowed to a network without the packet's host: useless, deleted again at once.
    g.now += 20001;
    sentBefore = g.sent.size();
    acquire(0x0A140101, true);
    ASSERT_GT(g.sent.size(), sentBefore);
    m = clientMessage(sentBefore);
    ASSERT_TRUE(gw.open(m, pl, innerMsg));
    std::vector<Proposal> offered;
    ASSERT_EQ(readSa(find(pl, NP_SA)->body, find(pl, NP_SA)->len, offered), 0);
    TsRange elsewhere = tr;
    elsewhere.start.addr.v4 = 0x0A140500;
    elsewhere.end.addr.v4 = 0x0A1405FF;
    Bytes elsewhereBody;
    writeTs(elsewhereBody, elsewhere);
    sentBefore = g.sent.size();
    ASSERT_EQ(deliver(childAnswer(gw, m, pl, true, 0xC0FFEE98, nullptr, &elsewhereBody)), 0);
    EXPECT_EQ(g.keys.size(), keysBefore) << "installed a child without the traffic that asked";
    {
      Bytes del = clientMessage(sentBefore);
      ike2Delete dd;
      ASSERT_NO_FATAL_FAILURE(readDelete(del, dd));
      EXPECT_EQ(dd.spis, (std::vector<uint32_t>{rd32(offered[0].spi.data())}));
      ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&del[20]), Writer{})), 0);
    }
    g.now += 20001;
    sentBefore = g.sent.size();
    acquire(0x0A140101, true);
    ASSERT_GT(g.sent.size(), sentBefore);
    m = clientMessage(sentBefore);
    ASSERT_TRUE(gw.open(m, pl, innerMsg));
    TsRange net = tr;
    net.start.addr.v4 = 0x0A140100;
    net.end.addr.v4 = 0x0A1401FF;
    Bytes netBody;
    writeTs(netBody, net);
    ASSERT_EQ(deliver(childAnswer(gw, m, pl, true, 0xC0FFEE99, nullptr, &netBody)), 0);
    ASSERT_EQ(g.keys.size(), keysBefore + 2);
    for (size_t i = keysBefore; i < g.keys.size(); ++i) {
      const ikeKeyAddRequest &k = g.keys[i];
      bool in = (k.flags & IKE_KEYADD_INBOUND) != 0;
      EXPECT_EQ(in ? k.srcSelStart.addr.v4 : k.dstSelStart.addr.v4, 0x0A140100u);
      EXPECT_EQ(in ? k.srcSelEnd.addr.v4 : k.dstSelEnd.addr.v4, 0x0A1401FFu);
      EXPECT_EQ(in ? k.dstSelStart.addr.v4 : k.srcSelStart.addr.v4, 0x0A1E0005u);
      if (!in) {
        EXPECT_EQ(k.spi, 0xC0FFEE99u);
      }
      EXPECT_EQ(k.spdRef, pol.spdRef);
    }
  }
  // Now the new child carries the rest of that network too.
  mark = g.sent.size();
  acquire(0x0A140102, true);
  EXPECT_EQ(g.sent.size(), mark);
}

}  // namespace

namespace {

// AUTH_LIFETIME in the IKE_AUTH answer: 100 s is taken as 300 s and reauthentication is asked
// for (status 3/5, once) 60 s before it runs out; 0 asks at the next tick.
TEST_F(EngineUpkeep, AuthLifetimeAsksForReauthentication) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  gw.authLifetime = 100;
  connect();
  idleAfter(239000);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 0);
  idleAfter(1001);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 1);
  idleAfter(5000);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 1);
}

TEST_F(EngineUpkeep, AuthLifetimeZeroAsksAtOnce) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  gw.authLifetime = 0;
  connect();
  idleAfter(1000);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 1);
}

}  // namespace

namespace {

// The notification types of a protected message of the client.
std::vector<uint16_t> notesOf(Gateway &gw, const Bytes &m) {
  std::vector<Payload> pl;
  Bytes inner;
  std::vector<uint16_t> out;
  EXPECT_TRUE(gw.open(m, pl, inner));
  for (const auto &p : pl)
    if (p.type == NP_NOTIFY && p.len >= 4)
      out.push_back(rd16(p.body + 2));
  return out;
}

// After a move, UPDATE_SA_ADDRESSES is a request like any other: one the socket refused goes
// again with the retransmissions, and the gateway's answer moves the IPsec SAs.
TEST_F(EngineUpkeep, AddressUpdateTheSocketRefusedIsRetransmitted) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  gw.mobike = true;
  connect();
  const size_t mark = g.sent.size();
  g.socketDown = true;
  ASSERT_EQ(IKE2_keyUpdate(0, 7), 0);
  ASSERT_GT(g.refused, 0) << "no address update sent";
  g.socketDown = false;
  idleAfter(IKE_ikeSettings()->retransmitInterval);
  ASSERT_GT(g.sent.size(), mark) << "the refused update was not sent again";
  Bytes m = clientMessage(mark);
  ASSERT_EQ(m[18], XCHG_INFO);
  std::vector<uint16_t> notes = notesOf(gw, m);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], IKE2_N_UPDATE_SA_ADDRESSES);
  ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&m[20]), Writer{}), 7), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 1) << "the move was not applied";
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
}

// On a MOBIKE SA any address may speak: a stranger's junk fragments under other message IDs,
// and pieces of the awaited one after the gateway's, keep the gateway's fragmented request from
// nothing: it is answered at once, or with its retransmission.
TEST_F(EngineUpkeep, JunkFragmentsOnAMobikeSaLeaveTheGatewaysRequestAnswered) {
  gw.mobike = true;
  connect();
  auto from = [](uint32_t addr, uint16_t port, const Bytes &m) {
    Bytes d(4, 0);
    d.insert(d.end(), m.begin(), m.end());
    vsk_ipaddr a = v4(addr);
    return IKE2_msgRecv(&a, port, d.data(), static_cast<uint32_t>(d.size()), 0, 1);
  };
  constexpr uint32_t kStranger = 0xC6336407;
  for (bool junkAfter : {false, true}) {
    SCOPED_TRACE(junkAfter ? "junk of the awaited ID after each genuine piece" : "junk of other IDs around each piece");
    Writer w;
    const Bytes seq = {0, 0, 0, 7};
    w.notify(IKE2_N_R_U_THERE, seq.data(), seq.size(), IKE2_PROTO_IKE);
    w.add(NP_VID, Bytes(3000, 0x5C));  // large enough to be cut
    const uint32_t msgId = gw.nextReq++;
    Bytes dg(4, 0);
    Bytes req = gw.protect(XCHG_INFO, 0, msgId, w);
    dg.insert(dg.end(), req.begin(), req.end());
    uint16_t fid = 0;
    std::vector<Bytes> pieces;
    ASSERT_EQ(IKE2_fragSplit(dg.data(), uint32_t(dg.size()), 1, 1264, &fid, pieces), 0);
    ASSERT_GE(pieces.size(), 3u);
    auto junk = [&](const Bytes &like, uint32_t id, uint8_t salt) {
      Bytes j(like.begin() + 4, like.end());
      wr32(&j[20], id);
      j[60] ^= salt;
      return j;
    };
    const size_t before = g.sent.size();
    auto otherIds = [&] {
      for (uint32_t i = 0; i < 64; ++i)
        from(kStranger, 4500 + (i % 7), junk(pieces[i % pieces.size()], msgId + 1 + i, 0));
    };
    if (!junkAfter)
      otherIds();
    for (const auto &p : pieces) {
      from(kGw, 4500, Bytes(p.begin() + 4, p.end()));
      if (!junkAfter)
        otherIds();
      if (junkAfter)
        for (uint8_t salt = 1; salt <= 3; ++salt)
          from(kStranger, 4500, junk(p, msgId, salt));
    }
    if (junkAfter) {
      EXPECT_EQ(g.sent.size(), before) << "answered a set the junk spoiled";
      for (const auto &p : pieces)  // the gateway's retransmission
        from(kGw, 4500, Bytes(p.begin() + 4, p.end()));
    }
    ASSERT_EQ(g.sent.size(), before + 1) << "the gateway's fragmented request was not answered";
    EXPECT_EQ(notesOf(gw, clientMessage(before)), (std::vector<uint16_t>{IKE2_N_R_U_THERE_ACK}));
  }
}

// One request at a time: a Delete asked for while our request is unanswered waits until the
// gateway answers it, or until it times out, and then goes with the next message ID.
class UpkeepDeleteWaits : public EngineUpkeep, public ::testing::WithParamInterface<bool> {};

TEST_P(UpkeepDeleteWaits, DeleteWaitsForTheRequestInFlight) {
  const bool answered = GetParam();
  SCOPED_TRACE(answered ? "answered" : "timed out");
  keFree(gw.ke);
  gw = Gateway{};
  Bytes update;
  ASSERT_NO_FATAL_FAILURE(updateInFlight(update));
  size_t mark = g.sent.size();
  IKE_keyFlush();  // the provider's stop
  EXPECT_EQ(g.sent.size(), mark) << "a Delete beside an unanswered request";
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
  if (answered) {
    ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&update[20]), Writer{}), 7), 0);
  } else {
    for (int i = 0; i < 8; ++i) {
      idleAfter(3000);
    }
    ASSERT_GT(g.sent.size(), mark);
    EXPECT_EQ(clientMessage(mark), update) << "the request in flight is retransmitted meanwhile";
  }
  Bytes del = clientMessage(g.sent.size() - 1);
  ike2Delete d;
  ASSERT_NO_FATAL_FAILURE(readDelete(del, d));
  EXPECT_EQ(d.proto, IKE2_PROTO_IKE);
  EXPECT_EQ(rd32(&del[20]), rd32(&update[20]) + 1);
  ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&del[20]), Writer{}), 7), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
}
INSTANTIATE_TEST_SUITE_P(EngineUpkeep, UpkeepDeleteWaits, ::testing::Bool(),
                         ike2_test::flagNames("Answered", "TimedOut"));

// The provider's close asks for the Delete twice (IKE_keyDelete, then IKE_keyFlush) and then
// closes its socket: a Delete that still waited for our request in flight goes at the second
// ask, with the next message ID, instead of never.
TEST_F(EngineUpkeep, StopWhileARequestIsInFlightSendsTheDeleteAtOnce) {
  Bytes update;
  ASSERT_NO_FATAL_FAILURE(updateInFlight(update));
  const size_t mark = g.sent.size();
  IKE_keyFlush();
  EXPECT_EQ(g.sent.size(), mark) << "a Delete beside an unanswered request at the first ask";
  IKE_keyFlush();
  ASSERT_EQ(g.sent.size(), mark + 1) << "no Delete at the stop";
  Bytes del = clientMessage(mark);
  ike2Delete d;
  ASSERT_NO_FATAL_FAILURE(readDelete(del, d));
  EXPECT_EQ(d.proto, IKE2_PROTO_IKE);
  EXPECT_EQ(rd32(&del[20]), rd32(&update[20]) + 1);
  // The answer to the request that was ended is no answer any more; the Delete's is.
  EXPECT_LT(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&update[20]), Writer{}), 7), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 0) << "the ended address update was applied";
  ASSERT_EQ(deliver(gw.protect(XCHG_INFO, HDR_RESPONSE, rd32(&del[20]), Writer{}), 7), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
}

// Our Delete of an established SA is a request like any other: the SA stays delete-pending
// while the Delete is retransmitted, and ends when the gateway answers, when the Delete times
// out (with the reason it was asked for, not as a failure), or at a second call (the
// provider's stop).
enum DeleteEnd { Answered, TimedOut, SecondCall };
class UpkeepDeletePending : public EngineUpkeep, public ::testing::WithParamInterface<DeleteEnd> {};

TEST_P(UpkeepDeletePending, DeletedSaStaysPendingUntilTheDeleteIsAnswered) {
  const DeleteEnd end = GetParam();
  SCOPED_TRACE(end);
  keFree(gw.ke);
  gw = Gateway{};
  IKE_ikeSettings()->ikeLifetime = 100000;
  connect();
  size_t mark = g.sent.size();
  IKE_keyFlush();
  Bytes del = clientMessage(mark);
  ike2Delete d;
  ASSERT_NO_FATAL_FAILURE(readDelete(del, d));
  EXPECT_EQ(d.proto, IKE2_PROTO_IKE);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0) << "gone before the gateway heard of it";
  mark = g.sent.size();
  idleAfter(IKE_ikeSettings()->retransmitInterval);
  ASSERT_GT(g.sent.size(), mark) << "the Delete was not retransmitted";
  EXPECT_EQ(clientMessage(mark), del);
  if (end == Answered) {
    ASSERT_EQ(answer(gw, del), 0);
  } else if (end == TimedOut) {
    for (int i = 0; i < 8; ++i) {
      idleAfter(3000);
    }
  } else {
    IKE_keyFlush();
  }
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
  ASSERT_FALSE(g.log.ikeReasons.empty());
  EXPECT_EQ(g.log.ikeReasons.back(), 0);
}
INSTANTIATE_TEST_SUITE_P(EngineUpkeep, UpkeepDeletePending, ::testing::Values(Answered, TimedOut, SecondCall),
                         [](const auto &i) {
                           return std::string(i.param == Answered   ? "Answered"
                                              : i.param == TimedOut ? "TimedOut"
                                                                    : "SecondCall");
                         });

// An SA that asked for reauthentication is not retired the moment its replacement is up: it
// is marked as replaced by reauthentication and goes on the next tick with its own reason.
TEST_F(EngineUpkeep, SaReplacedByReauthenticationRetiresLater) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  gw.authLifetime = 0;
  connect();
  idleAfter(1000);
  ASSERT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 1) << "no reauthentication asked for";
  Gateway next;
  next.spiR[0] = 0x78;
  ASSERT_NO_FATAL_FAILURE(connectWith(next, 1));
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0) << "retired at once";
  size_t mark = g.sent.size();
  IKE_msgIdle();
  Bytes del = clientMessage(gw, mark);
  ike2Delete d;
  ASSERT_NO_FATAL_FAILURE(readDelete(del, d));
  EXPECT_EQ(d.proto, IKE2_PROTO_IKE);
  ASSERT_EQ(answer(gw, del), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
  EXPECT_EQ(g.log.ikeReasons.back(), STATUS_IKE_LIFETIME_REAUTH);
}

// AUTH_LIFETIME in a gateway INFORMATIONAL counts from its arrival; 0 asks at once; a
// malformed one is answered with INVALID_SYNTAX and changes nothing.
TEST_F(EngineUpkeep, AuthLifetimeInAGatewayInformational) {
  IKE_ikeSettings()->ikeLifetime = 100000;
  connect();
  g.now += 500000;
  auto send = [&](const Bytes &value, uint8_t proto) {
    Writer w;
    w.notify(IKE2_N_AUTH_LIFETIME, value.data(), value.size(), proto);
    return deliver(gw.protect(XCHG_INFO, 0, gw.nextReq++, w));
  };
  EXPECT_LT(send({0, 0, 1}, 0), 0);
  EXPECT_LT(send({0, 0, 0, 0}, 1), 0);
  IKE_msgIdle();
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 0);
  ASSERT_EQ(send({0, 0, 0x01, 0x2C}, 0), 0);  // 300 s from now
  idleAfter(239000);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 0) << "counted from the authentication, not from the notification";
  idleAfter(2000);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 5), 1);
}

}  // namespace

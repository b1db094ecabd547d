// The IKEv2 engine against an in-process gateway built from the engine's own codecs: the
// client's messages are taken apart, checked and answered the way a gateway would.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/eap/ike2_eap_sa.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/info/ike2_info.h"
#include "ike2/ppk/ike2_ppk_sa.h"
#include "ike2/ike2_engine_fixture.h"
#include "ike2/ike2_wire_helpers.h"
#include "ike2/ike2_fake_gateway.h"
#include "ike2/ike2_gateway_initiator.h"
#include "ike/cert/ike_cert.h"
#include "kit/cert/pkcs.h"
#include "kit/platform/memory.h"
#include "certificates/test_pki.h"
#include "support/certificates/kovaplugin_cert.h"

using namespace ike2;

namespace {

constexpr uint32_t kClient = 0xC0000202;  // 192.0.2.2
constexpr uint32_t kGw = 0xC0000201;      // 192.0.2.1
const char kPsk[] = "labsecret-v2";

using ike2_test::Sent;
using ike2_test::v4;
struct Env {
  uint64_t now = 1000;
  std::vector<Sent> sent;
  ike2_test::StatusLog log;
  std::vector<ikeKeyAddRequest> keys;
  std::vector<Bytes> keyBytes;
  Bytes cfgReply;
  std::vector<int32_t> childFailures;  // the reason of each failed child reported
  std::vector<std::pair<uint32_t, uint16_t>> to;  // where each datagram went
};
Env g;

uint64_t clockFn() { return g.now; }
int32_t sendFn(const vsk_ipaddr *peer, uint16_t port, const uint8_t *d, uint32_t len, uint32_t, uint8_t marker) {
  g.sent.push_back({port, Bytes(d, d + len), marker});
  g.to.push_back({peer->addr.v4, port});
  return static_cast<int32_t>(len);
}
constexpr auto hostFn = ike2_test::hostAt<kClient>;
void statusFn(int32_t cat, int32_t type, uint32_t, void *rec, void *) {
  g.log.add(cat, type, rec);
  if (cat == IKE_STATUS_CAT_CHILD && type == 0 && rec)
    g.childFailures.push_back(static_cast<ipsecSa *>(rec)->merror);
}
int32_t keyAddFn(const ikeKeyAddRequest *r, uint32_t *) {
  g.keys.push_back(*r);
  Bytes k;
  if (r->encKey)
    k.assign(r->encKey, r->encKey + r->encKeyLen);
  g.keyBytes.push_back(k);
  return 0;
}
int32_t initCfgFn(uint8_t **buf, uint16_t *len, uint8_t *type, uint16_t, uint32_t, ikeSa *) {
  static const uint8_t req[] = {0, 1, 0, 0, 0, 3, 0, 0};
  *buf = static_cast<uint8_t *>(std::malloc(sizeof req));
  std::memcpy(*buf, req, sizeof req);
  *len = sizeof req;
  *type = 1;
  return 0;
}
void releaseCfgFn(uint8_t *b) { std::free(b); }
int32_t respCfgFn(const uint8_t *a, uint16_t len, uint16_t, uint32_t, ikeSa *) {
  g.cfgReply.assign(a, a + len);
  return 0;
}

// The host's vendor IDs (empty: none), served to the engine through its host hook.
std::vector<Bytes> g_testVids;

int32_t testVid(uint8_t *out, uint16_t outSize, uint16_t *len, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_testVids.size())
    return ERR_EOF;
  const Bytes &v = g_testVids[static_cast<size_t>(index)];
  if (v.size() > outSize)
    return ERR_BUFFER_OVERFLOW;
  std::memcpy(out, v.data(), v.size());
  *len = static_cast<uint16_t>(v.size());
  return 0;
}

using ike2_test::find;
using ike2_test::header;
using ike2_test::natHash;

// The fake gateway answering one connection.
struct Gateway : ike2_test::FakeGateway {
  Bytes authReqInner;
  std::string idName = "gw.lab.test";
  bool sawClientAuth = false;
  // Edits of the IKE_AUTH answer, for the refusal cases.
  std::function<void(Bytes &)> editAuth;
  bool refuseAuth = false;     // answer IKE_AUTH with AUTHENTICATION_FAILED only
  uint16_t childRefusal = 0;   // IKE_AUTH answered without a child SA, with this notification

  Gateway() {
    psk = kPsk;
    const uint8_t spi[8] = {0x51, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(spiR, spi, 8);
    nr = Bytes(32, 0x4E);
    gwAddr = kGw;
    clientAddr = kClient;
  }

  // Opens a protected message of the client; false when its ICV does not verify.
  bool open(const Sent &s, std::vector<Payload> &pl, Bytes &inner) const {
    return FakeGateway::open(strip(s), pl, inner);
  }

  // Checks the IKE_AUTH request and answers it with a configuration reply and a child SA.
  Bytes answerAuth(const Sent &s, bool *authOk) {
    Bytes m = strip(s);
    SkParams in = this->in();
    uint8_t first = 0;
    EXPECT_EQ(skOpen(m.data(), m.size(), in, authReqInner, &first), 0);
    std::vector<Payload> pl;
    EXPECT_EQ(splitPayloads(first, authReqInner.data(), authReqInner.size(), pl), 0);
    const Payload *id = find(pl, NP_IDI), *auth = find(pl, NP_AUTH);
    EXPECT_TRUE(id && auth && find(pl, NP_CP) && find(pl, NP_TSI) && find(pl, NP_TSR));
    if (!id || !auth)
      return {};
    Bytes idp(4, 0);
    wr16(&idp[2], static_cast<uint16_t>(id->len + 4));
    idp.insert(idp.end(), id->body, id->body + id->len);
    // Signed octets are the request as sent, without any marker in front of it.
    Bytes want = pskAuthOver(req1, nr, keys.pi(), idp);
    *authOk = auth->body[0] == AUTH_PSK && auth->len - 4 == want.size() &&
              std::memcmp(auth->body + 4, want.data(), want.size()) == 0;
    sawClientAuth = true;
    if (refuseAuth) {
      Writer w;
      w.notify(N_AUTHENTICATION_FAILED, nullptr, 0);
      return protect(XCHG_AUTH, HDR_RESPONSE, 1, w);
    }
    std::vector<Proposal> props;
    EXPECT_EQ(readSa(find(pl, NP_SA)->body, find(pl, NP_SA)->len, props), 0);
    clientChildSpi = rd32(props[0].spi.data());
    Writer w;
    Bytes idr = {ID_FQDN, 0, 0, 0};
    idr.insert(idr.end(), idName.begin(), idName.end());
    w.add(NP_IDR, idr);
    Bytes idrp(4, 0);
    wr16(&idrp[2], static_cast<uint16_t>(idr.size() + 4));
    idrp.insert(idrp.end(), idr.begin(), idr.end());
    if (signKey) {
      Bytes c(1, 4);
      c.insert(c.end(), cert.begin(), cert.end());
      w.add(NP_CERT, c);
      Bytes oct;
      EXPECT_EQ(authOctets(5, resp1, ni, keys.pr(), idrp, oct), 0);
      Bytes a = {AUTH_RSA, 0, 0, 0};
      Bytes sig = rsaSign(oct);
      a.insert(a.end(), sig.begin(), sig.end());
      w.add(NP_AUTH, a);
    } else {
      Bytes a = {AUTH_PSK, 0, 0, 0};
      Bytes mine = pskAuthOver(resp1, ni, keys.pr(), idrp);
      a.insert(a.end(), mine.begin(), mine.end());
      if (editAuth)
        editAuth(a);
      w.add(NP_AUTH, a);
    }
    Bytes cp = {2, 0, 0, 0, 0, 1, 0, 4, 10, 30, 0, 5, 0, 3, 0, 4, 10, 20, 0, 53};
    w.add(NP_CP, cp);
    if (mobike)
      w.notify(N_MOBIKE_SUPPORTED);
    if (childRefusal)
      w.notify(childRefusal);
    else
      ike2_test::addChildAnswer(w, props[0].num, childSpi);
    return protect(XCHG_AUTH, HDR_RESPONSE, 1, w);
  }
};

class Exchange : public ::testing::Test {
protected:
  void SetUp() override {
    g = Env{};
    ASSERT_NO_FATAL_FAILURE(ike2_test::startClient({clockFn, sendFn, hostFn, statusFn, keyAddFn}, kPsk, [](ikeSettings &s) {
      s.funcPtrIkeInitCfg = initCfgFn;
      s.funcPtrIkeReleaseCfg = releaseCfgFn;
      s.funcPtrIkeRespCfg = reinterpret_cast<void *>(respCfgFn);
    }, vidHooks()));
  }
  void TearDown() override { ike2_test::stopClient(); }
  static IkeCustomHooks vidHooks() {
    IkeCustomHooks h = ike_test::plainEngineHooks();
    h.getVid = testVid;
    return h;
  }
  void connect(uint16_t port) {
    vsk_ipaddr gw = v4(kGw);
    uint32_t id = 0;
    ASSERT_GE(IKE_keyConnect(&gw, 0, port, 0, &id, 1, 0), 0);
    ASSERT_FALSE(g.sent.empty());
  }
  int32_t deliver(const Bytes &m, uint16_t port) {
    Bytes d;
    bool marker = port == 4500;
    if (marker)
      d.assign(4, 0);
    d.insert(d.end(), m.begin(), m.end());
    vsk_ipaddr gw = v4(kGw);
    return IKE2_msgRecv(&gw, port, d.data(), static_cast<uint32_t>(d.size()), 0, marker ? 1 : 0);
  }
  int count(int32_t cat, int32_t type) const { return g.log.count(cat, type); }
  // The gateway answers IKE_SA_INIT with the group the client offered first, so no restart is
  // needed; the client's IKE_AUTH request is then the last datagram.
  void answerInitAsOffered(Gateway &gw, uint16_t port) {
    gw.wantGroup = offeredGroup();
    ASSERT_EQ(deliver(gw.answerInit(g.sent[0]), port), 0);
  }
  // ... and answers IKE_AUTH too: the SA and its first child are up.
  void establish(Gateway &gw, uint16_t port) {
    ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, port));
    bool authOk = false;
    ASSERT_EQ(deliver(gw.answerAuth(g.sent.back(), &authOk), port), 0);
    ASSERT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
  }
  // The group of the client's first key exchange, for a gateway that takes it as offered.
  static uint16_t offeredGroup() {
    EXPECT_FALSE(g.sent.empty());
    if (g.sent.empty())
      return 0;
    Bytes m = Gateway::strip(g.sent[0]);
    std::vector<Payload> pl;
    EXPECT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
    const Payload *ke = find(pl, NP_KE);
    EXPECT_NE(ke, nullptr);
    return ke ? rd16(ke->body) : 0;
  }
};

//   client                         gateway
//   HDR, SA, KE(2), Ni, N(NAT_D)* -->
//                                  <-- HDR, N(INVALID_KE_PAYLOAD 14)
//   HDR, SA, KE(14), Ni, ...       -->
//                                  <-- HDR, SA, KE, Nr, N(NAT_D)*
//   HDR, SK{IDi, AUTH, CP, SA, TSi, TSr} --> (port 4500, marker)
//                                  <-- HDR, SK{IDr, AUTH, CP, SA, TSi, TSr}
TEST_F(Exchange, PresharedKeyWithKeyExchangeRestartInstallsTheChildSa) {
  connect(500);
  Gateway gw;
  {
    std::vector<Payload> pl;
    const Bytes &m = g.sent[0].data;
    ASSERT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
    ASSERT_NE(rd16(find(pl, NP_KE)->body), 14) << "the first key exchange must be refused";
  }
  Bytes r = gw.answerInit(g.sent.back());
  ASSERT_EQ(deliver(r, 500), 0);
  ASSERT_EQ(g.sent.size(), 2u) << "the client asks again with the group the gateway wants";
  r = gw.answerInit(g.sent.back());
  ASSERT_EQ(deliver(r, 500), 0);
  ASSERT_EQ(g.sent.size(), 3u);
  EXPECT_EQ(g.sent.back().port, 4500) << "NAT detection moves IKE_AUTH to port 4500";
  EXPECT_EQ(g.sent.back().marker, 1);
  bool authOk = false;
  r = gw.answerAuth(g.sent.back(), &authOk);
  EXPECT_TRUE(authOk) << "client AUTH does not verify";
  ASSERT_EQ(deliver(r, 4500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 1);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
  Bytes wantCfg = {0, 1, 0, 4, 10, 30, 0, 5, 0, 3, 0, 4, 10, 20, 0, 53};
  EXPECT_EQ(g.cfgReply, wantCfg);
  ASSERT_EQ(g.keys.size(), 2u);
  // Both directions installed with the gateway's KEYMAT split: i->r first, r->i second.
  Bytes km;
  ASSERT_EQ(deriveChildKeys(5, gw.keys.d(), 32, Bytes(), gw.ni, gw.nr, 128, km), 0);
  for (size_t i = 0; i < g.keys.size(); ++i) {
    bool inbound = (g.keys[i].flags & IKE_KEYADD_INBOUND) != 0;
    EXPECT_EQ(g.keys[i].spi, inbound ? gw.clientChildSpi : gw.childSpi);
    Bytes want(km.begin() + (inbound ? 64 : 0), km.begin() + (inbound ? 96 : 32));
    EXPECT_EQ(g.keyBytes[i], want) << (inbound ? "inbound" : "outbound");
    EXPECT_EQ(g.keys[i].integKeyLen, 32);
    EXPECT_EQ(std::memcmp(g.keys[i].integKey, km.data() + (inbound ? 96 : 32), 32), 0);
  }
  for (const auto &k : g.keys) {
    bool inbound = (k.flags & IKE_KEYADD_INBOUND) != 0;
    const vsk_ipaddr &inner = inbound ? k.dstSelStart : k.srcSelStart;
    const vsk_ipaddr &net = inbound ? k.srcSelStart : k.dstSelStart;
    EXPECT_EQ(inner.addr.v4, 0x0A1E0005u) << "assigned address narrowed by the gateway";
    EXPECT_EQ(net.addr.v4, 0x0A140000u);
  }
}

// With a port-4500 start the datagrams carry the marker; the AUTH is still over the message
// alone (the gateway above checks exactly that).
TEST_F(Exchange, MarkerNeverEntersTheSignedMessage) {
  connect(4500);
  ASSERT_EQ(g.sent[0].marker, 1);
  ASSERT_EQ(std::memcmp(g.sent[0].data.data(), "\0\0\0\0", 4), 0);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 4500));
  bool authOk = false;
  Bytes r = gw.answerAuth(g.sent.back(), &authOk);
  EXPECT_TRUE(authOk);
  ASSERT_EQ(deliver(r, 4500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
}

// The first IKE_AUTH request of a fresh start repeats the host's vendor IDs right after
// INITIAL_CONTACT, as sent in IKE_SA_INIT; a gateway that sent INITIAL_CONTACT itself gets
// neither.
class ExchangeInitialContact : public Exchange, public ::testing::WithParamInterface<bool> {};

TEST_P(ExchangeInitialContact, InitialContactCarriesTheVendorIdsAgain) {
  const bool gatewaySentInitialContact = GetParam();
  SCOPED_TRACE(gatewaySentInitialContact ? "gateway sent INITIAL_CONTACT" : "fresh start");
  g_testVids = {Bytes(16, 0xA1), Bytes(20, 0xB2)};
  connect(4500);
  Gateway gw;
  Bytes m = Gateway::strip(g.sent[0]);
  std::vector<Payload> pl;
  ASSERT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
  std::vector<Bytes> initVids;
  for (const auto &p : pl)
    if (p.type == NP_VID)
      initVids.emplace_back(p.body, p.body + p.len);
  EXPECT_EQ(initVids, g_testVids);
  gw.wantGroup = rd16(find(pl, NP_KE)->body);
  Bytes r = gw.answerInit(g.sent[0]);
  if (gatewaySentInitialContact) {
    // Append N(INITIAL_CONTACT) to the unprotected answer.
    size_t at = kHdrLen;
    uint8_t np = r[16];
    while (np != NP_NONE) {
      np = r[at];
      if (np == NP_NONE) {
        r[at] = NP_NOTIFY;
        break;
      }
      at += rd16(&r[at + 2]);
    }
    Bytes n = {NP_NONE, 0, 0, 8, 0, 0, 0x40, 0x00};
    r.insert(r.end(), n.begin(), n.end());
    wr32(&r[24], static_cast<uint32_t>(r.size()));
  }
  ASSERT_EQ(deliver(r, 4500), 0);
  bool authOk = false;
  gw.answerAuth(g.sent.back(), &authOk);
  std::vector<Payload> in;
  ASSERT_EQ(splitPayloads(NP_IDI, gw.authReqInner.data(), gw.authReqInner.size(), in), 0);
  std::vector<Bytes> authVids;
  size_t contactAt = in.size();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].type == NP_NOTIFY && rd16(in[i].body + 2) == N_INITIAL_CONTACT)
      contactAt = i;
    if (in[i].type == NP_VID) {
      EXPECT_EQ(i, contactAt + 1 + authVids.size()) << "vendor IDs follow INITIAL_CONTACT";
      authVids.emplace_back(in[i].body, in[i].body + in[i].len);
    }
  }
  if (gatewaySentInitialContact) {
    EXPECT_EQ(contactAt, in.size());
    EXPECT_TRUE(authVids.empty());
  } else {
    EXPECT_EQ(contactAt, 1u) << "INITIAL_CONTACT right after IDi";
    EXPECT_EQ(authVids, g_testVids);
  }
  g_testVids.clear();
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeInitialContact, ::testing::Bool(),
                         ike2_test::flagNames("GatewaySentInitialContact", "FreshStart"));

// The gateway's own INFORMATIONAL requests on an established SA: liveness with R-U-THERE and
// COOKIE2 are echoed; a malformed request is answered with INVALID_SYNTAX alone.
TEST_F(Exchange, GatewayInformationalRequestsAreAnswered) {
  connect(4500);
  Gateway gw;
  gw.mobike = true;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));

  // Sends one gateway request and opens the client's answer.
  auto ask = [&](uint32_t msgId, const Writer &w, int32_t *rc) {
    Bytes hdr = header(gw.spiI, gw.spiR, XCHG_INFO, 0, msgId), req;
    SkParams op{12, gw.keys.er(), 32, 12, gw.keys.ar(), 32};
    EXPECT_EQ(skProtect(hdr.data(), w.first, w.buf, op, req), 0);
    const size_t before = g.sent.size();
    *rc = deliver(req, 4500);
    std::vector<std::pair<uint16_t, Bytes>> notes;  // (type, data) of each Notify in the answer
    if (g.sent.size() != before + 1)
      return notes;
    Bytes ans = Gateway::strip(g.sent.back()), inner;
    EXPECT_EQ(rd32(&ans[20]), msgId);
    EXPECT_NE(ans[19] & HDR_RESPONSE, 0);
    SkParams in{12, gw.keys.ei(), 32, 12, gw.keys.ai(), 32};
    uint8_t first = 0;
    EXPECT_EQ(skOpen(ans.data(), ans.size(), in, inner, &first), 0);
    std::vector<Payload> pl;
    EXPECT_EQ(splitPayloads(first, inner.data(), inner.size(), pl), 0);
    for (const auto &p : pl) {
      ike2Notify n;
      if (p.type == NP_NOTIFY && IKE2_readNotify(p.body, p.len, n) == 0)
        notes.push_back({n.type, Bytes(n.data, n.data + n.dataLen)});
    }
    return notes;
  };
  const Bytes seq7 = {0, 0, 0, 7}, cookie2 = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t rc = 1;
  {
    Writer w;
    w.notify(IKE2_N_R_U_THERE, seq7.data(), seq7.size(), IKE2_PROTO_IKE);
    w.notify(IKE2_N_COOKIE2, cookie2.data(), cookie2.size());
    auto notes = ask(0, w, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].first, IKE2_N_R_U_THERE_ACK);
    EXPECT_EQ(notes[0].second, seq7);
    EXPECT_EQ(notes[1].first, IKE2_N_COOKIE2);
    EXPECT_EQ(notes[1].second, cookie2);
  }
  struct Bad {
    uint16_t type;
    Bytes data;
  };
  const Bad bad[] = {{IKE2_N_R_U_THERE, {0, 7}}, {IKE2_N_COOKIE2, {1, 2, 3}}, {IKE2_N_COOKIE2, Bytes(65, 1)}};
  uint32_t msgId = 1;
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.type);
    Writer w;
    w.notify(b.type, b.data.data(), b.data.size());
    auto notes = ask(msgId++, w, &rc);
    EXPECT_LT(rc, 0);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, N_INVALID_SYNTAX);
  }
  // The SA lives on and the next request is answered as usual.
  auto notes = ask(msgId, Writer{}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(notes.empty());
}

// One request of the gateway on an established SA and what the client answered to it.
struct Answer {
  int32_t rc = 1;
  size_t datagrams = 0;       // how many the client sent for the request
  Bytes raw;                  // the last of them, marker stripped
  std::vector<uint16_t> notes;
};
Answer askGateway(Exchange *, const Gateway &gw, uint8_t type, uint32_t msgId, uint8_t first, const Bytes &inner,
                  const std::function<int32_t(const Bytes &)> &deliverFn) {
  Bytes hdr = header(gw.spiI, gw.spiR, type, 0, msgId), req;
  SkParams op{12, gw.keys.er(), 32, 12, gw.keys.ar(), 32};
  EXPECT_EQ(skProtect(hdr.data(), first, inner, op, req), 0);
  const size_t before = g.sent.size();
  Answer a;
  a.rc = deliverFn(req);
  a.datagrams = g.sent.size() - before;
  if (a.datagrams == 0)
    return a;
  a.raw = Gateway::strip(g.sent.back());
  EXPECT_EQ(rd32(&a.raw[20]), msgId);
  EXPECT_EQ(a.raw[18], type);
  EXPECT_NE(a.raw[19] & HDR_RESPONSE, 0);
  std::vector<Payload> pl;
  Bytes in;
  EXPECT_TRUE(gw.open(g.sent.back(), pl, in));
  for (const auto &p : pl)
    if (p.type == NP_NOTIFY && p.len >= 4)
      a.notes.push_back(rd16(p.body + 2));
  return a;
}

// Gateway requests that verify but cannot be read or served each get INVALID_SYNTAX alone
// under their own message ID; the SA lives on and takes the next request as usual.
TEST_F(Exchange, UnreadableGatewayRequestsAreAnsweredWithInvalidSyntax) {
  connect(4500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  auto dl = [this](const Bytes &m) { return deliver(m, 4500); };
  Bytes nonce(32, 0x11), ts;
  TsRange r;
  r.start = v4(0x0A1E0005);
  r.end = v4(0x0A1E0005);
  writeTs(ts, r);
  Proposal p;
  p.protocol = 3;
  p.spi.assign({0xC0, 0xFF, 0xEE, 0x09});
  p.transforms = {{T_ENCR, 12, 128}, {T_INTEG, 12, 0}, {T_DH, 14, 0}, {T_ESN, 0, 0}};
  Bytes sab;
  writeSa(sab, {p});
  struct Case {
    const char *what;
    uint8_t type;
    std::function<void(Writer &)> build;
    Bytes raw;  // inner payloads as they stand, when given (first payload a Notify)
  };
  const Case cases[] = {
      {"child request without SA", XCHG_CHILD, [&](Writer &w) { w.add(NP_NONCE, nonce); w.add(NP_TSI, ts); w.add(NP_TSR, ts); }, {}},
      {"child request without nonce", XCHG_CHILD, [&](Writer &w) { w.add(NP_SA, sab); w.add(NP_TSI, ts); w.add(NP_TSR, ts); }, {}},
      {"child request with TSi alone", XCHG_CHILD, [&](Writer &w) { w.add(NP_SA, sab); w.add(NP_NONCE, nonce); w.add(NP_TSI, ts); }, {}},
      {"child request with two SA payloads", XCHG_CHILD,
       [&](Writer &w) { w.add(NP_SA, sab); w.add(NP_SA, sab); w.add(NP_NONCE, nonce); w.add(NP_TSI, ts); w.add(NP_TSR, ts); }, {}},
      {"child request whose key exchange fails", XCHG_CHILD,
       [&](Writer &w) {
         w.add(NP_SA, sab);
         w.add(NP_NONCE, nonce);
         Bytes ke = {0, 14, 0, 0, 1, 2, 3};  // a 3-octet MODP-2048 value
         w.add(NP_KE, ke);
         w.add(NP_TSI, ts);
         w.add(NP_TSR, ts);
       }, {}},
      {"IKE_AUTH on the established SA", XCHG_AUTH, [](Writer &) {}, {}},
      {"an exchange type of no use here", 40, [](Writer &) {}, {}},
      {"Delete one octet long", XCHG_INFO, [](Writer &w) { w.add(NP_DELETE, Bytes{3}); }, {}},
      {"inner payloads that do not split", XCHG_INFO, nullptr, Bytes{0, 0, 0, 2}},
  };
  uint32_t msgId = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Writer w;
    uint8_t first = NP_NOTIFY;
    Bytes inner = c.raw;
    if (c.build) {
      c.build(w);
      first = w.first;
      inner = w.buf;
    }
    Answer a = askGateway(this, gw, c.type, msgId, first, inner, dl);
    EXPECT_LT(a.rc, 0);
    ASSERT_EQ(a.datagrams, 1u) << "unanswered";
    EXPECT_EQ(a.notes, (std::vector<uint16_t>{N_INVALID_SYNTAX}));
    ++msgId;
  }
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
  Answer a = askGateway(this, gw, XCHG_INFO, msgId, NP_NONE, Bytes{}, dl);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.datagrams, 1u);
  EXPECT_TRUE(a.notes.empty());
}

// The engine's one live IKEv2 SA.
ikeSa *liveV2Sa() {
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if ((sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED) && (sa->id & IKE2_SA_ID_BIT))
      return sa;
  }
  return nullptr;
}

// A gateway request we answered, sent again (its answer lost), gets the saved answer again:
// the same octets, nothing done twice; an older message ID gets nothing.
TEST_F(Exchange, RetransmittedGatewayRequestGetsTheSavedAnswerAgain) {
  connect(4500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  auto dl = [this](const Bytes &m) { return deliver(m, 4500); };
  Writer w;
  const Bytes seq = {0, 0, 0, 9};
  w.notify(IKE2_N_R_U_THERE, seq.data(), seq.size(), IKE2_PROTO_IKE);
  Answer first = askGateway(this, gw, XCHG_INFO, 0, w.first, w.buf, dl);
  ASSERT_EQ(first.datagrams, 1u);
  EXPECT_EQ(first.notes, (std::vector<uint16_t>{IKE2_N_R_U_THERE_ACK}));
  // The retransmission is a new datagram (its own IV), the same request.
  Answer again = askGateway(this, gw, XCHG_INFO, 0, w.first, w.buf, dl);
  EXPECT_EQ(again.rc, 0);
  ASSERT_EQ(again.datagrams, 1u) << "the retransmitted request was not answered";
  EXPECT_EQ(again.raw, first.raw) << "not the saved answer";
  Answer next = askGateway(this, gw, XCHG_INFO, 1, NP_NONE, Bytes{}, dl);
  ASSERT_EQ(next.datagrams, 1u);
  Answer old = askGateway(this, gw, XCHG_INFO, 0, w.first, w.buf, dl);
  EXPECT_EQ(old.datagrams, 0u);
}

// On a MOBIKE SA the gateway may speak from another address: its verified requests are
// answered where they came from, and its UPDATE_SA_ADDRESSES moves the SA (our own requests and
// the IPsec SAs follow). A forged update from elsewhere moves nothing; without MOBIKE a request
// from another address is not even read.
class ExchangeMobike : public Exchange, public ::testing::WithParamInterface<bool> {};

TEST_P(ExchangeMobike, GatewayOnAMobikeSaIsAnsweredWhereItAskedAndMovesWithItsUpdate) {
  const bool mobike = GetParam();
  SCOPED_TRACE(mobike ? "MOBIKE" : "no MOBIKE");
  connect(4500);
  Gateway gw;
  gw.mobike = mobike;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  constexpr uint32_t kMoved = 0xC0000209, kOther = 0xC000020A;
  uint32_t msgId = 0;
  auto from = [this](uint32_t addr, uint16_t port) {
    return [this, addr, port](const Bytes &m) {
      Bytes d(4, 0);
      d.insert(d.end(), m.begin(), m.end());
      vsk_ipaddr a = v4(addr);
      return IKE2_msgRecv(&a, port, d.data(), static_cast<uint32_t>(d.size()), 0, 1);
    };
  };
  Writer probe;
  const Bytes seq = {0, 0, 0, 1};
  probe.notify(IKE2_N_R_U_THERE, seq.data(), seq.size(), IKE2_PROTO_IKE);
  Answer a = askGateway(this, gw, XCHG_INFO, msgId, probe.first, probe.buf, from(kOther, 4501));
  if (!mobike) {
    EXPECT_LT(a.rc, 0);
    EXPECT_EQ(a.datagrams, 0u);
    return;
  }
  ASSERT_EQ(a.datagrams, 1u);
  EXPECT_EQ(g.to.back(), std::make_pair(kOther, uint16_t(4501))) << "answered elsewhere than asked";
  ++msgId;
  // The gateway's update names both NAT detection hashes as seen from its new address.
  const ikeSa *live = liveV2Sa();
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->natFlags & IKE_NAT_D_RECEIVED);
  auto natD = [&](Writer &w, bool src, bool dst, bool peerBehind) {
    uint8_t h[20];
    if (src) {
      ike2::natHash(gw.spiI, gw.spiR, v4(kMoved), 4500, h);
      h[3] ^= peerBehind ? 1 : 0;
      w.notify(N_NAT_D_SRC, h, 20);
    }
    if (dst) {
      ike2::natHash(gw.spiI, gw.spiR, live->hostAddr, live->localPort, h);
      w.notify(N_NAT_D_DST, h, 20);
    }
  };
  // Without both hashes the update is refused (INVALID_SYNTAX) and moves nothing.
  for (int have : {0, 1, 2}) {
    SCOPED_TRACE(have == 0 ? "no NAT detection" : have == 1 ? "source only" : "destination only");
    Writer bare;
    bare.notify(IKE2_N_UPDATE_SA_ADDRESSES);
    natD(bare, have == 1, have == 2, false);
    a = askGateway(this, gw, XCHG_INFO, msgId++, bare.first, bare.buf, from(kMoved, 4500));
    ASSERT_EQ(a.datagrams, 1u);
    EXPECT_EQ(a.notes, (std::vector<uint16_t>{N_INVALID_SYNTAX}));
    EXPECT_NE(live->peerAddr.addr.v4, kMoved) << "moved without NAT detection";
    EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 0);
    EXPECT_FALSE(IKE_isGateway(&live->peerAddr) && live->peerAddr.addr.v4 == kMoved);
  }
  // A forged update: the ICV does not verify.
  Writer upd;
  upd.notify(IKE2_N_UPDATE_SA_ADDRESSES);
  natD(upd, true, true, true);
  {
    Bytes hdr = header(gw.spiI, gw.spiR, XCHG_INFO, 0, msgId), req;
    SkParams op{12, gw.keys.er(), 32, 12, gw.keys.ar(), 32};
    ASSERT_EQ(skProtect(hdr.data(), upd.first, upd.buf, op, req), 0);
    req[req.size() - 1] ^= 1;
    const ikeSa *sa = liveV2Sa();
    ASSERT_NE(sa, nullptr);
    const uint32_t wasAddr = sa->peerAddr.addr.v4;
    const uint16_t wasPort = sa->peerPort;
    const size_t before = g.sent.size();
    EXPECT_LT(from(kMoved, 4500)(req), 0);
    EXPECT_EQ(g.sent.size(), before);
    EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 0);
    EXPECT_EQ(std::make_pair(sa->peerAddr.addr.v4, sa->peerPort), std::make_pair(wasAddr, wasPort))
        << "the SA followed a sender whose update did not verify";
    EXPECT_NE(sa->peerAddr.addr.v4, kMoved);
  }
  const vsk_ipaddr moved = v4(kMoved);
  EXPECT_FALSE(IKE_isGateway(&moved));
  const uint8_t flagsBefore = live->natFlags;
  a = askGateway(this, gw, XCHG_INFO, msgId++, upd.first, upd.buf, from(kMoved, 4500));
  EXPECT_EQ(a.rc, 0);
  ASSERT_EQ(a.datagrams, 1u);
  EXPECT_EQ(g.to.back(), std::make_pair(kMoved, uint16_t(4500)));
  EXPECT_EQ(count(IKE_STATUS_CAT_XCHG2, 1), 1) << "the IPsec SAs did not follow";
  // The flags read again from the update's hashes: the gateway's new address is behind a NAT
  // (its source hash does not match), this side is not (its destination hash matches).
  EXPECT_TRUE(live->natFlags & IKE_NAT_PEER_BEHIND) << "flags before 0x" << std::hex << int(flagsBefore);
  EXPECT_FALSE(live->natFlags & IKE_NAT_LOCAL_BEHIND);
  // Our answer carries our two hashes, for the new path.
  EXPECT_EQ(std::count(a.notes.begin(), a.notes.end(), uint16_t(N_NAT_D_SRC)), 1);
  EXPECT_EQ(std::count(a.notes.begin(), a.notes.end(), uint16_t(N_NAT_D_DST)), 1);
  // The moved gateway may start IKE SAs from its new address; the old one no longer.
  EXPECT_TRUE(IKE_isGateway(&moved));
  // Our own request (the Delete at a stop) goes to the new address.
  IKE_keyFlush();
  EXPECT_EQ(g.to.back(), std::make_pair(kMoved, uint16_t(4500)));
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeMobike, ::testing::Bool(),
                         ike2_test::flagNames("Mobike", "NoMobike"));

// A captured gateway request resent by others on a MOBIKE SA: from addresses and ports where no
// answer went it draws no datagram at all; from where its answer went, or from the SA's bound
// address, it gets the saved answer there.
TEST_F(Exchange, ReplayedGatewayRequestDrawsNoDatagramTowardAStranger) {
  connect(4500);
  Gateway gw;
  gw.mobike = true;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  const ikeSa *sa = liveV2Sa();
  ASSERT_NE(sa, nullptr);
  const auto bound = std::make_pair(sa->peerAddr.addr.v4, sa->peerPort);
  constexpr uint32_t kAsker = 0xC000020A;
  auto from = [](uint32_t addr, uint16_t port) {
    return [addr, port](const Bytes &m) {
      Bytes d(4, 0);
      d.insert(d.end(), m.begin(), m.end());
      vsk_ipaddr a = v4(addr);
      return IKE2_msgRecv(&a, port, d.data(), static_cast<uint32_t>(d.size()), 0, 1);
    };
  };
  for (bool askedElsewhere : {false, true}) {
    SCOPED_TRACE(askedElsewhere ? "asked from another address" : "asked from the bound address");
    const uint32_t msgId = askedElsewhere ? 1 : 0;
    Writer probe;
    const Bytes seq = {0, 0, 0, static_cast<uint8_t>(msgId + 1)};
    probe.notify(IKE2_N_R_U_THERE, seq.data(), seq.size(), IKE2_PROTO_IKE);
    Bytes captured;
    const auto asker = askedElsewhere ? std::make_pair(kAsker, uint16_t(4501)) : bound;
    Answer first = askGateway(this, gw, XCHG_INFO, msgId, probe.first, probe.buf, [&](const Bytes &m) {
      captured = m;
      return from(asker.first, asker.second)(m);
    });
    ASSERT_EQ(first.datagrams, 1u);
    ASSERT_EQ(g.to.back(), asker);
    const std::pair<uint32_t, uint16_t> strangers[] = {
        {0xC0000221, 4500}, {0xC6336401, 4500}, {asker.first, uint16_t(asker.second + 1)}};
    for (const auto &st : strangers) {
      const size_t before = g.sent.size();
      EXPECT_LT(from(st.first, st.second)(captured), 0);
      EXPECT_EQ(g.sent.size(), before) << "the saved answer went to " << std::hex << st.first << std::dec << ":"
                                       << st.second;
    }
    EXPECT_EQ(std::make_pair(sa->peerAddr.addr.v4, sa->peerPort), bound) << "a replay moved the SA";
    for (const auto &again : {asker, bound}) {
      const size_t before = g.sent.size();
      EXPECT_EQ(from(again.first, again.second)(captured), 0);
      ASSERT_EQ(g.sent.size(), before + 1) << "no saved answer toward " << std::hex << again.first;
      EXPECT_EQ(g.to.back(), again);
      EXPECT_EQ(Gateway::strip(g.sent.back()), first.raw);
    }
  }
}

// What the host answers to a gateway's configuration request: APPLICATION_VERSION,
// INTERNAL_IP4_DNS and three stray octets that make no attribute (dropped).
Bytes g_cfgAsked;
int32_t getCfgFn(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs, uint16_t len, const uint8_t *, uint16_t,
                 uint8_t, void *, int32_t, const vsk_ipaddr *, uint16_t, uint32_t, ikeSa *) {
  g_cfgAsked.assign(attrs, attrs + len);
  static const uint8_t r[] = {0, 7, 0, 2, 'v', '1', 0, 3, 0, 4, 10, 20, 0, 53, 0, 1, 0};
  *reply = static_cast<uint8_t *>(std::malloc(sizeof r));
  std::memcpy(*reply, r, sizeof r);
  *replyLen = sizeof r;
  return 0;
}

// A configuration request inside a gateway INFORMATIONAL is served by the host and answered
// with a CFG_REPLY of the host's attributes; a CP of another type, or a second CP, gets
// INVALID_SYNTAX.
TEST_F(Exchange, ConfigurationRequestInAGatewayInformationalIsAnswered) {
  IKE_ikeSettings()->funcPtrIkeGetCfg = reinterpret_cast<void *>(getCfgFn);
  connect(4500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  auto dl = [this](const Bytes &m) { return deliver(m, 4500); };
  const Bytes request = {1, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0};  // INTERNAL_IP4_ADDRESS, INTERNAL_IP4_DNS
  Writer w;
  w.add(NP_CP, request);
  Answer a = askGateway(this, gw, XCHG_INFO, 0, w.first, w.buf, dl);
  EXPECT_EQ(a.rc, 0);
  ASSERT_EQ(a.datagrams, 1u);
  EXPECT_EQ(g_cfgAsked, Bytes(request.begin() + 4, request.end()));
  std::vector<Payload> pl;
  Bytes in;
  ASSERT_TRUE(gw.open(g.sent.back(), pl, in));
  const Payload *cp = find(pl, NP_CP);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(Bytes(cp->body, cp->body + cp->len), (Bytes{2, 0, 0, 0, 0, 7, 0, 2, 'v', '1', 0, 3, 0, 4, 10, 20, 0, 53}));
  uint32_t msgId = 1;
  for (const Bytes &bad : {Bytes{3, 0, 0, 0, 0, 1, 0, 0}, Bytes{}}) {
    SCOPED_TRACE(bad.empty() ? "two requests" : "CFG_SET");
    Writer b;
    b.add(NP_CP, bad.empty() ? request : bad);
    if (bad.empty())
      b.add(NP_CP, request);
    a = askGateway(this, gw, XCHG_INFO, msgId++, b.first, b.buf, dl);
    EXPECT_LT(a.rc, 0);
    ASSERT_EQ(a.datagrams, 1u);
    EXPECT_EQ(a.notes, (std::vector<uint16_t>{N_INVALID_SYNTAX}));
  }
}

// Behind a NAT the client sends a one-byte 0xFF keepalive once per period (20 s: home routers
// forget UDP mappings within 30 s).
class ExchangeNatKeepalive : public Exchange, public ::testing::WithParamInterface<bool> {};

TEST_P(ExchangeNatKeepalive, NatKeepaliveOncePerPeriodOnlyBehindANat) {
  const bool behind = GetParam();
  SCOPED_TRACE(behind ? "behind a NAT" : "no NAT");
  IKE_ikeSettings()->dpdIdleTime = 0;  // a silent gateway, and no liveness probe ending the SA
  connect(4500);
  Gateway gw;
  gw.clientBehindNat = behind;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  auto keepalives = [] {
    int n = 0;
    for (const auto &s : g.sent)
      n += s.data == Bytes{0xFF} && s.port == 4500;
    return n;
  };
  // Ticks every 3 seconds: a round comes on the first tick 20 s or more after the last, so
  // every 7 ticks, whatever the phase the period started in.
  IKE2_updateSadb();
  for (int window = 0; window < 3; ++window) {
    const int before = keepalives();
    for (int tick = 0; tick < 7; ++tick) {
      g.now += 3000;
      IKE2_updateSadb();
    }
    EXPECT_EQ(keepalives() - before, behind ? 1 : 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeNatKeepalive, ::testing::Bool(),
                         ike2_test::flagNames("BehindANat", "NoNat"));

TEST_F(Exchange, WrongGatewayKeyFailsTheSaWithoutInstalling) {
  connect(500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  bool authOk = false;
  gw.psk = "not-the-key";
  Bytes r = gw.answerAuth(g.sent.back(), &authOk);
  EXPECT_EQ(deliver(r, 4500), ERR_IKE_BAD_HASH);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  ASSERT_FALSE(g.log.ikeReasons.empty());
  EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_BAD_HASH);
  EXPECT_TRUE(g.keys.empty());
}

// What the client tells the gateway in its last request: the exchange type, the message ID
// and the notification types and Delete protocols inside.
struct LastRequest {
  uint8_t type = 0;
  uint32_t msgId = 0;
  std::vector<uint16_t> notes;
  std::vector<uint8_t> deletes;
};
LastRequest lastRequest(const Gateway &gw) {
  LastRequest r;
  EXPECT_FALSE(g.sent.empty());
  if (g.sent.empty())
    return r;
  Bytes m = Gateway::strip(g.sent.back()), inner;
  EXPECT_EQ(m[19] & HDR_RESPONSE, 0) << "a request";
  r.type = m[18];
  r.msgId = rd32(&m[20]);
  std::vector<Payload> pl;
  EXPECT_TRUE(gw.open(g.sent.back(), pl, inner));
  for (const auto &p : pl) {
    if (p.type == NP_NOTIFY && p.len >= 4)
      r.notes.push_back(rd16(p.body + 2));
    if (p.type == NP_DELETE && p.len >= 1)
      r.deletes.push_back(p.body[0]);
  }
  return r;
}

// A gateway whose AUTH does not verify already holds its SA as established: it is told with
// AUTHENTICATION_FAILED and a Delete of the IKE SA, under the SA's keys, before the SA ends.
TEST_F(Exchange, GatewayAuthThatDoesNotVerifyIsToldToTheGateway) {
  connect(500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  gw.psk = "not-the-key";
  bool authOk = false;
  const size_t before = g.sent.size();
  EXPECT_EQ(deliver(gw.answerAuth(g.sent.back(), &authOk), 4500), ERR_IKE_BAD_HASH);
  ASSERT_EQ(g.sent.size(), before + 1);
  LastRequest r = lastRequest(gw);
  EXPECT_EQ(r.type, XCHG_INFO);
  EXPECT_EQ(r.msgId, 2u);
  EXPECT_EQ(r.notes, (std::vector<uint16_t>{N_AUTHENTICATION_FAILED}));
  EXPECT_EQ(r.deletes, (std::vector<uint8_t>{1}));
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  // Nothing more once the SA is gone, however long the gateway stays silent.
  for (int i = 0; i < 10; ++i) {
    g.now += 5000;
    IKE_msgIdle();
  }
  EXPECT_EQ(g.sent.size(), before + 1);
}

// The gateway accepting none of our proposals ends the attempt with its own reason (not the
// generic refusal). In IKE_SA_INIT the refusal is unprotected: the SA waits on, retransmitting,
// and ends with it at the exchange time-out. For the first child in IKE_AUTH the IKE SA ends at
// once, with a Delete and no second child request.
TEST_F(Exchange, NoProposalChosenEndsTheAttemptWithItsOwnReason) {
  connect(500);
  Gateway gw;
  gw.initRefusal = N_NO_PROPOSAL_CHOSEN;
  const uint64_t start = g.now;
  EXPECT_EQ(deliver(gw.answerInit(g.sent[0]), 500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 0) << "ended before the time-out";
  while (count(IKE_STATUS_CAT_IKESA, 0) == 0 && g.now - start < 60000) {
    g.now += 1000;
    IKE2_updateSadb();
    if (g.sent.size() > 1 && g.sent.back().data == g.sent[0].data && g.now - start < 20000)
      deliver(gw.answerInit(g.sent.back()), 500);  // each retransmission refused again
  }
  ASSERT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  EXPECT_GE(g.now - start, 20000u);
  EXPECT_GT(g.sent.size(), 1u) << "IKE_SA_INIT was not sent again while waiting";
  EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_NO_PROPOSAL_CHOSEN);
}

struct FirstChildRefusalCase {
  uint16_t refusal;
  int32_t childReason;
  bool ikeSaEnds;
};
const FirstChildRefusalCase kFirstChildRefusalCases[] = {{N_NO_PROPOSAL_CHOSEN, ERR_IKE_NO_PROPOSAL_CHOSEN, true},
                                                         {N_TS_UNACCEPTABLE, ERR_IKE_NOTIFY_ERROR, false}};
class ExchangeFirstChildRefusal : public Exchange, public ::testing::WithParamInterface<FirstChildRefusalCase> {};

TEST_P(ExchangeFirstChildRefusal, NoProposalChosenEndsTheAttemptWithItsOwnReason) {
  const FirstChildRefusalCase &c = GetParam();
  SCOPED_TRACE(c.refusal);
  connect(500);
  Gateway gw;
  gw.childRefusal = c.refusal;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  bool ok = false;
  const size_t before = g.sent.size();
  EXPECT_EQ(deliver(gw.answerAuth(g.sent.back(), &ok), 4500), 0);
  EXPECT_EQ(g.childFailures, (std::vector<int32_t>{c.childReason}));
  if (c.ikeSaEnds) {
    ASSERT_EQ(g.sent.size(), before + 1);
    LastRequest r = lastRequest(gw);
    EXPECT_EQ(r.type, XCHG_INFO);
    EXPECT_EQ(r.msgId, 2u);
    EXPECT_EQ(r.deletes, (std::vector<uint8_t>{1}));
    // The SA ends once the gateway answered its Delete.
    Bytes hdr = header(gw.spiI, gw.spiR, XCHG_INFO, HDR_RESPONSE, 2), ans;
    SkParams op{12, gw.keys.er(), 32, 12, gw.keys.ar(), 32};
    ASSERT_EQ(skProtect(hdr.data(), NP_NONE, Bytes{}, op, ans), 0);
    ASSERT_EQ(deliver(ans, 4500), 0);
    EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 1);
    EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_NO_PROPOSAL_CHOSEN);
  } else {
    EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeFirstChildRefusal, ::testing::ValuesIn(kFirstChildRefusalCases),
                         [](const auto &i) { return "Notify" + std::to_string(i.param.refusal); });

// An error notification in the IKE_SA_INIT answer, which anyone on the path can send, ends
// nothing: the gateway's own answer that follows brings the SA and its child up.
class ExchangeForgedInitRefusal : public Exchange, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ExchangeForgedInitRefusal, ForgedIkeSaInitRefusalThenTheGatewaysAnswerConnects) {
  const uint16_t refusal = GetParam();
  SCOPED_TRACE(refusal);
  connect(500);
  Gateway forger;
  forger.initRefusal = refusal;
  EXPECT_EQ(deliver(forger.answerInit(g.sent[0]), 500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 0) << "a forged refusal ended the connect";
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  bool authOk = false;
  ASSERT_EQ(deliver(gw.answerAuth(g.sent.back(), &authOk), 4500), 0);
  EXPECT_TRUE(authOk);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 1);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
  // The time-out of the exchange that followed is no reason to recall the forged refusal.
  for (int i = 0; i < 30; ++i) {
    g.now += 1000;
    IKE2_updateSadb();
  }
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 2), 0);
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeForgedInitRefusal,
                         ::testing::Values(uint16_t(N_NO_PROPOSAL_CHOSEN), uint16_t(N_INVALID_SYNTAX)),
                         [](const auto &i) { return "Notify" + std::to_string(i.param); });

TEST_F(Exchange, GatewayRefusingOurAuthenticationIsAnAuthenticationFailure) {
  // A wrong key, a rejected identity or a refused PPK all reach us as AUTHENTICATION_FAILED:
  // the SA ends with the authentication reason, not the generic failed-exchange one.
  connect(500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  gw.refuseAuth = true;
  bool authOk = false;
  Bytes r = gw.answerAuth(g.sent.back(), &authOk);
  deliver(r, 4500);
  ASSERT_FALSE(g.log.ikeReasons.empty());
  EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_AUTH_REFUSED);
  EXPECT_TRUE(g.keys.empty());
}

TEST_F(Exchange, CookieDemandIsAnsweredWithTheCookie) {
  connect(500);
  Gateway gw;
  gw.demandCookie = true;
  ASSERT_EQ(deliver(gw.answerInit(g.sent[0]), 500), 0);
  ASSERT_EQ(g.sent.size(), 2u);
  Bytes m = g.sent[1].data;
  EXPECT_EQ(m[16], NP_NOTIFY) << "the cookie comes first";
  EXPECT_EQ(rd16(&m[kHdrLen + 6]), N_COOKIE);
  EXPECT_EQ(std::memcmp(m.data(), g.sent[0].data.data(), 8), 0) << "same initiator SPI";
}

TEST_F(Exchange, StrangersAndTamperedMessagesChangeNothing) {
  connect(500);
  size_t before = g.sent.size();
  // An IKE_SA_INIT request from anyone: no responder SA, nothing sent.
  Bytes req = header(Bytes(8, 0x33).data(), Bytes(8, 0).data(), XCHG_SA_INIT, HDR_INITIATOR, 0);
  wr32(&req[24], kHdrLen);
  vsk_ipaddr other = v4(0xC6336401);
  EXPECT_LT(IKE2_msgRecv(&other, 500, req.data(), static_cast<uint32_t>(req.size()), 0, 0), 0);
  // A 216-octet datagram is not an engine event.
  Bytes evt(216, 0);
  evt[0] = 6;
  vsk_ipaddr gwa = v4(kGw);
  EXPECT_LT(IKE2_msgRecv(&gwa, 500, evt.data(), 216, 0, 0), 0);
  EXPECT_EQ(g.sent.size(), before);
  int used = 0;
  for (int i = 0; i < m_ikeSaNum; ++i)
    used += (m_ikeSa[i].flags & IKE_SA_FLAG_USED) && !(m_ikeSa[i].flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(used, 1);

  // A tampered IKE_AUTH response is dropped and the SA stays negotiating.
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  bool ok = false;
  Bytes r = gw.answerAuth(g.sent.back(), &ok);
  r[r.size() - 1] ^= 1;
  EXPECT_EQ(deliver(r, 4500), ERR_IKE_BAD_HASH);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 0);
  r[r.size() - 1] ^= 1;
  EXPECT_EQ(deliver(r, 4500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
}

// Where the first IKE_SA_INIT goes: NAT traversal, asked for or implied by a port other than
// 500, starts on port 4500 with the marker, even when port 500 was named.
struct FirstPortCase {
  uint16_t port;
  uint32_t natt;
  uint16_t wirePort;
  uint8_t marker;
};
const FirstPortCase kFirstPortCases[] = {
    {500, 0, 500, 0}, {0, 0, 500, 0}, {500, 1, 4500, 1}, {0, 1, 4500, 1}, {4500, 0, 4500, 1}};
class ExchangeFirstPort : public Exchange, public ::testing::WithParamInterface<FirstPortCase> {};

TEST_P(ExchangeFirstPort, NatTraversalStartsOnPort4500WithTheMarker) {
  const FirstPortCase &c = GetParam();
  SCOPED_TRACE(::testing::Message() << "port " << c.port << (c.natt ? " with" : " without") << " NAT traversal");
  vsk_ipaddr gw = v4(kGw);
  uint32_t id = 0;
  ASSERT_GE(IKE_keyConnect(&gw, 0, c.port, c.natt, &id, 1, 0), 0);
  ASSERT_EQ(g.sent.size(), 1u);
  EXPECT_EQ(g.sent[0].port, c.wirePort);
  EXPECT_EQ(g.sent[0].marker, c.marker);
  Bytes m = Gateway::strip(g.sent[0]);
  ASSERT_GE(m.size(), kHdrLen);
  EXPECT_EQ(m[18], XCHG_SA_INIT);
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeFirstPort, ::testing::ValuesIn(kFirstPortCases),
                         [](const auto &i) {
                           return "Port" + std::to_string(i.param.port) + (i.param.natt ? "NatTraversal" : "");
                         });

TEST_F(Exchange, SilentGatewayTimesOutWithRetransmissions) {
  connect(500);
  for (int i = 0; i < 30; ++i) {
    g.now += 1000;
    IKE_msgIdle();
  }
  EXPECT_GE(g.sent.size(), 4u);
  EXPECT_EQ(g.sent[1].data, g.sent[0].data) << "a retransmission repeats the octets";
  ASSERT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_TIMEOUT);
}

// The gateway's IKE SA choice: what the client offered, exactly one proposal, its own group.
struct IkeChoiceCase {
  const char *what;
  std::function<void(std::vector<Proposal> &)> edit;
  int32_t want;
};
const IkeChoiceCase kIkeChoiceCases[] = {
    {"AES without KEY_LENGTH", [](auto &p) { p[0].transforms[0].keyBits = 0; }, ERR_IKE_BAD_KEY_SIZE},
    {"3DES (no KEY_LENGTH needed)", [](auto &p) { p[0].transforms[0] = {T_ENCR, 3, 0}; }, 0},
    {"another DH group", [](auto &p) { p[0].transforms[3].id = p[0].transforms[3].id == 19 ? 20 : 19; },
     ERR_IKE_NO_GROUP},
    {"two proposals", [](auto &p) { p.push_back(p[0]); p[1].num = 2; }, ERR_IKE_BAD_PROPOSAL_NUM},
    {"a PRF not offered", [](auto &p) { p[0].transforms[1].id = 4; }, ERR_IKE2_NO_PRF},
    {"no integrity", [](auto &p) { p[0].transforms.erase(p[0].transforms.begin() + 2); }, ERR_IKE_NO_INTEG},
    {"ESP instead of IKE", [](auto &p) { p[0].protocol = 3; }, ERR_IKE_BAD_PROTOCOL},
};
class ExchangeIkeChoice : public Exchange, public ::testing::WithParamInterface<IkeChoiceCase> {};

TEST_P(ExchangeIkeChoice, GatewayChoiceOfTheIkeSaIsChecked) {
  const IkeChoiceCase &c = GetParam();
  SCOPED_TRACE(c.what);
  connect(500);
  Gateway gw;
  gw.wantGroup = offeredGroup();
  gw.editSa = c.edit;
  EXPECT_EQ(deliver(gw.answerInit(g.sent[0]), 500), c.want);
  EXPECT_EQ(g.sent.size(), c.want == 0 ? 2u : 1u) << "IKE_AUTH goes out only after a good choice";
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeIkeChoice, ::testing::ValuesIn(kIkeChoiceCases),
                         [](const auto &i) { return ike2_test::caseName(i.param.what); });

// The gateway's shared-key AUTH: the PRF's length, a supported method.
struct AuthPayloadCase {
  const char *what;
  std::function<void(Bytes &)> edit;
  int32_t want;
};
const AuthPayloadCase kAuthPayloadCases[] = {
    {"20 octets with HMAC-SHA2-256", [](Bytes &a) { a.resize(4 + 20); }, ERR_IKE_BAD_LENGTH},
    {"method 14", [](Bytes &a) { a[0] = 14; }, ERR_IKE_NO_AUTH_METHOD},
    {"method 11", [](Bytes &a) { a[0] = 11; }, ERR_IKE_NO_AUTH_METHOD},
    {"one bit off", [](Bytes &a) { a[10] ^= 1; }, ERR_IKE_BAD_HASH},
};
class ExchangeAuthPayload : public Exchange, public ::testing::WithParamInterface<AuthPayloadCase> {};

TEST_P(ExchangeAuthPayload, GatewayAuthPayloadIsChecked) {
  const AuthPayloadCase &c = GetParam();
  SCOPED_TRACE(c.what);
  connect(500);
  Gateway gw;
  gw.editAuth = c.edit;
  ASSERT_NO_FATAL_FAILURE(answerInitAsOffered(gw, 500));
  bool ok = false;
  Bytes r = gw.answerAuth(g.sent.back(), &ok);
  EXPECT_EQ(deliver(r, 4500), c.want);
  EXPECT_TRUE(g.keys.empty());
}
INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeAuthPayload, ::testing::ValuesIn(kAuthPayloadCases),
                         [](const auto &i) { return ike2_test::caseName(i.param.what); });

// ---- Certificates ------------------------------------------------------------------------

class CertExchange : public Exchange {
protected:
  static void SetUpTestSuite() {
    pki_ = new kova::test::TestPki();
    kova::test::TestPki &p = *pki_;
    p.rootCa("root", "/CN=IKEv2 Lab Root");
    p.issue("gw", "/CN=gw.lab.test", "root",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectAltName=DNS:gw.lab.test,IP:192.0.2.1\n",
            "0x41");
    p.issue("client", "/CN=client.lab.test", "root", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n",
            "0x42", "ec:P-256");
    std::filesystem::create_directories(p.path("trust"));
    std::filesystem::copy_file(p.path("root.crt"), p.path("trust/root.pem"));
    setenv("KOVA_TRUST_DIR", p.path("trust").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    unsetenv("KOVA_TRUST_DIR");
  }
  void SetUp() override {
    Exchange::SetUp();
    ikeSettings *s = IKE_ikeSettings();
    s->funcPtrCertificateStoreVerify = reinterpret_cast<void *>(&verifyCertificateInStore);
    s->funcPtrCertificateStoreLookup = reinterpret_cast<void *>(&findCertificateInStore);
    s->funcPtrCertificateStoreRelease = reinterpret_cast<void *>(&releaseStoreCertificate);
    s->funcPtrCertificateSelfCheck = reinterpret_cast<void *>(&certificateLeafIdentityCheck);
    IKE_certRegister(verifyChainInStore<ikeCertListNode>);
    CertServicesConfig cfg;
    cfg.gateway = "gw.lab.test";
    certservices_configure(cfg);
    IKE_initCertCache();
    FILE *f = std::fopen(pki_->path("gw.key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    gw_.signKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    gw_.cert = pki_->der("gw");
    {
      Bytes m;
      connect(500);
      m = g.sent[0].data;
      std::vector<Payload> pl;
      ASSERT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
      gw_.wantGroup = rd16(find(pl, NP_KE)->body);
    }
  }
  void TearDown() override {
    EVP_PKEY_free(gw_.signKey);
    IKE_certSetChainVerifier(nullptr);
    certservices_configure({});
    IKE_flushCertCache();
    Exchange::TearDown();
  }
  // Runs IKE_SA_INIT and hands the client's IKE_AUTH request to the gateway.
  Bytes throughInit() {
    EXPECT_EQ(deliver(gw_.answerInit(g.sent[0]), 500), 0);
    bool ok = false;
    return gw_.answerAuth(g.sent.back(), &ok);
  }
  static kova::test::TestPki *pki_;
  Gateway gw_;
};
kova::test::TestPki *CertExchange::pki_ = nullptr;

TEST_F(CertExchange, GatewaySignatureWithTrustedCertificateConnects) {
  Bytes r = throughInit();
  ASSERT_EQ(deliver(r, 4500), 0);
  EXPECT_EQ(count(IKE_STATUS_CAT_CHILD, 1), 1);
}

TEST_F(CertExchange, IdentityTheCertificateDoesNotNameIsRefused) {
  gw_.idName = "other.lab.test";
  Bytes r = throughInit();
  EXPECT_EQ(deliver(r, 4500), -8911);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  EXPECT_TRUE(g.keys.empty());
}

TEST_F(CertExchange, SignatureOverOtherOctetsIsRefused) {
  EXPECT_EQ(deliver(gw_.answerInit(g.sent[0]), 500), 0);
  // The gateway signs octets that are not its IKE_SA_INIT response.
  gw_.resp1.assign(gw_.resp1.size(), 0x55);
  bool ok = false;
  Bytes r = gw_.answerAuth(g.sent.back(), &ok);
  EXPECT_EQ(deliver(r, 4500), -8925);
  EXPECT_TRUE(g.keys.empty());
}

// The gateway starts an IKE SA of its own and signs its AUTH: as responder the client checks
// the signature against the trusted CA as it does as initiator. A signature over other octets is
// answered with AUTHENTICATION_FAILED, and nothing comes up or is installed.
class CertExchangeSigned : public CertExchange, public ::testing::WithParamInterface<bool> {};

TEST_P(CertExchangeSigned, GatewayStartedSaChecksTheGatewaySignature) {
  const bool forged = GetParam();
  SCOPED_TRACE(forged ? "forged" : "signed");
  ike2_test::GatewayInitiator gi;
  gi.reset(gw_.wantGroup);
  gi.signKey = gw_.signKey;
  gi.cert = gw_.cert;
  if (forged)
    gi.signedOctets = [](Bytes &o) { o[0] ^= 1; };
  vsk_ipaddr from = v4(kGw);
  auto deliverPlain = [&from](Bytes m) {
    return IKE2_msgRecv(&from, 500, m.data(), static_cast<uint32_t>(m.size()), 0, 0);
  };
  ASSERT_EQ(deliverPlain(gi.initRequest()), 0);
  std::vector<Payload> pl = gi.takeInitAnswer(g.sent.back().data);
  ASSERT_EQ(pl.size(), 1u);
  ASSERT_EQ(ike2_test::notifyType(pl[0]), N_COOKIE);
  gi.cookie.assign(pl[0].body + 4, pl[0].body + pl[0].len);
  ASSERT_EQ(deliverPlain(gi.initRequest()), 0);
  pl = gi.takeInitAnswer(g.sent.back().data);
  ASSERT_NE(find(pl, NP_CERTREQ), nullptr) << "no CERTREQ: a gateway that signs may leave its certificate out";
  const size_t keys = g.keys.size();
  int32_t rc = deliverPlain(gi.authRequest());
  Bytes inner;
  ASSERT_TRUE(gi.open(g.sent.back().data, pl, inner));
  if (!forged) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 1);
    EXPECT_EQ(g.keys.size(), keys + 2);
    EXPECT_NE(find(pl, NP_AUTH), nullptr);
    return;
  }
  EXPECT_EQ(rc, ERR_IKE_BAD_SIGNATURE);
  EXPECT_EQ(count(IKE_STATUS_CAT_IKESA, 1), 0) << "established with a forged signature";
  EXPECT_EQ(g.keys.size(), keys);
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(ike2_test::notifyType(pl[0]), N_AUTHENTICATION_FAILED);
}
INSTANTIATE_TEST_SUITE_P(CertExchange, CertExchangeSigned, ::testing::Bool(),
                         ike2_test::flagNames("Forged", "Signed"));

// The host keeps the key (keychain or card) and its signing fails: the AUTH fails with it and no
// request goes out signed with anything else.
TEST_F(CertExchange, HostSigningFailureFailsTheAuthentication) {
  IKE_ikeSettings()->certChainMode = 1;  // chain without key extraction: the host signs
  Bytes der = pki_->der("client");
  certDescriptor d{};
  d.pCertificate = der.data();
  d.certLength = static_cast<ubyte4>(der.size());
  d.keyAlgo = 2;
  ASSERT_GE(IKE_initCertChain(&d, 1), 0);
  ASSERT_EQ(deliver(gw_.answerInit(g.sent[0]), 500), ERR_IKE_NO_CERT_CHAIN);
  EXPECT_EQ(g.sent.size(), 1u) << "no IKE_AUTH request";
  ASSERT_EQ(count(IKE_STATUS_CAT_IKESA, 0), 1);
  EXPECT_EQ(g.log.ikeReasons.back(), ERR_IKE_NO_CERT_CHAIN);
}

// With the host chain and its own key, the client signs (ECDSA P-256) and sends its certificate.
TEST_F(CertExchange, OwnCertificateSignsTheAuth) {
  Bytes der = pki_->der("client");
  pki_->openssl({"pkcs8", "-topk8", "-nocrypt", "-in", pki_->path("client.key"), "-outform", "DER", "-out",
                 pki_->path("client.p8")});
  std::ifstream kf(pki_->path("client.p8"), std::ios::binary);
  Bytes p8{std::istreambuf_iterator<char>(kf), {}};
  ubyte *blob = nullptr;
  ubyte4 blobLen = 0;
  ASSERT_GE(PKCS8_decodePrivateKeyDER(p8.data(), static_cast<ubyte4>(p8.size()), &blob, &blobLen), 0);
  certDescriptor d{};
  d.pCertificate = der.data();
  d.certLength = static_cast<ubyte4>(der.size());
  d.pKeyBlob = blob;
  d.keyBlobLength = blobLen;
  ASSERT_GE(IKE_initCertChain(&d, 1), 0);
  VSK_free(reinterpret_cast<void **>(&blob));
  ASSERT_EQ(deliver(gw_.answerInit(g.sent[0]), 500), 0);
  Bytes m = Gateway::strip(g.sent.back()), inner;
  uint8_t first = 0;
  ASSERT_EQ(skOpen(m.data(), m.size(), SkParams{12, gw_.keys.ei(), 32, 12, gw_.keys.ai(), 32}, inner, &first), 0);
  std::vector<Payload> pl;
  ASSERT_EQ(splitPayloads(first, inner.data(), inner.size(), pl), 0);
  ASSERT_NE(find(pl, NP_CERT), nullptr);
  EXPECT_EQ(Bytes(find(pl, NP_CERT)->body + 1, find(pl, NP_CERT)->body + find(pl, NP_CERT)->len), der);
  EXPECT_EQ(find(pl, NP_IDI)->body[0], ID_DN);
  const Payload *a = find(pl, NP_AUTH);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->body[0], AUTH_ECDSA256);
  EXPECT_EQ(a->len, 4u + 64u) << "r and s, 32 octets each";
  // The gateway checks the signature with the certificate's key.
  Bytes idp(4, 0);
  wr16(&idp[2], static_cast<uint16_t>(find(pl, NP_IDI)->len + 4));
  idp.insert(idp.end(), find(pl, NP_IDI)->body, find(pl, NP_IDI)->body + find(pl, NP_IDI)->len);
  Bytes oct;
  ASSERT_EQ(authOctets(5, gw_.req1, gw_.nr, gw_.keys.pi(), idp, oct), 0);
  uint8_t dg[32];
  unsigned n = 0;
  EVP_Digest(oct.data(), oct.size(), dg, &n, EVP_sha256(), nullptr);
  const unsigned char *cp = der.data();
  X509 *x = d2i_X509(nullptr, &cp, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  EVP_PKEY *pub = X509_get_pubkey(x);
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(a->body + 4, 32, nullptr), BN_bin2bn(a->body + 36, 32, nullptr));
  unsigned char *dsig = nullptr;
  int dl = i2d_ECDSA_SIG(sig, &dsig);
  EVP_PKEY_CTX *vc = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_verify_init(vc);
  EXPECT_EQ(EVP_PKEY_verify(vc, dsig, static_cast<size_t>(dl), dg, n), 1);
  EVP_PKEY_CTX_free(vc);
  OPENSSL_free(dsig);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pub);
  X509_free(x);
}

// ---- The SA's record ------------------------------------------------------------------------

// An SA that names a slot outside the store, or a slot another SA holds (a stale copy), is
// refused at every entry: nothing is sent and the established SA's keys, message IDs and
// exchanges stay as they were; it answers the gateway as before.
TEST_F(Exchange, SaWithABadOrStaleSlotIsRefusedAndTouchesNoOtherSa) {
  connect(4500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  ikeSa *sa = liveV2Sa();
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(state(sa), nullptr);
  const SaState &st = *state(sa);
  const Bytes keys = st.keys.material;
  const uint32_t nextMsgId = st.nextMsgId;
  ASSERT_FALSE(keys.empty());
  struct Case {
    const char *what;
    int32_t slot;
    uint32_t idDelta;
  };
  const Case cases[] = {
      {"slot -1", -1, 0},
      {"slot past the store", kIkeSaSlots, 0},
      {"slot far out", 1000, 0},
      {"stale: its slot is held by another SA", sa->slot, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ikeSa bad = *sa;
    bad.slot = c.slot;
    bad.id = sa->id + c.idDelta;
    const size_t before = g.sent.size();
    EXPECT_EQ(findRecord(&bad), nullptr);
    EXPECT_EQ(IKE2_delSa(&bad, 1, 0), ERR_IKE_BAD_ARG);
    EXPECT_EQ(IKE2_evtInfo(&bad, nullptr), ERR_IKE_BAD_ARG);
    EXPECT_EQ(IKE2_finalizeSa(&bad, g.now, 0), ERR_IKE_BAD_ARG);
    ikeEvtEntry e{};
    EXPECT_EQ(IKE2_evtQuick(&bad, &e), ERR_IKE_BAD_ARG);
    // Internal use of a refused SA gets nothing: no stand-in, never the slot's or slot 0's record,
    // nor the fragment, PPK or EAP part kept in it.
    EXPECT_EQ(state(&bad), nullptr);
    EXPECT_EQ(IKE2_fragStore(&bad), nullptr);
    EXPECT_EQ(IKE2_ppkSa(&bad), nullptr);
    EXPECT_EQ(IKE2_eapRecord(&bad), nullptr);
    EXPECT_EQ(g.sent.size(), before) << "a refused SA sent something";
  }
  EXPECT_EQ(&findRecord(sa)->st, state(sa));
  EXPECT_EQ(state(sa)->keys.material, keys);
  EXPECT_EQ(state(sa)->nextMsgId, nextMsgId);
  EXPECT_FALSE(state(sa)->ix.used);
  EXPECT_TRUE((sa->flags & IKE_SA_FLAG_CONFIRMED) && !(sa->flags & IKE_SA_FLAG_DELETED));
  auto dl = [this](const Bytes &m) { return deliver(m, 4500); };
  Writer w;
  const Bytes seq = {0, 0, 0, 7};
  w.notify(IKE2_N_R_U_THERE, seq.data(), seq.size(), IKE2_PROTO_IKE);
  Answer a = askGateway(this, gw, XCHG_INFO, 0, w.first, w.buf, dl);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.notes, (std::vector<uint16_t>{IKE2_N_R_U_THERE_ACK}));
}

// The end of an SA releases all it kept in one place: negotiation state, the exchange in
// flight, the address update, the PPK and fragment parts. Its slot is held by nobody after, and
// the next SA there starts empty.
TEST_F(Exchange, ReleasingAnSaClearsAllItsStateInOnePlace) {
  connect(4500);
  Gateway gw;
  ASSERT_NO_FATAL_FAILURE(establish(gw, 4500));
  ikeSa *sa = liveV2Sa();
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(findRecord(sa), nullptr);
  SaRecord &r = *findRecord(sa);
  ASSERT_TRUE(r.held);
  // Everything a running SA may hold at once.
  r.rekey.active = true;
  r.rekey.ni.assign(32, 0x5A);
  r.rekey.offered.resize(1);
  r.addrUpdating = true;
  IKE2_ppkSa(sa)->peerUsePpk = true;
  IKE2_ppkSa(sa)->rxIdLen = 3;
  ASSERT_FALSE(r.st.keys.material.empty());
  ASSERT_FALSE(r.st.ni.empty());
  releaseRecord(sa);
  EXPECT_FALSE(r.held);
  EXPECT_TRUE(r.st.keys.material.empty());
  EXPECT_TRUE(r.st.ni.empty() && r.st.nr.empty() && r.st.shared.empty());
  EXPECT_TRUE(r.st.initMsg[0].empty() && r.st.initMsg[1].empty());
  EXPECT_FALSE(r.st.ix.used || r.st.rx.used);
  EXPECT_EQ(r.st.dh, nullptr);
  EXPECT_EQ(r.st.ec, nullptr);
  EXPECT_FALSE(r.rekey.active);
  EXPECT_TRUE(r.rekey.ni.empty() && r.rekey.offered.empty());
  EXPECT_FALSE(r.addrUpdating);
  EXPECT_FALSE(IKE2_ppkSa(sa)->peerUsePpk);
  EXPECT_EQ(IKE2_ppkSa(sa)->rxIdLen, 0);
  EXPECT_EQ(IKE2_eapRecord(sa), nullptr);

  // The engine's own end of the SA goes the same way.
  IKE2_delSa(sa, 0, 0);
  vsk_ipaddr gwa = v4(kGw);
  uint32_t id = 0;
  ASSERT_GE(IKE_keyConnect(&gwa, 0, 4500, 0, &id, 1, 0), 0);
  ikeSa *next = liveV2Sa();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(findRecord(next), nullptr);
  const SaRecord &nr = *findRecord(next);
  EXPECT_TRUE(nr.held);
  EXPECT_TRUE(nr.st.keys.material.empty()) << "the new SA found keys of the old one";
  EXPECT_FALSE(nr.rekey.active || nr.addrUpdating);
}

}  // namespace

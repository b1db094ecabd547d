// EAP inside IKE_AUTH through the IKEv2 engine, against an in-process gateway built from the
// engine's codecs: message IDs of the EAP rounds, the final AUTH keyed with the MSK (or SK_p
// without one), EAP failures and the session-limit rule.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/ike2_engine_fixture.h"
#include "ike2/ike2_fake_gateway.h"
#include "ike2/ike2_wire_helpers.h"
#include "ike2/rules/ike2_rules.h"
#include "kit/eap/eap.h"
#include "kit/eap/mschapv2.h"

using namespace ike2;

namespace {

// Runs the IKEv2 client engine through EAP sign-ins in one process and checks what it sends, which
// errors it reports and which child keys it installs. Callbacks record the engine's output in the
// global `g`; Gateway decodes the latest datagram there and builds an answer, which the fixture
// hands back through IKE2_msgRecv. Order matters: answerFirst stores the identities and the child
// offer that answerFinal needs later, and opening a request overwrites the buffer that earlier
// payloads point into. The tests vary the method, the key of the final AUTH, the packet that ends
// EAP and the hooks installed.
constexpr uint32_t kClient = 0xC0000202;  // 192.0.2.2
constexpr uint32_t kGw = 0xC0000201;      // 192.0.2.1
// An array, not a pointer, so that `sizeof kPsk - 1` gives the 13 bytes of the secret without the
// terminating NUL.
const char kPsk[] = "labsecret-eap";
const std::string kUser = "alice", kPassword = "alice-password";

using ike2_test::Sent;
using ike2_test::v4;
// What the engine did during one test. SetUp replaces it with a fresh value, so counts start at
// zero, and the clock stays at 1000 because no test moves it.
struct Env {
  uint64_t now = 1000;
  std::vector<Sent> sent;
  std::vector<int32_t> reasons;
  std::vector<ikeKeyAddRequest> keys;
  bool gtcSlots = true;
};
// Global because the engine's callbacks are plain functions with no way to capture a fixture.
Env g;

uint64_t clockFn() { return g.now; }
// Copies the datagram, since the callback gets only a pointer and a length, and returns the full
// length so that the send counts as complete.
int32_t sendFn(const vsk_ipaddr *, uint16_t port, const uint8_t *d, uint32_t len, uint32_t, uint8_t marker) {
  g.sent.push_back({port, Bytes(d, d + len), marker});
  return static_cast<int32_t>(len);
}
constexpr auto hostFn = ike2_test::hostAt<kClient>;
// Records nothing unless an IKE SA status carries a nonzero merror, so an empty `reasons` means
// that no SA error was reported. The record pointer is tested before the cast because other
// categories may pass something else.
void statusFn(int32_t cat, int32_t, uint32_t, void *rec, void *) {
  if (cat == IKE_STATUS_CAT_IKESA && rec && static_cast<ikeSa *>(rec)->merror)
    g.reasons.push_back(static_cast<ikeSa *>(rec)->merror);
}
// Reports success for each request. Tests count the entries: a completed exchange leaves two, one
// per direction of the child SA.
int32_t keyAddFn(const ikeKeyAddRequest *r, uint32_t *) {
  g.keys.push_back(*r);
  return 0;
}
// Lends a pointer into kUser, which lives as long as the process; the receiver must not free it.
void getId(const char **id, uint32_t *len) {
  *id = kUser.c_str();
  *len = static_cast<uint32_t>(kUser.size());
}
// The user name is lent, but the password is a fresh heap copy that the receiver has to free. Both
// lengths travel in one byte, so neither string may exceed 255 bytes.
void getCred(const char **user, uint8_t *userLen, char **pw, uint8_t *pwLen) {
  *user = kUser.c_str();
  *userLen = static_cast<uint8_t>(kUser.size());
  *pw = strdup(kPassword.c_str());
  *pwLen = static_cast<uint8_t>(kPassword.size());
}
void gtcId(const char **id, uint32_t *len) { getId(id, len); }
void gtcResponse(void *, const uint8_t *, uint32_t, char **resp, uint32_t *len) {
  *resp = strdup("123456");
  *len = 6;
}

using ike2_test::find;
using ike2_test::header;
using ike2_test::natHash;

// The length field covers the header too and is filled in last, once the size is known. Identity
// plus "alice" gives 4 + 1 + 5 = 10; with no data it is 4, the form used for Success and Failure.
Bytes eapPkt(uint8_t code, uint8_t id, const Bytes &typeAndData = {}) {
  Bytes p = {code, id, 0, 0};
  p.insert(p.end(), typeAndData.begin(), typeAndData.end());
  wr16(&p[2], static_cast<uint16_t>(p.size()));
  return p;
}

// The fake gateway, authenticating itself with the preshared key and the user with EAP.
struct Gateway : ike2_test::FakeGateway {
  // Plaintext of the request opened last. Payload pointers from an earlier open are stale once
  // this is refilled.
  Bytes inner;
  // Both identities are kept with a four-byte generic header in front, in the form authOver
  // receives them.
  Bytes idiPayload, idrPayload;
  // Replaced by the number of the client's first proposal, which the child answer has to repeat.
  uint8_t childNum = 1;

  Gateway() {
    psk = kPsk;
    const uint8_t spi[8] = {0x52, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(spiR, spi, 8);
    // Fixed bytes instead of random ones keep the gateway's contribution the same from run to run.
    nr = Bytes(32, 0x4E);
    gwAddr = kGw;
    clientAddr = kClient;
  }

  // Opens a protected request; the payloads point into `inner`.
  std::vector<Payload> open(const Sent &s, uint32_t *msgId) {
    // The stripped message begins at the IKE header, where the message ID sits at offset 20.
    Bytes m = strip(s);
    *msgId = rd32(&m[20]);
    // The local variable hides the inherited method of the same name, so the call needs `this->`.
    SkParams in = this->in();
    uint8_t first = 0;
    EXPECT_EQ(skOpen(m.data(), m.size(), in, inner, &first), 0);
    std::vector<Payload> pl;
    // The type of the first inner payload is not in the decrypted bytes; skOpen returns it
    // separately and the split starts from it.
    EXPECT_EQ(splitPayloads(first, inner.data(), inner.size(), pl), 0);
    return pl;
  }
  // The caller passes the request's message ID, because a response has to carry the ID of the
  // request it answers.
  Bytes respond(uint32_t msgId, const Writer &w) const { return protect(XCHG_AUTH, HDR_RESPONSE, msgId, w); }
  // Each side signs its own IKE_SA_INIT message, the other side's nonce and its own identity. The
  // client's proof therefore takes req1, nr, SK_pi and IDi, and the gateway's takes resp1, ni,
  // SK_pr and IDr.
  static Bytes authOver(const uint8_t *key, uint32_t keyLen, const Bytes &msg, const Bytes &nonce, const uint8_t *skp,
                        const Bytes &id) {
    return keyedAuth(key, keyLen, msg, nonce, skp, id);
  }
  // First request: remember IDi and the child offer; answer IDr, AUTH and the first EAP request.
  Bytes answerFirst(const std::vector<Payload> &pl, const Bytes &eapRequest) {
    const Payload *id = find(pl, NP_IDI);
    EXPECT_NE(id, nullptr);
    idiPayload.assign(4, 0);
    wr16(&idiPayload[2], static_cast<uint16_t>(id->len + 4));
    idiPayload.insert(idiPayload.end(), id->body, id->body + id->len);
    std::vector<Proposal> props;
    EXPECT_EQ(readSa(find(pl, NP_SA)->body, find(pl, NP_SA)->len, props), 0);
    // The gateway accepts the first proposal as offered, so its SPI and number are the ones to
    // keep.
    clientChildSpi = rd32(props[0].spi.data());
    childNum = props[0].num;
    Writer w;
    const char name[] = "gw.lab.test";
    Bytes idr = {ID_FQDN, 0, 0, 0};
    idr.insert(idr.end(), name, name + sizeof name - 1);
    w.add(NP_IDR, idr);
    idrPayload.assign(4, 0);
    // The name has 11 bytes, so `idr` holds 4 + 11 = 15 and the length field, which counts the
    // generic header as well, becomes 19.
    wr16(&idrPayload[2], static_cast<uint16_t>(idr.size() + 4));
    idrPayload.insert(idrPayload.end(), idr.begin(), idr.end());
    Bytes a = {AUTH_PSK, 0, 0, 0};
    // This first AUTH is keyed with the preshared key whatever the EAP method; the method's key
    // comes in only with answerFinal.
    Bytes mine = authOver(reinterpret_cast<const uint8_t *>(kPsk), sizeof kPsk - 1, resp1, ni, keys.pr(), idrPayload);
    a.insert(a.end(), mine.begin(), mine.end());
    w.add(NP_AUTH, a);
    w.add(NP_EAP, eapRequest);
    return respond(1, w);
  }
  // The client's final AUTH must be keyed with `key`; the answer completes the exchange.
  Bytes answerFinal(const std::vector<Payload> &pl, uint32_t msgId, const uint8_t *key, uint32_t keyLen,
                    bool *authOk) {
    const Payload *auth = find(pl, NP_AUTH);
    // Recomputes the client's proof from the gateway's own state. The comparison skips the four
    // bytes of method and reserved space before the proof, and a missing AUTH payload leaves
    // authOk false.
    Bytes want = authOver(key, keyLen, req1, nr, keys.pi(), idiPayload);
    *authOk = auth && auth->len - 4 == want.size() && std::memcmp(auth->body + 4, want.data(), want.size()) == 0;
    Writer w;
    Bytes a = {AUTH_PSK, 0, 0, 0};
    // The reply is keyed with the same `key` that the client was checked against, so passing
    // another key also produces an answer the client should refuse.
    Bytes mine = authOver(key, keyLen, resp1, ni, keys.pr(), idrPayload);
    a.insert(a.end(), mine.begin(), mine.end());
    w.add(NP_AUTH, a);
    Bytes cp = {2, 0, 0, 0, 0, 1, 0, 4, 10, 30, 0, 5, 0, 3, 0, 4, 10, 20, 0, 53};
    w.add(NP_CP, cp);
    ike2_test::addChildAnswer(w, childNum, 0xC0FFEE02);
    return respond(msgId, w);
  }
};

// Starts and stops the client around each test. A test picks the method first, then connects, then
// plays the gateway one request at a time, because the engine has to know the method when it
// builds its first IKE_AUTH.
class EapExchange : public ::testing::Test {
protected:
  void SetUp() override {
    g = Env{};
    // The MSCHAPv2 hooks are installed for every test here, while the GTC ones are added by
    // useMethod. The casts erase the signatures, so a hook has to match what the engine calls it
    // with.
    ASSERT_NO_FATAL_FAILURE(ike2_test::startClient({clockFn, sendFn, hostFn, statusFn, keyAddFn}, kPsk, [](ikeSettings &s) {
      s.funcPtrEapMschapv2GetId = reinterpret_cast<ikeOpaqueFn>(getId);
      s.funcPtrEapMschapv2GetCred = reinterpret_cast<ikeOpaqueFn>(getCred);
    }));
  }
  void TearDown() override { ike2_test::stopClient(); }
  // Has to run before the connect. For method 6 it also fills the two spare slots with the GTC
  // hooks, unless the test has cleared gtcSlots beforehand.
  void useMethod(uint32_t m) {
    ikeSettings *s = IKE_ikeSettings();
    s->eapMethod = m;
    if (m == 6 && g.gtcSlots) {
      s->funcPtrEapSpare1 = reinterpret_cast<ikeOpaqueFn>(gtcId);
      s->funcPtrEapSpare2 = reinterpret_cast<ikeOpaqueFn>(gtcResponse);
    }
  }
  // On port 4500 an IKE message is preceded by four zero bytes that set it apart from ESP, so they
  // are added here. The IKE_SA_INIT answers in toFirstAuth go to port 500 without them. The
  // engine's status is returned unchanged.
  int32_t deliver(const Bytes &m) {
    Bytes d(4, 0);
    d.insert(d.end(), m.begin(), m.end());
    vsk_ipaddr gw = v4(kGw);
    return IKE2_msgRecv(&gw, 4500, d.data(), static_cast<uint32_t>(d.size()), 0, 1);
  }
  // Connects and answers IKE_SA_INIT; returns the payloads of the first IKE_AUTH request.
  std::vector<Payload> toFirstAuth() {
    vsk_ipaddr a = v4(kGw);
    uint32_t id = 0;
    EXPECT_GE(IKE_keyConnect(&a, 0, 500, 0, &id, 1, 0), 0);
    EXPECT_FALSE(g.sent.empty());
    vsk_ipaddr gwa = v4(kGw);
    // The first offer may be refused with INVALID_KE_PAYLOAD; answer until IKE_AUTH comes.
    for (int i = 0; i < 3 && Gateway::strip(g.sent.back())[18] == XCHG_SA_INIT; ++i) {
      // The pass limit keeps an engine that goes on repeating IKE_SA_INIT from looping for ever.
      Bytes r = gw.answerInit(g.sent.back());
      IKE2_msgRecv(&gwa, 500, r.data(), static_cast<uint32_t>(r.size()), 0, 0);
    }
    uint32_t msgId = 0;
    auto pl = gw.open(g.sent.back(), &msgId);
    // IKE_SA_INIT used message ID 0, so the first IKE_AUTH has to be 1.
    EXPECT_EQ(msgId, 1u);
    return pl;
  }
  // The start each EAP exchange here shares: `method` set, the connect, IKE_SA_INIT answered,
  // the first IKE_AUTH request read into `first` and answered with IDr, AUTH and `eapRequest`.
  // Returns what the engine made of that answer.
  int32_t startEap(uint32_t method, const Bytes &eapRequest = eapPkt(EAP_CODE_REQUEST, 1, {EAP_TYPE_IDENTITY})) {
    useMethod(method);
    first = toFirstAuth();
    sentBeforeAnswer = g.sent.size();
    return deliver(gw.answerFirst(first, eapRequest));
  }
  // The EAP body of the client's latest request, with its message ID.
  Bytes lastEap(uint32_t *msgId, std::vector<uint8_t> *types = nullptr) {
    // Opening replaces gw.inner, so a test must look at `first` before calling this. Types are
    // appended without clearing the vector, and a request with no EAP payload gives an empty
    // result.
    auto pl = gw.open(g.sent.back(), msgId);
    if (types)
      for (auto &p : pl)
        types->push_back(p.type);
    const Payload *e = find(pl, NP_EAP);
    return e ? Bytes(e->body, e->body + e->len) : Bytes{};
  }

  Gateway gw;
  std::vector<Payload> first;   // the first IKE_AUTH request (into gw.inner until its next open)
  size_t sentBeforeAnswer = 0;  // datagrams sent before the gateway answered that request
};

//   client                              gateway
//   HDR, SK{IDi, SA, TSi, TSr, ...}  -->             (no AUTH)
//                                    <-- HDR, SK{IDr, AUTH, EAP(Identity)}
//   HDR(2), SK{EAP(Identity)}        -->
//                                    <-- HDR(2), SK{EAP(MSCHAPv2 Challenge)}
//   HDR(3), SK{EAP(Response)}        -->
//                                    <-- HDR(3), SK{EAP(Success request)}
//   HDR(4), SK{EAP(Success reply)}   -->
//                                    <-- HDR(4), SK{EAP(Success)}
//   HDR(5), SK{AUTH(MSK)}            -->
//                                    <-- HDR(5), SK{AUTH(MSK), CP, SA, TSi, TSr}
// The gateway's final AUTH must be keyed with the MSK too; one keyed with the preshared key
// is refused.
class EapFinalAuthKey : public EapExchange, public ::testing::WithParamInterface<bool> {};

// Plays all the rounds with valid gateway answers; the two variants part only at the gateway's
// last AUTH, so a refusal there can only come from its key.
TEST_P(EapFinalAuthKey, MsChapV2RoundsTakeTheNextMessageIdsAndKeyAuthWithTheMsk) {
  const bool gatewayUsesMsk = GetParam();
  ASSERT_EQ(startEap(26), 0);
  EXPECT_EQ(find(first, NP_AUTH), nullptr) << "with EAP the first request has no AUTH";
  ASSERT_NE(find(first, NP_IDI), nullptr);

  uint32_t msgId = 0;
  std::vector<uint8_t> types;
  Bytes eap = lastEap(&msgId, &types);
  EXPECT_EQ(msgId, 2u);
  EXPECT_EQ(types, std::vector<uint8_t>{NP_EAP}) << "a continuation carries only the EAP payload";
  EXPECT_EQ(eap, eapPkt(EAP_CODE_RESPONSE, 1, {EAP_TYPE_IDENTITY, 'a', 'l', 'i', 'c', 'e'}));

  Bytes authChallenge(16, 0x5B);
  Bytes ch = {EAP_TYPE_MSCHAPV2, MSCHAPV2_OP_CHALLENGE, 7, 0, 0, 16};
  ch.insert(ch.end(), authChallenge.begin(), authChallenge.end());
  // The MSCHAPv2 length starts at the opcode and leaves out the EAP type byte: 6 + 16 = 22 bytes
  // in `ch`, so the field is 21.
  wr16(&ch[3], static_cast<uint16_t>(ch.size() - 1));
  Writer w;
  w.add(NP_EAP, eapPkt(EAP_CODE_REQUEST, 2, ch));
  ASSERT_EQ(deliver(gw.respond(2, w)), 0);
  eap = lastEap(&msgId);
  EXPECT_EQ(msgId, 3u);
  // Five bytes of EAP header and type, five of opcode, identifier, length and value size, a
  // 49-byte value, then the user name: 64 for "alice".
  ASSERT_EQ(eap.size(), 5u + 5 + 49 + kUser.size());
  // The value starts at offset 10 with 16 bytes of peer challenge, then 8 reserved bytes, so the
  // 24-byte NT response begins at 34.
  Bytes peerChallenge(eap.begin() + 10, eap.begin() + 26), nt(eap.begin() + 34, eap.begin() + 58);
  uint8_t ar[42];
  // The gateway proves that it knows the password over the same challenges; the result is "S="
  // followed by 40 hex digits, 42 bytes in all.
  ASSERT_EQ(MSCHAPV2_generateAuthenticatorResponse(reinterpret_cast<const ubyte *>(kPassword.data()),
                                                   static_cast<ubyte4>(kPassword.size()), nt.data(),
                                                   peerChallenge.data(), authChallenge.data(),
                                                   reinterpret_cast<const ubyte *>(kUser.data()),
                                                   static_cast<ubyte4>(kUser.size()), ar), OK);
  Bytes sr = {EAP_TYPE_MSCHAPV2, MSCHAPV2_OP_SUCCESS, 7, 0, 0};
  sr.insert(sr.end(), ar, ar + 42);
  wr16(&sr[3], static_cast<uint16_t>(sr.size() - 1));
  Writer w2;
  w2.add(NP_EAP, eapPkt(EAP_CODE_REQUEST, 3, sr));
  ASSERT_EQ(deliver(gw.respond(3, w2)), 0);
  eap = lastEap(&msgId);
  EXPECT_EQ(msgId, 4u);
  EXPECT_EQ(eap, eapPkt(EAP_CODE_RESPONSE, 3, {EAP_TYPE_MSCHAPV2, MSCHAPV2_OP_SUCCESS}));

  Writer w3;
  // By now the method has accepted the server's proof, so Success is allowed here, unlike in
  // EarlySuccessIsRefused. It repeats the identifier of the last response.
  w3.add(NP_EAP, eapPkt(EAP_CODE_SUCCESS, 3));
  ASSERT_EQ(deliver(gw.respond(4, w3)), 0);
  // Empties what the first lastEap call appended.
  types.clear();
  auto pl = gw.open(g.sent.back(), &msgId);
  for (auto &p : pl)
    types.push_back(p.type);
  EXPECT_EQ(msgId, 5u);
  EXPECT_EQ(types, std::vector<uint8_t>{NP_AUTH}) << "the final request carries exactly AUTH";
  uint8_t msk[64];
  ASSERT_EQ(MSCHAPV2_peerMsk(reinterpret_cast<const ubyte *>(kPassword.data()), static_cast<ubyte4>(kPassword.size()),
                             nt.data(), msk), OK);
  bool ok = false;
  if (gatewayUsesMsk) {
    ASSERT_EQ(deliver(gw.answerFinal(pl, 5, msk, 64, &ok)), 0);
    EXPECT_TRUE(ok) << "the client's final AUTH is keyed with the MSK";
    EXPECT_EQ(g.keys.size(), 2u) << "both directions of the child SA are installed";
    EXPECT_TRUE(g.reasons.empty());
  } else {
    // `ok` is not examined because the client keys its AUTH with the MSK, not with this key. What
    // counts is a negative status, a reported error and no installed keys.
    EXPECT_LT(deliver(gw.answerFinal(pl, 5, reinterpret_cast<const uint8_t *>(kPsk), sizeof kPsk - 1, &ok)), 0);
    EXPECT_TRUE(g.keys.empty());
    EXPECT_FALSE(g.reasons.empty());
  }
}
INSTANTIATE_TEST_SUITE_P(EapExchange, EapFinalAuthKey, ::testing::Bool(),
                         ike2_test::flagNames("GatewayUsesMsk", "GatewayUsesSharedKey"));

TEST_F(EapExchange, GtcKeysBothAuthsWithTheSkPKeys) {
  ASSERT_EQ(startEap(6), 0);
  EXPECT_EQ(find(first, NP_AUTH), nullptr);
  uint32_t msgId = 0;
  lastEap(&msgId);
  Writer w;
  w.add(NP_EAP, eapPkt(EAP_CODE_REQUEST, 2, {EAP_TYPE_GTC, 'P', 'I', 'N', ':'}));
  ASSERT_EQ(deliver(gw.respond(2, w)), 0);
  EXPECT_EQ(lastEap(&msgId), eapPkt(EAP_CODE_RESPONSE, 2, {EAP_TYPE_GTC, '1', '2', '3', '4', '5', '6'}));
  Writer w2;
  w2.add(NP_EAP, eapPkt(EAP_CODE_SUCCESS, 2));
  ASSERT_EQ(deliver(gw.respond(3, w2)), 0);
  auto pl = gw.open(g.sent.back(), &msgId);
  EXPECT_EQ(msgId, 4u);
  // Without an MSK the client keys with SK_pi; the gateway's answer with SK_pr.
  bool ok = false;
  // Called just for its check of the client's AUTH; the message it builds is dropped and not
  // delivered.
  gw.answerFinal(pl, 4, gw.keys.pi(), gw.keys.prfLen, &ok);
  EXPECT_TRUE(ok);
  // That answer keyed the gateway's AUTH with SK_pi as well; the real one uses SK_pr.
  Writer fw;
  Bytes a = {AUTH_PSK, 0, 0, 0};
  // SK_pr appears twice: as the key of the AUTH, in place of an MSK, and as the key for the
  // identity part.
  Bytes mine = gw.authOver(gw.keys.pr(), gw.keys.prfLen, gw.resp1, gw.ni, gw.keys.pr(), gw.idrPayload);
  a.insert(a.end(), mine.begin(), mine.end());
  fw.add(NP_AUTH, a);
  ike2_test::addChildAnswer(fw, gw.childNum, 0xC0FFEE03);
  ASSERT_EQ(deliver(gw.respond(4, fw)), 0);
  EXPECT_EQ(g.keys.size(), 2u);
  EXPECT_TRUE(g.reasons.empty());
}

// `limitVid` matters only when `vid` is set. `reason` is expected both as the return value and as
// the error on the SA.
struct EapFailureCase {
  bool vid;
  bool limitVid;
  int32_t reason;
} kEapFailureCases[] = {{false, false, -11400}, {true, false, -11400}, {true, true, STATUS_IKE2_SESSION_LIMIT}};
class EapFailure : public EapExchange, public ::testing::WithParamInterface<EapFailureCase> {};

TEST_P(EapFailure, EapFailureEndsTheSaAndTheSessionLimitVendorIdNamesIt) {
  const EapFailureCase &c = GetParam();
  ASSERT_EQ(startEap(26), 0);
  size_t sent = g.sent.size();
  Writer w;
  w.add(NP_EAP, eapPkt(EAP_CODE_FAILURE, 1));
  if (c.vid) {
    // A vendor ID of other bytes has to leave the plain EAP failure reason in place, which shows
    // that the content is compared and not just its presence.
    Bytes v = c.limitVid ? Bytes(vidIKEMaxSessionErr, vidIKEMaxSessionErr + sizeof vidIKEMaxSessionErr)
                         : Bytes(20, 0x11);
    w.add(NP_VID, v);
  }
  EXPECT_EQ(deliver(gw.respond(2, w)), c.reason);
  EXPECT_EQ(g.sent.size(), sent) << "nothing more is sent";
  ASSERT_FALSE(g.reasons.empty());
  EXPECT_EQ(g.reasons.back(), c.reason);
  EXPECT_TRUE(g.keys.empty());
}
INSTANTIATE_TEST_SUITE_P(EapExchange, EapFailure, ::testing::ValuesIn(kEapFailureCases),
                         [](const auto &i) {
                           return std::string(!i.param.vid        ? "NoVendorId"
                                              : i.param.limitVid ? "SessionLimitVendorId"
                                                                 : "OtherVendorId");
                         });

// The slots must be marked empty before startEap, since useMethod reads the flag. The gateway
// opens with a GTC request instead of Identity, so the missing hook is met at once.
TEST_F(EapExchange, UnansweredRequestFailsInsteadOfResendingTheFirstRequest) {
  g.gtcSlots = false;  // the product leaves the GTC slots empty
  EXPECT_EQ(startEap(6, eapPkt(EAP_CODE_REQUEST, 1, {EAP_TYPE_GTC, 'P'})), ERR_EAP_NO_REPLY);
  EXPECT_EQ(g.sent.size(), sentBeforeAnswer);
  ASSERT_FALSE(g.reasons.empty());
  EXPECT_EQ(g.reasons.back(), ERR_EAP_NO_REPLY);
}

// Only the identity has been exchanged, so the method has no result and its MSK holds no key yet.
TEST_F(EapExchange, EarlySuccessIsRefused) {
  ASSERT_EQ(startEap(26), 0);
  size_t sent = g.sent.size();
  Writer w;
  w.add(NP_EAP, eapPkt(EAP_CODE_SUCCESS, 1));
  EXPECT_EQ(deliver(gw.respond(2, w)), ERR_EAP_SUCCESS_NOT_ALLOWED);
  EXPECT_EQ(g.sent.size(), sent) << "no AUTH keyed with an empty MSK goes out";
  EXPECT_TRUE(g.keys.empty());
}

// Ends before the gateway answers: an AUTH in the first request already shows that EAP was not
// chosen.
TEST_F(EapExchange, MethodWithoutARowNegotiatesWithoutEap) {
  useMethod(25);
  first = toFirstAuth();
  EXPECT_NE(find(first, NP_AUTH), nullptr) << "type 25 has no row: the first request carries AUTH";
}

} // namespace

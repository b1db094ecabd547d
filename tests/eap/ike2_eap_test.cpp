// EAP inside IKE_AUTH: the method table, the EAP payload input and the three peer methods,
// each driven by a small gateway written here.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eap/tls_fixture.h"
#include "ike2/eap/ike2_eap.h"
#include "kit/eap/eap.h"
#include "kit/eap/mschapv2.h"
#include "kit/platform/debug_console.h"

#include <cstdarg>

namespace {

using Bytes = std::vector<uint8_t>;

// Credentials the hooks hand out.
std::string g_user, g_password, g_gtcId, g_gtcResponse, g_tlsId, g_tlsCn;
// Counts the password copies handed out, so a test can tell how often the method asked for one.
int g_passwordCopies = 0;
// Created by the TLS fixture and released in its TearDown; null in the other tests.
certStorePtr g_store = nullptr;

// With no user set, the outputs stay untouched, which is how a hook says that it has nothing to
// offer.
void getId(const char **id, uint32_t *len) {
  if (g_user.empty()) return;
  *id = g_user.c_str();
  *len = (uint32_t)g_user.size();
}
// Gives out a heap copy of the password that the receiver frees, while the user name is only lent.
void getCred(const char **user, uint8_t *userLen, char **pw, uint8_t *pwLen) {
  if (g_user.empty()) return;
  *user = g_user.c_str();
  *userLen = (uint8_t)g_user.size();
  *pw = strdup(g_password.c_str());
  *pwLen = (uint8_t)(g_password.size() & 0xFF);
  ++g_passwordCopies;
}
// Unlike getId, this hands out an empty identity as a zero length instead of leaving the outputs
// alone.
void gtcId(const char **id, uint32_t *len) {
  *id = g_gtcId.c_str();
  *len = (uint32_t)g_gtcId.size();
}
// An empty g_gtcResponse leaves the outputs untouched, so the method gets no reply text.
void gtcResponse(ikeEapRecord *, const uint8_t *, uint32_t, char **resp, uint32_t *len) {
  if (g_gtcResponse.empty()) return;
  *resp = strdup(g_gtcResponse.c_str());
  *len = (uint32_t)g_gtcResponse.size();
}
// Writes into the caller's buffer, which needs room for the text and its NUL; the reported length
// leaves the NUL out.
void tlsId(char *buf, uint32_t *len) {
  std::memcpy(buf, g_tlsId.c_str(), g_tlsId.size() + 1);
  *len = (uint32_t)g_tlsId.size();
}
void tlsCn(char *buf, uint32_t *len) {
  std::memcpy(buf, g_tlsCn.c_str(), g_tlsCn.size() + 1);
  *len = (uint32_t)g_tlsCn.size();
}
// Lends the store; the fixture keeps ownership and must outlast the session that uses it.
certStorePtr tlsStore() { return g_store; }

// Joins the parts behind the four-byte header, then writes the total as a big-endian length.
// Identity plus "alice" gives 4 + 1 + 5 = 10.
Bytes pkt(uint8_t code, uint8_t id, std::initializer_list<Bytes> parts = {}) {
  Bytes p = {code, id, 0, 0};
  for (auto &x : parts) p.insert(p.end(), x.begin(), x.end());
  p[2] = (uint8_t)(p.size() >> 8);
  p[3] = (uint8_t)p.size();
  return p;
}
// The type is a part of its own, so a request without data is five bytes long.
Bytes req(uint8_t id, uint8_t type, Bytes data = {}) { return pkt(EAP_CODE_REQUEST, id, {{type}, data}); }
Bytes str(const std::string &s) { return {s.begin(), s.end()}; }

// Holds one EAP record and feeds it gateway packets through in(). A reply shows up in rec.pending,
// and the MSK and the finished flag live in the record too, so packets must arrive in protocol
// order. The GTC slots stay empty here; tests that need other hooks release the record and
// initialise it again.
class IkeEap : public ::testing::Test {
protected:
  void SetUp() override {
    g_user = "alice";
    g_password = "clientPass";
    g_gtcId = g_gtcResponse = g_tlsId = g_tlsCn = "";
    g_passwordCopies = 0;
    ikeSettings st{};
    st.funcPtrEapMschapv2GetId = reinterpret_cast<ikeOpaqueFn>(getId);
    st.funcPtrEapMschapv2GetCred = reinterpret_cast<ikeOpaqueFn>(getCred);
    st.funcPtrEapTlsGetId = reinterpret_cast<ikeOpaqueFn>(tlsId);
    st.funcPtrEapTlsGetCn = reinterpret_cast<ikeOpaqueFn>(tlsCn);
    st.funcPtrEapTlsGetCertStore = reinterpret_cast<ikeOpaqueFn>(tlsStore);
    IKE_eapRecordInit(&rec, &st);
    ASSERT_NE(IKE_eapInstance(), 0u);
  }
  void TearDown() override {
    IKE_eapRelease(&rec);
    // Null unless gatewayId allocated it with calloc, and freeing null does nothing.
    std::free(sa.peerIdPayload);
  }
  // Plays the initiator's side. A negative status is a failure; zero means that the packet was
  // taken.
  int32_t in(const Bytes &m, uint32_t method) {
    return IKE_eapInput(&rec, &sa, nullptr, m.data(), (uint32_t)m.size(), true, method);
  }
  // Returns a copy, so a test can keep a reply across the next packet.
  Bytes pending() const { return rec.pending ? Bytes(rec.pending, rec.pending + rec.pendingLen) : Bytes{}; }
  // Skips the four header bytes and the type. A reply of five bytes or fewer has no type data and
  // gives an empty result.
  Bytes typeData() const {
    Bytes p = pending();
    return p.size() > 5 ? Bytes(p.begin() + 5, p.end()) : Bytes{};
  }
  ikeEapRecord rec{};
  ikeSa sa{};
};

TEST(IkeEapSuite, MethodTable) {
  struct { uint32_t type; int32_t peer; int32_t want; const char *name; } cases[] = {
      {26, 1, 0, "IKE_EAP_MSCHAPv2_PEER"}, {13, 1, 0, "IKE_EAP_TLS_PEER"}, {6, 1, 0, "IKE_EAP_GTC_PEER"},
      {25, 1, -11400, nullptr},           {4, 1, -11400, nullptr},         {0, 1, -11400, nullptr},
  };
  for (auto &c : cases) {
    const void *row = nullptr;
    EXPECT_EQ(IKE_eapSuite(c.type, c.peer, &row), c.want) << c.type;
    if (c.name) {
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(static_cast<const ikeEapSuite *>(row)->name, c.name);
    } else {
      EXPECT_EQ(row, nullptr);
    }
  }
  // Reset to null so that the assertion after the call shows that the lookup set it.
  const void *row = nullptr;
  IKE_eapSuite(26, 0, &row);  // a responder gets the empty row
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(static_cast<const ikeEapSuite *>(row)->name, nullptr);
}

TEST_F(IkeEap, PayloadChecks) {
  Bytes longer = req(1, EAP_TYPE_IDENTITY);
  // Only the low length byte changes, which is enough for a value of 10. The extra bytes must lead
  // to a refusal and not be trimmed.
  longer[3] = 10;
  longer.resize(12);  // length field 10, payload 12
  struct { Bytes m; int32_t want; } cases[] = {
      {longer, -8914},
      {{1, 1, 0}, -8914},
      {pkt(EAP_CODE_RESPONSE, 1, {{1}}), -11406},
      {pkt(7, 1), -11406},
      {pkt(EAP_CODE_FAILURE, 1), -11400},
      {pkt(EAP_CODE_SUCCESS, 1), -11400},  // Success with no session behind it
  };
  for (auto &c : cases) EXPECT_EQ(in(c.m, 26), c.want);
  // The cases share one record, so this one check shows that none of them left a reply behind.
  EXPECT_EQ(rec.pending, nullptr);
  // A responder reads nothing further.
  Bytes r = req(1, EAP_TYPE_IDENTITY);
  // The packet is valid and the only difference is the role flag, yet no session may be created.
  EXPECT_EQ(IKE_eapInput(&rec, &sa, nullptr, r.data(), (uint32_t)r.size(), false, 26), 0);
  EXPECT_EQ(rec.session, 0u);
}

// A gateway's MS-CHAPv2 side: challenge, then the success request with the authenticator response.
struct MsChapGateway {
  // Kept across both calls, because the proof in success() has to cover the challenge that was
  // sent.
  Bytes authChallenge = Bytes(16, 0x5B);
  Bytes challenge(uint8_t msId) {
    Bytes d = {MSCHAPV2_OP_CHALLENGE, msId, 0, 0, 16};
    d.insert(d.end(), authChallenge.begin(), authChallenge.end());
    Bytes name = str("gw");
    d.insert(d.end(), name.begin(), name.end());
    // `d` starts at the opcode, as req() adds the type later, so its size is the length as it
    // stands: 5 + 16 + 2 = 23.
    d[3] = (uint8_t)d.size();
    return d;
  }
  // From the peer's Response type data.
  Bytes success(const Bytes &resp, const std::string &user, const std::string &pw, Bytes *ntOut) {
    // Offsets count from the opcode: the peer challenge is at 5 to 20, eight reserved bytes
    // follow, and the NT response is at 29 to 52. The NT response goes back to the caller, who
    // needs it to derive the MSK.
    Bytes peerChallenge(resp.begin() + 5, resp.begin() + 21), nt(resp.begin() + 29, resp.begin() + 53);
    *ntOut = nt;
    uint8_t ar[42];
    MSCHAPV2_generateAuthenticatorResponse((const ubyte *)pw.data(), (ubyte4)pw.size(), nt.data(),
                                           peerChallenge.data(), authChallenge.data(), (const ubyte *)user.data(),
                                           (ubyte4)user.size(), ar);
    Bytes d = {MSCHAPV2_OP_SUCCESS, resp[1], 0, 0};
    d.insert(d.end(), ar, ar + 42);
    Bytes m = str(" M=ok");
    d.insert(d.end(), m.begin(), m.end());
    // 4 + 42 + 5 = 51 bytes, so the low length byte is enough.
    d[3] = (uint8_t)d.size();
    return d;
  }
};

TEST_F(IkeEap, MsChapV2ExchangeKeysTheMsk) {
  MsChapGateway gw;
  ASSERT_EQ(in(req(1, EAP_TYPE_IDENTITY), 26), 0);
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 1, {{EAP_TYPE_IDENTITY}, str("alice")}));
  ASSERT_NE(rec.msk, nullptr);
  EXPECT_EQ(Bytes(rec.msk, rec.msk + 64), Bytes(64, 0)) << "MSK starts zeroed";

  // The MSCHAPv2 identifier 9 differs from the EAP identifier 2, so a reply that mixed them up
  // would fail below.
  ASSERT_EQ(in(req(2, EAP_TYPE_MSCHAPV2, gw.challenge(9)), 26), 0);
  Bytes resp = typeData();
  ASSERT_EQ(resp.size(), 5u + 49 + 5);
  EXPECT_EQ(resp[0], MSCHAPV2_OP_RESPONSE);
  EXPECT_EQ(resp[1], 9);

  Bytes nt;
  ASSERT_EQ(in(req(3, EAP_TYPE_MSCHAPV2, gw.success(resp, "alice", "clientPass", &nt)), 26), 0);
  EXPECT_EQ(typeData(), Bytes{MSCHAPV2_OP_SUCCESS}) << "the Success reply is one byte";
  // The method has accepted the server, but the record is finished only once EAP Success arrives.
  EXPECT_FALSE(rec.finished);
  ASSERT_EQ(in(pkt(EAP_CODE_SUCCESS, 3), 26), 0);
  EXPECT_TRUE(rec.finished);

  uint8_t want[64];
  // Derives the expected key from the password and the NT response alone, independently of the
  // record.
  ASSERT_EQ(MSCHAPV2_peerMsk((const ubyte *)"clientPass", 10, nt.data(), want), OK);
  uint32_t mskLen = 0;
  const uint8_t *msk = IKE_eapMsk(&rec, &mskLen);
  ASSERT_EQ(mskLen, 64u);
  EXPECT_EQ(Bytes(msk, msk + 64), Bytes(want, want + 64));
  EXPECT_NE(Bytes(msk, msk + 32), Bytes(32, 0));
  // The method yields 32 bytes of key; the rest of the 64-byte MSK is zero padding.
  EXPECT_EQ(Bytes(msk + 32, msk + 64), Bytes(32, 0));
  EXPECT_EQ(g_passwordCopies, 2);  // each copy was freed (the sanitizer run checks)
}

TEST_F(IkeEap, MsChapV2EarlySuccessAndWrongPassword) {
  MsChapGateway gw;
  // Success right after the identity: the method has not decided, so it is refused.
  ASSERT_EQ(in(req(1, EAP_TYPE_IDENTITY), 26), 0);
  EXPECT_EQ(in(pkt(EAP_CODE_SUCCESS, 1), 26), ERR_EAP_SUCCESS_NOT_ALLOWED);
  EXPECT_FALSE(rec.finished);
  // Releases the first session so that the failed round starts from a new record.
  IKE_eapRelease(&rec);

  // A gateway that does not know the password: Failure request, our Failure reply, EAP Failure.
  ikeSettings st{};
  st.funcPtrEapMschapv2GetId = reinterpret_cast<ikeOpaqueFn>(getId);
  st.funcPtrEapMschapv2GetCred = reinterpret_cast<ikeOpaqueFn>(getCred);
  IKE_eapRecordInit(&rec, &st);
  // The gateway may open with the challenge; no Identity round is needed first.
  ASSERT_EQ(in(req(1, EAP_TYPE_MSCHAPV2, gw.challenge(4)), 26), 0);
  Bytes fail = {MSCHAPV2_OP_FAILURE, 4, 0, 0};
  // R=0 says that no retry is allowed, so the peer can only acknowledge the failure.
  Bytes text = str("E=691 R=0 C=00000000000000000000000000000000 V=3 M=denied");
  fail.insert(fail.end(), text.begin(), text.end());
  fail[3] = (uint8_t)fail.size();
  ASSERT_EQ(in(req(2, EAP_TYPE_MSCHAPV2, fail), 26), 0);
  EXPECT_EQ(typeData(), Bytes{MSCHAPV2_OP_FAILURE});
  // Acknowledging the failure must not let a later EAP Success through.
  EXPECT_EQ(in(pkt(EAP_CODE_SUCCESS, 2), 26), ERR_EAP_SUCCESS_NOT_ALLOWED);
  EXPECT_EQ(Bytes(rec.msk, rec.msk + 64), Bytes(64, 0)) << "no key survives a failed round";
}

// Everything the kit and the EAP side log, for the check that no password is among it.
std::string g_logged;
// Expands the format before storing it, so a password passed as an argument would show up in the
// text. Output beyond 1023 characters is cut.
sbyte4 captureLine(ubyte4, const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_logged += buf;
  return 0;
}
// A length of zero or less means that the text is taken up to its NUL.
sbyte4 captureFragment(sbyte4, const char *text, sbyte4 len, void *) {
  g_logged.append(text, len > 0 ? (size_t)len : std::strlen(text));
  return 0;
}
void captureLog(sbyte4, sbyte4, const char *line) { g_logged += line; }

// Takes a failing path on purpose, because errors are what gets logged. The loggers go in before
// the first packet and come out before the checks, so later tests do not write to g_logged.
TEST_F(IkeEap, PasswordNeverReachesALogLine) {
  g_logged.clear();
  g_password = "S3cret-Passw0rd!";
  DEBUG_CONSOLE_setLoggers(captureFragment, captureLine, nullptr);
  VSK_setLogFunction(captureLog);
  MsChapGateway gw;
  ASSERT_EQ(in(req(1, EAP_TYPE_IDENTITY), 26), 0);
  ASSERT_EQ(in(req(2, EAP_TYPE_MSCHAPV2, gw.challenge(1)), 26), 0);
  Bytes nt;
  Bytes ok = gw.success(typeData(), "alice", g_password, &nt);
  // Type data begins with four header bytes and "S=", so index 6 is the first hex digit. Flipping
  // its low bit turns a 4 into a 5, for example.
  ok[6] ^= 1;  // a server proof that does not verify
  // The bad proof is no error at this point; it shows in the refusal of the Success that follows.
  ASSERT_EQ(in(req(3, EAP_TYPE_MSCHAPV2, ok), 26), 0);
  EXPECT_EQ(in(pkt(EAP_CODE_SUCCESS, 3), 26), ERR_EAP_SUCCESS_NOT_ALLOWED);
  EXPECT_EQ(in(pkt(EAP_CODE_FAILURE, 4), 26), -11400);
  DEBUG_CONSOLE_setLoggers(nullptr, nullptr, nullptr);
  VSK_setLogFunction(nullptr);
  // Without this check an empty log would pass the search below and prove nothing.
  EXPECT_FALSE(g_logged.empty()) << "the failures were logged";
  EXPECT_EQ(g_logged.find(g_password), std::string::npos);
}

TEST_F(IkeEap, MsChapV2WithoutCredentialsNakAndNotification) {
  // With no user the hooks leave their outputs alone, so the identity request fails.
  g_user.clear();
  EXPECT_EQ(in(req(1, EAP_TYPE_IDENTITY), 26), -6201);
  EXPECT_EQ(rec.pending, nullptr);
  g_user = "alice";
  // The engine never resends an old request: a fresh request with the same identifier reaches
  // the method again.
  ASSERT_EQ(in(req(2, EAP_TYPE_MD5, {16}), 26), 0);
  // A request for another method is declined with a Nak that names the one configured.
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 2, {{EAP_TYPE_NAK, EAP_TYPE_MSCHAPV2}}));
  ASSERT_EQ(in(req(3, EAP_TYPE_NOTIFICATION, str("maintenance tonight")), 26), 0);
  // A notification is acknowledged with an empty one and does not involve the method.
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 3, {{EAP_TYPE_NOTIFICATION}}));
  EXPECT_EQ(in(req(4, EAP_TYPE_NONE), 26), -11405);
}

TEST_F(IkeEap, GtcIsKeyedWithoutMsk) {
  ikeSettings st{};
  // The fixture's record has the MSCHAPv2 hooks, so it is replaced by one with no hooks at all.
  IKE_eapRelease(&rec);
  IKE_eapRecordInit(&rec, &st);
  // The engine leaves both GTC slots empty: identity fails, a GTC request gets no reply.
  EXPECT_EQ(in(req(1, EAP_TYPE_IDENTITY), 6), -6201);
  EXPECT_EQ(in(req(2, EAP_TYPE_GTC, str("Password: ")), 6), ERR_EAP_NO_REPLY);
  EXPECT_EQ(rec.pending, nullptr);
  IKE_eapRelease(&rec);

  st.funcPtrEapSpare1 = reinterpret_cast<ikeOpaqueFn>(gtcId);
  st.funcPtrEapSpare2 = reinterpret_cast<ikeOpaqueFn>(gtcResponse);
  IKE_eapRecordInit(&rec, &st);
  // The hooks read these strings when they are called, so setting them after the record is
  // initialised works.
  g_gtcId = "bob";
  g_gtcResponse = "123456";
  ASSERT_EQ(in(req(1, EAP_TYPE_IDENTITY), 6), 0);
  ASSERT_EQ(in(req(2, EAP_TYPE_GTC, str("Password: ")), 6), 0);
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 2, {{EAP_TYPE_GTC}, str("123456")}));
  ASSERT_EQ(in(pkt(EAP_CODE_SUCCESS, 2), 6), 0);
  EXPECT_TRUE(rec.finished);
  // Starts at 1 so that the zero below can only have been written by IKE_eapMsk.
  uint32_t len = 1;
  EXPECT_EQ(IKE_eapMsk(&rec, &len), nullptr);  // AUTH falls back to SK_pi
  EXPECT_EQ(len, 0u);
}

TEST_F(IkeEap, GtcExpandedRequests) {
  ikeSettings st{};
  st.funcPtrEapSpare1 = reinterpret_cast<ikeOpaqueFn>(gtcId);
  IKE_eapRelease(&rec);
  IKE_eapRecordInit(&rec, &st);
  // The expanded form takes seven bytes after the type: three of vendor and four of vendor type.
  // Vendor 0 with type 6 is plain GTC, and the answer has to use the expanded form too.
  ASSERT_EQ(in(req(1, EAP_TYPE_EXPANDED, {0, 0, 0, 0, 0, 0, 6}), 6), 0);
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 1, {{EAP_TYPE_EXPANDED, 0, 0, 0, 0, 0, 0, 6}}));
  ASSERT_EQ(in(req(2, EAP_TYPE_EXPANDED, {0, 0, 0, 0, 0, 0, 5}), 6), 0);
  // Type 5 is declined with an expanded Nak: eight bytes that identify the Nak as type 3, then
  // eight that offer type 6.
  EXPECT_EQ(pending(),
            pkt(EAP_CODE_RESPONSE, 2, {{EAP_TYPE_EXPANDED, 0, 0, 0, 0, 0, 0, 3, 254, 0, 0, 0, 0, 0, 0, 6}}));
  // Two bytes cannot hold the seven of vendor and type.
  EXPECT_EQ(in(req(3, EAP_TYPE_EXPANDED, {0, 0}), 6), ERR_EAP_BAD_LENGTH);
  // A request in the short form gets a short Nak, even after expanded ones.
  ASSERT_EQ(in(req(4, EAP_TYPE_MSCHAPV2, {1}), 6), 0);
  EXPECT_EQ(pending(), pkt(EAP_CODE_RESPONSE, 4, {{EAP_TYPE_NAK, EAP_TYPE_GTC}}));
}

class IkeEapTls : public IkeEap {
protected:
  void SetUp() override {
    // Must come first: the base clears g_tlsId and g_tlsCn, which are set further down.
    IkeEap::SetUp();
    ASSERT_EQ(CERT_STORE_createStore(&g_store), OK);
    Bytes ca = eaptest::der(pki.ca), cli = eaptest::der(pki.cli), key = eaptest::keyDer(pki.cliKey);
    ASSERT_EQ(CERT_STORE_addTrustPoint(g_store, ca.data(), (ubyte4)ca.size()), OK);
    ASSERT_EQ(CERT_STORE_addIdentity(g_store, cli.data(), (ubyte4)cli.size(), key.data(), (ubyte4)key.size()), OK);
    g_tlsId = "alice@lab";
    g_tlsCn = "alice";
  }
  void TearDown() override {
    // The record goes first, since its TLS session may still use the store.
    IkeEap::TearDown();
    CERT_STORE_releaseStore(&g_store);
  }
  // The gateway's IKE identity, which the TLS server certificate must carry.
  void gatewayId(const std::string &fqdn) {
    // The layout is a four-byte generic header, a four-byte ID header and the name. For "gw.test"
    // the length is 8 + 7 = 15; calloc leaves the unset bytes zero, and the base TearDown frees
    // the block.
    auto *p = static_cast<uint8_t *>(std::calloc(1, 8 + fqdn.size()));
    p[2] = (uint8_t)((8 + fqdn.size()) >> 8);
    p[3] = (uint8_t)(8 + fqdn.size());
    p[4] = 2;  // ID_FQDN
    std::memcpy(p + 8, fqdn.data(), fqdn.size());
    sa.peerIdPayload = p;
  }
  // Runs EAP-TLS to the end; returns the last status and the last type data sent.
  int32_t run(eaptest::Server &srv, Bytes *last) {
    int32_t s = in(req(1, EAP_TYPE_IDENTITY), 13);
    if (s < 0) return s;
    EXPECT_EQ(typeData(), str("alice@lab"));
    // Identifiers go on from the Identity round, one higher per request.
    uint8_t id = 2;
    s = in(req(id, EAP_TYPE_TLS, {EAP_TLS_FLAG_START}), 13);
    // The limit of 40 rounds stops a handshake that makes no progress.
    for (int round = 0; s >= 0 && round < 40; ++round) {
      *last = typeData();
      eapSessionStatus ss{};
      EAP_sessionStatus(IKE_eapInstance(), rec.session, &ss);
      // Zero means that the method has come to an end, not that it succeeded: a rejected
      // certificate ends here too, so callers look at `last`. It was stored before this test and
      // so holds the closing response.
      if (ss.methodState == EAP_METHOD_DONE) return 0;
      Bytes next = srv.onResponse(*last);
      s = in(req(++id, EAP_TYPE_TLS, next), 13);
    }
    return s;
  }
  eaptest::Pki pki;
};

TEST_F(IkeEapTls, HandshakeKeysTheMsk) {
  gatewayId("gw.test");
  eaptest::Server srv(pki);
  Bytes last;
  ASSERT_EQ(run(srv, &last), 0);
  // A single zero flags byte is the empty EAP-TLS acknowledgement that closes the handshake.
  EXPECT_EQ(last, Bytes{0});
  // The name from the tlsCn hook is what the client sends as the server name.
  EXPECT_EQ(srv.sni, "alice");
  // Success repeats the identifier of the reply still pending, which depends on how many rounds
  // were needed.
  ASSERT_EQ(in(pkt(EAP_CODE_SUCCESS, rec.pending[1]), 13), 0);
  EXPECT_TRUE(rec.finished);
  uint8_t want[64];
  // The server exports the key from its own side of the handshake, so equal values show that both
  // ends agree. The label is 21 characters long.
  ASSERT_EQ(SSL_export_keying_material(srv.ssl, want, 64, "client EAP encryption", 21, nullptr, 0, 0), 1);
  uint32_t len = 0;
  const uint8_t *msk = IKE_eapMsk(&rec, &len);
  ASSERT_EQ(len, 64u);
  EXPECT_EQ(Bytes(msk, msk + 64), Bytes(want, want + 64));
}

TEST_F(IkeEapTls, WrongGatewayNameGetsBadCertificateAlert) {
  gatewayId("not-the-gateway.test");
  eaptest::Server srv(pki);
  Bytes last;
  ASSERT_EQ(run(srv, &last), 0);
  // The length flag and a TLS length of 7 come first, then an alert record: five header bytes and
  // two of content, level 2 (fatal) and code 42 (bad certificate).
  EXPECT_EQ(last, (Bytes{EAP_TLS_FLAG_LENGTH, 0, 0, 0, 7, 0x15, 3, 3, 0, 2, 2, 42}));
  EXPECT_EQ(in(pkt(EAP_CODE_SUCCESS, rec.pending[1]), 13), ERR_EAP_SUCCESS_NOT_ALLOWED);
  EXPECT_FALSE(rec.finished);
}

TEST_F(IkeEapTls, SessionEndedByFailureIsNotStartedAgain) {
  gatewayId("gw.test");
  ASSERT_EQ(in(req(1, EAP_TYPE_IDENTITY), 13), 0);
  EXPECT_EQ(in(pkt(EAP_CODE_FAILURE, 1), 13), -11400);
  // The EAP layer's Failure is also seen through the session: TLS releases its state.
  ASSERT_NE(rec.session, 0u);
  // Goes past IKE_eapInput and hands the Failure to the EAP layer directly, which has to clear the
  // session and the method state in the record.
  EXPECT_EQ(EAP_llReceivePacket(IKE_eapInstance(), rec.session, pkt(EAP_CODE_FAILURE, 1).data(), 4), ERR_EAP);
  EXPECT_EQ(rec.session, 0u);
  EXPECT_EQ(rec.methodState, nullptr);
  // The record remembers that it failed, so a new Identity request gets the same error and opens
  // no session.
  EXPECT_EQ(in(req(2, EAP_TYPE_IDENTITY), 13), -11400);
  EXPECT_EQ(rec.session, 0u);
}

TEST_F(IkeEapTls, FirstRequestMustBeAStart) {
  gatewayId("gw.test");
  // In turn: no start flag, a start with data behind it, and a start with another flag bit set.
  struct { Bytes data; } cases[] = {{{0x00}}, {{EAP_TLS_FLAG_START, 0x16}}, {{EAP_TLS_FLAG_START | 0x01}}};
  for (auto &c : cases) {
    // Each case needs a new record, so that a refusal cannot come from the case before it.
    IKE_eapRelease(&rec);
    ikeSettings st{};
    st.funcPtrEapTlsGetCertStore = reinterpret_cast<ikeOpaqueFn>(tlsStore);
    IKE_eapRecordInit(&rec, &st);
    EXPECT_EQ(in(req(1, EAP_TYPE_TLS, c.data), 13), -1);
    EXPECT_EQ(rec.pending, nullptr);
  }
}

} // namespace

// EAP-TLS peer against an in-process OpenSSL server over memory BIOs, with an EAP-TLS
// framing server written here (fragments both ways).
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/eap/eap.h"
#include "kit/eap/eap_tls.h"
#include "eap/tls_fixture.h"

namespace {

using namespace eaptest;
using Bytes = std::vector<ubyte>;

struct Config {
  Bytes cert, key, anchor;
  const ubyte *anchors[1];
  ubyte4 anchorLens[1];
  eapTlsConfig cfg{};
  Config(const Pki &pki, X509 *trust, const char *identity, const char *sni) {
    cert = der(pki.cli);
    key = keyDer(pki.cliKey);
    anchor = der(trust);
    anchors[0] = anchor.data();
    anchorLens[0] = (ubyte4)anchor.size();
    cfg.clientCert = cert.data();
    cfg.clientCertLen = (ubyte4)cert.size();
    cfg.keyBlob = key.data();
    cfg.keyBlobLen = (ubyte4)key.size();
    cfg.anchors = anchors;
    cfg.anchorLens = anchorLens;
    cfg.anchorCount = 1;
    cfg.serverIdentity = identity;
    cfg.serverNameIndication = sni;
    cfg.fragmentSize = 200;
  }
};

// Runs the conversation; returns the peer's last status.
MSTATUS converse(eapTlsConn *c, Server &srv, bool *established, Bytes *lastReply) {
  ubyte out[2048];
  ubyte4 n = 0;
  MSTATUS st = EAP_TLS_start(c, out, sizeof out, &n);
  if (st < 0) return st;
  for (int round = 0; round < 60; ++round) {
    Bytes req = srv.onResponse(Bytes(out, out + n));
    intBoolean est = FALSE;
    st = EAP_TLS_process(c, req.data(), (ubyte4)req.size(), out, sizeof out, &n, &est);
    if (st < 0) return st;
    *lastReply = Bytes(out, out + n);
    if (est) {
      *established = true;
      // The server consumes the final acknowledgement or flight.
      if (n > 1) srv.onResponse(*lastReply);
      return st;
    }
  }
  return ERR_EAP_TLS;
}

TEST(EapTls, HandshakeAndMskMatchTheServer) {
  Pki pki;
  struct { const char *identity; const char *sni; } cases[] = {
      {"gw.test", nullptr},
      {"192.0.2.1", nullptr},
      {"gw.test", "alice"},  // SNI is only sent, the name check still uses the identity
  };
  for (auto &c : cases) {
    Config cfg(pki, pki.ca, c.identity, c.sni);
    eapTlsConn *conn = nullptr;
    ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
    Server srv(pki);
    bool est = false;
    Bytes last;
    ASSERT_EQ(converse(conn, srv, &est, &last), OK) << c.identity;
    ASSERT_TRUE(est);
    EXPECT_EQ(last, Bytes{0}) << "a TLS 1.2 client ends with an acknowledgement";
    EXPECT_EQ(SSL_is_init_finished(srv.ssl), 1);
    EXPECT_EQ(SSL_version(srv.ssl), TLS1_2_VERSION);
    EXPECT_EQ(srv.sni, c.sni ? c.sni : "");
    X509 *peer = SSL_get0_peer_certificate(srv.ssl);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(X509_cmp(peer, pki.cli), 0);
    ubyte msk[64], want[64];
    ASSERT_EQ(EAP_TLS_getMsk(conn, msk), OK);
    ASSERT_EQ(SSL_export_keying_material(srv.ssl, want, 64, "client EAP encryption", 21, nullptr, 0, 0), 1);
    EXPECT_EQ(0, std::memcmp(msk, want, 64));
    ubyte sid[32];
    ubyte4 sidLen = 0;
    EXPECT_EQ(EAP_TLS_sessionId(conn, sid, &sidLen), OK);
    EAP_TLS_free(&conn);
    EXPECT_EQ(conn, nullptr);
  }
}

TEST(EapTls, ServerRefusedOnUnknownAnchorOrWrongName) {
  Pki pki;
  struct { X509 *anchor; const char *identity; } cases[] = {
      {pki.otherCa, "gw.test"},
      {pki.ca, "other.test"},
      {pki.ca, "192.0.2.99"},
  };
  for (auto &c : cases) {
    Config cfg(pki, c.anchor, c.identity, nullptr);
    eapTlsConn *conn = nullptr;
    ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
    Server srv(pki);
    bool est = false;
    Bytes last;
    EXPECT_EQ(converse(conn, srv, &est, &last), ERR_EAP_TLS_CERT) << c.identity;
    EXPECT_FALSE(est);
    ubyte msk[64];
    EXPECT_EQ(EAP_TLS_getMsk(conn, msk), ERR_EAP_BAD_STATE);
    EAP_TLS_free(&conn);
  }
}

TEST(EapTls, ConfigurationWithoutAnchorsOrIdentityIsRefused) {
  Pki pki;
  Config noAnchor(pki, pki.ca, "gw.test", nullptr);
  noAnchor.cfg.anchorCount = 0;
  Config noName(pki, pki.ca, "", nullptr);
  Config badAnchor(pki, pki.ca, "gw.test", nullptr);
  badAnchor.anchor.resize(10);
  badAnchor.anchorLens[0] = 10;
  Config certNoKey(pki, pki.ca, "gw.test", nullptr);
  certNoKey.cfg.keyBlob = nullptr;
  for (Config *c : {&noAnchor, &noName, &badAnchor, &certNoKey}) {
    eapTlsConn *conn = nullptr;
    EXPECT_EQ(EAP_TLS_create(&c->cfg, &conn), ERR_EAP_TLS_CONFIG);
    EXPECT_EQ(conn, nullptr);
  }
}

TEST(EapTls, BadFramingIsRefused) {
  Pki pki;
  Config cfg(pki, pki.ca, "gw.test", nullptr);
  ubyte out[2048];
  ubyte4 n;
  intBoolean est;
  struct { Bytes req; } cases[] = {
      {{EAP_TLS_FLAG_START}},                                   // a second Start
      {{EAP_TLS_FLAG_LENGTH, 0, 0}},                            // length cut short
      {{EAP_TLS_FLAG_LENGTH, 0x7F, 0, 0, 0, 0x16}},             // message above the limit
      {{EAP_TLS_FLAG_LENGTH, 0, 0, 0, 1, 0x16, 0x03}},          // more data than announced
      {{EAP_TLS_FLAG_LENGTH, 0, 0, 0, 9, 0x16, 0x03}},          // last fragment short of the length
      {{}},
  };
  for (auto &c : cases) {
    eapTlsConn *conn = nullptr;
    ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
    ASSERT_EQ(EAP_TLS_start(conn, out, sizeof out, &n), OK);
    // A ClientHello above the fragment size would leave fragments pending; ours fits.
    EXPECT_EQ(out[0] & EAP_TLS_FLAG_MORE, 0);
    EXPECT_EQ(EAP_TLS_process(conn, c.req.data(), (ubyte4)c.req.size(), out, sizeof out, &n, &est),
              ERR_EAP_TLS_FRAGMENT);
    EAP_TLS_free(&conn);
  }
  // Garbage where TLS records belong fails in the TLS engine.
  eapTlsConn *conn = nullptr;
  ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
  ASSERT_EQ(EAP_TLS_start(conn, out, sizeof out, &n), OK);
  Bytes junk = {0, 'n', 'o', 't', ' ', 't', 'l', 's', '!', '!'};
  EXPECT_EQ(EAP_TLS_process(conn, junk.data(), (ubyte4)junk.size(), out, sizeof out, &n, &est), ERR_EAP_TLS);
  EAP_TLS_free(&conn);
}

// A stand-in for a card: signs what the TLS engine hands over with the key it holds, the way
// a PIV card does (RSA: PKCS #1 v1.5 over the DigestInfo given; EC: DER ECDSA over the digest).
struct Card {
  EVP_PKEY *key;
  int calls = 0;
  bool refuse = false;
  static sbyte4 sign(void *ctx, const ubyte *data, ubyte4 len, ubyte **sig) {
    auto *card = static_cast<Card *>(ctx);
    ++card->calls;
    if (card->refuse) return ERR_EAP_TLS;
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(card->key, nullptr);
    size_t n = 0;
    bool ok = pc && EVP_PKEY_sign_init(pc) == 1;
    if (ok && EVP_PKEY_is_a(card->key, "RSA")) ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_sign(pc, nullptr, &n, data, len) == 1;
    *sig = ok ? static_cast<ubyte *>(std::malloc(n)) : nullptr;
    ok = ok && *sig && EVP_PKEY_sign(pc, *sig, &n, data, len) == 1;
    EVP_PKEY_CTX_free(pc);
    return ok ? (sbyte4)n : ERR_EAP_TLS;
  }
};

// The client key stays on the card: the handshake's one signature is the card's, for RSA and EC
// keys alike; a card that does not sign fails the handshake.
TEST(EapTls, ClientKeyOnACardSignsTheHandshake) {
  Pki pki;
  EVP_PKEY *rsaKey = EVP_RSA_gen(2048);
  X509 *rsaCert = makeCert(rsaKey, "alice-rsa", pki.ca, pki.caKey, false, nullptr);
  struct { EVP_PKEY *key; X509 *cert; bool refuse; } cases[] = {
      {pki.cliKey, pki.cli, false},
      {rsaKey, rsaCert, false},
      {rsaKey, rsaCert, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(EVP_PKEY_get0_type_name(c.key)) + (c.refuse ? " refused" : ""));
    Config cfg(pki, pki.ca, "gw.test", nullptr);
    cfg.cert = der(c.cert);
    cfg.cfg.clientCert = cfg.cert.data();
    cfg.cfg.clientCertLen = (ubyte4)cfg.cert.size();
    Card card{c.key};
    card.refuse = c.refuse;
    cfg.cfg.keyBlob = nullptr;
    cfg.cfg.keyBlobLen = 0;
    cfg.cfg.sign = Card::sign;
    cfg.cfg.signCtx = &card;
    eapTlsConn *conn = nullptr;
    ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
    Server srv(pki);
    bool est = false;
    Bytes last;
    MSTATUS st = converse(conn, srv, &est, &last);
    EXPECT_EQ(card.calls, 1);
    if (c.refuse) {
      EXPECT_LT(st, 0);
      EXPECT_FALSE(est);
    } else {
      ASSERT_EQ(st, OK);
      ASSERT_TRUE(est);
      EXPECT_EQ(SSL_is_init_finished(srv.ssl), 1);
      X509 *peer = SSL_get0_peer_certificate(srv.ssl);
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(X509_cmp(peer, c.cert), 0);
    }
    EAP_TLS_free(&conn);
  }
  // A key blob and a signer at once is no configuration.
  Config both(pki, pki.ca, "gw.test", nullptr);
  Card card{pki.cliKey};
  both.cfg.sign = Card::sign;
  both.cfg.signCtx = &card;
  eapTlsConn *conn = nullptr;
  EXPECT_EQ(EAP_TLS_create(&both.cfg, &conn), ERR_EAP_TLS_CONFIG);
  X509_free(rsaCert);
  EVP_PKEY_free(rsaKey);
}

// The host's revocation check sees the server's verified chain, leaf first, once; a refusal
// fails the handshake as a certificate fault (the peer method answers it with bad_certificate).
TEST(EapTls, RevocationCheckSeesTheVerifiedChainAndCanRefuseIt) {
  Pki pki;
  struct Check {
    MSTATUS answer;
    int calls = 0;
    std::vector<Bytes> chain;
    static MSTATUS run(void *ctx, const ubyte *const *chain, const ubyte4 *lens, ubyte4 count) {
      auto *c = static_cast<Check *>(ctx);
      ++c->calls;
      for (ubyte4 i = 0; i < count; ++i) c->chain.emplace_back(chain[i], chain[i] + lens[i]);
      return c->answer;
    }
  };
  for (MSTATUS answer : {(MSTATUS)OK, (MSTATUS)-100}) {
    SCOPED_TRACE(answer);
    Check check{answer};
    Config cfg(pki, pki.ca, "gw.test", nullptr);
    cfg.cfg.revocation = Check::run;
    cfg.cfg.revocationCtx = &check;
    eapTlsConn *conn = nullptr;
    ASSERT_EQ(EAP_TLS_create(&cfg.cfg, &conn), OK);
    Server srv(pki);
    bool est = false;
    Bytes last;
    EXPECT_EQ(converse(conn, srv, &est, &last), answer == OK ? (MSTATUS)OK : (MSTATUS)ERR_EAP_TLS_CERT);
    EXPECT_EQ(est, answer == OK);
    EXPECT_EQ(check.calls, 1);
    ASSERT_EQ(check.chain.size(), 2u);
    EXPECT_EQ(check.chain[0], der(pki.srv));
    EXPECT_EQ(check.chain[1], der(pki.ca));
    EAP_TLS_free(&conn);
  }
}

TEST(EapTls, AlertIsAFatalBadCertificateRecord) {
  ubyte out[16];
  ubyte4 n = 0;
  ASSERT_EQ(EAP_TLS_buildAlert(out, sizeof out, &n), OK);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{EAP_TLS_FLAG_LENGTH, 0, 0, 0, 7, 0x15, 3, 3, 0, 2, 2, 42}));
  EXPECT_EQ(EAP_TLS_buildAlert(out, 4, &n), ERR_BUFFER_OVERFLOW);
}

} // namespace

// EAP-TLS peer against an in-process OpenSSL server over memory BIOs, with an EAP-TLS
// framing server written here (fragments both ways).
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

TEST(EapTls, AlertIsAFatalBadCertificateRecord) {
  ubyte out[16];
  ubyte4 n = 0;
  ASSERT_EQ(EAP_TLS_buildAlert(out, sizeof out, &n), OK);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{EAP_TLS_FLAG_LENGTH, 0, 0, 0, 7, 0x15, 3, 3, 0, 2, 2, 42}));
  EXPECT_EQ(EAP_TLS_buildAlert(out, 4, &n), ERR_BUFFER_OVERFLOW);
}

} // namespace

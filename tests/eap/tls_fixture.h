// Test PKI and an in-process EAP-TLS authenticator (OpenSSL server over memory BIOs with
// EAP-TLS framing and small fragments), shared by the EAP tests.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/eap/eap_tls.h"

namespace eaptest {

using Bytes = std::vector<ubyte>;

// Keys and certificates are made in memory for each Pki, and a Server borrows them to run a real
// TLS handshake without sockets. The peer's bytes enter through onResponse, are joined until a
// fragment without the MORE flag arrives, and go into the handshake. What the handshake writes is
// queued and handed out piece by piece by nextFragment, one piece for each further response. The
// Pki frees its objects itself, so the raw pointers taken from it must not outlive it.
inline EVP_PKEY *newKey() { return EVP_EC_gen("P-256"); }

// The caller owns the result. With a null issuer the certificate names itself as issuer, and with
// a null issuerKey it is signed by its own key.
inline X509 *makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca, const char *san) {
  X509 *x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  // One counter serves the whole process, so no two certificates of one issuer share a serial
  // number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME *n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
  // The subject must be filled in by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char *v) {
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add(NID_subject_alt_name, san);
  // Signing comes last, since the signature covers every field set above.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

inline Bytes der(X509 *x) {
  int n = i2d_X509(x, nullptr);
  Bytes b(n);
  // The first call just measures. The second moves the pointer it is given past the output, hence
  // a separate p.
  ubyte *p = b.data();
  i2d_X509(x, &p);
  return b;
}
inline Bytes keyDer(EVP_PKEY *k) {
  int n = i2d_PrivateKey(k, nullptr);
  Bytes b(n);
  ubyte *p = b.data();
  i2d_PrivateKey(k, &p);
  return b;
}

struct Pki {
  // Members are initialised in the order they are declared: keys before certificates, and the CA
  // before the two it signs.
  EVP_PKEY *caKey = newKey(), *otherCaKey = newKey(), *srvKey = newKey(), *cliKey = newKey();
  X509 *ca = makeCert(caKey, "Lab CA", nullptr, nullptr, true, nullptr);
  X509 *otherCa = makeCert(otherCaKey, "Other CA", nullptr, nullptr, true, nullptr);
  X509 *srv = makeCert(srvKey, "gw.test", ca, caKey, false, "DNS:gw.test,IP:192.0.2.1");
  X509 *cli = makeCert(cliKey, "alice", ca, caKey, false, nullptr);
  ~Pki() {
    for (X509 *x : {ca, otherCa, srv, cli}) X509_free(x);
    for (EVP_PKEY *k : {caKey, otherCaKey, srvKey, cliKey}) EVP_PKEY_free(k);
  }
};

// The authenticator side: a TLS server plus EAP-TLS framing with a small fragment size.
struct Server {
  SSL_CTX *ctx;
  SSL *ssl;
  // Owned by ssl once SSL_set_bio has run, so the destructor does not free them.
  BIO *rb, *wb;
  Bytes pending;  // records to send
  // Start of the next fragment in pending; above zero only while a flight is partly sent.
  size_t off = 0;
  Bytes in;
  std::string sni;
  // Counts TLS bytes; the flags byte and the length field come on top.
  static constexpr size_t kFrag = 300;

  explicit Server(const Pki &pki) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, pki.srv);
    SSL_CTX_use_PrivateKey(ctx, pki.srvKey);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca);
    ssl = SSL_new(ctx);
    rb = BIO_new(BIO_s_mem());
    wb = BIO_new(BIO_s_mem());
    // An empty buffer then reads as "try again later" instead of end of file, which would break
    // the handshake between two flights.
    BIO_set_mem_eof_return(rb, -1);
    SSL_set_bio(ssl, rb, wb);
    SSL_set_accept_state(ssl);
  }
  ~Server() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Takes the peer's response type data; returns the next request type data.
  Bytes onResponse(const Bytes &resp) {
    ubyte flags = resp.at(0);
    // Skips the flags byte and, if announced, the four length bytes.
    size_t o = (flags & EAP_TLS_FLAG_LENGTH) ? 5 : 1;
    // While a flight is partly sent, the peer's response counts as an acknowledgement and its
    // content is not read.
    if (off > 0 || (!pending.empty() && resp.size() == 1)) return nextFragment();
    in.insert(in.end(), resp.begin() + o, resp.end());
    // A bare flags byte asks the peer for its next fragment.
    if (flags & EAP_TLS_FLAG_MORE) return {0};
    BIO_write(rb, in.data(), (int)in.size());
    in.clear();
    SSL_do_handshake(ssl);
    if (const char *n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = n;
    char buf[4096];
    int r;
    while ((r = BIO_read(wb, buf, sizeof buf)) > 0) pending.insert(pending.end(), buf, buf + r);
    return nextFragment();
  }
  Bytes nextFragment() {
    if (pending.empty()) return {0};
    bool first = off == 0;
    // A flight of 700 bytes goes out as 300, 300 and 100. The first carries the total as 00 00 02
    // BC, and the first two have the MORE flag.
    size_t left = pending.size() - off, take = std::min(left, kFrag);
    bool more = take < left;
    Bytes out = {(ubyte)((more ? EAP_TLS_FLAG_MORE : 0) | (first ? EAP_TLS_FLAG_LENGTH : 0))};
    if (first)
      for (int s = 24; s >= 0; s -= 8) out.push_back((ubyte)(pending.size() >> s));
    out.insert(out.end(), pending.begin() + off, pending.begin() + off + take);
    off += take;
    // Starting again from zero makes the next flight announce its length anew.
    if (off == pending.size()) {
      pending.clear();
      off = 0;
    }
    return out;
  }
};

} // namespace eaptest

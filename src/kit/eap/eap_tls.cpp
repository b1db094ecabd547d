// A key that stays on a device signs through OpenSSL's per-key RSA and EC method tables, the one
// way OpenSSL lets a TLS handshake hand its signature to outside code without a provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kit/eap/eap_tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kit/cert/cert_impl.h"
#include "kit/eap/eap.h"
#include "kit/platform/debug_console.h"
#include "kit/platform/memory.h"

// State of one TLS session between EAP packets. Server bytes go in, rbio, ssl; the answer comes
// back through wbio and out, from which nextFragment cuts packets. The connection owns ctx and
// ssl, while the two callback contexts are borrowed from the configuration and must outlive it.
struct eapTlsConn {
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  BIO *rbio = nullptr;  // records from the server (owned by ssl)
  BIO *wbio = nullptr;  // records to the server (owned by ssl)
  // Counts TLS bytes per packet without the EAP-TLS header, so at 1000 a first packet can be 1005
  // bytes long and a later one 1001.
  ubyte4 fragment = EAP_TLS_DEFAULT_FRAGMENT;
  std::vector<ubyte> in;       // server message being reassembled
  ubyte4 inExpected = 0;       // from the length-included flag, 0 when unknown
  std::vector<ubyte> out;      // records still to send
  // Bytes of out already handed over. It is above 0 only while a message is partly sent, which is
  // how EAP_TLS_process tells a request for the next fragment from new server data.
  size_t outOff = 0;
  bool started = false;
  bool established = false;
  // Set by stepHandshake on a fatal error and not cleared again, so EAP_TLS_process refuses the
  // connection from then on.
  bool failed = false;
  eapTlsRevocationFn revocation = nullptr;
  void *revocationCtx = nullptr;
  bool revocationAsked = false;
};

using kova::kit::detail::x509FromDer;

namespace {

// ---- A client key on a device ---------------------------------------------------------------

struct DeviceSigner {
  eapTlsSignFn sign;
  void *ctx;
};

// OpenSSL calls this when a key carrying a signer is freed, so the DeviceSigner lives as long as
// its key. Only the small record is deleted; the ctx inside it belongs to whoever supplied it.
void freeSigner(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<DeviceSigner *>(ptr); }

// The index is registered once, on first use, and must be the same one for storing and for looking
// up the signer. RSA and EC keys have separate index spaces, hence the twin function below.
int rsaSignerIndex() {
  static const int i = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSigner);
  return i;
}
int ecSignerIndex() {
  static const int i = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSigner);
  return i;
}

// Asks the device and copies its signature out, at most `room` bytes (an RSA signature shorter
// than the modulus is left-padded with zeros).
bool deviceSign(const DeviceSigner *d, const ubyte *data, ubyte4 len, unsigned char *out, unsigned int *outLen,
                unsigned int room, bool padToRoom) {
  if (!d || !d->sign) return false;
  ubyte *sig = nullptr;
  sbyte4 n = d->sign(d->ctx, data, len, &sig);
  // The sign test comes first: a negative error code cast to unsigned would otherwise be a huge
  // number.
  bool ok = n > 0 && (unsigned int)n <= room;
  if (ok) {
    // With a 256-byte modulus and a 255-byte answer, lead is 1: one zero byte, then the signature,
    // and *outLen becomes 256. TLS peers expect an RSA signature as long as the modulus.
    unsigned int lead = padToRoom ? room - (unsigned int)n : 0;
    std::memset(out, 0, lead);
    std::memcpy(out + lead, sig, (size_t)n);
    *outLen = lead + (unsigned int)n;
  } else {
    VSK_log(2, DEBUG_EAP, "EAP-TLS: the client key's device did not sign (%d)", (int)n);
  }
  // Reached on success and failure alike, since a signer may have allocated before it gave up. The
  // buffer comes from malloc, so it is not released with OPENSSL_free.
  std::free(sig);
  return ok;
}

// Stands in for the RSA sign operation, which receives the bare digest and its type. It wraps both
// in a DigestInfo, for SHA-256 19 bytes of DER header plus the 32-byte digest, 51 in all, and
// passes that to the signer stored on the key. Returns 1 or 0, as OpenSSL expects.
int rsaDeviceSign(int type, const unsigned char *m, unsigned int mLen, unsigned char *sigret, unsigned int *siglen,
                  const RSA *rsa) {
  // The device pads; it is given the DigestInfo of the digest.
  X509_SIG *di = X509_SIG_new();
  X509_ALGOR *alg = nullptr;
  ASN1_OCTET_STRING *digest = nullptr;
  unsigned char *der = nullptr;
  int derLen = 0;
  if (di) {
    // alg and digest point into di and go away with it, so only di is freed.
    X509_SIG_getm(di, &alg, &digest);
    if (X509_ALGOR_set0(alg, OBJ_nid2obj(type), V_ASN1_NULL, nullptr) == 1 &&
        ASN1_OCTET_STRING_set(digest, m, (int)mLen) == 1)
      derLen = i2d_X509_SIG(di, &der);
    X509_SIG_free(di);
  }
  // derLen is still 0 if allocation or filling failed, so one test covers each earlier step, and
  // der has not been allocated in those cases.
  if (derLen <= 0) return 0;
  auto *d = static_cast<const DeviceSigner *>(RSA_get_ex_data(rsa, rsaSignerIndex()));
  bool ok = deviceSign(d, der, (ubyte4)derLen, sigret, siglen, (unsigned int)RSA_size(rsa), true);
  OPENSSL_free(der);
  return ok ? 1 : 0;
}

// The digest goes to the device as it is. The type and the two precomputed values are ignored
// because the device picks its own nonce. A DER ECDSA signature varies in length, so ECDSA_size
// serves as an upper bound and nothing is padded.
int ecDeviceSign(int, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen, const BIGNUM *,
                 const BIGNUM *, EC_KEY *ec) {
  auto *d = static_cast<const DeviceSigner *>(EC_KEY_get_ex_data(ec, ecSignerIndex()));
  return deviceSign(d, dgst, (ubyte4)dlen, sig, siglen, (unsigned int)ECDSA_size(ec), false) ? 1 : 0;
}

// One method table shared by all device keys and kept for the life of the process. Only the sign
// entry differs from the default, so public-key operations still run in OpenSSL. The result is
// null if the copy could not be made, which deviceKey checks.
const RSA_METHOD *rsaDeviceMethod() {
  static RSA_METHOD *m = [] {
    RSA_METHOD *r = RSA_meth_dup(RSA_get_default_method());
    if (r) {
      RSA_meth_set1_name(r, "kova device key");
      RSA_meth_set_sign(r, rsaDeviceSign);
    }
    return r;
  }();
  return m;
}

const EC_KEY_METHOD *ecDeviceMethod() {
  static EC_KEY_METHOD *m = [] {
    EC_KEY_METHOD *e = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    if (e) {
      int (*sign)(int, const unsigned char *, int, unsigned char *, unsigned int *, const BIGNUM *, const BIGNUM *,
                  EC_KEY *) = nullptr;
      int (*setup)(EC_KEY *, BN_CTX *, BIGNUM **, BIGNUM **) = nullptr;
      ECDSA_SIG *(*signSig)(const unsigned char *, int, const BIGNUM *, const BIGNUM *, EC_KEY *) = nullptr;
      // The setter replaces three entries at once, so the current ones are read first and the two
      // that stay are handed back unchanged.
      EC_KEY_METHOD_get_sign(e, &sign, &setup, &signSig);
      EC_KEY_METHOD_set_sign(e, ecDeviceSign, setup, signSig);
    }
    return e;
  }();
  return m;
}

// The certificate's public key, its private operations sent to the device's signer.
EVP_PKEY *deviceKey(X509 *cert, eapTlsSignFn sign, void *ctx) {
  // Borrowed from the certificate, so it is not freed here; the new key gets copies of its public
  // numbers.
  EVP_PKEY *pub = X509_get0_pubkey(cert);
  if (!pub) return nullptr;
  EVP_PKEY *k = EVP_PKEY_new();
  if (!k) return nullptr;
  bool ok = false;
  if (const RSA *pr = EVP_PKEY_get0_RSA(pub)) {
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(pr, &n, &e, nullptr);
    RSA *r = RSA_new();
    BIGNUM *nn = n ? BN_dup(n) : nullptr, *ee = e ? BN_dup(e) : nullptr;
    ok = r && nn && ee && RSA_set0_key(r, nn, ee, nullptr) == 1;
    if (!ok) {
      // RSA_set0_key takes over both numbers only when it succeeds. After a failure they are still
      // ours, and after a success RSA_free releases them.
      BN_free(nn);
      BN_free(ee);
    }
    // Assigning to k comes last because it hands r over. Any earlier failure leaves r with this
    // function, and the RSA_free below releases it.
    ok = ok && rsaDeviceMethod() && RSA_set_method(r, rsaDeviceMethod()) == 1 &&
         RSA_set_ex_data(r, rsaSignerIndex(), new DeviceSigner{sign, ctx}) == 1 && EVP_PKEY_assign_RSA(k, r) == 1;
    if (!ok) RSA_free(r);
  } else if (const EC_KEY *pe = EVP_PKEY_get0_EC_KEY(pub)) {
    // The duplicate holds just the curve and public point, as a certificate has no private part. A
    // key that is neither RSA nor EC enters neither branch, leaves ok false and yields null.
    EC_KEY *e = EC_KEY_dup(pe);
    ok = e && ecDeviceMethod() && EC_KEY_set_method(e, ecDeviceMethod()) == 1 &&
         EC_KEY_set_ex_data(e, ecSignerIndex(), new DeviceSigner{sign, ctx}) == 1 && EVP_PKEY_assign_EC_KEY(k, e) == 1;
    if (!ok) EC_KEY_free(e);
  }
  if (!ok) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

// ---- Revocation of the server's chain -----------------------------------------------------

int connIndex() {
  // No free callback is registered: the slot holds a plain pointer back to the connection, which
  // owns the SSL and not the other way round.
  static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// Once the chain has verified (the leaf's final call), the host is asked about revocation.
int verifyWithRevocation(int ok, X509_STORE_CTX *x) {
  // OpenSSL reports from the anchor down to the leaf, so depth 0 with ok set means that the
  // signatures above have passed. Errors and higher depths go back unchanged, which means this
  // callback cannot turn a refusal into an acceptance.
  if (!ok || X509_STORE_CTX_get_error_depth(x) != 0) return ok;
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *c = ssl ? static_cast<eapTlsConn *>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
  if (!c || !c->revocation || c->revocationAsked) return ok;
  // Set before the host is asked, so a further callback for the leaf does not repeat what may be a
  // slow lookup.
  c->revocationAsked = true;
  STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(x);
  std::vector<std::vector<ubyte>> ders;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    unsigned char *d = nullptr;
    int n = i2d_X509(sk_X509_value(chain, i), &d);
    if (n <= 0) break;
    ders.emplace_back(d, d + n);
    OPENSSL_free(d);
  }
  // The host's callback takes parallel arrays of pointers and lengths. They point into ders, which
  // must stay unchanged until the callback has returned.
  std::vector<const ubyte *> ptrs;
  std::vector<ubyte4> lens;
  for (const auto &d : ders) {
    ptrs.push_back(d.data());
    lens.push_back((ubyte4)d.size());
  }
  MSTATUS r = ders.empty() ? ERR_EAP_TLS_CERT : c->revocation(c->revocationCtx, ptrs.data(), lens.data(), (ubyte4)ders.size());
  if (r == OK) return 1;
  VSK_log(2, DEBUG_EAP, "EAP-TLS: the server's certificate failed the revocation check (%d)", (int)r);
  // The recorded error is what stepHandshake later reads from the verify result, so that the
  // caller gets ERR_EAP_TLS_CERT and not the general ERR_EAP_TLS.
  X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REVOKED);
  return 0;
}

// Moves what the TLS engine wrote into the outgoing buffer.
void drainWrite(eapTlsConn *c) {
  // An empty memory BIO gives a result of 0 or less, which ends the loop. Data is appended, so
  // several records of one flight form a single message.
  char buf[4096];
  int n;
  while ((n = BIO_read(c->wbio, buf, sizeof buf)) > 0) c->out.insert(c->out.end(), buf, buf + n);
}

// The next outgoing fragment: L flag and total length on the first, M while more follow.
MSTATUS nextFragment(eapTlsConn *c, ubyte *out, ubyte4 outSize, ubyte4 *pOutLen) {
  size_t left = c->out.size() - c->outOff;
  // Nothing to send still needs an EAP answer, so the reply is a lone flags byte of 0.
  if (left == 0) {
    if (outSize < 1) return ERR_BUFFER_OVERFLOW;
    out[0] = 0;  // acknowledgement
    *pOutLen = 1;
    return OK;
  }
  bool first = c->outOff == 0;
  bool more = left > c->fragment;
  // For 2500 bytes at a fragment size of 1000, three calls take 1000, 1000 and 500. The packets
  // are 1005, 1001 and 501 bytes long, with flags L and M, then M, then none.
  size_t take = more ? c->fragment : left;
  ubyte4 hdr = first ? 5 : 1;
  // Tested before anything is written or outOff moves, so a refused call leaves the queued message
  // as it was.
  if (hdr + take > outSize) return ERR_BUFFER_OVERFLOW;
  ubyte flags = (more ? EAP_TLS_FLAG_MORE : 0);
  ubyte4 o = 1;
  if (hdr == 5) {
    flags |= EAP_TLS_FLAG_LENGTH;
    ubyte4 total = (ubyte4)c->out.size();
    out[1] = (ubyte)(total >> 24);
    out[2] = (ubyte)(total >> 16);
    out[3] = (ubyte)(total >> 8);
    out[4] = (ubyte)total;
    o = 5;
  }
  out[0] = flags;
  std::memcpy(out + o, c->out.data() + c->outOff, take);
  c->outOff += take;
  // Back to the empty state once the last byte is taken, so that the next message starts with a
  // length field again.
  if (c->outOff == c->out.size()) {
    c->out.clear();
    c->outOff = 0;
  }
  *pOutLen = o + (ubyte4)take;
  return OK;
}

// Runs the handshake as far as the received data allows and queues whatever it wrote. OK means
// finished or waiting for the server; established tells the two apart.
MSTATUS stepHandshake(eapTlsConn *c) {
  // SSL_get_error also looks at the thread's error queue, so an old entry from other OpenSSL work
  // could make a normal pause look fatal.
  ERR_clear_error();
  int r = SSL_do_handshake(c->ssl);
  drainWrite(c);
  if (r == 1) {
    c->established = true;
    return OK;
  }
  int e = SSL_get_error(c->ssl, r);
  // The usual outcome between flights: the engine has written its records and needs the server's
  // next message.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return OK;
  c->failed = true;
  // A verify result other than X509_V_OK separates a refused certificate from other handshake
  // failures, both in the log and in the returned code.
  long v = SSL_get_verify_result(c->ssl);
  char why[256] = {0};
  ERR_error_string_n(ERR_peek_last_error(), why, sizeof why);
  VSK_log(2, DEBUG_EAP, "EAP-TLS handshake failed: %s (%s)",
          v != X509_V_OK ? X509_verify_cert_error_string(v) : "no certificate error", why);
  ERR_clear_error();
  return v != X509_V_OK ? ERR_EAP_TLS_CERT : ERR_EAP_TLS;
}

} // namespace

extern "C" {

MSTATUS EAP_TLS_create(const eapTlsConfig *cfg, eapTlsConn **ppConn) {
  if (!cfg || !ppConn) return ERR_NULL_POINTER;
  *ppConn = nullptr;
  if (!cfg->anchorCount || !cfg->anchors || !cfg->anchorLens || !cfg->serverIdentity || !*cfg->serverIdentity)
    return ERR_EAP_TLS_CONFIG;
  bool haveKey = cfg->keyBlob != nullptr || cfg->sign != nullptr;
  // The client certificate and a key source must come together or not at all, and the key is
  // either a blob or a signer. Without any of them the connection is built with no client
  // identity.
  if ((cfg->clientCert == nullptr) != !haveKey || (cfg->keyBlob && cfg->sign)) return ERR_EAP_TLS_CONFIG;
  auto *c = new (std::nothrow) eapTlsConn;
  if (!c) return ERR_MEM_ALLOC_FAIL;
  // Steps that break without setting st report this general error; those caused by the caller's
  // input set ERR_EAP_TLS_CONFIG first.
  MSTATUS st = ERR_EAP_TLS;
  X509_STORE *store = nullptr;
  do {
    c->fragment = cfg->fragmentSize ? cfg->fragmentSize : (ubyte4)EAP_TLS_DEFAULT_FRAGMENT;
    if (!(c->ctx = SSL_CTX_new(TLS_client_method()))) break;
    // Both bounds are TLS 1.2 because EAP_TLS_getMsk uses the key label for that version; EAP-TLS
    // over TLS 1.3 derives its keys differently.
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    // EAP servers (strongSwan's among them) often omit the renegotiation extension; the
    // session is never renegotiated here, so the legacy hello is accepted and renegotiation off.
    SSL_CTX_set_options(c->ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_RENEGOTIATION);
    store = SSL_CTX_get_cert_store(c->ctx);
    bool anchorsOk = true;
    for (ubyte4 i = 0; i < cfg->anchorCount && anchorsOk; ++i) {
      X509 *x = cfg->anchors[i] ? x509FromDer(cfg->anchors[i], cfg->anchorLens[i]) : nullptr;
      // The store takes its own reference, so x is released in each round. One unreadable anchor
      // fails the whole setup instead of leaving a smaller trust set.
      anchorsOk = x && X509_STORE_add_cert(store, x) == 1;
      X509_free(x);
    }
    if (!anchorsOk) {
      st = ERR_EAP_TLS_CONFIG;
      break;
    }
    if (!(c->ssl = SSL_new(c->ctx))) break;
    // The server's certificate must name the configured identity: an IP address or a DNS name.
    X509_VERIFY_PARAM *vp = SSL_get0_param(c->ssl);
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(vp, cfg->serverIdentity) != 1 && SSL_set1_host(c->ssl, cfg->serverIdentity) != 1) {
      st = ERR_EAP_TLS_CONFIG;
      break;
    }
    if (cfg->serverNameIndication && *cfg->serverNameIndication)
      SSL_set_tlsext_host_name(c->ssl, cfg->serverNameIndication);
    if (cfg->revocation) {
      c->revocation = cfg->revocation;
      c->revocationCtx = cfg->revocationCtx;
      // The callback finds its connection through this slot, so it has to be filled before the
      // handshake starts.
      if (SSL_set_ex_data(c->ssl, connIndex(), c) != 1) break;
      SSL_set_verify(c->ssl, SSL_VERIFY_PEER, verifyWithRevocation);
    }
    if (cfg->clientCert) {
      X509 *x = x509FromDer(cfg->clientCert, cfg->clientCertLen);
      EVP_PKEY *k = nullptr;
      if (cfg->sign) {
        // The device pads RSA the PKCS #1 v1.5 way, so the handshake signs no other way.
        k = x ? deviceKey(x, cfg->sign, cfg->signCtx) : nullptr;
        if (k && SSL_set1_client_sigalgs_list(c->ssl, "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:"
                                                      "ECDSA+SHA512") != 1) {
          EVP_PKEY_free(k);
          k = nullptr;
        }
      } else {
        const ubyte *kp = cfg->keyBlob;
        k = d2i_AutoPrivateKey(nullptr, &kp, (long)cfg->keyBlobLen);
      }
      // The SSL takes its own references, which is why x and k can be freed right after. The check
      // compares public halves, so a blob belonging to another certificate is refused here and not
      // in mid-handshake.
      bool ok = x && k && SSL_use_certificate(c->ssl, x) == 1 && SSL_use_PrivateKey(c->ssl, k) == 1 &&
                SSL_check_private_key(c->ssl) == 1;
      X509_free(x);
      EVP_PKEY_free(k);
      for (ubyte4 i = 0; ok && i < cfg->chainCount; ++i) {
        X509 *ix = cfg->chain && cfg->chain[i] ? x509FromDer(cfg->chain[i], cfg->chainLens[i]) : nullptr;
        ok = ix && SSL_add1_chain_cert(c->ssl, ix) == 1;
        X509_free(ix);
      }
      if (!ok) {
        st = ERR_EAP_TLS_CONFIG;
        break;
      }
    }
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    if (!c->rbio || !c->wbio) {
      // Until SSL_set_bio the SSL does not own the BIOs and EAP_TLS_free would not reach them, so
      // a half-made pair is released here.
      BIO_free(c->rbio);
      BIO_free(c->wbio);
      st = ERR_MEM_ALLOC_FAIL;
      break;
    }
    // An empty rbio must read as "try again", not as end of stream, or the handshake would fail
    // instead of waiting for the next packet.
    BIO_set_mem_eof_return(c->rbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    SSL_set_connect_state(c->ssl);
    st = OK;
  } while (false);
  ERR_clear_error();
  if (st < 0) {
    EAP_TLS_free(&c);
    return st;
  }
  *ppConn = c;
  return OK;
}

// SSL_free also releases both BIOs. Buffered handshake bytes are wiped before the vectors give up
// their memory, and the caller's pointer is cleared, so a second call does nothing.
void EAP_TLS_free(eapTlsConn **ppConn) {
  if (!ppConn || !*ppConn) return;
  eapTlsConn *c = *ppConn;
  SSL_free(c->ssl);
  SSL_CTX_free(c->ctx);
  if (!c->in.empty()) VSK_memwipe(c->in.data(), c->in.size());
  if (!c->out.empty()) VSK_memwipe(c->out.data(), c->out.size());
  delete c;
  *ppConn = nullptr;
}

MSTATUS EAP_TLS_start(eapTlsConn *c, ubyte *out, ubyte4 outSize, ubyte4 *pOutLen) {
  if (!c || !out || !pOutLen) return ERR_NULL_POINTER;
  if (c->started) return ERR_EAP_BAD_STATE;
  // Set before the handshake step, so a start that fails cannot be repeated on the same
  // connection.
  c->started = true;
  MSTATUS st = stepHandshake(c);
  if (st < 0) return st;
  if (c->out.empty()) return ERR_EAP_TLS;
  return nextFragment(c, out, outSize, pOutLen);
}

// Each request is either an acknowledgement of our last fragment or a piece of a server message.
// The TLS engine sees a message only once it is complete; earlier pieces are just acknowledged.
MSTATUS EAP_TLS_process(eapTlsConn *c, const ubyte *req, ubyte4 reqLen, ubyte *out, ubyte4 outSize,
                        ubyte4 *pOutLen, intBoolean *pEstablished) {
  if (!c || !out || !pOutLen || !pEstablished) return ERR_NULL_POINTER;
  *pEstablished = c->established ? TRUE : FALSE;
  if (!c->started || c->failed) return ERR_EAP_BAD_STATE;
  if (!req || reqLen < 1) return ERR_EAP_TLS_FRAGMENT;
  ubyte flags = req[0];
  const ubyte *p = req + 1;
  ubyte4 n = reqLen - 1;
  if (flags & EAP_TLS_FLAG_START) return ERR_EAP_TLS_FRAGMENT;
  // An empty request while our fragments are pending asks for the next one.
  if (!c->out.empty() && c->outOff > 0) {
    if (n != 0 || (flags & (EAP_TLS_FLAG_MORE | EAP_TLS_FLAG_LENGTH))) return ERR_EAP_TLS_FRAGMENT;
    return nextFragment(c, out, outSize, pOutLen);
  }
  if (flags & EAP_TLS_FLAG_LENGTH) {
    if (n < 4) return ERR_EAP_TLS_FRAGMENT;
    // Big-endian: 00 00 09 C4 gives 2500. Later fragments may repeat the length, but it has to
    // match the first.
    ubyte4 total = (ubyte4)p[0] << 24 | (ubyte4)p[1] << 16 | (ubyte4)p[2] << 8 | p[3];
    p += 4;
    n -= 4;
    if (total > EAP_TLS_MAX_MESSAGE || (c->inExpected && total != c->inExpected)) return ERR_EAP_TLS_FRAGMENT;
    if (c->in.empty()) c->inExpected = total;
  }
  // Checked before the append, so a server cannot make the buffer grow past the message limit or
  // past the length it announced.
  if (c->in.size() + n > EAP_TLS_MAX_MESSAGE || (c->inExpected && c->in.size() + n > c->inExpected))
    return ERR_EAP_TLS_FRAGMENT;
  c->in.insert(c->in.end(), p, p + n);
  if (flags & EAP_TLS_FLAG_MORE) {
    out[0] = 0;
    *pOutLen = 1;
    return outSize ? OK : ERR_BUFFER_OVERFLOW;
  }
  if (c->inExpected && c->in.size() != c->inExpected) return ERR_EAP_TLS_FRAGMENT;
  if (!c->in.empty() && BIO_write(c->rbio, c->in.data(), (int)c->in.size()) != (int)c->in.size()) return ERR_EAP_TLS;
  VSK_memwipe(c->in.data(), c->in.size());
  c->in.clear();
  c->inExpected = 0;
  // Once established there is nothing left to run, and nextFragment answers with the
  // acknowledgement.
  MSTATUS st = c->established ? OK : stepHandshake(c);
  if (st < 0) return st;
  *pEstablished = c->established ? TRUE : FALSE;
  return nextFragment(c, out, outSize, pOutLen);
}

MSTATUS EAP_TLS_getMsk(eapTlsConn *c, ubyte out[64]) {
  if (!c || !out) return ERR_NULL_POINTER;
  if (!c->established) return ERR_EAP_BAD_STATE;
  static const char label[] = "client EAP encryption";
  // Passing no context makes the TLS 1.2 exporter hash just the label and the two randoms, as
  // EAP-TLS requires. The label's terminating zero is left out of the length.
  if (SSL_export_keying_material(c->ssl, out, 64, label, sizeof label - 1, nullptr, 0, 0) != 1) {
    VSK_memwipe(out, 64);
    return ERR_EAP_TLS;
  }
  return OK;
}

MSTATUS EAP_TLS_buildAlert(ubyte *out, ubyte4 outSize, ubyte4 *pOutLen) {
  if (!out || !pOutLen) return ERR_NULL_POINTER;
  // The length field of 7 covers the record after it: a 5-byte record header and the 2-byte alert,
  // 12 bytes in all with the flags and length.
  static const ubyte alert[] = {EAP_TLS_FLAG_LENGTH, 0, 0, 0, 7, 0x15, 0x03, 0x03, 0x00, 0x02, 2, 42};
  if (outSize < sizeof alert) return ERR_BUFFER_OVERFLOW;
  std::memcpy(out, alert, sizeof alert);
  *pOutLen = sizeof alert;
  return OK;
}

MSTATUS EAP_TLS_sessionId(eapTlsConn *c, ubyte *out, ubyte4 *pLen) {
  if (!c || !out || !pLen) return ERR_NULL_POINTER;
  SSL_SESSION *s = SSL_get_session(c->ssl);
  unsigned int n = 0;
  const unsigned char *id = s ? SSL_SESSION_get_id(s, &n) : nullptr;
  // The caller's buffer holds 32 bytes at most. Without a session n stays 0, and the call still
  // returns OK with an empty id.
  if (n > 32) n = 32;
  if (n) std::memcpy(out, id, n);
  *pLen = n;
  return OK;
}

} // extern "C"

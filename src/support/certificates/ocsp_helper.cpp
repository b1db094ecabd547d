#include "support/certificates/ocsp_helper.h"

#include "support/certificates/x509_helpers.h"
#include "support/log/logger.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define OLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

constexpr size_t kMaxUrlLen = 128;
constexpr long kValidityTolerance = 300;
constexpr std::chrono::seconds kWorkerEndGrace{1};

std::mutex g_cfgMtx;
ocspConfig g_cfg{};
std::atomic<int32_t> gOCSPAllowed{1};
std::atomic<uint32_t> g_timeoutMs{3000};

std::string lastSslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e)
    ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The socket of one exchange, which the waiter may cut short: shutting it down ends a worker
// blocked in connect, send or read at once, so the worker does not outlive the wait (only a
// name lookup cannot be cut short).
class Cancellation {
public:
  // False when the exchange was already cancelled: the caller closes the socket and gives up.
  bool publish(int fd) {
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled_)
      return false;
    fd_ = fd;
    return true;
  }
  // Before the socket is closed, so a late cancel never shuts down a reused descriptor.
  void retract() {
    std::lock_guard<std::mutex> lock(m_);
    fd_ = -1;
  }
  void cancel() {
    std::lock_guard<std::mutex> lock(m_);
    cancelled_ = true;
    if (fd_ >= 0)
      ::shutdown(fd_, SHUT_RDWR);
  }

private:
  std::mutex m_;
  int fd_ = -1;
  bool cancelled_ = false;
};

// Owned copies for one exchange: the worker may outlive the caller's wait, so it never refers
// to anything of the caller.
struct Exchange {
  std::string url;
  X509 *cert = nullptr;
  X509 *issuer = nullptr;
  STACK_OF(X509) *trusted = nullptr;
  bool fips = false;
  Cancellation cancellation;
  ~Exchange() {
    X509_free(cert);
    X509_free(issuer);
    sk_X509_pop_free(trusted, X509_free);
  }
};

int32_t responderStatusCode(int st) {
  switch (st) {
  case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST: return kOcspMalformedRequest;
  case OCSP_RESPONSE_STATUS_INTERNALERROR: return kOcspInternalError;
  case OCSP_RESPONSE_STATUS_TRYLATER: return kOcspTryLater;
  case OCSP_RESPONSE_STATUS_SIGREQUIRED: return kOcspSigRequired;
  case OCSP_RESPONSE_STATUS_UNAUTHORIZED: return kOcspUnauthorized;
  default: return kOcspSendFailed;
  }
}

// A connected TCP socket to the responder, or -1. Each attempt's socket is published before
// connecting so a cancel aborts the connect too.
int connectToResponder(std::string host, const char *port, Cancellation &cancellation) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (int e = ::getaddrinfo(host.c_str(), port, &hints, &found); e != 0) {
    OLOG(kLogError, "Error in resolving the OCSP responder %s: %s", host.c_str(), gai_strerror(e));
    return -1;
  }
  int fd = -1;
  for (addrinfo *a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
      continue;
    if (!cancellation.publish(fd)) {
      ::close(fd);
      fd = -1;
      break;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      break;
    cancellation.retract();
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0)
    OLOG(kLogError, "Error in connecting to the OCSP responder %s", host.c_str());
  return fd;
}

int32_t runExchange(Exchange &x) {
  int32_t result = kOcspSendFailed;
  OLOG(kLogInfo, "OCSP is checked against URL %s", x.url.c_str());
  char *host = nullptr, *port = nullptr, *path = nullptr;
  int https = 0;
  OCSP_REQUEST *req = nullptr;
  OCSP_RESPONSE *resp = nullptr;
  OCSP_BASICRESP *basic = nullptr;
  OCSP_CERTID *id = nullptr;
  BIO *conn = nullptr;
  int fd = -1;
  SSL_CTX *ctx = nullptr;
  X509_STORE *store = nullptr;
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = nullptr;

  if (!OCSP_parse_url(x.url.c_str(), &host, &port, &path, &https)) {
    OLOG(kLogError, "Error in parsing url %s", lastSslError().c_str());
    result = kOcspBadUrl;
    goto done;
  }
  req = OCSP_REQUEST_new();
  if (!req) {
    OLOG(kLogError, "Error in Create OCSP Request %s", lastSslError().c_str());
    result = kOcspRequestFailed;
    goto done;
  }
  id = OCSP_cert_to_id(nullptr, x.cert, x.issuer);
  if (!id || !OCSP_request_add0_id(req, id)) {
    OCSP_CERTID_free(id);
    OLOG(kLogError, "Error in cert to id conversion %s", lastSslError().c_str());
    result = kOcspCertIdFailed;
    goto done;
  }
  if (!OCSP_request_add1_nonce(req, nullptr, -1)) {
    OLOG(kLogError, "Error in adding nonce to ocsp request %s", lastSslError().c_str());
    result = kOcspNonceFailed;
    goto done;
  }
  fd = connectToResponder(host, port, x.cancellation);
  if (fd < 0) {
    result = kOcspSendFailed;
    goto done;
  }
  conn = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!conn) {
    OLOG(kLogError, "Error in creating BIO connect %s", lastSslError().c_str());
    result = kOcspNoConnection;
    goto done;
  }
  if (https) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      OLOG(kLogError, "Error creating SSL context %s", lastSslError().c_str());
      result = kOcspSendFailed;
      goto done;
    }
    SSL_CTX_set_cipher_list(ctx, x.fips ? "FIPS:!aNULL" : "HIGH:MEDIUM:!aNULL:!PSK:!SSLv2");
    BIO *ssl = BIO_new_ssl(ctx, 1);
    if (!ssl) {
      OLOG(kLogError, "Error creating SSL context %s", lastSslError().c_str());
      result = kOcspSendFailed;
      goto done;
    }
    conn = BIO_push(ssl, conn);
  }
  resp = OCSP_sendreq_bio(conn, path, req);
  if (!resp) {
    OLOG(kLogError, "Error in sending OCSP request: %s", lastSslError().c_str());
    result = kOcspSendFailed;
    goto done;
  }
  if (int st = OCSP_response_status(resp); st != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    OLOG(kLogError, "Error in determining OCSP status %d, %s", st, OCSP_response_status_str(st));
    result = responderStatusCode(st);
    goto done;
  }
  basic = OCSP_response_get1_basic(resp);
  if (!basic) {
    OLOG(kLogError, "Error in parsing basic ocsp response %s", lastSslError().c_str());
    result = kOcspBadResponse;
    goto done;
  }
  // A nonce that came back different is a replay or a mix-up; a responder that sends none
  // (pre-produced responses) is accepted.
  if (OCSP_check_nonce(req, basic) == 0) {
    OLOG(kLogError, "Error in ocsp check nonce %s", lastSslError().c_str());
    result = kOcspBadResponse;
    goto done;
  }
  if (x.trusted) {
    store = X509_STORE_new();
    for (int i = 0; store && i < sk_X509_num(x.trusted); ++i)
      X509_STORE_add_cert(store, sk_X509_value(x.trusted, i));
    if (!store || OCSP_basic_verify(basic, x.trusted, store, 0) <= 0) {
      OLOG(kLogError, "Error in verification of ocsp response %s", lastSslError().c_str());
      result = kOcspBadResponse;
      goto done;
    }
  }
  id = OCSP_cert_to_id(nullptr, x.cert, x.issuer);
  if (!id || !OCSP_resp_find_status(basic, id, &status, &reason, &revtime, &thisupd, &nextupd)) {
    OCSP_CERTID_free(id);
    OLOG(kLogError, "Error in finding OCSP response status %s", lastSslError().c_str());
    result = kOcspBadResponse;
    goto done;
  }
  OCSP_CERTID_free(id);
  if (!OCSP_check_validity(thisupd, nextupd, kValidityTolerance, -1)) {
    OLOG(kLogError, "Error in checking validity from ocsp response %s", lastSslError().c_str());
    result = kOcspBadResponse;
    goto done;
  }
  result = status == V_OCSP_CERTSTATUS_REVOKED ? kOcspRevoked : 0;
done:
  OLOG(kLogDebug, "OCSP response status is %d", result);
  X509_STORE_free(store);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(resp);
  OCSP_REQUEST_free(req);
  BIO_free_all(conn);
  if (fd >= 0) {
    x.cancellation.retract();
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  OPENSSL_free(host);
  OPENSSL_free(port);
  OPENSSL_free(path);
  ERR_clear_error();
  return result;
}

struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int32_t result = kOcspTimeout;
};

// Runs the exchange on a worker and waits at most the time limit; then the exchange is cut
// short and the worker gets a moment to end (it has one unless it is still resolving the name).
// A late answer only writes into the shared outcome, which the worker co-owns.
int32_t exchangeWithTimeout(std::shared_ptr<Exchange> x) {
  auto out = std::make_shared<Outcome>();
  std::thread([x, out] {
    int32_t r = runExchange(*x);
    // Before the answer goes out: once it has, the process may end and clean OpenSSL up.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> lock(out->m);
    out->result = r;
    out->done = true;
    out->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(out->m);
  if (!out->cv.wait_for(lock, std::chrono::milliseconds(g_timeoutMs.load()), [&] { return out->done; })) {
    x->cancellation.cancel();
    out->cv.wait_for(lock, kWorkerEndGrace, [&] { return out->done; });
    return kOcspTimeout;
  }
  return out->result;
}

// The issuer of the top certificate: itself when self-issued, else the trust store's (new
// reference), or null.
X509 *issuerOf(X509 *cert) {
  if (X509_check_issued(cert, cert) == X509_V_OK) {
    X509_up_ref(cert);
    return cert;
  }
  X509 *issuer = nullptr;
  X509_STORE *store = kova::certs::newTrustStore();
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  if (store && ctx && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
      X509_STORE_CTX_get1_issuer(&issuer, ctx, cert) != 1)
    issuer = nullptr;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return issuer;
}

bool forgivenWhenLenient(int32_t r) {
  return r == kOcspNoConnection || r == kOcspTimeout || r == kOcspCertUnreadable;
}

} // namespace

extern "C" {

void ocsp_set_timeout_ms(uint32_t ms) { g_timeoutMs = ms ? ms : 3000; }
int32_t ocsp_allowed(void) { return gOCSPAllowed.load(); }

int32_t init_ocsp(ocspConfig cfg) {
  {
    std::lock_guard<std::mutex> lock(g_cfgMtx);
    g_cfg = cfg;
  }
  OLOG(kLogInfo, "Revocation check is enabled.");
  if (!cfg.fips || EVP_default_properties_is_fips_enabled(nullptr)) {
    OLOG(kLogInfo, "FIPS mode is appropiate");
  } else if (OSSL_PROVIDER_available(nullptr, "fips") && EVP_default_properties_enable_fips(nullptr, 1)) {
    OLOG(kLogInfo, "OpenSSL FIPS mode on");
  } else {
    // No FIPS provider here: say so loudly, but keep checking revocation rather than
    // silently switching it off.
    OLOG(kLogError, "OpenSSL FIPS mode couldn't turned on");
  }
  gOCSPAllowed = 1;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return 0;
}

int32_t stop_ocsp(void) {
  std::lock_guard<std::mutex> lock(g_cfgMtx);
  g_cfg = ocspConfig{};
  return 0;
}

X509 *load_cert_from_buffer(const uint8_t *der, uint32_t len) {
  if (!der || !len)
    return nullptr;
  BIO *b = BIO_new_mem_buf(der, static_cast<int>(len));
  if (!b) {
    OLOG(kLogError, "unable to create BIO");
    return nullptr;
  }
  X509 *x = d2i_X509_bio(b, nullptr);
  BIO_free(b);
  if (!x)
    OLOG(kLogError, "unable to load certificate");
  ERR_clear_error();
  return x;
}

X509 *load_cert_from_file(const char *const *path) {
  if (!path || !*path)
    return nullptr;
  OLOG(kLogDebug, "cert file to read:%s", *path);
  BIO *b = BIO_new_file(*path, "r");
  if (!b) {
    OLOG(kLogError, "Error in Reading file %s", *path);
    ERR_clear_error();
    return nullptr;
  }
  X509 *x = PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  return x;
}

int32_t checkRevocationOCSP(int32_t callerKind, const certListNode *list) {
  OLOG(kLogInfo, "checkRevocationOCSP called from %s", callerKind == 1 ? "IKE" : "EAP");
  ocspConfig cfg;
  {
    std::lock_guard<std::mutex> lock(g_cfgMtx);
    cfg = g_cfg;
  }
  if (!gOCSPAllowed) {
    OLOG(kLogInfo, "OCSP functility not allowed.");
    return 0;
  }
  if (!cfg.enabled) {
    OLOG(kLogInfo, "OCSP is not configured");
    return 0;
  }
  if (!list) {
    OLOG(kLogError, "Input parameter validation failed");
    return kOcspNoConnection;
  }
  STACK_OF(X509) *trusted = sk_X509_new_null();
  if (!trusted) {
    OLOG(kLogError, "Couldn't allocation memory for OCSP req");
    return cfg.lenient ? 0 : kOcspRequestFailed;
  }
  for (const certListNode *n = list; n; n = n->next) {
    if (!n->der || !n->len) {
      OLOG(kLogError, "In trust chain, one Certificate entry is null. Skipping");
      continue;
    }
    if (X509 *x = load_cert_from_buffer(n->der, n->len); x && !sk_X509_push(trusted, x))
      X509_free(x);
  }
  int32_t result = 0;
  int depth = 0;
  for (const certListNode *n = list; n && result == 0; n = n->next, ++depth) {
    const certListNode *in = n->next ? n->next : n;
    X509 *cert = load_cert_from_buffer(n->der, n->len);
    X509 *issuer = n->next ? load_cert_from_buffer(in->der, in->len) : nullptr;
    if (!n->next && cert) {
      // The top of the list is its own issuer only when it is self-issued; otherwise (a gateway
      // that sends just its leaf) the issuer comes from the trust store, or the request would
      // name the wrong issuer and the responder could not say "revoked".
      issuer = issuerOf(cert);
      if (issuer && issuer != cert) {
        X509_up_ref(issuer);
        if (!sk_X509_push(trusted, issuer))
          X509_free(issuer);
      }
    }
    int32_t r = 0;
    if (!cert || !issuer) {
      OLOG(kLogError, cert ? "Issuer Certification is not available" : "Certification to be tested is not available");
      r = kOcspCertUnreadable;
    } else {
      STACK_OF(OPENSSL_STRING) *urls = X509_get1_ocsp(cert);
      int count = urls ? sk_OPENSSL_STRING_num(urls) : 0;
      if (count <= 0) {
        OLOG(kLogInfo, "OCSP URL for cert at depth: %d is not available, hence revocation check is skipped", depth);
      } else {
        OLOG(kLogInfo, "Total %d ocsp url configured for cert at depth: %d", count, depth);
        for (int i = 0; i < count; ++i)
          OLOG(kLogInfo, "OCSP URL for cert %d is %s", i, sk_OPENSSL_STRING_value(urls, i));
        std::string url = sk_OPENSSL_STRING_value(urls, 0);
        if (url.size() > kMaxUrlLen) {
          // A cut URL would ask some other responder; refuse it instead.
          OLOG(kLogError, "OCSP URL for cert at depth: %d is longer than %zu characters", depth, kMaxUrlLen);
          r = kOcspBadUrl;
        } else {
          auto x = std::make_shared<Exchange>();
          x->url = url;
          x->cert = cert;
          x->issuer = issuer;
          X509_up_ref(cert);
          X509_up_ref(issuer);
          x->trusted = X509_chain_up_ref(trusted);
          x->fips = cfg.fips;
          OLOG(kLogInfo, "OCSP verify start for cert at depth: %d", depth);
          r = exchangeWithTimeout(x);
          if (r == kOcspTimeout)
            OLOG(kLogError, "OCSP operation for cert at depth: %d timed out", depth);
          OLOG(kLogInfo, "OCSP verify stop for cert at depth: %d", depth);
        }
      }
      X509_email_free(urls);
    }
    OLOG(kLogDebug, "checkRevocationOCSP returning %d for cert at depth: %d", r, depth);
    if (r != 0 && cfg.lenient && forgivenWhenLenient(r)) {
      OLOG(kLogInfo, "Cert revocation status for cert at depth: %d couldn't determined. but lenient because of config",
           depth);
      r = 0;
    }
    result = r;
    X509_free(cert);
    X509_free(issuer);
  }
  sk_X509_pop_free(trusted, X509_free);
  return result;
}

} // extern "C"

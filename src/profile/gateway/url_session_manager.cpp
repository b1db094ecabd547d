/*
 * Runs blocking HTTPS requests to gateways over libcurl and makes the server trust decision itself
 * through OpenSSL. fetchResponse() registers a task, perform() drives the transfer on the calling
 * thread, and libcurl's callbacks fill the task or lead into verifyServer(). The outcome is then
 * copied from the task into the reply. Requests share the cookie jar, the trust store and the
 * accepted fingerprints, but no connection or TLS session. Other threads may cancel by setting a
 * task's flag and waking its multi handle, which is why the task tables and that handle are
 * guarded by the mutex.
 */
#include "profile/gateway/url_session_manager.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "support/config/app_configuration_info.h"
#include "support/curl/curl_transfer.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr int32_t kModule = kLogModuleProduct;
constexpr char kConfigRefreshTask[] = "configRefreshTask";
// TLS 1.2 cipher suites offered: ephemeral (EC)DH key exchange, authenticated, no legacy ciphers.
constexpr char kForwardSecretTls12Ciphers[] = "ECDHE:DHE:!aNULL:!eNULL:!PSK:!SRP:!3DES:!RC4:!MD5";
// No request waits longer than a day, whatever its caller asks.
constexpr double kMaxTimeoutSeconds = 24 * 3600;

// Rounds up and stays at 1 or more, because libcurl reads a timeout of 0 as no limit: 0.0004 s
// becomes 1 ms.
long timeoutMillisecondsOf(const GatewayRequest &request) {
  return std::max(1L, static_cast<long>(std::ceil(gatewayTimeoutSeconds(request.timeoutSeconds) * 1000.0)));
}

// One mutex for each kind of data libcurl can share; the kind is the index. They have to outlive
// the share handle that locks through them.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void shareLock(CURL *, curl_lock_data data, curl_lock_access, void *) {
  g_shareLocks[data].lock();
}
void shareUnlock(CURL *, curl_lock_data data, void *) { g_shareLocks[data].unlock(); }

QByteArray utf8(const QString &s) { return s.toUtf8(); }

// QUrl gives an IPv6 host without its brackets, which is the form inet_pton() needs in
// certMatchesHost(). Lower case makes the host fit the keys of the accepted list.
QString normalisedHost(const QString &url) {
  QString host = QUrl(url).host().toLower();
  return host;
}

// SHA-256 over the whole DER certificate as 64 lower-case hex digits, the form
// shownCertificateOf() asks for and the accepted list stores. Empty when the digest fails.
QString fingerprintOf(const QByteArray &der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.constData(), static_cast<size_t>(der.size()), md, &len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), len).toHex());
}

QString commonNameOf(X509 *cert) {
  X509_NAME *subject = X509_get_subject_name(cert);
  if (!subject) return {};
  // Searching from -1 finds the first common name of the subject; further ones are ignored.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char *out = nullptr;
  int len = ASN1_STRING_to_UTF8(&out, data);
  // On a negative length nothing was allocated, so there is nothing to free.
  if (len < 0) return {};
  QString name = QString::fromUtf8(reinterpret_cast<const char *>(out), len);
  OPENSSL_free(out);
  return name;
}

QString nameLine(X509_NAME *name) {
  if (!name) return {};
  BIO *bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  QString text;
  // Escaping of bytes above 127 is switched off, so names with accented or non-Latin letters stay
  // readable UTF-8.
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text must be copied before BIO_free().
    if (len > 0) text = QString::fromUtf8(data, static_cast<qsizetype>(len));
  }
  BIO_free(bio);
  return text;
}

QString timeText(const ASN1_TIME *time) {
  struct tm tm {};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  // struct tm counts years from 1900 and months from 0: 126 and 0 stand for January 2026.
  const QDateTime when(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                       QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
  return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC");
}

QString serialOf(X509 *cert) {
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return {};
  char *hex = BN_bn2hex(bn);
  QString serial = hex ? QString::fromLatin1(hex) : QString();
  OPENSSL_free(hex);
  BN_free(bn);
  return serial;
}

// An IP address is compared with the certificate's address entries, anything else by the host name
// rules. Partial wildcards are refused: "*.example.com" fits "vpn.example.com", but
// "v*.example.com" does not.
bool certMatchesHost(X509 *cert, const QString &host) {
  if (host.isEmpty()) return false;
  const QByteArray text = utf8(host);
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.constData(), &a4) == 1 || inet_pton(AF_INET6, text.constData(), &a6) == 1) {
    return X509_check_ip_asc(cert, utf8(host).constData(), 0) == 1;
  }
  QByteArray name = utf8(host);
  return X509_check_host(cert, name.constData(), static_cast<size_t>(name.size()),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

ServerCertificate describeCertificate(X509 *leaf, const QString &host) {
  ServerCertificate cert;
  cert.host = host;
  unsigned char *derBytes = nullptr;
  // With a null pointer passed in, i2d_X509() allocates the buffer, which is freed below once
  // copied.
  const int derLen = i2d_X509(leaf, &derBytes);
  // Only the host is filled in then; verifyServer() takes the empty DER as a sign of an unreadable
  // certificate.
  if (derLen <= 0) return cert;
  cert.der = QByteArray(reinterpret_cast<const char *>(derBytes), derLen);
  OPENSSL_free(derBytes);
  cert.commonName = commonNameOf(leaf);
  cert.fingerprint = fingerprintOf(cert.der);
  cert.subject = nameLine(X509_get_subject_name(leaf));
  cert.issuer = nameLine(X509_get_issuer_name(leaf));
  cert.notBefore = timeText(X509_get0_notBefore(leaf));
  cert.notAfter = timeText(X509_get0_notAfter(leaf));
  cert.matchesHost = certMatchesHost(leaf, host);
  return cert;
}

// Transport outcome to the codes the callers know; the texts name the server asked (`host`).
GatewayError transportError(CURLcode code, const char *detail, const QString &host) {
  // libcurl's own detail is used only for codes without a case below; an empty buffer falls back
  // to the general text for the code.
  QString text = (detail && *detail) ? QString::fromUtf8(detail) : QString::fromUtf8(curl_easy_strerror(code));
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return gatewayTransportError(kURLErrorCancelled, QStringLiteral("cancelled"));
    case CURLE_OPERATION_TIMEDOUT:
      return gatewayTransportError(kURLErrorTimedOut, QStringLiteral("The request timed out."));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return gatewayTransportError(kURLErrorCannotFindHost,
                                     host.isEmpty() ? QStringLiteral("A server with the specified hostname could not be found.")
                                                    : QStringLiteral("No server named %1 could be found.").arg(host));
    case CURLE_COULDNT_CONNECT:
      return gatewayTransportError(kURLErrorCannotConnectToHost,
                                     host.isEmpty() ? QStringLiteral("Could not connect to the server.")
                                                    : QStringLiteral("Could not connect to the server %1.").arg(host));
    case CURLE_PEER_FAILED_VERIFICATION:
      return gatewayTransportError(kURLErrorServerCertificateUntrusted,
                                     QStringLiteral("The certificate for this server is invalid."));
    case CURLE_SSL_CONNECT_ERROR:
      return gatewayTransportError(kURLErrorSecureConnectionFailed,
                                     QStringLiteral("An SSL error has occurred and a secure connection to "
                                                    "the server cannot be made."));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return gatewayTransportError(kURLErrorBadURL, QStringLiteral("unsupported URL"));
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return gatewayTransportError(kURLErrorNetworkConnectionLost,
                                     QStringLiteral("The network connection was lost."));
    // writeBody() and writeHeader() provoke the write error by returning 0 at their limit; the
    // other code comes from a declared length above the limit.
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return gatewayTransportError(kURLErrorDataLengthExceedsMaximum,
                                     QStringLiteral("The server's answer is too large."));
    default:
      return gatewayTransportError(kURLErrorUnknown, text);
  }
}

// Lists the cookies that fit the URL's host and path. The handle shows the whole shared jar,
// including cookies of other gateways, so each entry has to be filtered here.
QList<QVariantMap> cookiesFor(CURL *easy, const QString &url) {
  QList<QVariantMap> out;
  struct curl_slist *list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK || !list) return out;
  QUrl u(url);
  const QString host = u.host().toLower();
  QString path = u.path();
  if (path.isEmpty()) path = QStringLiteral("/");
  for (auto *item = list; item; item = item->next) {
    // Netscape format: domain, tailmatch, path, secure, expires, name, value.
    QList<QByteArray> f = QByteArray(item->data).split('\t');
    if (f.size() < 7) continue;
    QString domain = QString::fromUtf8(f[0]);
    // This ten-character prefix marks an HttpOnly cookie and is not a comment line; without
    // removing it the domain would not match.
    if (domain.startsWith(QStringLiteral("#HttpOnly_"))) domain = domain.mid(10);
    domain = domain.toLower();
    if (domain.startsWith('.')) domain = domain.mid(1);
    const bool tail = f[1] == "TRUE";
    // The added dot keeps the match on a label border: "example.com" fits "vpn.example.com" but
    // not "myexample.com".
    const bool domainOk = host == domain || (tail && host.endsWith(QLatin1Char('.') + domain));
    const QString cookiePath = QString::fromUtf8(f[2]);
    if (!domainOk || !path.startsWith(cookiePath)) continue;
    // A cookie the server expired (Max-Age=0) can linger in the list.
    const qint64 expires = f[4].toLongLong();
    // An expiry of 0 marks a session cookie, which is kept.
    if (expires > 0 && expires <= QDateTime::currentSecsSinceEpoch()) continue;
    QVariantMap c;
    c.insert(QStringLiteral("Domain"), domain);
    c.insert(QStringLiteral("Path"), cookiePath);
    c.insert(QStringLiteral("Secure"), f[3] == "TRUE");
    c.insert(QStringLiteral("Expires"), f[4].toLongLong());
    c.insert(QStringLiteral("Name"), QString::fromUtf8(f[5]));
    c.insert(QStringLiteral("Value"), QString::fromUtf8(f[6]));
    out.append(c);
  }
  curl_slist_free_all(list);
  return out;
}

}  // namespace

// ---- accepted certificates -------------------------------------------------

void attachShownCertificate(GatewayError &error, const ServerCertificate &cert) {
  // An error without host or fingerprint could not be turned into an acceptance later, so it gets
  // none of the entries.
  if (cert.host.isEmpty() || cert.fingerprint.isEmpty()) return;
  error.userInfo.insert(QLatin1String(kServerCertificateHostKey), cert.host);
  error.userInfo.insert(QLatin1String(kServerCertificateFingerprintKey), cert.fingerprint);
  error.userInfo.insert(QLatin1String(kServerCertificateSubjectKey), cert.subject);
  error.userInfo.insert(QLatin1String(kServerCertificateIssuerKey), cert.issuer);
  error.userInfo.insert(QLatin1String(kServerCertificateNotBeforeKey), cert.notBefore);
  error.userInfo.insert(QLatin1String(kServerCertificateNotAfterKey), cert.notAfter);
}

// Reads back the host and fingerprint that attachShownCertificate() stored. A missing host, or a
// fingerprint without 64 hex digits, gives nullopt, so nothing malformed reaches the accepted list
// by this way.
std::optional<ShownCertificate> shownCertificateOf(const QVariantMap &userInfo) {
  ShownCertificate shown{userInfo.value(QLatin1String(kServerCertificateHostKey)).toString().toLower(),
                         userInfo.value(QLatin1String(kServerCertificateFingerprintKey)).toString().toLower()};
  static const QRegularExpression sha256Hex(QStringLiteral("^[0-9a-f]{64}$"));
  if (shown.host.isEmpty() || !sha256Hex.match(shown.fingerprint).hasMatch()) return std::nullopt;
  return shown;
}

bool AcceptedServerCertificates::hasAnyFor(const QString &host) const {
  QMutexLocker lock(&mutex_);
  auto it = accepted_.find(host.toLower());
  return it != accepted_.end() && !it->second.isEmpty();
}

// Both values are lowered because accept() stores them in lower case; a mixed-case caller would
// otherwise miss its entry.
bool AcceptedServerCertificates::contains(const QString &host, const QString &fingerprint) const {
  QMutexLocker lock(&mutex_);
  auto it = accepted_.find(host.toLower());
  return it != accepted_.end() && it->second.contains(fingerprint.toLower());
}

// A host can have several accepted fingerprints, so accepting a new certificate does not drop the
// earlier one. Repeats and empty values are ignored.
void AcceptedServerCertificates::accept(const QString &host, const QString &fingerprint) {
  if (host.isEmpty() || fingerprint.isEmpty()) return;
  QMutexLocker lock(&mutex_);
  auto &list = accepted_[host.toLower()];
  if (!list.contains(fingerprint.toLower())) list.append(fingerprint.toLower());
}

// Takes no lock itself, because accept() does. False means the entries named no usable certificate
// and nothing was stored.
bool AcceptedServerCertificates::acceptShownCertificate(const QVariantMap &userInfo) {
  const std::optional<ShownCertificate> shown = shownCertificateOf(userInfo);
  if (!shown) return false;
  accept(shown->host, shown->fingerprint);
  return true;
}

void AcceptedServerCertificates::clear() {
  QMutexLocker lock(&mutex_);
  accepted_.clear();
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread
// accepts or clears.
QStringList AcceptedServerCertificates::fingerprintsFor(const QString &host) const {
  QMutexLocker lock(&mutex_);
  auto it = accepted_.find(host.toLower());
  return it == accepted_.end() ? QStringList() : it->second;
}

// Maps 0, negative values and NaN to the default and caps the rest: 100000 becomes 86400.
double gatewayTimeoutSeconds(double requested) {
  if (!(requested > 0)) return kDefaultGatewayTimeoutSeconds;  // also NaN
  return std::min(requested, kMaxTimeoutSeconds);
}

// The steady clock keeps the deadline in place when the wall clock is set. The one-day cap also
// keeps the conversion to clock ticks in range.
GatewayDeadline::GatewayDeadline(double seconds)
    : end_(std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(gatewayTimeoutSeconds(seconds)))) {}

bool GatewayDeadline::passed() const { return std::chrono::steady_clock::now() >= end_; }

double GatewayDeadline::remainingSeconds() const {
  const double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
  // Stays above zero because a request would read 0 as "use the default": once the deadline has
  // passed, the next request gets about 1 ms, not a full new allowance.
  return std::max(left, 0.001);
}

// The first header of that name wins, whatever its case. A missing header and an empty one look
// the same to the caller.
QByteArray GatewayResponse::header(const QByteArray &name) const {
  for (const auto &h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  }
  return {};
}

// ---- one request -------------------------------------------------------------

struct URLSessionManager::Task {
  // The C callbacks receive only the task and reach the manager's methods through this pointer.
  URLSessionManager *manager = nullptr;
  uint64_t identifier = 0;
  QString url;
  // In the form of normalisedHost(); the key for accepted fingerprints and the name the
  // certificate is checked against.
  QString host;
  bool validate = true;
  bool fetchingAuthProfiles = false;
  // Whether a refused certificate is also kept in the manager for getServerCertRef().
  bool recordUntrusted = true;
  std::optional<ClientIdentity> clientIdentity;
  // Set by a cancelling thread and read without the mutex on the request's thread, hence atomic.
  std::atomic<bool> cancelled{false};
  CURLM *multi = nullptr;  // guarded by the manager's mutex

  // Trust outcome, written by the verify callback on the request's thread.
  std::optional<ServerCertificate> examined;
  bool certificateChanged = false;
  bool trustRejected = false;   // untrusted: ends as -1202
  bool trustCancelled = false;  // unreadable certificate: ends as -999

  QByteArray body;
  qint64 maxBody = kMaxGatewayPageBytes;
  qint64 headerBytes = 0;
  bool bodyTooLarge = false;    // body or headers past their limit
  GatewayResponse response;
};

namespace {

size_t writeBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *task = static_cast<URLSessionManager::Task *>(userdata);
  const size_t n = size * nmemb;
  // Tested before appending, so the body never grows past the limit: with 900 of 1000 bytes held,
  // a block of 100 fits and one of 101 ends the transfer. Returning 0 for a non-empty block makes
  // libcurl stop.
  if (static_cast<qint64>(task->body.size()) + static_cast<qint64>(n) > task->maxBody) {
    task->bodyTooLarge = true;
    return 0;
  }
  task->body.append(ptr, static_cast<qsizetype>(n));
  return n;
}

size_t writeHeader(char *ptr, size_t size, size_t nitems, void *userdata) {
  auto *task = static_cast<URLSessionManager::Task *>(userdata);
  const size_t n = size * nitems;
  // Counted over the whole transfer and not reset with the header list below, so a long run of
  // interim answers is bounded too.
  task->headerBytes += static_cast<qint64>(n);
  if (task->headerBytes > kMaxGatewayHeaderBytes) {
    task->bodyTooLarge = true;
    return 0;
  }
  QByteArray line(ptr, static_cast<qsizetype>(n));
  line = line.trimmed();
  if (line.startsWith("HTTP/")) {
    // A new response (after 100 Continue, say): start its header list afresh.
    task->response.headers.clear();
  } else if (int colon = line.indexOf(':'); colon > 0) {
    // Cut at the first colon, so a value may hold colons itself. The blank line that ends the
    // headers has none and is skipped.
    task->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
  }
  return n;
}

// A non-zero result makes libcurl abort, which transportError() reports as cancelled.
int onProgress(void *clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *task = static_cast<URLSessionManager::Task *>(clientp);
  return task->cancelled.load() ? 1 : 0;
}

int verifyCallback(X509_STORE_CTX *ctx, void *arg) {
  auto *task = static_cast<URLSessionManager::Task *>(arg);
  return task->manager->verifyServer(*task, ctx);
}

CURLcode sslContextCallback(CURL *, void *sslctx, void *userptr) {
  auto *task = static_cast<URLSessionManager::Task *>(userptr);
  // A null context fails the transfer before the handshake starts.
  return task->manager->sslContextSetup(*task, sslctx) ? CURLE_OK : CURLE_SSL_CIPHER;
}

}  // namespace

URLSessionManager &URLSessionManager::sharedInstance() {
  // Held by a pointer that is not deleted, so worker threads can still use the object while static
  // objects are destroyed at exit.
  static URLSessionManager *instance = new URLSessionManager();
  return *instance;
}

URLSessionManager::URLSessionManager() {
  // Must come before other libcurl calls; the static local in sharedInstance() makes the first
  // caller run this once, even with several threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH *share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, shareLock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
  // Only cookies are shared, so a sign-in's cookies reach the profile request that follows it,
  // while connections stay separate.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  share_ = share;
  // Until a provider is set, a request under kConfigRefreshTask is refused with -5.
  vpnStatus_ = [] { return VpnState::Invalid; };
  // Extra trust anchors are the administrator's: a system folder, not the user's.
  QString folder = qEnvironmentVariable("KOVA_TRUST_DIR");
  if (folder.isEmpty()) folder = AppConfigurationInfo::GetSystemConfigurationDir() + QStringLiteral("/trust");
  trustFolder_ = folder;
  // Signals go out from worker threads; the object itself belongs to the main thread.
  if (auto *app = QCoreApplication::instance(); app && thread() != app->thread()) moveToThread(app->thread());
}

// Cancelling sets flags and does not wait for the threads, so no request may still be running when
// the share handle goes.
URLSessionManager::~URLSessionManager() {
  cancelAllDataTask();
  curl_share_cleanup(static_cast<CURLSH *>(share_));
  X509_STORE_free(static_cast<X509_STORE *>(store_));
}

void URLSessionManager::setVpnStatusProvider(std::function<VpnState()> provider) {
  QMutexLocker lock(&mutex_);
  // An empty provider is replaced here, so fetchResponse() can call it without a test.
  vpnStatus_ = provider ? std::move(provider) : std::function<VpnState()>([] { return VpnState::Invalid; });
}

void URLSessionManager::setTrustFolder(const QString &path) {
  QMutexLocker lock(&mutex_);
  trustFolder_ = path;
  // Drops only the manager's reference: TLS contexts already set up hold their own and keep the
  // old store. The next trustStore() call builds a new one from the new folder.
  X509_STORE_free(static_cast<X509_STORE *>(store_));
  store_ = nullptr;
}

QString URLSessionManager::trustFolder() const {
  QMutexLocker lock(&mutex_);
  return trustFolder_;
}

void URLSessionManager::clearCookies() {
  CURL *easy = curl_easy_init();
  if (!easy) return;
  // The share must be attached first; without it "ALL" would clear only this handle's own empty
  // jar.
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(easy);
}

// Builds the store on first use from the system's default paths plus the trust folder, then keeps
// it; files added later are seen only after setTrustFolder(). The caller owns one reference to the
// result and must pass it on or free it.
void *URLSessionManager::trustStore() {
  QMutexLocker lock(&mutex_);
  if (!store_) {
    X509_STORE *store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    QDir dir(trustFolder_);
    const auto files = dir.entryInfoList({"*.pem", "*.crt", "*.cer"}, QDir::Files | QDir::Readable);
    for (const QFileInfo &fi : files) {
      BIO *bio = BIO_new_file(QFile::encodeName(fi.absoluteFilePath()).constData(), "r");
      if (!bio) continue;
      int added = 0;
      // A file may hold several certificates, so reading goes on until the PEM reader finds no
      // more.
      while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so ours is freed in either case.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
      // Running out of certificates itself leaves an error in this thread's OpenSSL queue; left
      // there, it could be mistaken for a failure of a later TLS call.
      ERR_clear_error();
      BIO_free(bio);
      // A DER file named .cer, for example, holds no PEM block and ends up here.
      if (added == 0) {
        QVLOG(kLogError, kModule, "No certificate read from trust file %s",
              qPrintable(fi.fileName()));
      }
    }
    store_ = store;
  }
  // Taken under the lock, so setTrustFolder() cannot free the store between the lookup and the
  // caller's use.
  X509_STORE_up_ref(static_cast<X509_STORE *>(store_));
  return store_;
}

// Prepares the TLS context of one request before its handshake. A null return stops the
// connection, while a client certificate that cannot be used is only logged.
void *URLSessionManager::sslContextSetup(Task &task, void *sslCtx) {
  auto *ctx = static_cast<SSL_CTX *>(sslCtx);
  // TLS 1.2 or later, and below TLS 1.3 (whose suites all are) only key exchanges with forward
  // secrecy, as RFC 9325 asks of TLS clients.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kForwardSecretTls12Ciphers) != 1) {
    QVLOG(kLogError, kModule, "The TLS protocol and cipher settings could not be applied");
    return nullptr;  // no connection goes out without them
  }
  // The decision is ours alone: one callback for the whole chain.
  SSL_CTX_set_cert_store(ctx, static_cast<X509_STORE *>(trustStore()));
  // libcurl's own check is switched off in perform(), so peer verification is set here again;
  // without it a client handshake would go on even when the callback returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This replaces OpenSSL's chain check altogether, so verifyServer() has to call
  // X509_verify_cert() itself. The context keeps a plain pointer to the task, which
  // fetchResponse() holds until the transfer is over.
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, &task);
  if (task.clientIdentity && task.clientIdentity->key) {
    const auto *der = reinterpret_cast<const unsigned char *>(task.clientIdentity->certificateDer.constData());
    // d2i_X509() moves the pointer it is given, so a separate one is used and the stored bytes
    // stay as they are.
    X509 *cert = d2i_X509(nullptr, &der, task.clientIdentity->certificateDer.size());
    if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, task.clientIdentity->key.get()) != 1) {
      QVLOG(kLogError, kModule, "No Cretificate provided for authentication");
    } else {
      QVLOG(kLogDebug, kModule, "Client certificate offered for authentication");
    }
    // The context has its own reference by now, and a null certificate is accepted here.
    X509_free(cert);
  }
  return ctx;
}

// Decides whether the handshake goes on: 1 accepts, 0 refuses. A request without validation passes
// at once, a certificate accepted earlier passes by its fingerprint, and any other needs a valid
// chain and a matching name. Each refusal sets a flag in the task, from which perform() picks the
// error.
int URLSessionManager::verifyServer(Task &task, void *storeCtx) {
  auto *ctx = static_cast<X509_STORE_CTX *>(storeCtx);
  QVLOG(kLogDebug, kModule, "didReceiveChallenge Auth Method - %s", "NSURLAuthenticationMethodServerTrust");
  X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!task.validate) {
    QVLOG(kLogDebug, kModule, "Not Validating server certificate");
    // Described even without validation, so the reply can still carry the server's certificate.
    if (leaf) task.examined = describeCertificate(leaf, task.host);
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  if (!leaf) {
    QVLOG(kLogError, kModule, "Invalid Certificate count,Cancelling Auth challlenge");
    task.trustCancelled = true;
    return 0;
  }
  const ServerCertificate cert = describeCertificate(leaf, task.host);
  if (cert.der.isEmpty()) {
    QVLOG(kLogError, kModule, "Invalid Certificate ,Cancelling Auth challlenge");
    task.trustCancelled = true;
    return 0;
  }
  task.examined = cert;

  if (!task.fetchingAuthProfiles) QVLOG(kLogDebug, kModule, "Login Flow - Validating server certificate");
  const bool changed = isServerCertificateChanged(task.host, &cert);
  // With no accepted certificate for the host, isServerCertificateChanged() answers true as well;
  // this test keeps a first contact from being reported as a change.
  if (!accepted_.hasAnyFor(task.host)) {
    task.certificateChanged = false;
  } else {
    // Stays set when the new certificate then passes the system check, so a successful reply can
    // still report a change.
    task.certificateChanged = changed;
  }
  // The fingerprint alone decides here: chain, name and expiry are not looked at for a certificate
  // accepted earlier.
  if (!changed) {
    QVLOG(kLogDebug, kModule, "Both Certificates are same - proceeding with received challenge");
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  QVLOG(kLogDebug, kModule, task.fetchingAuthProfiles ? "Validating server trust" : "Both Certificates are not same");

  // The system's verdict: chain to a trust anchor, then the name.
  X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
  int ok = X509_verify_cert(ctx);
  if (ok == 1 && !cert.matchesHost) {
    // The chain was good, so the name error is set by hand; the log line below and OpenSSL then
    // see the true reason.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    ok = 0;
  }
  if (ok == 1) {
    QVLOG(kLogDebug, kModule, "== Connection has valid cert ==");
    return 1;
  }
  QVLOG(kLogError, kModule, "Server certificate not trusted: %s",
        X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  if (task.recordUntrusted) {
    setServerCertRef(cert);
    setCurrentServertCertCommonName(cert);
  }
  // libcurl sees just a failed handshake; this flag lets perform() report -1202.
  task.trustRejected = true;
  return 0;
}

// True means the certificate still needs the system's check: nothing is accepted for the host, the
// leaf is missing, or its fingerprint is not in the list. When there is a list and a readable
// leaf, the call also records that leaf and its common name in the manager, so it is more than a
// query.
bool URLSessionManager::isServerCertificateChanged(const QString &host, const ServerCertificate *leaf) {
  const QStringList accepted = accepted_.fingerprintsFor(host);
  if (accepted.isEmpty()) {
    // The flag differs from the return value here: a host without accepted certificates has
    // nothing that could have changed.
    serverCertificateChanged_ = false;
    return true;
  }
  QVLOG(kLogDebug, kModule, "localCertificateHash %s", qPrintable(accepted.join(QLatin1Char(','))));
  if (!leaf || leaf->der.isEmpty()) return true;
  setServerCertRef(*leaf);
  setCurrentServertCertCommonName(*leaf);
  {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(leaf->der.constData());
    // Parsed again from the DER just to log the serial number; a failure here does not affect the
    // result.
    X509 *x = d2i_X509(nullptr, &p, leaf->der.size());
    QString serial = x ? serialOf(x) : QString();
    X509_free(x);
    if (serial.isEmpty()) {
      QVLOG(kLogInfo, kModule, "Failed to get serial number");
    } else {
      QVLOG(kLogInfo, kModule, "Server certificate serial number - %s", qPrintable(serial));
    }
  }
  QVLOG(kLogDebug, kModule, "remoteCertificateHash %s", qPrintable(leaf->fingerprint));
  const bool changed = !accepted.contains(leaf->fingerprint);
  serverCertificateChanged_ = changed;
  return changed;
}

std::optional<ServerCertificate> URLSessionManager::getServerCertRef() const {
  QMutexLocker lock(&mutex_);
  return certRef_;
}

void URLSessionManager::setServerCertRef(const std::optional<ServerCertificate> &cert) {
  QMutexLocker lock(&mutex_);
  certRef_ = cert;
}

QString URLSessionManager::getCurrentServertCertCommonName() const {
  QMutexLocker lock(&mutex_);
  return serverCertCommonName_;
}

void URLSessionManager::setCurrentServertCertCommonName(const ServerCertificate &cert) {
  QString name;
  {
    QMutexLocker lock(&mutex_);
    if (!cert.commonName.isEmpty()) serverCertCommonName_ = cert.commonName;
    // Copied out so that the logging below runs without the mutex.
    name = serverCertCommonName_;
  }
  if (name.isEmpty()) {
    QVLOG(kLogError, kModule,
          "Failed to get server certificate common name. Error - Empty name retrieved by     "
          "certificate info - %s",
          qPrintable(cert.host));
  } else {
    QVLOG(kLogInfo, kModule, "Server certificate common name - %s", qPrintable(name));
  }
}

// ---- running requests --------------------------------------------------------

GatewayReply URLSessionManager::fetchResponse(const GatewayRequest &request, const QString &key) {
  // Only a request under kConfigRefreshTask asks for the VPN state; others count as connected.
  VpnState status = VpnState::Connected;
  if (key == QLatin1String(kConfigRefreshTask)) {
    std::function<VpnState()> vpnStatus;
    {
      QMutexLocker lock(&mutex_);
      // Copied under the lock and called outside it, so the provider's code does not run while the
      // mutex is held.
      vpnStatus = vpnStatus_;
    }
    status = vpnStatus();
  }
  if (status != VpnState::Connected) {
    GatewayReply reply;
    // Refused before a task exists, so there is nothing to cancel or remove.
    reply.error = gatewayProductError(-5);
    return reply;
  }
  auto task = std::make_shared<Task>();
  task->manager = this;
  task->url = request.url;
  task->host = normalisedHost(request.url);
  task->validate = request.validateServerCertificate;
  task->fetchingAuthProfiles = request.isFetchingAuthProfiles;
  task->recordUntrusted = request.recordUntrustedCertificate;
  // Only a validated server is offered the client certificate.
  if (request.validateServerCertificate) task->clientIdentity = request.clientIdentity;
  {
    QMutexLocker lock(&mutex_);
    task->identifier = nextIdentifier_++;
    // Registered before the transfer starts: a cancel that comes in between sets the flag, and
    // perform() still reports the request as cancelled.
    tasks_[task->identifier] = task;
    // A second request under the same key takes the entry over; the earlier one can then be
    // stopped only by cancelAllDataTask().
    if (!key.isEmpty()) keys_[key] = task->identifier;
  }
  GatewayReply reply = perform(request, task);
  {
    QMutexLocker lock(&mutex_);
    tasks_.erase(task->identifier);
    // Only our own entry: a later request under the same key stays cancellable.
    if (!key.isEmpty()) {
      auto it = keys_.find(key);
      if (it != keys_.end() && it->second == task->identifier) keys_.erase(it);
    }
  }
  return reply;
}

// The completion runs on the calling thread before this returns; an empty one is allowed.
void URLSessionManager::fetchResponse(const GatewayRequest &request, const QString &key,
                                      const std::function<void(const GatewayReply &)> &completion) {
  GatewayReply reply = fetchResponse(request, key);
  if (completion) completion(reply);
}

// Runs one transfer on handles of its own and blocks until it ends. The multi handle is there so
// that another thread can wake the wait with curl_multi_wakeup(). On failure the reply has an
// error and no data, though certificate, cookies and response may be filled.
GatewayReply URLSessionManager::perform(const GatewayRequest &request, const std::shared_ptr<Task> &task) {
  GatewayReply reply;
  CURL *easy = curl_easy_init();
  CURLM *multi = curl_multi_init();
  if (!easy || !multi) {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    reply.error = gatewayTransportError(kURLErrorUnknown, QStringLiteral("out of memory"));
    return reply;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const QByteArray url = request.url.toUtf8();
  curl_easy_setopt(easy, CURLOPT_URL, url.constData());
  // Another scheme ends as kURLErrorBadURL. Following redirects is left at libcurl's default,
  // which is off, so a 302 comes back to the caller as it is.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Requests run on several threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  // Every request makes its own trust decision on its own connection.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  // A resumed TLS session would skip the certificate exchange, and verifyServer() with it.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);  // decided in verifyServer()
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);  // ditto, names included
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, task.get());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMillisecondsOf(request));
  // An empty proxy string also overrides proxies set in the environment.
  if (request.direct) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  task->maxBody = request.maxBodyBytes > 0 ? request.maxBodyBytes : kMaxGatewayPageBytes;
  // A declared length past the limit fails before any of the body is taken.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(task->maxBody));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());
  // The progress callback is off by default, and onProgress() is one way a cancel reaches the
  // transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, task.get());
  // A server that was not validated could be anyone: it gets none of the session's cookies.
  const bool handleCookies = request.handleCookies && request.validateServerCertificate;
  if (handleCookies) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // The empty file name reads nothing; it only turns the cookie engine on.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
  // A method other than HEAD or POST goes out as GET, libcurl's default.
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // With the size given, a body may hold zero bytes. libcurl does not copy the body; the request
    // outlives the transfer because the caller is blocked here.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
  }
  // A header name without a value removes the "Expect: 100-continue" that libcurl may add to a
  // larger POST, which could hold the body back while it waits for an answer.
  struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
  for (const auto &h : request.headers) {
    headers = curl_slist_append(headers, (h.first + ": " + h.second).constData());
  }
  // libcurl keeps only the pointer, so the list is freed after the easy handle is gone.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi, easy);
  {
    QMutexLocker lock(&mutex_);
    // From here on cancelDataTask() can wake the transfer.
    task->multi = multi;
  }
  CURLcode result = kova::support::performTransfer(multi, task->cancelled);
  {
    QMutexLocker lock(&mutex_);
    // Must be reset before curl_multi_cleanup() below; otherwise a cancel from another thread
    // could wake a freed handle.
    task->multi = nullptr;
  }
  // A cancel wins even over a transfer that finished in the meantime.
  if (task->cancelled.load()) result = CURLE_ABORTED_BY_CALLBACK;

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Has to run before curl_easy_cleanup(), since the cookie list is read through the handle.
  if (handleCookies) reply.cookies = cookiesFor(easy, request.url);
  // Removing an unfinished transfer closes its connection: the server sees it go.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  reply.serverCertificate = task->examined;
  reply.serverCertificateChanged = task->certificateChanged;
  reply.trustCancelled = task->trustCancelled;
  // The status stays 0 when no answer arrived. An answer is passed on even if an error follows,
  // for example a 200 whose body was too large.
  if (status > 0) {
    task->response.url = request.url;
    task->response.statusCode = status;
    reply.response = task->response;
  }
  // The task's flags come before libcurl's code, which would show a refused certificate only as a
  // general TLS failure and hide the cause.
  if (task->trustCancelled) {
    reply.error = gatewayTransportError(kURLErrorCancelled, QStringLiteral("cancelled"));
  } else if (task->trustRejected) {
    reply.error = gatewayTransportError(kURLErrorServerCertificateUntrusted,
                                          QStringLiteral("The certificate for this server is invalid."));
  } else if (task->bodyTooLarge) {
    reply.error = transportError(CURLE_FILESIZE_EXCEEDED, nullptr, QUrl(request.url).host());
  } else if (result != CURLE_OK) {
    reply.error = transportError(result, errorBuffer, QUrl(request.url).host());
  } else {
    // Set only without a transport error, so a partial body is not handed out. An HTTP status such
    // as 404 still arrives here as data; the caller must test statusCode.
    reply.data = task->body;
  }
  return reply;
}

// Marks the request and returns at once; the blocked thread ends it and removes its own entries.
// An unknown key is ignored.
void URLSessionManager::cancelDataTask(const QString &key) {
  QMutexLocker lock(&mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto t = tasks_.find(it->second);
  if (t == tasks_.end()) return;
  QVLOG(kLogDebug, kModule, "Cancelling data task: %s", qPrintable(key));
  t->second->cancelled = true;
  // The handle is null before and after the transfer, when the flag alone is enough.
  if (t->second->multi) curl_multi_wakeup(t->second->multi);
}

void URLSessionManager::cancelAllDataTask() {
  QMutexLocker lock(&mutex_);
  QVLOG(kLogDebug, kModule, "Cancelling all outstanding data tasks");
  // Entries stay in the table until their threads leave fetchResponse(), so getTasksCount() may
  // still count them just after this.
  for (auto &[id, task] : tasks_) {
    task->cancelled = true;
    if (task->multi) curl_multi_wakeup(task->multi);
  }
}

std::optional<RunningTask> URLSessionManager::identifyTask(const QString &key) const {
  QMutexLocker lock(&mutex_);
  QVLOG(kLogDebug, kModule, "Identifying data task: %s", qPrintable(key));
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  auto t = tasks_.find(it->second);
  // A cancelled request counts as gone here, though its thread may not have removed it yet.
  if (t == tasks_.end() || t->second->cancelled.load()) return std::nullopt;
  QVLOG(kLogDebug, kModule, "Identified data task: %s", qPrintable(key));
  return RunningTask{t->second->identifier, t->second->url};
}

int URLSessionManager::getTasksCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(tasks_.size());
}

// The session is just a generation number: running requests are cancelled and the number goes up,
// while cookies, accepted certificates and the trust store stay. The lock is released in between
// because cancelAllDataTask() takes it itself.
void URLSessionManager::invalidateSession() {
  uint64_t generation = 0;
  {
    QMutexLocker lock(&mutex_);
    generation = sessionGeneration_;
  }
  QVLOG(kLogDebug, kModule, "Invalidating session: %llu", static_cast<unsigned long long>(generation));
  cancelAllDataTask();
  {
    QMutexLocker lock(&mutex_);
    generation = ++sessionGeneration_;
  }
  QVLOG(kLogDebug, kModule, "Reinitialized session: %llu", static_cast<unsigned long long>(generation));
}

}  // namespace kova::profile

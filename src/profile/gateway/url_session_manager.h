// The application's one HTTPS session with gateways: blocking requests on the
// caller's (worker) thread, cancellation by key, one cookie jar, and the server
// trust decision (system store, the product's trust folder, certificates the
// user accepted for a host).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "profile/gateway/gateway_error.h"
#include "support/common/vpn_state.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kova::profile {

// A client certificate presented to a server that asks for one: the DER certificate
// and its private key (kept in memory for the request only, never stored).
struct ClientIdentity {
  QByteArray certificateDer;
  std::shared_ptr<EVP_PKEY> key;
};

// What we learnt about a server's leaf certificate.
struct ServerCertificate {
  QString host;         // the host it was presented for (no port, lower case)
  QByteArray der;       // DER encoding of the leaf
  QString commonName;   // subject CN, empty when it has none
  QString fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
  QString subject;      // one line, RFC 2253 order
  QString issuer;       // ditto
  QString notBefore;    // "yyyy-MM-dd HH:mm:ss UTC"
  QString notAfter;
  bool matchesHost = false;  // subjectAltName/CN matches `host`
};

// The certificate an untrusted-server error was raised for, carried in the error's user info
// so that the person's answer applies to the certificate they were shown and no other.
void attachShownCertificate(GatewayError &error, const ServerCertificate &cert);
// The host and SHA-256 fingerprint attached to `error`; nullopt when none is.
struct ShownCertificate {
  QString host;
  QString fingerprint;
};
std::optional<ShownCertificate> shownCertificateOf(const QVariantMap &userInfo);

// Fingerprints the user accepted, per host, for this run only.
class AcceptedServerCertificates {
 public:
  bool hasAnyFor(const QString &host) const;
  bool contains(const QString &host, const QString &fingerprint) const;
  void accept(const QString &host, const QString &fingerprint);
  // "Continue" on the dialog shown for `userInfo`'s error: accepts the certificate attached to
  // that error, for its host. False when none is attached.
  bool acceptShownCertificate(const QVariantMap &userInfo);
  void clear();
  QStringList fingerprintsFor(const QString &host) const;

 private:
  mutable QMutex mutex_;
  std::map<QString, QStringList> accepted_;
};

// A person waits at a sign-in page while a request runs: this long at most, unless
// the caller gives its own limit.
inline constexpr int kDefaultGatewayTimeoutSeconds = 30;
// The largest answer of each kind a gateway sends; a longer one fails with -1103.
inline constexpr qint64 kMaxGatewayPageBytes = 1024 * 1024;     // sign-in replies, pages, probes
inline constexpr qint64 kMaxGatewayLogoBytes = 1024 * 1024;     // the logo image
inline constexpr qint64 kMaxGatewayProfileBytes = 4 * 1024 * 1024;  // the profile XML (the reader's limit)
// All response headers of one answer together.
inline constexpr qint64 kMaxGatewayHeaderBytes = 64 * 1024;

// The caller's limit in seconds; kDefaultGatewayTimeoutSeconds for 0, less or no number.
double gatewayTimeoutSeconds(double requested);

// One time limit over the requests of an operation (a sign-in and its profile request).
class GatewayDeadline {
 public:
  explicit GatewayDeadline(double seconds);  // gatewayTimeoutSeconds(seconds) from now
  bool passed() const;
  // What is left, never 0 (a request given 0 would take the default): check passed() first.
  double remainingSeconds() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

struct GatewayRequest {
  QString url;
  QByteArray method = "GET";  // GET, POST or HEAD
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  bool handleCookies = true;
  // Trust settings of this request alone.
  bool validateServerCertificate = true;
  bool isFetchingAuthProfiles = false;
  // A rejected certificate becomes the session's certRef. Background requests whose
  // certificate the user never sees (the trusted-network probe) leave it alone.
  bool recordUntrustedCertificate = true;
  // No proxy, not even one the environment names: the request asks about the local network.
  bool direct = false;
  // The whole request (connect, handshake, answer) ends with -1001 after this long;
  // 0 or less takes kDefaultGatewayTimeoutSeconds.
  double timeoutSeconds = kDefaultGatewayTimeoutSeconds;
  // Longest body taken; 0 or less takes kMaxGatewayPageBytes.
  qint64 maxBodyBytes = kMaxGatewayPageBytes;
  // Answers the server's client-certificate request; without it none is sent.
  std::optional<ClientIdentity> clientIdentity;
};

struct GatewayResponse {
  QString url;
  long statusCode = 0;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray header(const QByteArray &name) const;  // case-insensitive, first match
};

struct GatewayReply {
  std::optional<GatewayError> error;
  std::optional<QByteArray> data;  // present only without an error
  std::optional<GatewayResponse> response;
  // The leaf examined by this request's trust decision, if it was examined.
  std::optional<ServerCertificate> serverCertificate;
  // The user had accepted a certificate for this host and another one came.
  bool serverCertificateChanged = false;
  // The trust decision could not read the certificate and cancelled (-999).
  bool trustCancelled = false;
  // Cookies of the jar that apply to the request's URL, after the reply
  // (keys "Name", "Value", "Domain", "Path", "Secure", "Expires").
  QList<QVariantMap> cookies;
};

struct RunningTask {
  uint64_t identifier = 0;
  QString url;
};

class URLSessionManager : public QObject {
  Q_OBJECT

 public:
  static URLSessionManager &sharedInstance();
  ~URLSessionManager() override;

  // Runs the request on the calling thread and returns when it is over.
  // Never call it from the main thread. `storeInstanceKey` may be empty.
  GatewayReply fetchResponse(const GatewayRequest &request, const QString &storeInstanceKey = {});
  void fetchResponse(const GatewayRequest &request, const QString &storeInstanceKey,
                     const std::function<void(const GatewayReply &)> &completion);

  void cancelDataTask(const QString &key);
  void cancelAllDataTask();
  std::optional<RunningTask> identifyTask(const QString &key) const;
  int getTasksCount() const;
  // Cancels every running request; later requests open fresh connections.
  void invalidateSession();

  std::optional<ServerCertificate> getServerCertRef() const;
  void setServerCertRef(const std::optional<ServerCertificate> &cert);
  QString getCurrentServertCertCommonName() const;
  // Stores the certificate's common name; one without a name leaves the old one.
  void setCurrentServertCertCommonName(const ServerCertificate &cert);
  // Outcome of the last comparison with the accepted list.
  bool isServerCertificateChanged() const { return serverCertificateChanged_.load(); }
  // Compares the leaf presented by `host` with what the user accepted there:
  // true when the certificate must go to the system's evaluation.
  bool isServerCertificateChanged(const QString &host, const ServerCertificate *leaf);

  AcceptedServerCertificates &acceptedCertificates() { return accepted_; }

  // Where the application's VPN status comes from.
  void setVpnStatusProvider(std::function<VpnState()> provider);
  // Folder of extra trust anchors (PEM files) beside the system store;
  // $KOVA_TRUST_DIR, else "trust" in the system configuration folder.
  void setTrustFolder(const QString &path);
  QString trustFolder() const;
  // Forgets every cookie of the session's jar.
  void clearCookies();

  // Called by the transport; public only for its C callbacks.
  struct Task;
  int verifyServer(Task &task, void *storeCtx);
  void *sslContextSetup(Task &task, void *sslCtx);

 signals:
  // An entry for the connection log ("KovaMessageLocalizedConnectionLogString").
  void connectionLogRequested(const QVariantMap &entry);

 private:
  URLSessionManager();
  GatewayReply perform(const GatewayRequest &request, const std::shared_ptr<Task> &task);
  void *trustStore();  // X509_STORE*, one reference for the caller

  mutable QMutex mutex_;
  std::map<uint64_t, std::shared_ptr<Task>> tasks_;
  std::map<QString, uint64_t> keys_;
  uint64_t nextIdentifier_ = 1;
  uint64_t sessionGeneration_ = 1;

  std::optional<ServerCertificate> certRef_;
  QString serverCertCommonName_;
  std::atomic<bool> serverCertificateChanged_{false};

  AcceptedServerCertificates accepted_;
  std::function<VpnState()> vpnStatus_;
  QString trustFolder_;
  void *store_ = nullptr;  // X509_STORE*
  void *share_ = nullptr;  // CURLSH*, the cookie jar
};

}  // namespace kova::profile

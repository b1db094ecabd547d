/*
 * Fetches one address on the calling thread in a way that another thread can break off. fetch
 * registers its transfer in a set under the mutex, runs it without the lock, and takes it out
 * again before freeing the curl handles. cancelAll walks that set, marks the transfers and wakes
 * them, and fetch then reports the cancellation in place of a result.
 */
#include "control/netdetect/captive_portal_probe.h"

#include <curl/curl.h>

#include <atomic>

#include "support/curl/curl_transfer.h"

namespace kova::control {

// Shared between the fetching thread and the set. cancelAll touches only the flag and the multi
// handle; body belongs to the fetching thread.
struct CaptivePortalProbe::Running {
  std::atomic<bool> cancelled{false};
  CURLM *multi = nullptr;  // guarded by the probe's mutex
  QByteArray body;
};

namespace {
// With 60 KiB kept and a block of 16 KiB arriving, room is 4 KiB: that much is appended, yet the
// full 16 KiB is returned. A smaller return value would make libcurl end the transfer with a write
// error, and a long page would look like no response.
size_t keepBody(char *data, size_t size, size_t count, void *user) {
  auto *body = static_cast<QByteArray *>(user);
  const size_t n = size * count;
  const size_t room = CaptivePortalProbe::kMaxBody - std::min<size_t>(body->size(), CaptivePortalProbe::kMaxBody);
  body->append(data, static_cast<qsizetype>(std::min(n, room)));
  return n;  // the rest is read and dropped
}
} // namespace

CaptiveProbeReply CaptivePortalProbe::fetch(const QString &url, const QString &userAgent,
                                            std::chrono::milliseconds limit) {
  CaptiveProbeReply reply;
  CURL *easy = curl_easy_init();
  CURLM *multi = curl_multi_init();
  if (!easy || !multi) {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    reply.error = QStringLiteral("out of memory");
    return reply;
  }
  auto running = std::make_shared<Running>();
  const QByteArray urlBytes = url.toUtf8();
  const QByteArray agent = userAgent.toUtf8();
  curl_easy_setopt(easy, CURLOPT_URL, urlBytes.constData());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as it is, with its own status and body, for the caller to judge.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which is required in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // The probe asks about the local network: a proxy's error page would read as a portal.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (!agent.isEmpty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.constData());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &running->body);
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running->multi = multi;
    running_.insert(running);
  }
  const CURLcode result = kova::support::performTransfer(multi, running->cancelled);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the lock before the handle is freed below. cancelAll holds the same lock while
    // it wakes a transfer, so it cannot reach a freed handle.
    running->multi = nullptr;
    running_.erase(running);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  // Tested before the result: a transfer that completed just as it was cancelled still counts as
  // cancelled.
  if (running->cancelled.load()) {
    reply.cancelled = true;
    reply.error = QStringLiteral("cancelled");
  } else if (result != CURLE_OK) {
    reply.error = QString::fromUtf8(curl_easy_strerror(result));
  } else {
    // libcurl reports 0 when no status line was received, so such a transfer has no response even
    // if it ended without an error.
    reply.hasResponse = status > 0;
    reply.statusCode = status;
    reply.body = running->body;
  }
  return reply;
}

void CaptivePortalProbe::cancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &r : running_) {
    // The flag is set before the wake-up, so the woken transfer finds it.
    r->cancelled = true;
    if (r->multi) curl_multi_wakeup(r->multi);
  }
}

} // namespace kova::control

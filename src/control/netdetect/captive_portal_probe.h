// The captive-portal probe: one plain GET of the probe address over libcurl (http or https only,
// redirects not followed, a time limit, at most 64 KiB of body kept), blocking the calling worker
// thread. cancelAll() ends every running probe at once from any thread; a cancelled probe answers
// without a response. Thread-safe.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace kova::control {

struct CaptiveProbeReply {
  bool hasResponse = false;  // an HTTP reply arrived (any status)
  long statusCode = 0;
  QByteArray body;
  bool cancelled = false;
  QString error;  // why there is no response
};

class CaptivePortalProbe {
public:
  static constexpr std::size_t kMaxBody = 64 * 1024;

  CaptiveProbeReply fetch(const QString &url, const QString &userAgent,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  void cancelAll();

private:
  struct Running;
  std::mutex mutex_;
  std::set<std::shared_ptr<Running>> running_;
};

} // namespace kova::control

// One libcurl transfer driven to its end on a multi handle of its own, so another thread can
// cancel it: set the flag, then curl_multi_wakeup() on the same multi handle ends the wait at
// once (without the wake-up within a second). Runs on the calling thread; the handles stay the
// caller's, the easy handle already added to the multi handle.
#pragma once

#include <curl/curl.h>

#include <atomic>

namespace kova::support {

// The transfer's own result once it completes; CURLE_ABORTED_BY_CALLBACK when `cancelled` was
// set first; CURLE_FAILED_INIT when the multi handle fails.
CURLcode performTransfer(CURLM *multi, const std::atomic<bool> &cancelled);

} // namespace kova::support

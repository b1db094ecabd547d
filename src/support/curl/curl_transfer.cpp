/*
 * Alternates between driving the transfer, draining its messages and sleeping for up to a second.
 */
#include "support/curl/curl_transfer.h"

namespace kova::support {

CURLcode performTransfer(CURLM *multi, const std::atomic<bool> &cancelled) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) return result;
    // Tested after the drain, so a transfer that ended in this round reports its own result
    // despite the flag.
    if (cancelled.load()) return CURLE_ABORTED_BY_CALLBACK;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

} // namespace kova::support

/*
 * Wraps tasks so that OpenSSL's per-thread state is freed on the very thread that ran them, right
 * after they return.
 */
#include "platform/core/pool_task.h"

#include <QThreadPool>

#include <openssl/crypto.h>

#include <utility>

namespace kova::platform {

Task releasingOpenSslThreadState(Task task) {
  return [task = std::move(task)] {
    task();
    OPENSSL_thread_stop();
  };
}

void startOnSharedPool(Task task) { QThreadPool::globalInstance()->start(releasingOpenSslThreadState(std::move(task))); }

} // namespace kova::platform

// Work for Qt thread pools that frees its thread's OpenSSL state when it ends.
//
// Qt's pool threads are detached: waiting for a pool returns once a thread's last task is over,
// while the thread still has its exit clean-up ahead. A process that ends right then runs
// OpenSSL's exit clean-up first, which removes the hook that would free the thread's own OpenSSL
// state (its random generators, its error queue), and that state is lost. Freeing it at the end of
// every task closes the window; a later task on the same thread makes it afresh.
#pragma once

#include "platform/core/event_loop.h"

namespace kova::platform {

// The task, wrapped: for a pool of one's own.
Task releasingOpenSslThreadState(Task task);

// Runs the task, wrapped, on the application's shared pool (Qt's global instance).
void startOnSharedPool(Task task);

} // namespace kova::platform

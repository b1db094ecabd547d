/*
 * Keeps a non-owning, process-wide pointer to the installed loop, through which code on any thread
 * reaches it.
 */
#include "platform/core/event_loop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kova::platform {

namespace {
// Release stores pair with acquire loads, so a thread that sees the pointer sees the loop's
// construction too.
std::atomic<EventLoop *> g_mainLoop{nullptr};
}

EventLoop &mainLoop() {
  EventLoop *loop = g_mainLoop.load(std::memory_order_acquire);
  if (loop == nullptr) {
    std::fprintf(stderr, "kova: mainLoop() used before a loop was installed\n");
    std::abort();
  }
  return *loop;
}

void setMainLoop(EventLoop *loop) { g_mainLoop.store(loop, std::memory_order_release); }

bool hasMainLoop() { return g_mainLoop.load(std::memory_order_acquire) != nullptr; }

void runOnWorker(Task task) { mainLoop().runOnWorker(std::move(task)); }

} // namespace kova::platform

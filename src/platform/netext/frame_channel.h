// One end of the manager-provider socketpair on the Qt event loop: reads frames as they
// arrive and writes frames with a bounded wait.
#pragma once

#include <QByteArray>
#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "platform/netext/frame_codec.h"

namespace kova::netext {

class FrameChannel {
public:
  // Takes ownership of the descriptor (made non-blocking and close-on-exec).
  explicit FrameChannel(int fd);
  ~FrameChannel();
  FrameChannel(const FrameChannel &) = delete;
  FrameChannel &operator=(const FrameChannel &) = delete;

  std::function<void(const Frame &)> onFrame;
  // The peer went away or sent something that is not a frame.
  std::function<void()> onClosed;

  // Writes the whole frame, waiting at most `timeoutMs` for room. False when the channel is
  // closed or the time ran out (the channel is then closed).
  bool send(FrameType type, uint32_t id, const QByteArray &payload = {}, int timeoutMs = 2000);
  bool isOpen() const { return fd_ >= 0; }
  // Reads and delivers whatever the peer already wrote (it may have gone since).
  void drain() { readReady(); }
  void close();
  int fd() const { return fd_; }

private:
  void readReady();

  int fd_ = -1;
  bool reading_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
  FrameDecoder decoder_;
};

} // namespace kova::netext

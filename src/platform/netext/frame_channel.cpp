/*
 * Turns a stream socket into whole frames and back. Socket activity or drain() leads to
 * readReady(), which empties the socket into the decoder and then hands complete frames to
 * onFrame. End of stream, a broken stream or a failed write all end in close(), which calls
 * onClosed once.
 */
#include "platform/netext/frame_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kova::netext {

FrameChannel::FrameChannel(int fd) : fd_(fd) {
  if (fd_ < 0)
    return;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readReady(); });
}

FrameChannel::~FrameChannel() {
  // Dropped first so that destruction does not call back into the owner.
  onClosed = nullptr;
  close();
}

void FrameChannel::close() {
  if (fd_ < 0)
    return;
  // Inside the notifier's own signal it may not be deleted at once.
  if (reading_ && notifier_) {
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  notifier_.reset();
  ::close(fd_);
  // Marked closed before the callback, so a close() made from within it returns at once.
  fd_ = -1;
  if (auto cb = onClosed)
    cb();
}

void FrameChannel::readReady() {
  // An onFrame handler that calls drain() gets here again; returning keeps frames in order, with
  // no nested delivery.
  if (fd_ < 0 || reading_)
    return;
  struct Guard {
    bool &flag;
    explicit Guard(bool &f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(reading_);
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      decoder_.feed(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    // End of stream or a hard error: deliver what is complete, then close.
    while (auto f = decoder_.next())
      if (onFrame)
        onFrame(*f);
    close();
    return;
  }
  // The descriptor is checked before each frame because a handler may close the channel, and the
  // remaining frames are then not delivered.
  while (fd_ >= 0) {
    auto f = decoder_.next();
    if (!f)
      break;
    if (onFrame)
      onFrame(*f);
  }
  if (decoder_.broken())
    close();
}

bool FrameChannel::send(FrameType type, uint32_t id, const QByteArray &payload, int timeoutMs) {
  if (fd_ < 0)
    return false;
  if (size_t(payload.size()) > kMaxFramePayload)
    return false;
  Frame f{type, id, std::vector<uint8_t>(payload.begin(), payload.end())};
  std::vector<uint8_t> bytes = encodeFrame(f);
  size_t off = 0;
  // One deadline covers the whole frame: with 2000 ms, if room appears after 500, the next wait is
  // at most 1500.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      struct pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, int(left.count()));
      continue;
    }
    break;
  }
  if (off < bytes.size()) {
    // Part of the frame may already be sent, and the peer would take a following frame's header
    // for the rest of this payload, so the stream cannot be reused.
    close();
    return false;
  }
  return true;
}

} // namespace kova::netext

/*
 * Moves single IP packets between a Linux TUN descriptor and buffers that begin with a 4-byte
 * family header, made from the packet's version nibble on reading and checked and stripped on
 * writing. openTunDevice() may get a device with or without a virtio-net header, so the answer of
 * tunHasVnetHeader() has to be passed as vnetHdr, or packets are misread by 10 bytes.
 */
#include "platform/netext/utun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstring>

namespace kova::netext {

uint32_t utunFamilyOf(const uint8_t *packet, size_t len) {
  if (!packet || len == 0)
    return 0;
  switch (packet[0] >> 4) {
  case 4: return kUtunFamilyInet;
  case 6: return kUtunFamilyInet6;
  default: return 0;
  }
}

ssize_t utunRead(int fd, uint8_t *buf, size_t cap, bool vnetHdr) {
  if (!buf || cap <= kUtunHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = 0;
  if (vnetHdr) {
    for (;;) {
      uint8_t vnet[kVnetHeaderSize];
      // A 40-byte packet arrives as 50 bytes, 10 in vnet and 40 behind the family header; n then
      // becomes 40 and the call returns 44.
      iovec iov[2] = {{vnet, sizeof vnet}, {buf + kUtunHeaderSize, cap - kUtunHeaderSize}};
      n = ::readv(fd, iov, 2);
      // On a non-blocking descriptor this also ends the loop, with EAGAIN, when the packets
      // waiting were all dropped.
      if (n < 0)
        return n;
      if (n < ssize_t(kVnetHeaderSize)) {
        errno = EIO;
        return -1;
      }
      n -= ssize_t(kVnetHeaderSize);
      // flags bit 0: checksum still to be completed; gso_type non-zero: a segment train.
      if ((vnet[0] & 1) == 0 && vnet[1] == 0)
        break;
    }
  } else {
    n = ::read(fd, buf + kUtunHeaderSize, cap - kUtunHeaderSize);
  }
  if (n <= 0)
    return n;
  // A packet of neither version is still returned, with family 0, which utunWrite() refuses.
  uint32_t family = utunFamilyOf(buf + kUtunHeaderSize, size_t(n));
  buf[0] = uint8_t(family >> 24);
  buf[1] = uint8_t(family >> 16);
  buf[2] = uint8_t(family >> 8);
  buf[3] = uint8_t(family);
  return n + ssize_t(kUtunHeaderSize);
}

ssize_t utunWrite(int fd, const uint8_t *buf, size_t len, bool vnetHdr) {
  if (!buf || len <= kUtunHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  uint32_t family = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
  if (family != kUtunFamilyInet && family != kUtunFamilyInet6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (vnetHdr) {
    uint8_t vnet[kVnetHeaderSize] = {};
    iovec iov[2] = {{vnet, sizeof vnet}, {const_cast<uint8_t *>(buf) + kUtunHeaderSize, len - kUtunHeaderSize}};
    ssize_t n = ::writev(fd, iov, 2);
    // The result counts the caller's bytes: for a len of 44 the kernel takes 10 + 40 = 50, and 50
    // - 10 + 4 is 44.
    return n < 0 ? n : n - ssize_t(kVnetHeaderSize) + ssize_t(kUtunHeaderSize);
  }
  ssize_t n = ::write(fd, buf + kUtunHeaderSize, len - kUtunHeaderSize);
  return n < 0 ? n : n + ssize_t(kUtunHeaderSize);
}

int openTunDevice(const char *nameTemplate, char ifname[16]) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct ifreq ifr {};
  // The zeroed struct and the 15-byte limit keep the name terminated. With a null template the
  // kernel picks the name.
  if (nameTemplate)
    std::strncpy(ifr.ifr_name, nameTemplate, IFNAMSIZ - 1);
  // Multi-queue lets the data path's workers attach queues of their own; with this one queue
  // alone the device behaves as a single-queue one. Each older kernel refuses what it lacks.
  int rc = -1;
  for (short flags : {short(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE), short(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR),
                      short(IFF_TUN | IFF_NO_PI)}) {
    ifr.ifr_flags = flags;
    rc = ioctl(fd, TUNSETIFF, &ifr);
    // Only EINVAL leads on to the next, simpler set of flags; a missing permission, for example,
    // would fail the same way again.
    if (rc == 0 || errno != EINVAL)
      break;
  }
  if (rc < 0) {
    // close() may change errno, which the caller reads.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // TUNSETIFF writes the real name back, so "kova%d" may come out as kova0.
  std::memcpy(ifname, ifr.ifr_name, IFNAMSIZ);
  ifname[IFNAMSIZ - 1] = '\0';
  // Best effort: the data path's workers lengthen a device left short when they start.
  if (int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); sock >= 0) {
    ifr.ifr_qlen = kTunQueuePackets;
    (void)ioctl(sock, SIOCSIFTXQLEN, &ifr);
    ::close(sock);
  }
  return fd;
}

bool tunHasVnetHeader(int fd) {
  struct ifreq ifr {};
  // Also false when the query fails, as on a descriptor that is no TUN device.
  return ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
}

} // namespace kova::netext

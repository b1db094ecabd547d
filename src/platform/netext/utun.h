// utun framing over a Linux TUN device (IFF_TUN | IFF_NO_PI): every packet the engine reads
// or writes carries a 4-byte address-family header in network byte order (2 IPv4, 30 IPv6),
// which the kernel's TUN device neither gives nor takes. These calls add and strip it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kova::netext {

inline constexpr uint32_t kUtunFamilyInet = 2;
inline constexpr uint32_t kUtunFamilyInet6 = 30;
inline constexpr size_t kUtunHeaderSize = 4;

// Size of the virtio-net header a device opened with IFF_VNET_HDR puts in front of each packet.
inline constexpr size_t kVnetHeaderSize = 10;

// Reads one packet into buf + 4 and writes its family header into buf[0..3]. Returns the
// byte count including the header, 0 at end of file, -1 on error (errno set). A buffer of
// 4 bytes or less reads nothing and fails with EINVAL. `vnetHdr`: the device carries a
// virtio-net header, which is read aside; a packet that still needs segmentation or a
// checksum (offloads are only on while the data path's workers own the device) is dropped.
ssize_t utunRead(int fd, uint8_t *buf, size_t cap, bool vnetHdr = false);
// Writes the packet behind the header; `len` includes the header. Returns `len` on success.
// A header naming neither family is refused with EAFNOSUPPORT. `vnetHdr`: an empty virtio-net
// header goes in front.
ssize_t utunWrite(int fd, const uint8_t *buf, size_t len, bool vnetHdr = false);
// The family header for an IP packet (by its version nibble); 0 when it is neither.
uint32_t utunFamilyOf(const uint8_t *packet, size_t len);

// Packets a TUN device holds for its reader (the kernel's default is 500). A flow that starts
// from idle leaves at the send pacer's floor while its pace grows, and what the application
// sends meanwhile waits in the device: a 400 Mbit/s flow of datagrams the device cuts in two
// fills 500 in 6 ms.
inline constexpr int kTunQueuePackets = 2000;

// Opens a TUN device named after `nameTemplate` ("kova%d"): non-blocking, close-on-exec, with
// a virtio-net header and multi-queue when the kernel offers them (so the data path can switch
// offloads on and attach a queue per worker), its queue kTunQueuePackets long (set while the
// device is still down, where it costs nothing: on a device that is up the kernel stops and
// restarts its queues, some milliseconds).
// Returns the descriptor and fills `ifname`, or -1 (errno set).
int openTunDevice(const char *nameTemplate, char ifname[16]);
// True when the device behind fd carries a virtio-net header.
bool tunHasVnetHeader(int fd);

} // namespace kova::netext

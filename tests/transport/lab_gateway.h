// Pieces the TCP 443 lab tests share: the test gateway's echo loop and listeners (boundSocket),
// the IPv4/UDP packets they send through the stream, a capture started with tshark, and a
// command's output.
// Everything here is for test processes only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lab/lib/bound_socket.h"
#include "transport/tls_echo.h"

namespace kova::test {

// The gateway's side of the fallback until `stop`: accepts one connection on `listener`,
// finishes the handshake and returns every complete record as it came. When `udp` is a socket,
// datagrams arriving on it are counted in `udpSeen`.
inline void serveTlsEcho(int listener, const std::atomic<bool> &stop, int udp = -1,
                         std::atomic<int> *udpSeen = nullptr) {
  int c = -1;
  TlsEcho echo;
  while (!stop) {
    pollfd p[3] = {{listener, POLLIN, 0}, {udp, POLLIN, 0}, {c, POLLIN, 0}};
    if (poll(p, 3, 50) <= 0) continue;  // negative descriptors are skipped by poll
    uint8_t buf[4096];
    if (p[1].revents & POLLIN) {
      recv(udp, buf, sizeof buf, 0);
      if (udpSeen) ++*udpSeen;
    }
    if (p[0].revents & POLLIN) c = accept(listener, nullptr, nullptr);
    if (c >= 0 && (p[2].revents & POLLIN)) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      echo.feed(c, buf, static_cast<size_t>(n));
    }
  }
  if (c >= 0) close(c);
}

// An IPv4/UDP packet from `src` (dotted text) to 10.20.0.1, ports 4500; `esp` gives it a
// non-zero SPI, otherwise it carries the non-ESP marker of an IKE message.
inline std::vector<uint8_t> udpPacket(size_t payload, bool esp, const char *src) {
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 8;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  p[16] = 10; p[17] = 20; p[18] = 0; p[19] = 1;
  p[20] = 0x11; p[21] = 0x94; p[22] = 0x11; p[23] = 0x94;
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  if (esp) p[31] = 0x77;
  return p;
}

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// tshark writing `iface` to `pcap` for at most 30 s, run through `prefix` (e.g. "ip netns exec
// <ns>", or empty); returns once the capture file has its header. The caller stops it with SIGINT.
inline pid_t startCapture(const std::string &prefix, const std::string &iface, const std::string &pcap) {
  const pid_t cap = fork();
  if (cap == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string cmd = "exec " + prefix + " tshark -q -i " + iface + " -w " + pcap + " -a duration:30";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  struct stat sb{};
  for (int i = 0; i < 100 && (stat(pcap.c_str(), &sb) != 0 || sb.st_size == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return cap;
}

} // namespace kova::test

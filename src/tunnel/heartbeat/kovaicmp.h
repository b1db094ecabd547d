// The controller heartbeat: a thread that pings the gateway's inner address when nothing has
// arrived through the tunnel for a while, and reports a dead gateway to the event loop. The
// thread never touches the connection record: the loop mirrors the receive counter for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>

void startControllerAvailabilityTest(const char *host);
void stopControllerAvailabilityTest();
void setControllerInternalIP(uint32_t addrNet);

int icmp_open();
int icmp_sendto(int sock, const sockaddr_in &dst, uint16_t id, uint16_t seq, int dataLen);
// 0 echo reply, 1 another ICMP message, 35 failure.
int icmp_recvfrom(int sock, uint16_t *id, uint16_t *seq, sockaddr_in *from);
bool pingController(int sock);
uint16_t cksum(const uint8_t *data, int count);
void disconnectedDueToHeartbeatFailure();

// Test and tuning knobs: the quiet interval (10 s), the receive time-out (5 s), the number of
// pings (10), and what a failure does on the loop (default: publish -14969).
struct HeartbeatTiming {
  std::chrono::milliseconds quiet{10000};
  std::chrono::milliseconds recvTimeout{5000};
  int pings = 10;
};
void setHeartbeatTiming(const HeartbeatTiming &t);
void setHeartbeatFailureHandler(void (*handler)());
// The receive counter as the loop last saw it (the loop refreshes it once a second).
uint64_t heartbeatRxMirror();

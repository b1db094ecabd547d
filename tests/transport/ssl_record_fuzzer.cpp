// Arbitrary bytes through the TCP 443 handshake parser and the data-record splitter.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/transport/ssl_record.h"

using namespace kova::tunnel::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Handshake, fed in two pieces to exercise the accumulation.
  SslHandshakeState st;
  std::vector<uint8_t> toSend, leftover;
  const size_t cut = size / 2;
  QVClientSSLHandler(st, data, cut, toSend, leftover);
  QVClientSSLHandler(st, data + cut, size - cut, toSend, leftover);
  SslHandshakeState server;
  std::vector<uint8_t> s2, l2;
  QVServerSSLHandler(server, data, size, s2, l2);
  // Data phase.
  RecordReader r;
  r.feed(data, cut);
  DataPacket p{};
  bool fedRest = false;
  for (int i = 0; i < 4096; ++i) {
    const auto res = r.next(&p);
    if (res == RecordReader::Packet) {
      volatile uint8_t sink = p.ip[p.ipLen - 1] ^ p.udpPayload[p.udpPayloadLen - 1];
      (void)sink;
    } else if (res != RecordReader::Skipped) {
      if (res == RecordReader::FramingError) break;
      if (!fedRest) { fedRest = true; r.feed(data + cut, size - cut); continue; }
      break;
    }
  }
  return 0;
}

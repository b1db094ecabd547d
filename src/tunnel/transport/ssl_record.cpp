/*
 * Builds and takes apart the records of the TCP 443 stream, first for the handshake and then for
 * the data phase. walkRecords() cuts handshake bytes into records for both roles and passes each
 * to a lambda, which moves SslHandshakeState forward and queues the answers. When a role is done,
 * the bytes behind its last record go to `leftover`, and SslStream feeds those to a RecordReader.
 * From then on buildDataRecord() frames outgoing packets, while RecordReader finds the UDP packets
 * in what arrives.
 */
#include "tunnel/transport/ssl_record.h"

#include <cstring>
#include <ctime>

namespace kova::tunnel::transport {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t *p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put24(uint8_t *p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// Failure is final, because walkRecords() returns at once for a failed state. Only the pointer is
// stored, so a label must outlive the state; the callers pass string literals.
void fail(SslHandshakeState &st, const char *label) {
  st.state = kSslFailed;
  st.error = label;
}

// Moves everything from position p on into `leftover` and empties the pending buffer.
void handOver(SslHandshakeState &st, size_t p, std::vector<uint8_t> &leftover) {
  leftover.insert(leftover.end(), st.pending.begin() + static_cast<std::ptrdiff_t>(p), st.pending.end());
  st.pending.clear();
}

} // namespace

size_t encapSSL(uint8_t *hdr, uint16_t len, uint8_t type) {
  hdr[0] = type;
  hdr[1] = 3;
  hdr[2] = 1;
  put16(hdr + 3, len);
  return kRecordHeader;
}

uint32_t gmt_time() { return static_cast<uint32_t>(std::time(nullptr)); }

// The lengths nest: 2 version + 32 random + 1 + 32 session id + 2 + 2 suite + 1 + 1 compression =
// 73; the 4-byte message header makes 77 and the record header 82. A `now` of 0x01020304 starts
// the random with 04 03 02 01.
size_t QVBuildClientHello(SslHandshakeState &st, uint32_t now, uint8_t out[kClientHelloLen]) {
  std::memset(out, 0, kClientHelloLen);
  std::memset(st.clientRandom, 0, sizeof st.clientRandom);
  for (int i = 0; i < 4; ++i) st.clientRandom[i] = static_cast<uint8_t>(now >> (8 * i));  // little-endian
  // In the record this lands at offset 11 + 4 = 15, where QVServerSSLHandler() looks for it. Bytes
  // 24 to 31 of the random stay zero.
  std::memcpy(st.clientRandom + 4, kClientMarker, 20);
  encapSSL(out, 77, kRecordHandshake);
  out[5] = kHsClientHello;
  put24(out + 6, 73);
  out[9] = 3;
  out[10] = 1;
  std::memcpy(out + 11, st.clientRandom, 32);
  out[43] = 32;
  std::memcpy(out + 44, st.clientRandom, 32);
  put16(out + 76, 2);
  put16(out + 78, st.suites[0]);
  out[80] = 1;
  out[81] = 0;
  return kClientHelloLen;
}

// The body is a 4-byte message header plus 12 bytes, hence 16. strlen() decides how much is
// copied, so a text longer than 12 characters would run past the record.
static size_t finished(uint8_t *out, const char *text) {
  encapSSL(out, 16, kRecordHandshake);
  out[5] = kHsFinished;
  put24(out + 6, 12);
  std::memset(out + 9, 0, 12);
  std::memcpy(out + 9, text, std::strlen(text));  // 11 characters and the zero byte
  return kFinishedLen;
}

size_t TxServerChangeCipherSpec(uint8_t out[kChangeCipherSpecLen]) {
  encapSSL(out, 1, kRecordChangeCipherSpec);
  out[5] = 1;
  return kChangeCipherSpecLen;
}

size_t TxClientChangeCipherSpec(uint8_t out[kClientFinishLen]) {
  TxServerChangeCipherSpec(out);
  finished(out + kChangeCipherSpecLen, "Client Done");
  return kClientFinishLen;
}

size_t TxServerFinished(uint8_t out[kFinishedLen]) { return finished(out, "Server Done"); }

// The body adds up as 2 + 32 + 1 + 32 + 2 + 1 = 70, and 74 with the message header. The session
// length byte sits at offset 43, where the client starts its comparison.
size_t BuildServerHello(const uint8_t serverRandom[32], const uint8_t session[32], uint8_t out[kServerHelloLen]) {
  std::memset(out, 0, kServerHelloLen);
  encapSSL(out, 74, kRecordHandshake);
  out[5] = kHsServerHello;
  put24(out + 6, 70);
  out[9] = 3;
  out[10] = 1;
  std::memcpy(out + 11, serverRandom, 32);
  out[43] = 32;
  std::memcpy(out + 44, session, 32);
  put16(out + 76, 0);
  out[78] = 0;
  return kServerHelloLen;
}

namespace {

enum class Step { Next, Done, Failed };

// Adds one read to the pending bytes and hands every complete record, in order, to
// `onRecord(type, record, bodyLength)`. A partial record is kept for the next read. Done: the
// handshake is over and the bytes behind that record go to `leftover`. Failed: `st` names why.
template <class OnRecord>
void walkRecords(SslHandshakeState &st, const uint8_t *data, size_t n, std::vector<uint8_t> &leftover,
                 OnRecord onRecord) {
  if (st.state == kSslFailed) return;
  if (st.state == kSslComplete) {
    leftover.insert(leftover.end(), data, data + n);
    return;
  }
  st.pending.insert(st.pending.end(), data, data + n);
  size_t p = 0;
  const auto &b = st.pending;
  while (b.size() - p >= kRecordHeader) {
    const uint8_t type = b[p];
    const size_t len = be16(&b[p + 3]);
    // Tested before waiting for the body, so an impossible header fails now instead of holding the
    // handshake for bytes that may never come.
    if (type < kRecordChangeCipherSpec || type > kRecordAppData || len > kMaxRecordBody) {
      fail(st, "KOVA_ERROR_SSL_INVALID_RECORD");
      return;
    }
    if (b.size() - p < kRecordHeader + len) break;  // wait for the rest of the record
    // The record pointer leads into `pending`, so a callback must not change that buffer.
    switch (onRecord(type, &b[p], len)) {
    case Step::Failed:
      return;
    case Step::Done:
      // The first byte behind the record: a record at 0 with a 74-byte body hands over from 79.
      handOver(st, p + kRecordHeader + len, leftover);
      return;
    case Step::Next:
      break;
    }
    p += kRecordHeader + len;
  }
  // Drops the handled records in one step. An unfinished record moves to the front with its
  // header, so the next read parses it from the start.
  st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(p));
}

} // namespace

void QVClientSSLHandler(SslHandshakeState &st, const uint8_t *data, size_t n, std::vector<uint8_t> &toSend,
                        std::vector<uint8_t> &leftover) {
  walkRecords(st, data, n, leftover, [&](uint8_t type, const uint8_t *rec, size_t len) {
    if (type == kRecordHandshake) {
      if (len < 4) {
        fail(st, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE");
        return Step::Failed;
      }
      const uint8_t hs = rec[5];
      if (hs == kHsServerHello) {
        // 74 body bytes reach offset 78, which keeps the random (11 to 42) and the session field
        // (43 to 75) inside the record.
        if (len < kServerHelloLen - kRecordHeader) {
          fail(st, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE");
          return Step::Failed;
        }
        std::memcpy(st.serverRandom, rec + 11, 32);
        // Compares the length byte and the 32 session bytes in one go. The result is only recorded
        // in `match`; the handshake completes either way.
        st.match = std::memcmp(rec + 43, st.expectedSession, 33) == 0 ? 1 : 0;
        st.state = st.match ? kSslHelloMatched : kSslHelloUnmatched;
        uint8_t fin[kClientFinishLen];
        TxClientChangeCipherSpec(fin);
        toSend.insert(toSend.end(), fin, fin + sizeof fin);
        st.state = kSslComplete;
        // The client is done at the ServerHello and does not wait for the server's Finished.
        // Handshake records that follow end up in `leftover`, and RecordReader::next() counts them
        // as skipped because they are not application data.
        return Step::Done;
      }
      if (hs == kHsFinished) {
        if (st.match) st.state = kSslServerFinished;
      } else if (hs != 12 && hs != 13 && hs != 14) {
        // Types 12 to 14 pass without effect; another type that gets here, such as a ClientHello,
        // ends the handshake.
        fail(st, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE");
        return Step::Failed;
      }
    } else if (type == kRecordChangeCipherSpec) {
      if (st.match && st.state != kSslStart) st.state = kSslServerCcs;
    }
    // Alerts and data records during the handshake are skipped whole.
    return Step::Next;
  });
}

bool QVServerSSLHandler(SslHandshakeState &st, const uint8_t *data, size_t n, std::vector<uint8_t> &toSend,
                        std::vector<uint8_t> &leftover) {
  walkRecords(st, data, n, leftover, [&](uint8_t type, const uint8_t *rec, size_t len) {
    if (type == kRecordHandshake && len >= 4 && rec[5] == kHsClientHello) {
      // The length test comes first so that the marker at 15 to 34 and the session id at 44 to 75
      // can be read.
      if (len < kClientHelloLen - kRecordHeader || std::memcmp(rec + 15, kClientMarker, 20) != 0) {
        fail(st, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE");
        return Step::Failed;
      }
      std::memcpy(st.clientRandom, rec + 11, 32);
      uint8_t hello[kServerHelloLen], ccs[kChangeCipherSpecLen], fin[kFinishedLen];
      for (int i = 0; i < 32; ++i) st.serverRandom[i] = static_cast<uint8_t>(0xa5 ^ i);
      BuildServerHello(st.serverRandom, rec + 44, hello);
      TxServerChangeCipherSpec(ccs);
      TxServerFinished(fin);
      toSend.insert(toSend.end(), hello, hello + sizeof hello);
      toSend.insert(toSend.end(), ccs, ccs + sizeof ccs);
      toSend.insert(toSend.end(), fin, fin + sizeof fin);
      // Completion needs ClientHello, ChangeCipherSpec and Finished in this order. A Finished
      // without the ChangeCipherSpec before it is ignored, and another ClientHello is answered
      // again and sets the order back to here.
      st.state = kSslHelloMatched;
    } else if (type == kRecordChangeCipherSpec) {
      if (st.state == kSslHelloMatched) st.state = kSslClientCcs;
    } else if (type == kRecordHandshake && len >= 4 && rec[5] == kHsFinished) {
      if (st.state == kSslClientCcs) {
        st.state = kSslComplete;
        return Step::Done;
      }
    }
    return Step::Next;
  });
  // Stays true on later calls, whose bytes walkRecords() passes straight to `leftover`.
  return st.state == kSslComplete;
}

size_t buildDataRecord(const uint8_t *packet, size_t len, std::vector<uint8_t> &out) {
  // The largest packet is 18432 - 3 = 18429 bytes. Refusing before the resize leaves `out`
  // unchanged and keeps the uint16_t cast below lossless.
  if (len + kDataFiller > kMaxRecordBody) return 0;
  const size_t start = out.size();
  // Appends behind what `out` already holds: a 1400-byte packet has a 1403-byte body and adds 1408
  // bytes.
  out.resize(start + kRecordHeader + kDataFiller + len);
  encapSSL(&out[start], static_cast<uint16_t>(len + kDataFiller), kRecordAppData);
  out[start + 5] = out[start + 6] = out[start + 7] = 0;
  std::memcpy(&out[start + 8], packet, len);
  return kRecordHeader + kDataFiller + len;
}

void RecordReader::feed(const uint8_t *data, size_t n) {
  // Consumed bytes are removed only when nothing else is left or more than 65536 have gathered,
  // which avoids moving the rest on each read. Pointers in an earlier DataPacket do not survive
  // this call.
  if (pos_ != 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

RecordReader::Result RecordReader::next(DataPacket *out) {
  if (buf_.size() - pos_ < kRecordHeader) return NeedMore;
  const uint8_t *rec = &buf_[pos_];
  const uint8_t type = rec[0];
  const size_t len = be16(rec + 3);
  // pos_ does not move on a framing error, so further calls report the same error.
  if (type < kRecordChangeCipherSpec || type > kRecordAppData || rec[1] != 3 || len > kMaxRecordBody)
    return FramingError;
  if (buf_.size() - pos_ < kRecordHeader + len) return NeedMore;
  pos_ += kRecordHeader + len;  // whatever happens below, this record is consumed
  auto skip = [&]() {
    ++skipped_;
    return Skipped;
  };
  // 28 is the smallest IPv4 header (20) plus the UDP header (8); a shorter body could not be read
  // safely below.
  if (type != kRecordAppData || len < kDataFiller + 28) return skip();
  const uint8_t *ip = rec + kRecordHeader + kDataFiller;
  const size_t room = len - kDataFiller;
  if ((ip[0] >> 4) != 4) return skip();
  const size_t ihl = (ip[0] & 0x0f) * 4u;
  const size_t total = be16(ip + 2);
  // `total` may be smaller than `room`, and the surplus is ignored. With a 20-byte header and a
  // total of 128, the payload is 128 - 20 - 8 = 100 bytes.
  if (ihl < 20 || total < ihl + 8 || total > room || ip[9] != 17) return skip();
  const uint8_t *udp = ip + ihl;
  const size_t payloadLen = total - ihl - 8;
  // The marker test below reads four bytes, so shorter payloads, such as one-byte keepalives, are
  // skipped.
  if (payloadLen < 4) return skip();
  const uint8_t *payload = udp + 8;
  // The packet is not copied: these pointers lead into buf_. `out` is written only when Packet is
  // returned.
  out->ip = ip;
  out->ipLen = total;
  out->srcAddr = (uint32_t{ip[12]} << 24) | (uint32_t{ip[13]} << 16) | (uint32_t{ip[14]} << 8) | ip[15];
  out->srcPort = be16(udp);
  out->udpPayload = payload;
  out->udpPayloadLen = payloadLen;
  // ESP starts with its SPI, and zero is not a valid SPI on the wire, so four zero bytes mark IKE.
  const bool marker = payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
  out->kind = marker ? DataPacket::Ike : DataPacket::Esp;
  return Packet;
}

} // namespace kova::tunnel::transport

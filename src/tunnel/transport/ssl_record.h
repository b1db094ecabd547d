// The TCP 443 transport's wire format: TLS-shaped records that carry no encryption of their own.
// A short handshake (ClientHello with the product marker, ServerHello, ChangeCipherSpec and
// Finished) opens the stream; afterwards every IPv4 packet (IKE behind the non-ESP marker, or
// UDP-encapsulated ESP) travels in one application-data record behind 3 filler bytes.
// Plain functions and small value types; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::tunnel::transport {

enum : uint8_t {
  kRecordChangeCipherSpec = 20,
  kRecordAlert = 21,
  kRecordHandshake = 22,
  kRecordAppData = 23,
};
enum : uint8_t { kHsClientHello = 1, kHsServerHello = 2, kHsFinished = 20 };

constexpr size_t kRecordHeader = 5;
constexpr size_t kDataFiller = 3;
constexpr size_t kClientHelloLen = 82;
constexpr size_t kServerHelloLen = 79;
constexpr size_t kClientFinishLen = 27;  // ChangeCipherSpec record + Finished record
constexpr size_t kChangeCipherSpecLen = 6;
constexpr size_t kFinishedLen = 21;
// Largest record we accept: a TLS record's limit plus room for its expansion.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr char kClientMarker[] = "Zarvo RAClient Encap";  // 20 characters

// Writes the 5-byte record header for `len` bytes following it; returns 5.
size_t encapSSL(uint8_t *hdr, uint16_t len, uint8_t type = kRecordAppData);
// The position just behind a record header.
inline const uint8_t *decapSSL(const uint8_t *record) { return record + kRecordHeader; }
// Seconds since 1970.
uint32_t gmt_time();

// Handshake states.
enum : int {
  kSslStart = 0,
  kSslHelloUnmatched = 2,
  kSslServerFinished = 9,
  kSslClientCcs = 10,
  kSslHelloMatched = 11,
  kSslServerCcs = 12,
  kSslComplete = 13,
  kSslFailed = 14,
};

struct SslHandshakeState {
  uint8_t clientRandom[32] = {};  // also the session id
  uint8_t serverRandom[32] = {};
  uint16_t suites[1] = {0x0000};
  uint8_t suiteCount = 1;
  int state = kSslStart;
  uint8_t match = 1;
  uint8_t expectedSession[33] = {};
  std::vector<uint8_t> pending;  // bytes of a record not complete yet
  const char *error = nullptr;   // label of the failure, for the log
};

// Builds the 82-byte ClientHello (fills the client random from `now`).
size_t QVBuildClientHello(SslHandshakeState &st, uint32_t now, uint8_t out[kClientHelloLen]);
// ChangeCipherSpec then Finished("Client Done"): 27 bytes.
size_t TxClientChangeCipherSpec(uint8_t out[kClientFinishLen]);
// Server role: 6 and 21 bytes.
size_t TxServerChangeCipherSpec(uint8_t out[kChangeCipherSpecLen]);
size_t TxServerFinished(uint8_t out[kFinishedLen]);
// Server role: a ServerHello echoing the client's session id.
size_t BuildServerHello(const uint8_t serverRandom[32], const uint8_t session[32], uint8_t out[kServerHelloLen]);

// Client side: takes the bytes of one read. Complete records are handled, a partial one is kept
// for the next read. When the ServerHello is handled the 27 bytes to send are appended to
// `toSend`. Once the state is complete, bytes behind the last handshake record are moved to
// `leftover` (they belong to the data phase). Every length is checked.
void QVClientSSLHandler(SslHandshakeState &st, const uint8_t *data, size_t n, std::vector<uint8_t> &toSend,
                        std::vector<uint8_t> &leftover);

// Server side of the same handshake (the test gateway uses it): returns true once the client's
// Finished arrived; ClientHello answers are appended to `toSend`.
bool QVServerSSLHandler(SslHandshakeState &st, const uint8_t *data, size_t n, std::vector<uint8_t> &toSend,
                        std::vector<uint8_t> &leftover);

// Frames one IPv4 packet as a data record: header, 3 zero filler bytes, the packet.
// Returns the record length, or 0 when the packet does not fit a record.
size_t buildDataRecord(const uint8_t *packet, size_t len, std::vector<uint8_t> &out);

// One packet taken from the data phase.
struct DataPacket {
  enum Kind { Ike, Esp } kind;
  const uint8_t *ip;   // the IPv4 packet
  size_t ipLen;        // its total length
  uint32_t srcAddr;    // host byte order
  uint16_t srcPort;    // host byte order
  const uint8_t *udpPayload;  // behind the UDP header (marker included for IKE)
  size_t udpPayloadLen;
};

// Splits the received byte stream into records, in order. Records are delimited by their
// header length; a record that is not a usable data record is skipped whole and counted.
class RecordReader {
public:
  enum Result { Packet, NeedMore, Skipped, FramingError };

  // Appends received bytes.
  void feed(const uint8_t *data, size_t n);
  // Takes the next record. Packet: *out is valid until the next call. FramingError: the stream
  // cannot be delimited any more (a header with an impossible length or type); the transport fails.
  Result next(DataPacket *out);

  size_t buffered() const { return buf_.size() - pos_; }
  uint64_t skipped() const { return skipped_; }

private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t skipped_ = 0;
};

} // namespace kova::tunnel::transport

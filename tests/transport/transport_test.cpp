// TCP 443 record format and stream: handshake bytes, record splitting, ordering and limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/poll_event_loop.h"
#include "tunnel/transport/ssl_record.h"
#include "tunnel/transport/ssl_stream.h"

using namespace kova::tunnel::transport;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// An IPv4/UDP packet; esp selects a non-zero SPI, otherwise the non-ESP marker.
Bytes ipPacket(size_t payload, bool esp, uint8_t tag = 0) {
  // The 28 is a 20-byte IPv4 header plus an 8-byte UDP header, so the UDP payload starts at offset
  // 28. Checksums and the destination address and port stay zero. With `payload` 30 both length
  // fields follow from it: 58 in bytes 2-3 and 38 in bytes 24-25, high byte first.
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 8;
  p[9] = 17;
  p[12] = 10; p[13] = 9; p[14] = 8; p[15] = 7;
  p[20] = 0x11; p[21] = 0x94;
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  // Offset 31 is the last of the payload's first four bytes. Left at zero, those four bytes are
  // the non-ESP marker and the packet counts as IKE, which is also what an ESP request with under
  // four bytes of payload gives.
  if (esp && payload >= 4) p[31] = 0x42;
  if (payload > 4) p[32] = tag;
  return p;
}

// The packet starts at offset 8 of the result, behind a five-byte record header and three zero
// bytes. Tests that damage a packet inside its record count from there.
Bytes record(const Bytes &pkt) {
  Bytes r;
  buildDataRecord(pkt.data(), pkt.size(), r);
  return r;
}

// The server's answer in wire order: ServerHello, ChangeCipherSpec, Finished. It reads
// `client.clientRandom`, so callers build the ClientHello into the same state first.
Bytes serverFlight(const SslHandshakeState &client) {
  uint8_t hello[kServerHelloLen], ccs[kChangeCipherSpecLen], fin[kFinishedLen], rnd[32] = {1, 2, 3};
  BuildServerHello(rnd, client.clientRandom, hello);
  TxServerChangeCipherSpec(ccs);
  TxServerFinished(fin);
  Bytes b(hello, hello + sizeof hello);
  b.insert(b.end(), ccs, ccs + sizeof ccs);
  b.insert(b.end(), fin, fin + sizeof fin);
  return b;
}

} // namespace

TEST(SslRecordTest, ClientHelloAndFinishLayout) {
  SslHandshakeState st;
  uint8_t h[kClientHelloLen];
  // The nested lengths add up: 5 for the record header plus 77 is 82, and 77 is a 4-byte message
  // header plus 73 of body.
  ASSERT_EQ(QVBuildClientHello(st, 0x11223344, h), 82u);
  EXPECT_EQ(Bytes(h, h + 11), (Bytes{22, 3, 1, 0, 77, 1, 0, 0, 73, 3, 1}));
  EXPECT_EQ(Bytes(h + 11, h + 15), (Bytes{0x44, 0x33, 0x22, 0x11}));  // time, little-endian
  EXPECT_EQ(std::memcmp(h + 15, "Zarvo RAClient Encap", 20), 0);
  EXPECT_EQ(h[35], 0);
  EXPECT_EQ(h[43], 32);
  // The 32-byte session id at offset 44 repeats the 32-byte random at offset 11, so the time and
  // the text appear twice in the message.
  EXPECT_EQ(std::memcmp(h + 11, h + 44, 32), 0);
  // The tail offers one cipher suite, number zero, and one compression method, null. It begins at
  // 76 because 5 + 4 + 2 + 32 + 1 + 32 bytes come before it.
  EXPECT_EQ(Bytes(h + 76, h + 82), (Bytes{0, 2, 0, 0, 1, 0}));
  uint8_t f[kClientFinishLen];
  // Two records in one buffer: 6 bytes of ChangeCipherSpec and 21 of handshake. The latter's body
  // is 12 bytes, which is the 11 characters of the text and its terminating zero, so the string
  // comparison below stays inside the buffer.
  ASSERT_EQ(TxClientChangeCipherSpec(f), 27u);
  EXPECT_EQ(Bytes(f, f + 15), (Bytes{20, 3, 1, 0, 1, 1, 22, 3, 1, 0, 16, 20, 0, 0, 12}));
  EXPECT_STREQ(reinterpret_cast<const char *>(f + 15), "Client Done");
  // A data record of a 120-byte packet: length field 123, 128 bytes in all.
  const Bytes r = record(ipPacket(92, true));
  // 123 is the 120-byte packet and the three zero bytes before it; the five header bytes are not
  // counted.
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{23, 3, 1, 0, 123, 0, 0, 0}));
}

TEST(SslRecordTest, HandshakeAccumulatesAndHandsOverTheRest) {
  // The whole server flight plus two data records, delivered one byte at a time.
  SslHandshakeState st;
  uint8_t hello[kClientHelloLen];
  QVBuildClientHello(st, 1, hello);
  Bytes wire = serverFlight(st);
  const Bytes r1 = record(ipPacket(40, false, 1)), r2 = record(ipPacket(60, true, 2));
  wire.insert(wire.end(), r1.begin(), r1.end());
  wire.insert(wire.end(), r2.begin(), r2.end());
  Bytes toSend, leftover;
  // The calls go on after the handshake has completed, with neither vector cleared, so every later
  // byte has to end up in `leftover` in order.
  for (uint8_t b : wire) QVClientSSLHandler(st, &b, 1, toSend, leftover);
  EXPECT_EQ(st.state, kSslComplete);
  EXPECT_EQ(st.match, 0);  // the server echoed a session the client did not expect
  // As `toSend` collects over all the calls, 27 also shows that the client's closing records were
  // queued once and not again for each later byte.
  EXPECT_EQ(toSend.size(), 27u);
  RecordReader reader;
  reader.feed(leftover.data(), leftover.size());
  DataPacket p{};
  int ike = 0, esp = 0;
  // Skipped records keep the loop going; running out of bytes or a framing error ends it.
  for (;;) {
    const auto r = reader.next(&p);
    if (r == RecordReader::Packet) (p.kind == DataPacket::Ike ? ike : esp)++;
    else if (r != RecordReader::Skipped) break;
  }
  EXPECT_EQ(ike, 1);
  EXPECT_EQ(esp, 1);
  // Both records were still in `leftover`, so the client is complete as soon as it has the
  // ServerHello and does not wait for them.
  EXPECT_EQ(reader.skipped(), 2u);  // the server's ChangeCipherSpec and Finished
}

TEST(SslRecordTest, HandshakeRefusesBadRecords) {
  struct Case { Bytes wire; const char *label; };
  // The lengths agree with each other (10 is 4 + 6), so only the size of the body gives it away:
  // six bytes cannot hold a version and a 32-byte random.
  Bytes shortHello = {22, 3, 1, 0, 10, 2, 0, 0, 6, 3, 1, 0, 0, 0, 0};
  // The last two rows are an empty message of type 11 and a record with one byte where a message
  // header takes four. An empty message of type 13 is not an error and is skipped further down.
  const Case cases[] = {
      {{24, 3, 1, 0, 0}, "KOVA_ERROR_SSL_INVALID_RECORD"},
      {{22, 3, 1, 0xff, 0xff}, "KOVA_ERROR_SSL_INVALID_RECORD"},   // longer than any record
      {shortHello, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE"},      // ServerHello cut short
      {{22, 3, 1, 0, 4, 11, 0, 0, 0}, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE"},
      {{22, 3, 1, 0, 1, 2}, "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE"},
  };
  for (const auto &c : cases) {
    // Each case gets a new state, so one failure cannot stand in for the next.
    SslHandshakeState st;
    Bytes toSend, leftover;
    QVClientSSLHandler(st, c.wire.data(), c.wire.size(), toSend, leftover);
    EXPECT_EQ(st.state, kSslFailed);
    EXPECT_STREQ(st.error, c.label);
    EXPECT_TRUE(toSend.empty());
  }
  // Records the handshake does not need are skipped whole, not by their header only.
  SslHandshakeState st;
  uint8_t hello[kClientHelloLen];
  QVBuildClientHello(st, 1, hello);
  // If only the five header bytes were dropped, the parser would next read 22, 3, 22, 3, 1 as a
  // header with length 769 and lose its place in the stream.
  Bytes wire = {21, 3, 1, 0, 2, 22, 3};  // an alert whose body looks like a record header
  Bytes cert = {22, 3, 1, 0, 4, 13, 0, 0, 0};
  wire.insert(wire.end(), cert.begin(), cert.end());
  const Bytes flight = serverFlight(st);
  wire.insert(wire.end(), flight.begin(), flight.end());
  Bytes toSend, leftover;
  QVClientSSLHandler(st, wire.data(), wire.size(), toSend, leftover);
  EXPECT_EQ(st.state, kSslComplete);
}

TEST(SslRecordTest, ReaderSplitsSkipsAndStopsOnFraming) {
  RecordReader r;
  const Bytes a = record(ipPacket(30, true, 1)), b = record(ipPacket(500, false, 2));
  Bytes notV4 = record(ipPacket(30, true));
  // The first byte of the IP header now says version 6. The record's own length is untouched,
  // which is what lets the reader step over it to the next record.
  notV4[8] = 0x60;
  Bytes tooLong = record(ipPacket(30, true));
  tooLong[8 + 3] = 200;  // IPv4 total length past the record
  Bytes wire = a;
  wire.insert(wire.end(), notV4.begin(), notV4.end());
  wire.insert(wire.end(), tooLong.begin(), tooLong.end());
  wire.insert(wire.end(), b.begin(), b.end());
  // Split in the middle of the last record.
  r.feed(wire.data(), wire.size() - 100);
  DataPacket p{};
  ASSERT_EQ(r.next(&p), RecordReader::Packet);
  EXPECT_EQ(p.kind, DataPacket::Esp);
  // 58 is 28 bytes of headers and 30 of payload. The address below is in host order.
  EXPECT_EQ(p.ipLen, 58u);
  EXPECT_EQ(p.srcAddr, 0x0a090807u);
  EXPECT_EQ(p.srcPort, 4500);
  EXPECT_EQ(r.next(&p), RecordReader::Skipped);
  EXPECT_EQ(r.next(&p), RecordReader::Skipped);
  // The last record is 536 bytes long (8 + 28 + 500) and 436 of them are here. The reader must
  // keep those until the rest is fed.
  EXPECT_EQ(r.next(&p), RecordReader::NeedMore);
  r.feed(wire.data() + wire.size() - 100, 100);
  ASSERT_EQ(r.next(&p), RecordReader::Packet);
  EXPECT_EQ(p.kind, DataPacket::Ike);
  EXPECT_EQ(p.udpPayloadLen, 500u);
  EXPECT_EQ(r.next(&p), RecordReader::NeedMore);
  // A header that cannot be a record ends the stream instead of stalling it.
  const Bytes junk = {0x47, 0x45, 0x54, 0x20, 0x2f};
  // The buffer was empty, so these five bytes sit exactly where a record header belongs and are
  // enough to judge it.
  r.feed(junk.data(), junk.size());
  EXPECT_EQ(r.next(&p), RecordReader::FramingError);
}

namespace {

// The gateway's side of a socket pair: answers the handshake, then hands records back.
struct PeerServer {
  // Owned from construction on: the destructor closes it, so a test must not close the same end
  // itself.
  int fd;
  std::thread t;
  std::atomic<bool> stop{false};
  explicit PeerServer(int f) : fd(f) {}
  ~PeerServer() {
    stop = true;
    if (t.joinable()) t.join();
    ::close(fd);
  }
  // Blocks until the handshake is done, fails or the other end closes, so it runs on another
  // thread than the client's open call. Bytes that arrive behind the handshake go into a local
  // `leftover` and are dropped, so callers wait for it to return before they send records.
  bool handshake() {
    SslHandshakeState st;
    Bytes toSend, leftover;
    uint8_t buf[1024];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      // Emptied each round so that an answer already sent is not sent again.
      toSend.clear();
      const bool done = QVServerSSLHandler(st, buf, static_cast<size_t>(n), toSend, leftover);
      // Sent before either result is looked at, so an answer made by the final call still goes
      // out.
      if (!toSend.empty()) ::send(fd, toSend.data(), toSend.size(), MSG_NOSIGNAL);
      if (done) return true;
      if (st.state == kSslFailed) return false;
    }
  }
};

} // namespace

TEST(SslStreamTest, RecordsStayInOrderWhileThePeerIsSlow) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The 400 records below are 1036 bytes each, about 414 KB, far more than this buffer takes.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  PeerServer peer(sv[1]);
  std::atomic<bool> hsOk{false};
  std::thread hs([&] { hsOk = peer.handshake(); });
  kova::platform::PollEventLoop loop;  // outlives the stream, which unwatches on close
  SslStream s;
  ASSERT_EQ(s.openOnSocket(sv[0], 2000ms), 0) << s.error();
  // The handshake must have let go of the socket before the first record is sent, or it could
  // swallow that record.
  hs.join();
  ASSERT_TRUE(hsOk);
  bool failed = false;
  s.attach(loop, [](const DataPacket &) {}, [&](int32_t, const char *) { failed = true; });
  // The peer is not reading: the socket fills, records queue in the cache.
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    Bytes p = ipPacket(1000, true);
    // The sequence number goes low byte first behind the four SPI bytes: 399 becomes 0x8f, 0x01.
    // The reader finds it at payload offsets 4 and 5.
    p[32] = static_cast<uint8_t>(i);
    p[33] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(s.send(p.data(), p.size()));
  }
  // Without this the test could pass with no record ever having waited in the cache. Note that
  // `send` reported success for the waiting ones too.
  EXPECT_GT(s.cached(), 0u);
  // Now the peer reads everything; every record arrives whole and in order.
  std::atomic<int> got{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    RecordReader r;
    uint8_t buf[8192];
    DataPacket p{};
    while (got < kCount) {
      const ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      r.feed(buf, static_cast<size_t>(n));
      // One read can hold several records and part of another, so everything whole is taken out
      // before the next blocking read.
      for (auto res = r.next(&p); res != RecordReader::NeedMore; res = r.next(&p)) {
        // The handshake consumed the client's closing records, so anything other than a packet
        // here is an error.
        if (res != RecordReader::Packet) { inOrder = false; continue; }
        const int seq = p.udpPayload[4] | (p.udpPayload[5] << 8);
        if (seq != got) inOrder = false;
        ++got;
      }
    }
  });
  // The cache empties only as this loop runs, while the other thread reads; `got` is atomic
  // because both threads use it.
  loop.runUntil([&] { return got >= kCount || failed; }, 5000ms);
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(got.load(), kCount);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(s.cached(), 0u);
}

TEST(SslStreamTest, ReceivedRecordsReachTheCallbackAndFramingErrorsFail) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  PeerServer peer(sv[1]);
  std::thread hs([&] { peer.handshake(); });
  kova::platform::PollEventLoop loop;
  SslStream s;
  ASSERT_EQ(s.openOnSocket(sv[0], 2000ms), 0);
  hs.join();
  std::vector<DataPacket::Kind> kinds;
  int32_t failCode = 0;
  s.attach(loop, [&](const DataPacket &p) { kinds.push_back(p.kind); },
           [&](int32_t code, const char *) { failCode = code; });
  Bytes wire = record(ipPacket(100, false));
  const Bytes esp = record(ipPacket(100, true));
  wire.insert(wire.end(), esp.begin(), esp.end());
  // It goes out in the same write as the two good records, which must still be delivered before
  // the failure is reported.
  wire.insert(wire.end(), {0x99, 0x99, 0x99, 0x99, 0x99});  // garbage header
  ::send(sv[1], wire.data(), wire.size(), MSG_NOSIGNAL);
  loop.runUntil([&] { return failCode != 0; }, 3000ms);
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], DataPacket::Ike);
  EXPECT_EQ(kinds[1], DataPacket::Esp);
  EXPECT_EQ(failCode, -14975);
  // The test never calls `close`: the framing error alone shuts the stream.
  EXPECT_FALSE(s.isOpen());
}

TEST(SslStreamTest, HandshakeHasATimeLimit) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // the peer never answers
  SslStream s;
  const auto t0 = std::chrono::steady_clock::now();
  // The other end stays open until after this check, since a closed one would end the wait early
  // for another reason.
  EXPECT_EQ(s.openOnSocket(sv[0], 300ms), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(s.isOpen());
  ::close(sv[1]);
}

// A proxy on loopback: reads one request header, answers it, and when the answer opens the
// tunnel plays the gateway's side of the handshake on the same connection.
TEST(SslStreamTest, OpensThroughAnHttpProxyWithConnect) {
  struct Case {
    const char *answer;  // nullptr: close without answering; "" : never answer
    // What `open` must return: zero, or a positive errno value.
    int rc;
  };
  // A refusal and an answer that is not HTTP give the same error, while a closed connection and
  // silence each have their own.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", ECONNREFUSED},
      {"SSH-2.0-not-a-proxy\r\n\r\n", ECONNREFUSED},
      {nullptr, ECONNRESET},
      {"", ETIMEDOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(closed)");
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero, so the kernel picks a free one, and `getsockname` reads it back for the
    // client to use.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    socklen_t alen = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen);
    std::string request;
    std::atomic<bool> done{false};
    std::thread proxy([&] {
      const int fd = ::accept(l, nullptr, nullptr);
      if (fd < 0) return;
      // Read a byte at a time to stop exactly at the blank line; a larger read could take
      // handshake bytes that `PeerServer` needs.
      char ch;
      while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) request.push_back(ch);
      if (c.answer == nullptr) {
        ::close(fd);
        return;
      }
      // The connection has to stay open until the client gives up, or this row would turn into the
      // closed one.
      if (*c.answer == 0) {
        while (!done) std::this_thread::sleep_for(10ms);
        ::close(fd);
        return;
      }
      ::send(fd, c.answer, std::strlen(c.answer), MSG_NOSIGNAL);
      PeerServer peer(fd);  // closes fd
      if (c.rc == 0) peer.handshake();
    });
    SslStream s;
    const HttpProxy hp{"127.0.0.1", ntohs(a.sin_port)};
    const int rc = s.open("gw.example.test", 443, c.answer && *c.answer == 0 ? 300ms : 3000ms, &hp);
    // Must come before the join, because in the silent case the proxy thread leaves its loop only
    // on this flag.
    done = true;
    proxy.join();
    ::close(l);
    EXPECT_EQ(rc, c.rc) << (s.error() ? s.error() : "");
    EXPECT_EQ(s.isOpen(), c.rc == 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The name reaches the proxy as text, even for the rows that fail.
    EXPECT_EQ(request.rfind("CONNECT gw.example.test:443 HTTP/1.1\r\nHost: gw.example.test:443\r\n", 0), 0u)
        << request;
  }
}

// The heartbeat's echo checksum and the engine's offered operations (log records). The
// heartbeat against a silent gateway runs in a private network namespace: see
// heartbeat_lab_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tunnel/heartbeat/kovaicmp.h"
#include "tunnel/heartbeat/offered_ops.h"
#include "support/buffer/qv_buffer.h"
#include "tunnel/engine/vpn_connection.h"

TEST(HeartbeatTest, ChecksumOfAnEchoRequest) {
  uint8_t p[18] = {8, 0, 0, 0, 0, 4, 0, 1};
  const uint16_t c = cksum(p, 18);
  std::memcpy(p + 2, &c, 2);
  EXPECT_EQ(cksum(p, 18), 0);
}

TEST(OfferedOpsTest, LogRecordsDrainTheBufferInPieces) {
  QVBuffer *log = QVCreateDymanicBuffer(64);
  std::string text(2500, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(QVAppendData(log, text.data(), text.size()), 0);
  set_engine_log_buffer(log);
  const auto recs = Plugin_VPNTunnelIPCReceivedMessage(nullptr, 7, 6);
  ASSERT_EQ(recs.size(), 3u);
  std::string joined;
  for (const auto &r : recs) {
    EXPECT_EQ(r.size(), 1032u);
    EXPECT_EQ(r[0], 6);
    joined += reinterpret_cast<const char *>(r.data() + 8);
  }
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(recs[0].data() + 8)), 1023u);
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(recs[2].data() + 8)), 454u);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(QVGetUsedBufSize(log), 0u);
  EXPECT_EQ(g_ipcSessionRef, 7u);
  // Type 3 is a bare record; 4, 5, 7 and unknown types give none.
  const auto three = Plugin_VPNTunnelIPCReceivedMessage(nullptr, 1, 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0][0], 3);
  for (int64_t t : {4, 5, 7, 0, 9}) EXPECT_TRUE(Plugin_VPNTunnelIPCReceivedMessage(nullptr, 1, t).empty());
  set_engine_log_buffer(nullptr);
  QVBufferFree(&log);
}

// Address helpers of the local-address layer and the device identifier row. Choosing the
// routed address runs in a private network namespace: see localaddr_lab_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel/localaddr/local_addr.h"

using namespace kova::tunnel::localaddr;

TEST(LocalAddrTest, IptolAndVendorIdRow) {
  EXPECT_EQ(iptol("10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(iptol("192.168.0.255"), 0xc0a800ffu);
  uint8_t row[20] = {};
  set_udid_vendor_id_row(row, sizeof row);
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  add_udid_to_vid(seven, 7);  // 20 < 7 + 14: nothing changes
  for (uint8_t b : row) EXPECT_EQ(b, 0);
  const uint8_t six[6] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
  add_udid_to_vid(six, 6);
  EXPECT_EQ(std::memcmp(row + 14, six, 6), 0);
  set_udid_vendor_id_row(nullptr, 0);
}

// Names in the engine's trace, and that secrets stay out of it.
#include <gtest/gtest.h>

#include "ike/core/ike.h"
#include "ike/core/ike_print.h"

namespace {

TEST(IkePrint, Names) {
  EXPECT_EQ(ike_name_p1_attr_value(3, 65005), "RSA-SIG-XAUTH-INIT");
  EXPECT_EQ(ike_name_p1_attr_value(3, 65002), "PRESHARED-KEY-XAUTH-RESP");
  EXPECT_EQ(ike_name_p1_attr_value(4, 19), "ECP256");
  // A value without a name prints as its number, so the trace still shows what arrived.
  EXPECT_EQ(ike_name_p1_attr_value(1, 99), "99");
  EXPECT_EQ(ike_name_payload(132), "FGMT");
  EXPECT_EQ(ike_name_payload(47), "CP");
  EXPECT_EQ(ike_name_exchange(32), "Quick");
  EXPECT_EQ(ike_name_notify(36136), "R-U-THERE");
  EXPECT_EQ(ike_name_notify(14), "NO-PROPOSAL-CHOSEN");
  EXPECT_EQ(ike_name_notify2(16436), "IKEV2_PPK_IDENTITY");
  EXPECT_EQ(ike_name_tfmid(3, 20), "ESP-AES-GCM-16");
  EXPECT_EQ(ike_name_cfgtype(106), "CFG_AUTH_FAILED");
  EXPECT_EQ(ike_name_p2_attr_value(4, 61443), "UDP-TUNNEL-DRAFTS");
}

TEST(IkePrint, ConfigurationAttributes) {
  const uint8_t addr[] = {10, 1, 2, 3};
  EXPECT_EQ(ike_format_cfgattr(1, 4, addr), "IP4_ADDRESS(10.1.2.3)");
  // Big-endian seconds: 0x0E10 is 3600.
  const uint8_t secs[] = {0, 0, 0x0e, 0x10};
  EXPECT_EQ(ike_format_cfgattr(5, 4, secs), "ADDR_EXP(3600 secs)");
  const uint8_t pw[] = {'s', 'e', 'c', 'r', 'e', 't'};
  // Each type here holds a secret. The text and its hex form, where 736563 is "sec", must both be
  // missing, since a fallback hex dump would leak it just as well.
  for (uint16_t t : {16, 103, 104, 16522, 16523, 16528, 16529}) {
    std::string s = ike_format_cfgattr(t, 6, pw);
    EXPECT_EQ(s.find("secret"), std::string::npos) << t;
    EXPECT_EQ(s.find("736563"), std::string::npos) << t;
    EXPECT_NE(s.find("(****)"), std::string::npos) << t;
  }
  const uint8_t user[] = {'b', 'o', 'b'};
  EXPECT_EQ(ike_format_cfgattr(16521, 3, user), "USER-NAME(\"bob\")");
  // Read as 16-bit attribute types, 1 and 3.
  const uint8_t supported[] = {0, 1, 0, 3};
  EXPECT_EQ(ike_format_cfgattr(14, 4, supported), "SUPPORTED(IP4_ADDRESS,IP4_DNS)");
  // A list: status basic attribute, then a password in variable form.
  const uint8_t list[] = {0xC0, 0x8F, 0x00, 0x01, 0x40, 0x8A, 0x00, 0x03, 'a', 'b', 'c'};
  // 0xC08F has the top bit set, so the value 1 follows directly; 0x408A has not, so a length of 3
  // and the password follow. A wrong step over the first would lose the second.
  EXPECT_EQ(ike_format_cfg_attrs(list, sizeof list), "STATUS(OK) USER-PASSWORD(****)");
}

} // namespace

namespace {

TEST(IkePrint, EventLines) {
  ikeEvt e{};
  e.type = IKE_EVT_ACQUIRE;
  e.mode = 2;
  e.selProto = 6;
  e.dstPort = 443;
  e.dstAddr.family = e.srcAddr.family = VSK_AF_INET;
  e.dstAddr.addr.v4 = 0xC0000201;
  e.srcAddr.addr.v4 = 0x0A000001;
  // Copies the whole address so that each selector gets its family; the lines below replace just
  // the numbers.
  e.dstSelStart = e.dstSelEnd = e.srcSelStart = e.srcSelEnd = e.dstAddr;
  e.dstSelStart.addr.v4 = 0xAC100000;
  e.dstSelEnd.addr.v4 = 0xAC10FFFF;
  e.srcSelStart.addr.v4 = e.srcSelEnd.addr.v4 = 0x0A000001;
  char buf[256];
  std::string line = PrintEvent(&e, buf, sizeof buf);
  // The source port was never set and prints as 0.
  EXPECT_NE(line.find("Acquire 172.16.0.0~172.16.255.255[443] < 10.0.0.1[0] tcp 192.0.2.1 << 10.0.0.1"),
            std::string::npos)
      << line;
  e.type = 9;
  EXPECT_NE(std::string(PrintEvent(&e, buf, sizeof buf)).find("Unknown"), std::string::npos);
}

} // namespace

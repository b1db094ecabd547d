// The engine entry and the configuration reader, driven through the IKE double.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ike_double/ike_double.h"
#include "platform/core/poll_event_loop.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "support/log/log_writer.h"
#include "support/log_fixture.h"
#include "support/secrets/aes256_crypter.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/test_env.h"

using kova::tunnel::ConfigDict;
using namespace std::chrono_literals;

namespace {

// The preshared key as baseConfig() offers it, in hex under psk_encrypted. ReadsKeysIntoTheRecord
// compares its plain text with m_psk, so a new value here needs a new expectation there.
constexpr const char *kPsk3des = "0102030405060708a37e8c7bc83728aa18f82d2729539224";
// The preshared key for the other key name, ak_psk_encrypted. It counts when psk_encrypted is
// absent; with both present the reader takes kPsk3des.
constexpr const char *kPskAes = "101112131415161718191a1b1c1d1e1fa3742af76764c22d86859dfc8234bbf0";

// Takes the place of the user interface and keeps each hook call in order. Since the calls are
// appended, comparing codes with a one-element vector proves both the code and that it was
// published exactly once; a test that provokes several refusals has to clear codes between them.
struct Recorder : PacketTunnelProviderHooks {
  std::vector<long> codes;
  std::vector<std::string> reasons;
  std::vector<QVVPNConnectionModel> models;
  std::vector<std::optional<std::string>> prompts;
  bool configureQVTunnelSettings(const QVVPNConnectionModel &m) override {
    models.push_back(m);
    return true;
  }
  void sendDisconnectStatusToUI(long code, const std::string &reason) override {
    codes.push_back(code);
    reasons.push_back(reason);
  }
  void askXAuthCredentailsToUI(const std::optional<std::string> &m) override { prompts.push_back(m); }
};

// One split network: "protectedtunnels" 1 and its two keys (a null leaves a key out).
void splitEntry(ConfigDict &c, const char *addr, const char *mask) {
  // A count of 1 makes the reader look for the keys with suffix 1, so an entry with a null address
  // or mask is announced but incomplete, which the outcome table expects to be refused.
  c["protectedtunnels"] = int64_t(1);
  if (addr)
    c["tunneladdr1"] = addr;
  if (mask)
    c["tunnelmask1"] = mask;
}

using kova::test::providerLog;

// Gives each test a fresh event loop, recorder and socket pair, and a reset IKE double. A test
// normally goes from baseConfig() through start(), which creates the record and then runs the
// reader, and afterwards looks at the global g_vpnconnection, the recorder, the mailbox and the
// double's call counts. Record and counts are global, so a test that starts more than once must
// dispose of the record and reset the double in between.
class TunnelEngine : public ::testing::Test {
protected:
  test_env::Home home;
  kova::platform::PollEventLoop loop;
  Recorder recorder;
  // The pair stands in for the tunnel device: tun[0] goes to the engine as TUNInterfaceFD, and the
  // test writes packets into tun[1]. The -1 values keep the closes in TearDown from hitting a real
  // descriptor if SetUp stops early.
  int tun[2] = {-1, -1};

  void SetUp() override {
    // The loop and the hooks are registered before a test makes its first engine call, because
    // even a refused start reports through the hooks.
    kova::platform::setMainLoop(&loop);
    PacketTunnelBridge::setTunnelSharedInstance(&recorder);
    ike_double::reset();
    // Datagram sockets keep packet boundaries, so one write on tun[1] is one packet on tun[0], as
    // with a tunnel device. Non-blocking mode makes a read with nothing queued return instead of
    // stalling the loop.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, tun), 0);
  }
  void TearDown() override {
    // The engine goes first, while the recorder is still registered and the descriptors are still
    // open. Several tests arrive here with the record already gone, so the dispose has to cope
    // with having none.
    Plugin_VPNTunnelDispose();
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
    close(tun[0]);
    close(tun[1]);
  }

  ConfigDict baseConfig() {
    // A configuration that reaches the connect as it stands, so a case that edits one key shows
    // the effect of that key alone. The server is a numeric address, which keeps name resolution
    // out of the result. The descriptor travels as text.
    return ConfigDict{{"TUNInterfaceFD", std::to_string(tun[0])},
                      {"serverAddress", "192.0.2.1"},
                      {"AuthenticationMethod", "Password"},
                      {"psk_encrypted", kPsk3des},
                      {"internaladdr", "10.20.0.1"}};
  }

  // Returns the status text left in the mailbox, or nothing when the mailbox cannot be opened, so
  // comparing it with a text fails in that case instead of crashing.
  std::optional<std::string> mailbox() {
    auto box = kova::platform::StatusMailbox::open();
    return box ? box->peek() : std::nullopt;
  }

  // Creates the record and reads the configuration; true when the connect was reached.
  bool start(const ConfigDict &config) {
    // A refusal here means that no record was made, so there is nothing for the reader to fill.
    if (!initializeNEData(config))
      return false;
    // The status is dropped because callers of start() judge by the connect count and the recorded
    // codes; RefusedValueNamesItsKeyAndIsTheReadersStatus calls the reader directly to check it.
    zarvoPacketTunnelConnect(config);
    // The count runs from the last ike_double::reset(). A second successful start without a reset
    // would make it 2 and return false here.
    return ike_double::calls().connect == 1;
  }
};

// Descriptor 0 is refused like a negative number, a word or a missing key. Each of them must leave
// no record, one published code and the same code in the mailbox.
TEST_F(TunnelEngine, StartWithoutUsableDescriptorFailsWithBadConfiguration) {
  for (std::optional<std::string> fd : {std::optional<std::string>(), std::optional<std::string>("0"),
                                        std::optional<std::string>("-3"), std::optional<std::string>("abc")}) {
    // The recorder outlives the rounds, and each round expects exactly one code.
    recorder.codes.clear();
    ConfigDict config = baseConfig();
    config.erase("TUNInterfaceFD");
    if (fd)
      config["TUNInterfaceFD"] = *fd;
    EXPECT_FALSE(initializeNEData(config));
    EXPECT_EQ(g_vpnconnection, nullptr);
    EXPECT_EQ(recorder.codes, std::vector<long>{-14967}) << fd.value_or("<absent>");
    EXPECT_EQ(mailbox(), "-14967");
  }
  // Checked after all four rounds: the descriptor is examined before the protocol is initialised,
  // so a bad one never gets that far.
  EXPECT_EQ(ike_double::calls().init, 0);
}

TEST_F(TunnelEngine, FailedProtocolInitPublishesItsCodeAndDropsTheRecord) {
  // The double returns this code from its initialisation, and the same number has to come out at
  // the hooks unchanged.
  ike_double::setInitResult(-14971);
  EXPECT_FALSE(initializeNEData(baseConfig()));
  EXPECT_EQ(g_vpnconnection, nullptr);
  EXPECT_EQ(recorder.codes, std::vector<long>{-14971});
  // The protocol is closed once even though its initialisation failed, so the cleanup of a failed
  // start includes that close.
  EXPECT_EQ(ike_double::calls().close, 1);
}

// Sends one packet of each family through the socket pair and compares what the transport got,
// byte for byte, with what was written.
TEST_F(TunnelEngine, OutboundPacketsReachTheTransportBehindTheFamilyHeader) {
  ASSERT_TRUE(initializeNEData(baseConfig()));
  std::vector<uint8_t> v4(1500, 0xab), v6(80, 0xcd);
  // The upper four bits of the first byte carry the IP version: 0x45 is version 4 with a header of
  // 5 words, 0x60 is version 6. The rest is filler, different for each packet so that a mix-up
  // would show.
  v4[0] = 0x45;
  v6[0] = 0x60;
  ASSERT_EQ(write(tun[1], v4.data(), v4.size()), 1500);
  ASSERT_EQ(write(tun[1], v6.data(), v6.size()), 80);
  // The packets move only while the loop runs. The two-second limit ends the wait if one is lost.
  loop.runUntil([] { return ike_double::calls().apply == 2; }, 2s);
  // The loop may have stopped on its time limit, so the count is asserted before applied[0] and
  // applied[1] are indexed.
  ASSERT_EQ(ike_double::calls().apply, 2);
  EXPECT_EQ(ike_double::calls().applied[0], v4);
  EXPECT_EQ(ike_double::calls().applied[1], v6);
  // This header belongs to the second packet, the IPv6 one. The double reports it apart from the
  // packet, which is why applied equals the written bytes without a prefix.
  EXPECT_EQ(ike_double::calls().lastHeader, (std::vector<uint8_t>{0, 0, 0, 30}));
}

// Each case changes one aspect of baseConfig() and states the outcome: 0 for reaching the connect
// in silence, otherwise the single code that is published. Together they fix the accepted
// spellings and the edges, for instance numTransforms 64 passes and 65 does not, and ikeversion
// takes 2, " 2" and 2.0 but not 1.5 or a flag.
TEST_F(TunnelEngine, ConfigurationReaderOutcomes) {
  struct Case {
    const char *name;
    std::function<void(ConfigDict &)> edit;
    long code;  // 0: the connect is reached and nothing is published
  } cases[] = {
      {"valid", [](ConfigDict &) {}, 0},
      {"lower-case method", [](ConfigDict &c) { c["AuthenticationMethod"] = "password"; }, 0},
      {"no server", [](ConfigDict &c) { c.erase("serverAddress"); }, -14967},
      {"no method", [](ConfigDict &c) { c.erase("AuthenticationMethod"); }, -14967},
      {"unresolvable server", [](ConfigDict &c) { c["serverAddress"] = "no-such-host.invalid"; }, -14974},
      {"empty server", [](ConfigDict &c) { c["serverAddress"] = ""; }, -14974},
      {"unknown method", [](ConfigDict &c) { c["AuthenticationMethod"] = "Token"; }, -14967},
      {"negative protectedtunnels", [](ConfigDict &c) { c["protectedtunnels"] = int64_t(-1); }, -14967},
      {"ikeversion 3", [](ConfigDict &c) { c["ikeversion"] = int64_t(3); }, -14967},
      {"ikeversion 257", [](ConfigDict &c) { c["ikeversion"] = int64_t(257); }, -14967},
      {"ikeversion -1", [](ConfigDict &c) { c["ikeversion"] = "-1"; }, -14967},
      {"ikeversion 2", [](ConfigDict &c) { c["ikeversion"] = int64_t(2); }, 0},
      {"ikeversion as text 2", [](ConfigDict &c) { c["ikeversion"] = " 2"; }, 0},
      {"ikeversion 2.0", [](ConfigDict &c) { c["ikeversion"] = 2.0; }, 0},
      {"ikeversion 0", [](ConfigDict &c) { c["ikeversion"] = int64_t(0); }, -14967},
      {"ikeversion as other text", [](ConfigDict &c) { c["ikeversion"] = "IKEv2"; }, -14967},
      {"ikeversion as a flag", [](ConfigDict &c) { c["ikeversion"] = true; }, -14967},
      {"ikeversion 1.5", [](ConfigDict &c) { c["ikeversion"] = 1.5; }, -14967},
      // A list arrives from the provider's dictionary as an empty text.
      {"protectedtunnels as a list", [](ConfigDict &c) { c["protectedtunnels"] = ""; }, -14967},
      {"protectedtunnels as a flag", [](ConfigDict &c) { c["protectedtunnels"] = true; }, -14967},
      {"protectedtunnels as text 1", [](ConfigDict &c) {
         // The count is accepted as text as well as a number, and it still requires the address
         // and mask that go with it.
         c["protectedtunnels"] = "1";
         c["tunneladdr1"] = "10.1.0.0";
         c["tunnelmask1"] = "255.255.0.0";
       }, 0},
      {"split mask not contiguous", [](ConfigDict &c) { splitEntry(c, "10.1.0.0", "255.0.255.0"); }, -14967},
      {"split mask as a prefix length", [](ConfigDict &c) { splitEntry(c, "10.1.0.0", "16"); }, -14967},
      {"split mask missing", [](ConfigDict &c) { splitEntry(c, "10.1.0.0", nullptr); }, -14967},
      {"split address a host name", [](ConfigDict &c) { splitEntry(c, "intranet.example", "255.255.0.0"); }, -14967},
      {"split address IPv6", [](ConfigDict &c) { splitEntry(c, "fd00::", "255.255.0.0"); }, -14967},
      {"split address missing", [](ConfigDict &c) { splitEntry(c, nullptr, "255.255.0.0"); }, -14967},
      {"split host route", [](ConfigDict &c) { splitEntry(c, "10.1.2.3", "255.255.255.255"); }, 0},
      {"transforms -1", [](ConfigDict &c) { c["transforms"] = int64_t(-1); }, -14967},
      {"transforms above 32 bits", [](ConfigDict &c) { c["transforms"] = int64_t(1) << 32; }, -14967},
      {"transforms as text", [](ConfigDict &c) { c["transforms"] = "all"; }, -14967},
      {"transforms 32768", [](ConfigDict &c) { c["transforms"] = int64_t(32768); }, 0},
      {"transforms at the 32-bit top", [](ConfigDict &c) { c["transforms"] = int64_t(INT32_MAX); }, 0},
      {"protectedtunnels 1025", [](ConfigDict &c) { c["protectedtunnels"] = int64_t(1025); }, -14967},
      {"numTransforms 65", [](ConfigDict &c) { c["numTransforms"] = "65"; }, -14967},
      {"numTransforms 64", [](ConfigDict &c) { c["numTransforms"] = "64"; }, 0},
      {"numTransforms negative reads as none", [](ConfigDict &c) { c["numTransforms"] = "-3"; }, 0},
      {"unknown encryption", [](ConfigDict &c) { c["KovaEncryptionAlgorithm"] = int64_t(99); }, -14967},
      {"AES-256 encryption", [](ConfigDict &c) { c["KovaEncryptionAlgorithm"] = "32"; }, 0},
      {"3DES encryption", [](ConfigDict &c) { c["KovaEncryptionAlgorithm"] = int64_t(5); }, 0},
      {"IKEv1 hash of IKEv2", [](ConfigDict &c) {
         // The hash numbers depend on the IKE version: 12 is refused here with version 1 and
         // accepted below with version 2, so the two keys have to be judged together.
         c["ikeversion"] = "1";
         c["KovaHashAlgorithm"] = "12";
       }, -14967},
      {"IKEv1 SHA2-256", [](ConfigDict &c) {
         c["ikeversion"] = "1";
         c["KovaHashAlgorithm"] = "4";
       }, 0},
      {"IKEv2 SHA2-256", [](ConfigDict &c) {
         c["ikeversion"] = "2";
         c["KovaHashAlgorithm"] = "12";
       }, 0},
      {"unknown hash", [](ConfigDict &c) { c["KovaHashAlgorithm"] = int64_t(3); }, -14967},
      {"unknown authentication type", [](ConfigDict &c) { c["authentication"] = "7"; }, -14967},
      {"authentication as text", [](ConfigDict &c) { c["authentication"] = "psk"; }, -14967},
      {"EAP-MSCHAPv2 authentication", [](ConfigDict &c) { c["authentication"] = "26"; }, 0},
      {"server with an embedded zero", [](ConfigDict &c) { c["serverAddress"] = std::string("192.0.2.1\0evil", 14); },
       -14967},
      {"certificate without reference", [](ConfigDict &c) { c["AuthenticationMethod"] = "Certificate"; }, -14967},
      {"certificate", [](ConfigDict &c) {
         // This method needs certificateRef as bytes; the case before it shows that the method
         // without the reference is refused.
         c["AuthenticationMethod"] = "Certificate";
         c["certificateRef"] = kova::tunnel::ConfigBytes{0x30, 0x82, 0x01};
       }, 0},
      {"undecryptable psk", [](ConfigDict &c) { c["psk_encrypted"] = "0102030405060708a37e8c7bc837"; }, -14967},
      {"internal address host name", [](ConfigDict &c) { c["internaladdr"] = "gw.example"; }, -14967},
      {"internal address IPv6", [](ConfigDict &c) { c["internaladdr"] = "fe80::1"; }, -14967},
      {"no internal address", [](ConfigDict &c) { c.erase("internaladdr"); }, -14967},
      {"undecryptable xauth password", [](ConfigDict &c) { c["xauthpassword"] = "00ff"; }, -14982},
  };
  for (const auto &c : cases) {
    // start() wants a connect count of exactly 1, so the count of the previous case must be gone.
    ike_double::reset();
    recorder.codes.clear();
    ConfigDict config = baseConfig();
    c.edit(config);
    bool connected = start(config);
    if (c.code == 0) {
      EXPECT_TRUE(connected) << c.name;
      // Reaching the connect is not enough: an accepted configuration must not publish a code
      // along the way.
      EXPECT_TRUE(recorder.codes.empty()) << c.name;
    } else {
      EXPECT_FALSE(connected) << c.name;
      // Comparing the whole vector also catches a refusal that is published twice.
      EXPECT_EQ(recorder.codes, std::vector<long>{c.code}) << c.name;
    }
    // Drops the record, if this case left one, so that the next start() begins without it.
    Plugin_VPNTunnelDispose();
  }
}

// The refusal of a split network says which setting to mend.
TEST_F(TunnelEngine, RefusedSplitEntryNamesItsKey) {
  struct Case {
    const char *addr, *mask, *line;
  } cases[] = {
      {"10.1.0.0", "255.0.255.0", "tunnelmask1 \"255.0.255.0\" is no contiguous IPv4 mask: refused"},
      {"intranet.example", "255.255.0.0", "tunneladdr1 \"intranet.example\" is no IPv4 address: refused"},
  };
  for (const Case &c : cases) {
    ConfigDict config = baseConfig();
    splitEntry(config, c.addr, c.mask);
    // The log keeps growing over the tests, so only the text after this offset is searched.
    // Otherwise a line from an earlier case could satisfy the check.
    const size_t before = providerLog().size();
    EXPECT_FALSE(start(config));
    EXPECT_NE(providerLog().substr(before).find(c.line), std::string::npos) << c.line;
    Plugin_VPNTunnelDispose();
    ike_double::reset();
  }
}

// A refused authentication type names itself in the words that go with the code: the person
// learns what the profile asked for, not only that the configuration is invalid.
TEST_F(TunnelEngine, ARefusedAuthenticationTypeSaysWhich) {
  (void)PacketTunnelBridge::sharedInstance().takeDisconnectDetail();
  ConfigDict config = baseConfig();
  // The outcome table refuses the same value with the same code; here it is the accompanying words
  // that matter.
  config["authentication"] = "7";
  EXPECT_FALSE(start(config));
  EXPECT_EQ(recorder.codes, std::vector<long>{-14967});
  // The detail is fetched from the shared bridge, which outlives a single test. That is why the
  // test took out any older detail before it started.
  const std::string detail = PacketTunnelBridge::sharedInstance().takeDisconnectDetail();
  EXPECT_NE(detail.find("authentication type 7"), std::string::npos) << detail;
  EXPECT_NE(detail.find("does not support"), std::string::npos) << detail;
}

// The reader answers with the status it published, and the log names the refused key.
TEST_F(TunnelEngine, RefusedValueNamesItsKeyAndIsTheReadersStatus) {
  // Holds one refused value per key with three things that must agree: the published code, the
  // reader's return value and the log line. Numbers appear bare in the line, while refused texts
  // appear in quotes.
  struct Case {
    const char *key;
    kova::tunnel::ConfigValue value;
    long code;
    const char *line;
  } cases[] = {
      {"ikeversion", int64_t(3), -14967, "ikeversion 3 is out of range: refused"},
      {"transforms", "all", -14967, "transforms holds no whole number: refused"},
      {"KovaHashAlgorithm", int64_t(3), -14967, "KovaHashAlgorithm 3 is out of range: refused"},
      {"numTransforms", "65", -14967, "numTransforms 65 is out of range: refused"},
      {"protectedtunnels", int64_t(-1), -14967, "protectedtunnels -1 is out of range: refused"},
      {"internaladdr", "gw.example", -14967, "internaladdr \"gw.example\" is no IPv4 address: refused"},
      {"AuthenticationMethod", "Token", -14967, "AuthenticationMethod \"Token\" is no known method: refused"},
      {"psk_encrypted", "0102030405060708a37e8c7bc837", -14967, "psk_encrypted: the preshared key cannot be decrypted"},
      {"serverAddress", "no-such-host.invalid", -14974, "Remote Server address can not be resolved"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    ike_double::reset();
    recorder.codes.clear();
    ConfigDict config = baseConfig();
    config[c.key] = c.value;
    // Creating the record is asserted separately, so the refusal that follows can only come from
    // the reader.
    ASSERT_TRUE(initializeNEData(config));
    // Taken after the record is created, so the expected line must come from the reader itself.
    const size_t before = providerLog().size();
    EXPECT_EQ(zarvoPacketTunnelConnect(config), c.code);
    EXPECT_EQ(recorder.codes, std::vector<long>{c.code});
    EXPECT_EQ(ike_double::calls().connect, 0);
    EXPECT_NE(providerLog().substr(before).find(c.line), std::string::npos) << c.line;
    Plugin_VPNTunnelDispose();
  }
  // The counterpart to the refusals: an untouched configuration returns 0 and connects once, so a
  // reader that returned an error regardless would fail here.
  ike_double::reset();
  ASSERT_TRUE(initializeNEData(baseConfig()));
  EXPECT_EQ(zarvoPacketTunnelConnect(baseConfig()), 0);
  EXPECT_EQ(ike_double::calls().connect, 1);
}

// Follows the configured values into the fields of the record, first with both preshared keys
// present and then with the AES one alone.
TEST_F(TunnelEngine, ReadsKeysIntoTheRecord) {
  ConfigDict config = baseConfig();
  config["ak_psk_encrypted"] = kPskAes;  // psk_encrypted wins
  config["xauthusername"] = "alice";
  // Encrypted on the spot, so the comparison with m_xauth_password is a round trip through the
  // crypter.
  config["xauthpassword"] = *kova::secrets::aesEncryptedString("s3cret");
  // The numbered keys start at 1, and the entries must arrive in that order in m_split_addrs and
  // m_split_masks, which are matched by position.
  config["protectedtunnels"] = int64_t(3);
  config["tunneladdr1"] = "10.1.0.0";
  config["tunnelmask1"] = "255.255.0.0";
  config["tunneladdr2"] = "10.2.0.0";
  config["tunnelmask2"] = "255.254.0.0";
  config["tunneladdr3"] = "10.3.0.0";
  config["tunnelmask3"] = "255.255.255.0";
  // Two selectors are announced, the first of them IPv6. Only the IPv4 one is kept, so the list
  // has one entry, stored under the key name without its number.
  config["NumberOfBlockSelectors"] = "2";
  config["blockSelectorAddress1"] = "fe80::";
  config["blockSelectorMask1"] = "ffff::";
  config["blockSelectorAddress2"] = "10.9.0.0";
  config["blockSelectorMask2"] = "255.255.0.0";
  config["PPK_VAL"] = "ppk-secret";
  ASSERT_TRUE(start(config));
  VpnConnection *c = g_vpnconnection;
  EXPECT_EQ(c->m_psk, "MyPresharedKey!!");
  EXPECT_EQ(c->m_xauth_password, "s3cret");
  EXPECT_EQ(c->m_password_text, "s3cret");
  EXPECT_EQ(c->m_user_text, "alice");
  EXPECT_EQ(c->m_split_addrs, (std::vector<std::string>{"10.1.0.0", "10.2.0.0", "10.3.0.0"}));
  EXPECT_EQ(c->m_split_masks, (std::vector<std::string>{"255.255.0.0", "255.254.0.0", "255.255.255.0"}));
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(arrayBlockTrafficSelectors.size(), 1u);
  EXPECT_EQ(arrayBlockTrafficSelectors[0]["blockSelectorAddress"], "10.9.0.0");
  // The configuration holds no kova_mtu, so this is the default.
  EXPECT_EQ(c->m_mtu, 1200);
  EXPECT_EQ(c->m_client_netmask, "");
  EXPECT_EQ(c->m_gateway_addr.family, VSK_AF_INET);
  EXPECT_EQ(c->m_gateway_addr.addr.v4, 0xC0000201u);
  EXPECT_EQ(c->m_ppkValue, "ppk-secret");
  // The diagnostic dump never shows a secret.
  std::string dump = kova::tunnel::describeConfig(config);
  EXPECT_EQ(dump.find("ppk-secret"), std::string::npos);
  EXPECT_EQ(dump.find(kPsk3des), std::string::npos);
  EXPECT_EQ(dump.find(kPskAes), std::string::npos);
  // The user name does appear, which shows that the searches above did not pass merely because the
  // dump was empty.
  EXPECT_NE(dump.find("alice"), std::string::npos);

  // The second start needs the old record gone and the connect count back at zero. From here on c
  // points to a record that has been disposed of and must not be used.
  Plugin_VPNTunnelDispose();
  ike_double::reset();
  config.erase("psk_encrypted");
  ASSERT_TRUE(start(config));
  // Reads through g_vpnconnection because the record is a new one. Going through c_str() compares
  // the text up to its first zero byte.
  EXPECT_EQ(std::string(g_vpnconnection->m_psk->c_str()), "aes-psk-value");
}

// Unlike the keys that are refused in ConfigurationReaderOutcomes, these never stop the start. A
// lifetime of 0 takes its default and other lifetimes are pulled into 300 to 86400, so 100 becomes
// 300 and 100000 becomes 86400. The remaining keys fall back to their default when out of range:
// kova_mtu 1501 gives 1200, not the nearest allowed value.
TEST_F(TunnelEngine, NumericValuesAreRangeChecked) {
  struct Case {
    const char *key;
    kova::tunnel::ConfigValue value;
    // Reads the field under test from the finished record. The result is widened to int64_t so
    // that fields of different types fit one table.
    std::function<int64_t(VpnConnection *)> field;
    int64_t expect;
  } cases[] = {
      {"IkeLifeTime", int64_t(0), [](VpnConnection *c) { return c->m_ike_lifetime; }, 28000},
      {"IkeLifeTime", int64_t(100), [](VpnConnection *c) { return c->m_ike_lifetime; }, 300},
      {"IkeLifeTime", int64_t(100000), [](VpnConnection *c) { return c->m_ike_lifetime; }, 86400},
      {"IkeLifeTime", "5000", [](VpnConnection *c) { return c->m_ike_lifetime; }, 5000},
      {"IPSecLifeTime", int64_t(0), [](VpnConnection *c) { return c->m_ipsec_lifetime; }, 7200},
      // Out of range takes the default: 0 or 65536 would end a healthy idle tunnel at the first
      // tick, -1 (read as 65535) would switch the liveness check off.
      {"DPDPingRetryCount", int64_t(70000), [](VpnConnection *c) { return c->m_ping_retry_limit; }, 7},
      {"DPDPingRetryCount", int64_t(65536), [](VpnConnection *c) { return c->m_ping_retry_limit; }, 7},
      {"DPDPingRetryCount", int64_t(0), [](VpnConnection *c) { return c->m_ping_retry_limit; }, 7},
      {"DPDPingRetryCount", int64_t(-1), [](VpnConnection *c) { return c->m_ping_retry_limit; }, 7},
      {"DPDPingRetryCount", "3", [](VpnConnection *c) { return c->m_ping_retry_limit; }, 3},
      {"DPDCheckTimerInterval", int64_t(0), [](VpnConnection *c) { return c->m_dpd_interval; }, 60},
      {"DPDCheckTimerInterval", int64_t(-5), [](VpnConnection *c) { return c->m_dpd_interval; }, 60},
      {"DPDCheckTimerInterval", int64_t(30), [](VpnConnection *c) { return c->m_dpd_interval; }, 30},
      {"kova_mtu", "1400", [](VpnConnection *c) { return c->m_mtu; }, 1400},
      {"kova_mtu", "70000", [](VpnConnection *c) { return c->m_mtu; }, 1200},
      {"kova_mtu", "0", [](VpnConnection *c) { return c->m_mtu; }, 1200},
      {"tos_dscp", "46", [](VpnConnection *c) { return c->m_tos; }, 46},
      {"tos_dscp", "300", [](VpnConnection *c) { return c->m_tos; }, 0},
      {"tos_dscp", "-1", [](VpnConnection *c) { return c->m_tos; }, 0},
      {"IPSecLifeTime", int64_t(299), [](VpnConnection *c) { return c->m_ipsec_lifetime; }, 300},
      {"IPSecLifeTime", int64_t(86401), [](VpnConnection *c) { return c->m_ipsec_lifetime; }, 86400},
      {"IkeLifeTime", int64_t(-5), [](VpnConnection *c) { return c->m_ike_lifetime; }, 300},
      {"DPDCheckTimerInterval", int64_t(5), [](VpnConnection *c) { return c->m_dpd_interval; }, 5},
      {"DPDCheckTimerInterval", int64_t(3601), [](VpnConnection *c) { return c->m_dpd_interval; }, 60},
      {"DPDPingRetryCount", int64_t(100), [](VpnConnection *c) { return c->m_ping_retry_limit; }, 100},
      {"kova_mtu", "576", [](VpnConnection *c) { return c->m_mtu; }, 576},
      {"kova_mtu", "1501", [](VpnConnection *c) { return c->m_mtu; }, 1200},
  };
  for (const auto &c : cases) {
    ike_double::reset();
    ConfigDict config = baseConfig();
    config[c.key] = c.value;
    // Even the out-of-range values must reach the connect; without that there would be no record
    // to read on the next line.
    ASSERT_TRUE(start(config)) << c.key;
    EXPECT_EQ(c.field(g_vpnconnection), c.expect) << c.key;
    Plugin_VPNTunnelDispose();
  }
}

// Checks the layout of the fixed-size status records byte by byte. A record is 1032 bytes, an
// 8-byte command followed by a 1024-byte body, and whoever reads it depends on the offsets, so
// moving a field breaks that reader.
TEST_F(TunnelEngine, StatusRecords) {
  ConfigDict config = baseConfig();
  config["xauthusername"] = "bob";
  ASSERT_TRUE(start(config));
  // The values are written straight into the record, from which the status query takes them. The
  // DNS slot needs m_dns_cnt as well, to say that one server is present.
  GetVskAddrFromStringWithOutDNSRes(&g_vpnconnection->m_assigned_ip, "10.30.0.5");
  GetVskAddrFromStringWithOutDNSRes(&g_vpnconnection->m_dns_servers[0], "10.20.0.53");
  g_vpnconnection->m_dns_cnt = 1;
  g_vpnconnection->m_packets_sent = 7;
  g_vpnconnection->m_packets_received = 9;
  g_vpnconnection->m_transport = kTransportTcp443;

  // Only the types 1, 2, 3 and 8 are answered among those tried here; the others must return
  // nothing rather than an empty record.
  for (int64_t t : {0, 4, 5, 6, 7, 9, -1})
    EXPECT_FALSE(getQVVPNIPCInfo(t)) << t;

  auto r1 = getQVVPNIPCInfo(1);
  ASSERT_TRUE(r1);
  // The fixed offsets below would read past the end of a shorter record, so the size is asserted
  // first.
  ASSERT_EQ(r1->size(), 1032u);
  int64_t cmd, mode;
  // Copied out because a byte buffer does not promise the alignment of an int64_t. In the body the
  // address stands at 0, the DNS server at 92, the mode at 144 and the user at 152.
  std::memcpy(&cmd, r1->data(), 8);
  std::memcpy(&mode, r1->data() + 8 + 144, 8);
  EXPECT_EQ(cmd, 1);
  EXPECT_EQ(mode, 1);
  // A string comparison on the raw bytes relies on each text ending in a zero within its field.
  EXPECT_STREQ(reinterpret_cast<const char *>(r1->data() + 8), "10.30.0.5");
  EXPECT_STREQ(reinterpret_cast<const char *>(r1->data() + 8 + 92), "10.20.0.53");
  EXPECT_STREQ(reinterpret_cast<const char *>(r1->data() + 8 + 152), "bob");

  auto r2 = getQVVPNIPCInfo(2);
  uint64_t sent, rcvd;
  // The counters follow the command directly, sent at byte 8 and received at 16, in the host's
  // byte order.
  std::memcpy(&sent, r2->data() + 8, 8);
  std::memcpy(&rcvd, r2->data() + 16, 8);
  EXPECT_EQ(sent, 7u);
  EXPECT_EQ(rcvd, 9u);

  auto r3 = getQVVPNIPCInfo(3);
  // The command is skipped; for type 3 the whole body stays zero although the tunnel has an
  // address, a user and counters.
  EXPECT_TRUE(std::all_of(r3->begin() + 8, r3->end(), [](uint8_t b) { return b == 0; }));

  auto r8 = getQVVPNIPCInfo(8);
  // The complete record is built by hand, command 8 and mode 1 with zeros elsewhere, so a stray
  // byte anywhere fails the comparison.
  std::vector<uint8_t> expect(1032, 0);
  int64_t eight = 8, one = 1;
  std::memcpy(expect.data(), &eight, 8);
  std::memcpy(expect.data() + 8 + 144, &one, 8);
  EXPECT_EQ(*r8, expect);
}

TEST_F(TunnelEngine, XauthCredentialsFromTheApplication) {
  ASSERT_TRUE(start(baseConfig()));
  auto protectedPw = *kova::secrets::aesEncryptedString("pw-123");

  // Nothing parked: the credentials cannot go anywhere.
  feedXAuthValues(std::string("carol"), protectedPw);
  EXPECT_EQ(recorder.codes, std::vector<long>{-14982});

  // Parked: the continuation receives them once, and the password is forgotten.
  recorder.codes.clear();
  // Leaves an open request in the record, as if the gateway had asked for credentials, so the same
  // call that just failed now has somewhere to go.
  ike_double::parkXauth(g_vpnconnection);
  feedXAuthValues(std::string("carol"), protectedPw);
  EXPECT_TRUE(recorder.codes.empty());
  EXPECT_EQ(ike_double::calls().xauthUsers, std::vector<std::string>{"carol"});
  EXPECT_EQ(ike_double::calls().xauthPasswords, std::vector<std::string>{"pw-123"});
  // Both copies of the password must be gone once it has been handed over.
  EXPECT_FALSE(g_vpnconnection->m_xauth_password);
  EXPECT_FALSE(g_vpnconnection->m_password_text);

  // A password that does not decrypt, or no user, fails the XAuth.
  for (auto [user, pw] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"carol", "abcd"},
                          {std::nullopt, protectedPw},
                          {"carol", std::nullopt}}) {
    recorder.codes.clear();
    // Parked afresh in each round: without a parked request the call fails with the same code, and
    // the test would say nothing about the bad credentials.
    ike_double::parkXauth(g_vpnconnection);
    feedXAuthValues(user, pw);
    EXPECT_EQ(recorder.codes, std::vector<long>{-14982});
  }
}

// A request parked for the user's answer goes with the record when the tunnel ends first;
// one the answer consumed is never released again.
TEST_F(TunnelEngine, ParkedXauthRequestIsReleasedWithTheRecord) {
  // Static because the lambda below captures nothing and could not reach an ordinary local. It
  // therefore outlives a round and is cleared at the start of each.
  static std::vector<void *> dropped;
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "still open");
    dropped.clear();
    ike_double::reset();
    ASSERT_TRUE(start(baseConfig()));
    ike_double::parkXauth(g_vpnconnection);
    // Noted before the answer is given, since consuming the request may change the field, and the
    // pointer is needed for the comparison at the end.
    void *parked = g_vpnconnection->m_xauth_reply_ctx;
    g_vpnconnection->m_xauth_drop = [](void *ctx) { dropped.push_back(ctx); };
    if (answered)
      feedXAuthValues(std::string("carol"), *kova::secrets::aesEncryptedString("pw-123"));
    Plugin_VPNTunnelDispose();
    // An open request is released exactly once, with its own pointer. After an answer the list
    // stays empty, as a release then would be the second one.
    EXPECT_EQ(dropped, answered ? std::vector<void *>{} : std::vector<void *>{parked});
  }
}

// Runs the status functions first without a record and then with one, since both the mailbox and
// the shared defaults must be written even when no tunnel exists.
TEST_F(TunnelEngine, PublishedStatusAndTeardown) {
  setDisconnectStatus(-14975, "ignored");
  EXPECT_EQ(mailbox(), "-14975");
  // The text passed in does not reach the user interface; the code alone decides the words.
  EXPECT_EQ(recorder.reasons, std::vector<std::string>{"kErrSSLFailed"});  // the code's own text
  disconnectNetworkExtension();  // no record: still leaves "1"
  EXPECT_EQ(mailbox(), "1");
  sendDiagnosticLog(20);
  EXPECT_EQ(mailbox(), "20");
  setLastLogon("Last logon: Tuesday");
  EXPECT_EQ(kova::platform::SharedDefaults::open()->stringValue("LastLogon"), "Last logon: Tuesday");
  ASSERT_TRUE(start(baseConfig()));
  disconnectNetworkExtension();
  // With a record present, the same call also removes it and closes the protocol, once.
  EXPECT_EQ(g_vpnconnection, nullptr);
  EXPECT_EQ(ike_double::calls().close, 1);
}

} // namespace

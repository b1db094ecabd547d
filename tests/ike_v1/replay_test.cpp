// Plays back an exchange recorded against charon (PSK, XAuth, Mode-Config, Quick Mode) with the
// engine's random source seeded as it was while recording: every message the engine sends must
// match the recording byte for byte, and the child SA must be installed at the end.
// Recorded with: run-ikev1-lab <client> connect, KOVA_LAB_CLIENT_ARGS="--seed 7 --record FILE".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/v1/ikev1.h"
#include "ike_v1/seeded_random.h"
#include "kit/ipsec/ipsec.h"
#include "platform/core/poll_event_loop.h"
#include "support/case_name.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/secrets/aes256_crypter.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/assembly/provider_assembly.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/modecfg/modecfg.h"

namespace {

using Bytes = std::vector<uint8_t>;
struct Record {
  char dir;
  Bytes data;
};

std::vector<Record> load(const std::string &path) {
  std::vector<Record> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line[0] != 'O' && line[0] != 'I'))
      continue;
    Record r{line[0], {}};
    for (size_t i = 2; i + 1 < line.size(); i += 2)
      r.data.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(r));
  }
  return out;
}

std::deque<Bytes> g_sent;
size_t g_keyAddsAtLastSend = 0;  // how many key adds the IPsec layer had when the last datagram left
size_t keyAddCount();
bool g_configured = false;
long g_published = 1;
int g_prompts = 0;
bool g_userIsSlow = false;  // the prompt waits until the test answers it

// An engine clock the test can move ahead of the wall clock.
uint64_t g_clockShiftMs = 0;
uint64_t shiftedClock() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
         g_clockShiftMs;
}
void userAnswers() { feedXAuthValues(std::string("alice"), kova::secrets::aesEncryptedString("alicepw")); }

int32_t capture(const vsk_ipaddr *, uint16_t, const uint8_t *data, uint32_t len, uint32_t, uint8_t) {
  g_sent.emplace_back(data, data + len);
  g_keyAddsAtLastSend = keyAddCount();
  return static_cast<int32_t>(len);
}

struct Hooks final : PacketTunnelProviderHooks {
  bool configureQVTunnelSettings(const QVVPNConnectionModel &m) override {
    g_configured = m.m_assigned_ip == "10.30.0.1";
    return true;
  }
  void sendDisconnectStatusToUI(long code, const std::string &) override { g_published = code; }
  // The user answers through the same feed the application uses (password protected).
  void askXAuthCredentailsToUI(const std::optional<std::string> &) override {
    ++g_prompts;
    if (!g_userIsSlow)
      kova::platform::mainLoop().post(userAnswers);
  }
};
Hooks g_hooks;

vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

class Replay : public ::testing::Test {
protected:
  void SetUp() override {
    records_ = load(dataDir() + recordingFile());
    ASSERT_GT(records_.size(), 10u);
    g_sent.clear();
    g_configured = false;
    g_published = 1;
    g_prompts = 0;
    g_userIsSlow = false;
    g_clockShiftMs = 0;
    IKE_setClock(shiftedClock);
    kova::test::seedRandom(7);
    IKE_setRandom(kova::test::seededRandom);
    kova::platform::setMainLoop(&loop_);
    PacketTunnelBridge::setTunnelSharedInstance(&g_hooks);
    // The connection as the lab client sets it up.
    c_ = new VpnConnection();
    c_->m_ike_version = 1;
    c_->m_auth_type = 1;
    c_->m_p1_dh_group = 14;
    c_->m_p1_hash = 4;
    c_->m_p1_encryption = 7;
    c_->m_transforms = 0x8000;
    c_->m_ike_lifetime = 14400;
    c_->m_ike_lifetime_max = 86400;
    c_->m_ipsec_lifetime = 3600;
    c_->m_ipsec_lifetime_max = 86400;
    c_->m_mtu = 1400;
    c_->m_gateway_addr = v4(0xC0000201);
    c_->m_local_addr = v4(0xC0000202);
    c_->m_psk = "labsecret";
    c_->m_xauth_user = c_->m_user_text = "alice";
    c_->m_xauth_password = c_->m_password_text = "alicepw";
    configure(*c_);
    g_vpnconnection = c_;
    // The provider's own IKE callbacks; the endpoint and the IPsec layer's start are the test's.
    IKE_setCustomHooks(kova_provider_ike_hooks());
    IkeGlueHost host = kova_provider_ike_callbacks();
    host.createIkeEp = [](VpnConnection *, ConnectionData *d) {
      d->m_ike_fd = -1;
      d->m_ike_port = 40000;
      IKE_ikeSettings()->funcPtrIkeXchgSend = capture;
      return true;
    };
    host.configureTunnel = [](VpnConnection *) { return configure_tunnel(); };
    host.ipsecInit = [] {
      IKE_setKeyAdd(IKE_kitKeyAdd);
      IKE_setKeyDelete(IKE_kitKeyDelete);
      return IPSEC_init(IKE_ipsecUpcalls());
    };
    adjust(host);
    set_ike_glue_host(host);
    ASSERT_GE(isakmp_init(c_), 0);
  }

  static std::string dataDir() {
    const char *src = std::getenv("KOVA_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/ike_v1/data/";
  }
  // What a fixture changes: the recording it plays, the connection, the glue.
  virtual std::string recordingFile() const { return "ikev1_psk_xauth.replay"; }
  virtual void configure(VpnConnection &) {}
  virtual void adjust(IkeGlueHost &) {}

  void TearDown() override {
    isakmp_exithdlr(c_);
    isakmp_cleanup(c_);
    IPSEC_shutdown();
    set_ike_glue_host(IkeGlueHost{});
    IKE_setRandom(nullptr);
    IKE_setClock(nullptr);
    kova::platform::setMainLoop(nullptr);
    g_vpnconnection = nullptr;
    delete c_;
  }

  // Record `i`: one of ours must be the next message sent (then taken off the queue); one of
  // the gateway's is delivered, through `rewrite` when set. False on a mismatch or a missing send.
  bool playRecord(size_t i, const Record &r) {
    if (r.dir == 'O') {
      if (g_sent.empty() || g_sent.front() != r.data)
        return false;
      g_sent.pop_front();
      return true;
    }
    Bytes msg = r.data;
    if (rewrite)
      rewrite(i, msg);
    vsk_ipaddr gw = v4(0xC0000201);
    IKE_msgRecv(&gw, 4500, msg.data(), static_cast<uint32_t>(msg.size()), 0, 1);
    return true;
  }

  // The clock `shiftMs` past the start, the idle tick run and the loop given its turn.
  void idleAt(uint64_t shiftMs) {
    g_clockShiftMs = shiftMs;
    IKE_msgIdle();
    loop_.runFor(std::chrono::milliseconds(2));
  }
  // Idle ticks 3 s apart while nothing but 1 (connecting) is published, for `boundMs` at most;
  // returns how far the clock went.
  uint64_t idleWhileConnecting(uint64_t boundMs) {
    uint64_t shift = 0;
    while (g_published == 1 && shift < boundMs) {
      shift += 3000;
      idleAt(shift);
    }
    return shift;
  }

  // Plays the records; returns the index of the first mismatch or records_.size().
  size_t play(const std::vector<Record> &recs) {
    isakmp_connect(c_);
    size_t i = 0;
    while (i < recs.size() && !g_configured) {
      if (beforeRecord)
        beforeRecord(i);
      loop_.runFor(std::chrono::milliseconds(5));
      if (!playRecord(i, recs[i]))
        return i;
      ++i;
      loop_.runFor(std::chrono::milliseconds(5));
    }
    return i;
  }

  // Plays every record up to and including `last`; returns the index of the first mismatch, of
  // an answer that did not come, or last + 1.
  size_t playAll(const std::vector<Record> &recs, size_t last) {
    isakmp_connect(c_);
    for (size_t i = 0; i <= last; ++i) {
      loop_.runFor(std::chrono::milliseconds(5));
      if (!playRecord(i, recs[i]))
        return i;
    }
    loop_.runFor(std::chrono::milliseconds(5));
    return last + 1;
  }
  // The live SA whose initiator cookie is the one in `first`, the message that started it.
  static ikeSa *saStartedBy(const Record &first) {
    const uint8_t *icky = first.data.data() + 4;
    for (auto &sa : m_ikeSa)
      if ((sa.flags & IKE_SA_FLAG_USED) && !(sa.flags & IKE_SA_FLAG_DELETED) && std::memcmp(sa.icky, icky, 8) == 0)
        return &sa;
    return nullptr;
  }

  // Runs before record i is played.
  std::function<void(size_t)> beforeRecord;
  // Changes the gateway's record i just before it is received.
  std::function<void(size_t, Bytes &)> rewrite;

  // Decrypts the phase-1 message `m` (behind its non-ESP marker) with the IV and key `sa` holds
  // now, changes one byte inside the value of its HASH payload and encrypts it again: the
  // message stays well formed and only its HASH is wrong. False when it holds no HASH.
  static bool forgeHashValue(const ikeSa *sa, Bytes &m) {
    constexpr size_t kMarker = 4, kHeader = 28, kNpHash = 8;
    if (!sa || !sa->cipherSuite || m.size() <= kMarker + kHeader)
      return false;
    const uint32_t block = sa->cipherSuite->blockLen;
    uint8_t *body = m.data() + kMarker + kHeader;
    const auto n = static_cast<uint32_t>(m.size() - kMarker - kHeader);
    uint8_t iv[16];
    std::memcpy(iv, sa->phase1Iv, block);
    if (sa->cipherSuite->process(sa->encKey, sa->encKeyLen, iv, body, n, 0) < 0)
      return false;
    bool forged = false;
    for (size_t np = m[kMarker + 16], at = 0; np != 0 && at + 4 <= n;) {
      size_t len = (body[at + 2] << 8) | body[at + 3];
      if (len < 4 || at + len > n)
        break;
      if (np == kNpHash && len > 4) {
        body[at + 4 + (len - 4) / 2] ^= 0x01;
        forged = true;
        break;
      }
      np = body[at];
      at += len;
    }
    std::memcpy(iv, sa->phase1Iv, block);
    return sa->cipherSuite->process(sa->encKey, sa->encKeyLen, iv, body, n, 1) >= 0 && forged;
  }
  void forgetStoredCredentials() {
    c_->m_xauth_user.reset();
    c_->m_xauth_password.reset();
    c_->m_user_text.reset();
    c_->m_password_text.reset();
  }
  static constexpr size_t kXauthRequest = 6;  // the gateway's XAuth request; our answer follows

  kova::platform::PollEventLoop loop_;
  VpnConnection *c_ = nullptr;
  std::vector<Record> records_;
};

TEST_F(Replay, RecordedExchangeIsReproducedAndTheTunnelConfigured) {
  size_t i = play(records_);
  EXPECT_TRUE(g_configured) << "stopped at record " << i << " of " << records_.size();
  ASSERT_NE(c_->m_conn_data, nullptr);
  EXPECT_NE(c_->m_conn_data->m_child_spi_r, 0u);
  EXPECT_EQ(c_->m_dns_cnt, 1);
}

TEST_F(Replay, AnswerParkedForTheUserIsTheSameAnswer) {
  // No stored credentials: the engine asks the user and parks the gateway's request; the late
  // answer must be chained to that request exactly as the direct one was.
  c_->m_xauth_user.reset();
  c_->m_xauth_password.reset();
  c_->m_user_text.reset();
  c_->m_password_text.reset();
  size_t i = play(records_);
  EXPECT_EQ(g_prompts, 1);
  EXPECT_TRUE(g_configured) << "stopped at record " << i << " of " << records_.size();
}

TEST_F(Replay, SlowUserAnswerSurvivesTheIdleSweepAndIsTheSameAnswer) {
  // The user takes longer than the retransmission interval: idle ticks run over the parked
  // request (which has nothing of ours to repeat), then the answer goes out unchanged.
  forgetStoredCredentials();
  g_userIsSlow = true;
  beforeRecord = [this](size_t i) {
    if (i != kXauthRequest + 1)
      return;
    ASSERT_EQ(g_prompts, 1);
    for (int tick = 1; tick <= 4; ++tick) {
      g_clockShiftMs = 3000u * tick;
      IKE_msgIdle();
    }
    EXPECT_TRUE(g_sent.empty()) << "the sweep sent something for a parked request";
    userAnswers();
  };
  size_t i = play(records_);
  EXPECT_TRUE(g_configured) << "stopped at record " << i << " of " << records_.size();
}

TEST_F(Replay, RepeatedXauthRequestGetsOurAnswerAgain) {
  // Our XAuth answer is lost: the gateway sends its request again and must get the very same
  // answer, without the user being asked twice.
  forgetStoredCredentials();
  beforeRecord = [this](size_t i) {
    if (i != kXauthRequest + 2)
      return;  // our answer (record 7) went out and was checked; now the request comes again
    g_clockShiftMs = 4000;
    Bytes again = records_[kXauthRequest].data;
    vsk_ipaddr gw = v4(0xC0000201);
    IKE_msgRecv(&gw, 4500, again.data(), static_cast<uint32_t>(again.size()), 0, 1);
    ASSERT_EQ(g_sent.size(), 1u) << "the repeated request was not answered once";
    EXPECT_EQ(g_sent.front(), records_[kXauthRequest + 1].data);
    g_sent.pop_front();
  };
  size_t i = play(records_);
  EXPECT_EQ(g_prompts, 1);
  EXPECT_TRUE(g_configured) << "stopped at record " << i << " of " << records_.size();
}

// Our last message goes unanswered: the copy the clock sends is the datagram sent first, byte
// for byte (a gateway takes a changed copy of a request for a new one and refuses it).
struct StopCase {
  size_t stopBefore;  // the first gateway record that never comes
  const char *after;
};
const StopCase kRetransmissionCases[] = {
    {1, "Main Mode message 1"}, {3, "Main Mode message 3"}, {5, "Main Mode message 5"},
    {11, "our Mode-Config request"}, {13, "Quick Mode message 1"},
};

class ReplayRetransmission : public Replay, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReplayRetransmission, RetransmissionIsTheSameDatagram) {
  const size_t stopBefore = GetParam().stopBefore;
  forgetStoredCredentials();
  std::vector<Record> head(records_.begin(), records_.begin() + static_cast<long>(stopBefore));
  ASSERT_EQ(play(head), head.size());
  size_t ours = stopBefore - 1;
  while (records_[ours].dir != 'O')
    --ours;
  g_sent.clear();
  g_clockShiftMs = 4000;
  IKE_msgIdle();
  loop_.runFor(std::chrono::milliseconds(2));
  ASSERT_FALSE(g_sent.empty()) << "nothing resent";
  EXPECT_EQ(g_sent.front(), records_[ours].data) << "record " << ours << " resent changed";
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayRetransmission, ::testing::ValuesIn(kRetransmissionCases),
                         [](const auto &i) { return "After" + kova::test::caseName(i.param.after); });

// The gateway stops answering after each of our messages in turn (the user answering the
// XAuth prompt): the connect must end with the IKE time-out's code within the normal 20 s
// exchange time-out (at the 3 s tick's granularity), never after the prompt's long wait.
const StopCase kSilenceCases[] = {
    {1, "Main Mode message 1"}, {3, "Main Mode message 3"}, {5, "Main Mode message 5"},
    {6, "Main Mode message 6 (no XAuth request)"}, {8, "our XAuth answer"},
    {11, "our Mode-Config request"}, {13, "Quick Mode message 1"},
};

class ReplaySilentGateway : public Replay, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReplaySilentGateway, GatewaySilentAtAnyStepIsNoticedWithinTheTimeOut) {
  const StopCase &c = GetParam();
  forgetStoredCredentials();
  std::vector<Record> head(records_.begin(), records_.begin() + static_cast<long>(c.stopBefore));
  ASSERT_EQ(play(head), head.size());
  ASSERT_EQ(g_published, 1) << "ended before the gateway fell silent";
  const uint64_t shift = idleWhileConnecting(200000);
  EXPECT_EQ(g_published, -14983);
  EXPECT_LE(shift, 24000u) << "noticed only after " << shift << " ms of silence";
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplaySilentGateway, ::testing::ValuesIn(kSilenceCases),
                         [](const auto &i) { return "After" + kova::test::caseName(i.param.after); });

TEST_F(Replay, UnansweredPromptEndsWithThePublishedTimeOut) {
  // The gateway's XAuth request is parked for the user, who never answers: once the prompt's
  // long time-out has passed the connect must still end with a published code, not sit there.
  forgetStoredCredentials();
  g_userIsSlow = true;
  std::vector<Record> head(records_.begin(), records_.begin() + static_cast<long>(kXauthRequest + 1));
  ASSERT_EQ(play(head), head.size());
  ASSERT_EQ(g_prompts, 1);
  const uint64_t shift = idleWhileConnecting(400000);
  EXPECT_EQ(g_published, -14983) << "after " << shift << " ms";
  EXPECT_LE(shift, 186000u);
  // The user answers after all: the SA is gone, so the answer goes nowhere and its request is let go.
  g_sent.clear();
  userAnswers();
  loop_.runFor(std::chrono::milliseconds(2));
  EXPECT_TRUE(g_sent.empty()) << "an answer went out for an SA that ended";
}

// The gateway's own Main Mode, XAuth and Quick Mode toward us while our tunnel is up, as recorded
// after the exchange above (run-ikev1-lab <client> gwinit with the same seed): our responder
// handlers run through the intake, and a tampered HASH_I or HASH(3) must stop them.
// Key adds the engine hands the IPsec layer, in order.
struct KeyAdd {
  bool inbound;
  uint32_t spi;
};
std::vector<KeyAdd> g_keyAdds;
size_t keyAddCount() { return g_keyAdds.size(); }
int32_t recordKeyAdd(const ikeKeyAddRequest *r, uint32_t *spdRefOut) {
  g_keyAdds.push_back({(r->flags & IKE_KEYADD_INBOUND) != 0, r->spi});
  return IKE_kitKeyAdd(r, spdRefOut);
}

class GatewayInitiates : public Replay {
protected:
  void adjust(IkeGlueHost &host) override {
    host.ipsecInit = [] {
      IKE_setKeyAdd(recordKeyAdd);
      IKE_setKeyDelete(IKE_kitKeyDelete);
      return IPSEC_init(IKE_ipsecUpcalls());
    };
  }
  void SetUp() override {
    g_keyAdds.clear();
    Replay::SetUp();
    const char *src = std::getenv("KOVA_SOURCE_DIR");
    gw_ = load(std::string(src ? src : ".") + "/tests/ike_v1/data/ikev1_gateway_initiates.replay");
    ASSERT_GE(gw_.size(), kQuick3 + 1);
  }
  // The SA the gateway started (its cookie in its first message) and its installed children.
  ikeSa *gatewaySa() const { return saStartedBy(gw_[kMain1]); }
  // Children our Quick Mode responder finished and handed to the IPsec layer (the engine lets
  // go of the record once the keys are in).
  static int installedChildren(const ikeSa *sa) {
    int n = 0;
    for (const auto &x : sa->xchg) {
      const ipsecSa &c = x.child;
      n += (c.flags & IPSEC_SA_USED) && (c.flags & IPSEC_SA_DONE) && !(c.flags & IPSEC_SA_FAILED) &&
           c.state == IKE_STATE_QUICK_R_DONE && c.merror == 0;
    }
    return n;
  }
  static constexpr size_t kMain1 = 15;   // the gateway's Main Mode message 1
  static constexpr size_t kMain4 = 18;   // our message 4: KE, nonce, NAT-D
  static constexpr size_t kMain5 = 19;   // the gateway's ID and HASH_I
  static constexpr size_t kMain6 = 20;   // our ID and HASH_R
  static constexpr size_t kQuick3 = 28;  // the gateway's HASH(3)
  std::vector<Record> gw_;
};

TEST_F(GatewayInitiates, ResponderAnswersEveryMessageAndInstallsTheChild) {
  ASSERT_EQ(playAll(gw_, kQuick3), kQuick3 + 1);
  ikeSa *sa = gatewaySa();
  ASSERT_NE(sa, nullptr);
  EXPECT_FALSE(sa->flags & IKE_SA_FLAG_INITIATOR);
  EXPECT_TRUE(IKE_isEstablished(sa));
  EXPECT_EQ(installedChildren(sa), 1);
  // Our message 4 carries the NAT-D pair (RFC 3947: payload 20), after KE and nonce.
  const Bytes &m4 = gw_[kMain4].data;
  std::vector<uint8_t> kinds;
  for (size_t np = m4[4 + 16], at = 4 + 28; np != 0 && at + 4 <= m4.size(); at += (m4[at + 2] << 8) | m4[at + 3]) {
    kinds.push_back(static_cast<uint8_t>(np));
    np = m4[at];
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 20), 2) << "NAT-D payloads in our message 4";
}

// The gateway may send on the new child as soon as it has our message 2: by then our inbound
// SA is there; the outbound one waits for its HASH(3). A forged HASH(3) installs no outbound
// SA, and the inbound one goes again when the exchange ends.
class GatewayInitiatesHashThree : public GatewayInitiates, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayInitiatesHashThree, InboundHalfGoesInWithOurAnswerAndTheOutboundAtHashThree) {
  const bool forged = GetParam();
  ASSERT_EQ(playAll(gw_, kQuick3 - 1), kQuick3) << "our message 2 went out";
  ASSERT_FALSE(g_keyAdds.empty());
  const KeyAdd in = g_keyAdds.back();
  EXPECT_TRUE(in.inbound) << "the last SA installed before HASH(3) is the new child's inbound one";
  EXPECT_EQ(g_keyAddsAtLastSend, g_keyAdds.size()) << "our message 2 left before the inbound SA went in";
  const uint32_t withInbound = IPSEC_saCount();
  const size_t before = g_keyAdds.size();
  Bytes q3 = gw_[kQuick3].data;
  if (forged)
    q3[q3.size() - 32 + 1] ^= 0x20;
  vsk_ipaddr gw = v4(0xC0000201);
  IKE_msgRecv(&gw, 4500, q3.data(), static_cast<uint32_t>(q3.size()), 0, 1);
  if (!forged) {
    ASSERT_EQ(g_keyAdds.size(), before + 1);
    EXPECT_FALSE(g_keyAdds.back().inbound) << "HASH(3) installs the outbound SA, and only it";
    EXPECT_EQ(IPSEC_saCount(), withInbound + 1);
    return;
  }
  EXPECT_EQ(g_keyAdds.size(), before) << "an SA installed on a forged HASH(3)";
  for (uint64_t shift = 3000; shift <= 60000; shift += 3000)
    idleAt(shift);
  EXPECT_EQ(IPSEC_saCount(), withInbound - 1) << "the inbound SA " << std::hex << in.spi << " stayed";
}

INSTANTIATE_TEST_SUITE_P(GatewayInitiates, GatewayInitiatesHashThree, ::testing::Bool(),
                         kova::test::flagNames("ForgedHashThree", "HashThree"));

TEST_F(GatewayInitiates, WrongHashInMainModeFiveGetsNoAnswer) {
  // Message 5 decrypted, one byte of HASH_I's value changed and encrypted again: well formed,
  // wrong only in its HASH.
  bool forged = false;
  rewrite = [&](size_t i, Bytes &m) {
    if (i == kMain5)
      forged = forgeHashValue(gatewaySa(), m);
  };
  playAll(gw_, kMain5);
  ASSERT_TRUE(forged) << "message 5 holds no HASH payload";
  EXPECT_TRUE(g_sent.empty()) << "message 6 went out for a forged HASH_I";
  ikeSa *sa = gatewaySa();
  ASSERT_NE(sa, nullptr);
  EXPECT_FALSE(IKE_isEstablished(sa));
}

TEST_F(GatewayInitiates, TamperedHashThreeInstallsNoChild) {
  std::vector<Record> recs = gw_;
  Bytes &q3 = recs[kQuick3].data;
  q3[q3.size() - 32 + 1] ^= 0x20;  // inside HASH(3)'s value, payload header untouched
  ASSERT_EQ(playAll(recs, kQuick3), kQuick3 + 1);
  ikeSa *sa = gatewaySa();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(installedChildren(sa), 0) << "a child SA installed on a forged HASH(3)";
}

// The gateway's Main Mode message 6 decrypted, one byte of HASH_R's value changed and
// encrypted again: phase 1 does not complete. Untouched, the same steps complete it.
class ReplayGatewayHash : public Replay, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplayGatewayHash, WrongGatewayHashIsRefused) {
  static constexpr size_t kMain6 = 5;
  const bool forge = GetParam();
  ASSERT_EQ(records_[kMain6].dir, 'I');
  bool forged = false;
  rewrite = [&](size_t i, Bytes &m) {
    if (forge && i == kMain6)
      forged = forgeHashValue(saStartedBy(records_[0]), m);
  };
  ASSERT_EQ(playAll(records_, kMain6), kMain6 + 1);
  EXPECT_EQ(forged, forge) << "message 6 holds no HASH payload";
  ikeSa *sa = saStartedBy(records_[0]);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->state == IKE_STATE_MAIN_I_DONE, !forge) << "state " << int(sa->state);
  EXPECT_EQ((sa->flags & IKE_SA_FLAG_CONFIRMED) != 0, !forge);
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayGatewayHash, ::testing::Bool(),
                         kova::test::flagNames("HashRForged", "AsRecorded"));

// The same with RSA signatures (run-certs-lab <client> gwinit, KOVA_LAB_CLIENT_ARGS="--seed 7
// --record FILE", the fixed certificates of data/rsa): our Main Mode, then the gateway's own
// Main Mode, XAuth and Quick Mode toward us. A forged SIG in its message 5 must stop our
// responder before message 6.
CertServicesRecord g_identity;
std::vector<uint8_t> g_identityDer;
certDescriptor g_identityDesc{};

int32_t identityContext(VpnConnection *conn, const void **chain, uint32_t *clientLen, uint32_t *interLen) {
  g_identityDesc = certDescriptor{g_identityDer.data(), static_cast<ubyte4>(g_identityDer.size()), nullptr, 0,
                                  g_identity.m_key_kind};
  if (conn->m_conn_data) {
    conn->m_conn_data->m_sign_len = g_identity.m_sign_len;
    conn->m_conn_data->m_key_kind = g_identity.m_key_kind;
  }
  *chain = &g_identityDesc;
  *clientLen = static_cast<uint32_t>(g_identityDer.size());
  *interLen = 0;
  return 0;
}
int32_t identitySign(const uint8_t *hash, uint16_t len, uint8_t **out) { return getsign(g_identity, hash, len, out); }

class SignedGatewayInitiates : public Replay {
protected:
  std::string recordingFile() const override { return "ikev1_rsa_gateway_initiates.replay"; }
  void configure(VpnConnection &c) override {
    std::string dir = dataDir() + "rsa/";
    if (const char *was = std::getenv("KOVA_TRUST_DIR"))
      trustWas_ = was;
    setenv("KOVA_TRUST_DIR", (dir + "trust").c_str(), 1);
    FILE *f = std::fopen((dir + "client.pem").c_str(), "r");
    X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
      std::fclose(f);
    f = std::fopen((dir + "client.key").c_str(), "r");
    EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
      std::fclose(f);
    ASSERT_TRUE(x && k) << "the fixed identity in " << dir;
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    g_identityDer.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    certservices_reset(g_identity);
    g_identity.m_private_key = k;
    g_identity.m_client_cert = g_identityDer;
    g_identity.m_key_kind = 1;
    g_identity.m_sign_len = EVP_PKEY_get_size(k);
    c.m_auth_type = 2;
    c.m_psk.reset();
    c.m_cert_ref = g_identityDer;
  }
  void adjust(IkeGlueHost &host) override {
    host.getCertContext = identityContext;
    host.getsign = identitySign;
    // As the lab client that recorded it: the chain goes to the trust folder's check, the
    // leaf is held against the gateway's name.
    host.settings.funcPtrCertificateStoreLookup = nullptr;
    host.settings.funcPtrCertificateStoreRelease = nullptr;
    host.settings.funcPtrCertificateSelfCheck = reinterpret_cast<void *>(&certificateLeafIdentityCheck);
    CertServicesConfig cfg;
    cfg.gateway = "gw.lab.test";
    certservices_configure(cfg);
    IKE_certRegister(chainVerify);
  }
  static int32_t chainVerify(uint32_t inst, const ikeCertListNode *chain) { return verifyChainInStore(inst, chain); }
  void SetUp() override {
    Replay::SetUp();
    // The gateway's own Main Mode: the first message with another initiator cookie.
    for (size_t i = 0; i < records_.size() && main1_ == 0; ++i)
      if (records_[i].dir == 'I' && std::memcmp(records_[i].data.data() + 4, records_[0].data.data() + 4, 8) != 0)
        main1_ = i;
    ASSERT_NE(main1_, 0u);
    // Its message 5 is the first encrypted Main Mode message it sends; our message 6 follows.
    // (Each record starts with the 4-octet non-ESP marker.)
    for (size_t i = main1_; i < records_.size() && main5_ == 0; ++i) {
      const Bytes &m = records_[i].data;
      if (records_[i].dir == 'I' && m[4 + 18] == 2 && (m[4 + 19] & 1))
        main5_ = i;
    }
    ASSERT_NE(main5_, 0u);
    ASSERT_EQ(records_[main5_ + 1].dir, 'O');
    // The last message of the recording is the gateway's Quick Mode message 3 (HASH(3)).
    last_ = records_.size() - 1;
    while (last_ > main5_ && !(records_[last_].dir == 'I' && records_[last_].data[4 + 18] == 32))
      --last_;
  }
  void TearDown() override {
    Replay::TearDown();
    certservices_reset(g_identity);
    if (trustWas_)
      setenv("KOVA_TRUST_DIR", trustWas_->c_str(), 1);
    else
      unsetenv("KOVA_TRUST_DIR");
  }
  std::optional<std::string> trustWas_;
  ikeSa *gatewaySa() const { return saStartedBy(records_[main1_]); }
  size_t main1_ = 0, main5_ = 0, last_ = 0;
};

TEST_F(SignedGatewayInitiates, ResponderAnswersEveryMessageWithItsSignature) {
  ASSERT_EQ(playAll(records_, last_), last_ + 1);
  ikeSa *sa = gatewaySa();
  ASSERT_NE(sa, nullptr);
  EXPECT_FALSE(sa->flags & IKE_SA_FLAG_INITIATOR);
  EXPECT_TRUE(IKE_isEstablished(sa));
}

TEST_F(SignedGatewayInitiates, TamperedSignatureInMainModeFiveGetsNoAnswer) {
  // The signature's 256 octets lie well inside the last 300 of the clear text: flipping a byte
  // 128 octets before the end garbles one block of it and one octet of the next (CBC), and the
  // payload chain stays well formed.
  std::vector<Record> recs = records_;
  Bytes &m5 = recs[main5_].data;
  m5[m5.size() - 128 + 3] ^= 0x20;
  EXPECT_EQ(playAll(recs, main5_ + 1), main5_ + 1) << "message 6 went out for a forged SIG";
  EXPECT_TRUE(g_sent.empty());
  ikeSa *sa = gatewaySa();
  EXPECT_TRUE(sa == nullptr || !IKE_isEstablished(sa));
}

}  // namespace

// XAuth attribute handling: numbering generations, answers, SET/ACK and the parked path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ike/v1/ikev1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Short attribute: the top bit of the type marks a two-byte value in place of a length.
void tv(Bytes &b, uint16_t type, uint16_t value) {
  b.push_back(static_cast<uint8_t>((type | 0x8000) >> 8));
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(static_cast<uint8_t>(value >> 8));
  b.push_back(static_cast<uint8_t>(value));
}
// Long attribute: type, length, then the bytes. An empty string gives a bare four-byte header,
// which is how the requests below ask for a value.
void tlv(Bytes &b, uint16_t type, const std::string &v) {
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(static_cast<uint8_t>(v.size() >> 8));
  b.push_back(static_cast<uint8_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// What hostCb saw and how it should behave. With `park` set it keeps the request and the
// continuation here, and the test then has to call the continuation, which frees the record.
struct Host {
  int calls = 0;
  std::string message;
  bool park = false;
  ikeXauthRequest *parked = nullptr;
  ikeXauthContinuation cont = nullptr;
};
Host g_host;

// Plays the application that owns the credentials. A null `user` means there is a message to show
// and nothing to fill in. When parked, it returns pending without touching the outputs, and the
// answer comes later through `cont`.
int32_t hostCb(ikeXauthRequest *req, const char **user, const char **password, const char **,
               const char **, const char **, const char *message, const char *,
               ikeXauthContinuation cont) {
  ++g_host.calls;
  g_host.message = message ? message : "";
  if (!user)
    return 0;
  if (g_host.park) {
    g_host.parked = req;
    g_host.cont = cont;
    return STATUS_IKE_PENDING;
  }
  *user = "alice";
  *password = "alicepw";
  return 0;
}

class Xauth : public ::testing::Test {
protected:
  void SetUp() override {
    g_host = Host{};
    // This SA is never entered in the engine's table, so a lookup by its id 0x1234 fails. The
    // tests of late answers depend on that.
    std::memset(&sa_, 0, sizeof sa_);
    sa_.id = 0x1234;
    sa_.slot = 3;
    IKE_ikeSettings()->funcPtrXauth = reinterpret_cast<ikeOpaqueFn>(hostCb);
    IKE_ikeSettings()->xauthMode = 9;
  }
  void TearDown() override { IKE_ikeSettings()->funcPtrXauth = nullptr; }

  // Runs one message through IKE_xauthProcess; returns the status, answer in `out`.
  int32_t run(uint8_t type, const Bytes &in, Bytes *out, uint8_t *outType = nullptr) {
    uint8_t *buf = in.empty() ? nullptr : static_cast<uint8_t *>(std::malloc(in.size()));
    if (buf)
      std::memcpy(buf, in.data(), in.size());
    // IKE_xauthProcess may swap the input buffer for an answer of its own. The first pointer is
    // kept so that both are freed when they differ, and the one buffer is freed once when they do
    // not.
    uint8_t *orig = buf;
    uint16_t len = static_cast<uint16_t>(in.size());
    uint8_t t = type;
    int32_t s = IKE_xauthProcess(&buf, &len, &t, 7, &sa_);
    if (out && s >= 0)
      out->assign(buf, buf + len);
    if (buf != orig)
      std::free(buf);
    std::free(orig);
    if (outType)
      *outType = t;
    return s;
  }
  ikeSa sa_;
};

TEST_F(Xauth, AnswersInTheNumberingOfTheRequest) {
  struct Case {
    const char *name;
    std::vector<uint16_t> request;  // type numbers: TYPE first (TV 0), then name and password
    Bytes expected;
  };
  // The expected replies differ in more than their numbers: the two older drafts repeat TYPE with
  // value 0 ahead of the name, while the final one leaves it out.
  Bytes current, older, oldest;
  tlv(current, 16521, "alice");
  tlv(current, 16522, "alicepw");
  tv(older, 13, 0);
  tlv(older, 14, "alice");
  tlv(older, 15, "alicepw");
  tv(oldest, 101, 0);
  tlv(oldest, 102, "alice");
  tlv(oldest, 103, "alicepw");
  const Case cases[] = {
      {"final draft", {16520, 16521, 16522}, current},
      {"older draft", {13, 14, 15}, older},
      {"oldest draft", {101, 102, 103}, oldest},
  };
  for (const auto &c : cases) {
    Bytes req;
    tv(req, c.request[0], 0);
    tlv(req, c.request[1], "");
    tlv(req, c.request[2], "");
    Bytes out;
    uint8_t t = 0;
    ASSERT_EQ(run(1, req, &out, &t), 0) << c.name;
    EXPECT_EQ(t, 2) << c.name;  // REPLY
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST_F(Xauth, RefusesMixedUnknownAndTruncatedAttributes) {
  Bytes mixed;
  tlv(mixed, 14, "");
  tlv(mixed, 16521, "");
  EXPECT_EQ(run(1, mixed, nullptr), ERR_XAUTH_MIXED_LEVELS);
  Bytes unknown;
  tlv(unknown, 16600, "x");
  EXPECT_EQ(run(1, unknown, nullptr), ERR_XAUTH_UNKNOWN_ATTR);
  Bytes truncated;
  tlv(truncated, 16521, "alice");
  // The low length byte goes from 5 to 40 while five bytes of value follow. Message type 9 on the
  // same bytes gives the type error, so the type is checked before the attributes are read.
  truncated[3] = 40;  // claims more than the message holds
  EXPECT_EQ(run(1, truncated, nullptr), ERR_IKE_BAD_LENGTH);
  EXPECT_EQ(run(9, truncated, nullptr), ERR_XAUTH_BAD_TYPE);
  EXPECT_EQ(g_host.calls, 0);
}

TEST_F(Xauth, SetIsAcknowledged) {
  Bytes status;
  tv(status, 16527, 1);
  Bytes out;
  uint8_t t = 0;
  ASSERT_EQ(run(3, status, &out, &t), 0);
  EXPECT_EQ(t, 4);
  // 0xC08F is 16527 with the short-form bit set. The acknowledgement names the attribute but
  // carries value 0, not the 1 that was sent.
  EXPECT_EQ(out, (Bytes{0xC0, 0x8F, 0x00, 0x00}));

  Bytes message;
  tlv(message, 16524, "welcome");
  ASSERT_EQ(run(3, message, &out, &t), 0);
  EXPECT_EQ(t, 4);
  // A message is shown to the host but not named in the acknowledgement, which is therefore empty.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(g_host.message, "welcome");
}

TEST_F(Xauth, OverlongSecretIsRefusedNotCut) {
  ikeXauthRequest *req = nullptr;
  Bytes r;
  tlv(r, 16521, "");
  ASSERT_EQ(IKE_xauthNewUserRequestData(r.data(), static_cast<uint16_t>(r.size()), 1, &sa_, &req), 0);
  // Attribute lengths have 16 bits, so 70000 would wrap to 4464 and send a cut password. The
  // 65536-byte name below is the first size that no longer fits and would wrap to 0.
  std::string longPw(70000, 'p');
  uint8_t *out = nullptr;
  uint16_t len = 0;
  EXPECT_EQ(IKE_xauthNewReplyData(req, "alice", longPw.c_str(), nullptr, nullptr, nullptr, &out, &len),
            ERR_XAUTH_PASSWORD_TOO_LONG);
  EXPECT_EQ(out, nullptr);
  std::string longUser(65536, 'u');
  EXPECT_EQ(IKE_xauthNewReplyData(req, longUser.c_str(), "pw", nullptr, nullptr, nullptr, &out, &len),
            ERR_XAUTH_USER_TOO_LONG);
  // The continuation frees the record; use it with an SA that does not exist.
  EXPECT_EQ(IKE_xauthUserCallback(req, "alice", "pw", nullptr, nullptr, nullptr), ERR_IKE_SA_GONE);
}

TEST_F(Xauth, ParkedAnswerForAGoneSaFreesEverything) {
  g_host.park = true;
  Bytes req;
  tlv(req, 16521, "");
  tlv(req, 16522, "");
  EXPECT_EQ(run(1, req, nullptr), STATUS_IKE_PENDING);
  ASSERT_NE(g_host.parked, nullptr);
  EXPECT_EQ(g_host.parked->saId, 0x1234u);
  // The 7 is the transaction id that run() passes in; the parked record has to keep it for the
  // late answer.
  EXPECT_EQ(g_host.parked->transId, 7u);
  // No SA with that id in the table: the late answer finds nothing and leaks nothing.
  EXPECT_EQ(g_host.cont(g_host.parked, "alice", "alicepw", nullptr, nullptr, nullptr), ERR_IKE_SA_GONE);
}

TEST_F(Xauth, RadiusChapSendsDigestNotPassword) {
  Bytes req;
  // TYPE 1 asks for RADIUS-CHAP, and the challenge comes in attribute 16525. The host still
  // supplies the plain password; the digest is made from it afterwards.
  tv(req, 16520, 1);
  tlv(req, 16521, "");
  tlv(req, 16525, "challenge");
  Bytes out;
  ASSERT_EQ(run(1, req, &out), 0);
  std::string text(out.begin(), out.end());
  EXPECT_EQ(text.find("alicepw"), std::string::npos);
  // TYPE, USER-NAME, then a 17-byte password value (identifier + MD5).
  ASSERT_GE(out.size(), 4u + 9u + 21u);
  // The password is the last attribute, so it is found from the end: 4 header bytes and 17 of
  // value make 21. The whole reply is 4 for TYPE, 9 for "alice" and these 21.
  size_t pw = out.size() - 21;
  EXPECT_EQ(out[pw] << 8 | out[pw + 1], 16522);
  EXPECT_EQ(out[pw + 2] << 8 | out[pw + 3], 17);
}

}  // namespace

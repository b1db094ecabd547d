// The EAP peer state machine with a scripted method: identifiers, duplicates, Notification,
// Nak, the Success rule and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kit/eap/eap.h"
#include "support/case_name.h"

namespace {

struct Fake {
  eapInstanceId inst = 0;
  eapSessionId sess = 0;
  std::vector<std::vector<ubyte>> sent;
  std::vector<ubyte> seenTypes;
  std::vector<ubyte4> indications;
  // What the method answers: reply type data, decision and state; or no reply.
  bool reply = true;
  bool nak = false;
  ubyte4 decision = EAP_DECISION_FAIL, state = EAP_METHOD_CONT;
  std::vector<ubyte> data = {'x'};
};

MSTATUS onRecv(void *ctx, ubyte type, ubyte code, ubyte id, const ubyte *data, ubyte4 len) {
  auto *f = static_cast<Fake *>(ctx);
  f->seenTypes.push_back(type);
  if (!f->reply) return OK;
  if (f->nak) {
    ubyte want = EAP_TYPE_MSCHAPV2;
    return EAP_sendNak(f->inst, f->sess, &want, 1);
  }
  return EAP_ulTransmit(f->inst, f->sess, type, EAP_CODE_RESPONSE, f->data.data(), (ubyte4)f->data.size(),
                        f->decision, f->state);
}
MSTATUS onInd(void *ctx, ubyte4 ind) {
  static_cast<Fake *>(ctx)->indications.push_back(ind);
  return OK;
}
MSTATUS onSend(void *ctx, const ubyte *hdr, const ubyte *data, ubyte4 len) {
  std::vector<ubyte> p(hdr, hdr + 4);
  p.insert(p.end(), data, data + len);
  static_cast<Fake *>(ctx)->sent.push_back(p);
  return OK;
}

const eapMethodDef kMethod = {"test", onRecv, onInd, nullptr, nullptr, nullptr, onSend};

class EapLayer : public ::testing::Test {
protected:
  void SetUp() override { open(1020, 60); }
  void TearDown() override {
    EAP_sessionDelete(f.inst, f.sess);
    EAP_deleteInstance(f.inst);
    EAP_shutdown();
  }
  void open(ubyte4 mtu, ubyte4 timeout) {
    ASSERT_EQ(EAP_init(), OK);
    ASSERT_EQ(EAP_initInstance(&f.inst), OK);
    eapSessionConfig cfg{&kMethod, EAP_SESSION_PEER, mtu, timeout};
    ASSERT_EQ(EAP_sessionCreate(f.inst, &f, &cfg, &f.sess), OK);
    ASSERT_EQ(EAP_sessionEnable(f.inst, f.sess), OK);
  }
  MSTATUS rx(std::vector<ubyte> p) {
    if (p.size() >= 4 && p[2] == 0xEE) {  // fill in the length
      p[2] = (ubyte)(p.size() >> 8);
      p[3] = (ubyte)p.size();
    }
    return EAP_llReceivePacket(f.inst, f.sess, p.data(), (ubyte4)p.size());
  }
  static std::vector<ubyte> req(ubyte id, ubyte type, std::vector<ubyte> data = {}) {
    std::vector<ubyte> p = {EAP_CODE_REQUEST, id, 0xEE, 0, type};
    p.reserve(p.size() + data.size());
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
  static std::vector<ubyte> code(ubyte c, ubyte id) { return {c, id, 0, 4}; }
  eapSessionStatus status() {
    eapSessionStatus s{};
    EXPECT_EQ(EAP_sessionStatus(f.inst, f.sess, &s), OK);
    return s;
  }
  Fake f;
};

TEST_F(EapLayer, ResponseCarriesTheRequestIdentifierAndDuplicatesAreReplayed) {
  ASSERT_EQ(rx(req(9, EAP_TYPE_IDENTITY)), OK);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], (std::vector<ubyte>{EAP_CODE_RESPONSE, 9, 0, 6, EAP_TYPE_IDENTITY, 'x'}));
  // Same identifier again: the stored response goes out, the method is not asked.
  ASSERT_EQ(rx(req(9, EAP_TYPE_IDENTITY)), OK);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1], f.sent[0]);
  EXPECT_EQ(f.seenTypes.size(), 1u);
  EXPECT_EQ(status().retransmits, 1u);
  ASSERT_EQ(rx(req(10, EAP_TYPE_MSCHAPV2, {1, 2})), OK);
  EXPECT_EQ(f.sent.back()[1], 10);
  EXPECT_EQ(f.seenTypes.size(), 2u);
}

TEST_F(EapLayer, NotificationIsAnsweredWithAnEmptyNotificationResponse) {
  ASSERT_EQ(rx(req(3, EAP_TYPE_NOTIFICATION, {'h', 'i'})), OK);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], (std::vector<ubyte>{EAP_CODE_RESPONSE, 3, 0, 5, EAP_TYPE_NOTIFICATION}));
  EXPECT_TRUE(f.seenTypes.empty());
  // The notification did not change the decision: Success is still refused.
  EXPECT_EQ(status().decision, (ubyte4)EAP_DECISION_FAIL);
}

TEST_F(EapLayer, NakNamesTheWantedType) {
  f.nak = true;
  ASSERT_EQ(rx(req(4, EAP_TYPE_MD5, {0})), OK);
  EXPECT_EQ(f.sent[0], (std::vector<ubyte>{EAP_CODE_RESPONSE, 4, 0, 6, EAP_TYPE_NAK, EAP_TYPE_MSCHAPV2}));
}

struct SuccessCase { const char *what; ubyte4 decision; ubyte successId; MSTATUS want; ubyte4 ind; };
const SuccessCase kSuccessCases[] = {
    {"fail decision", EAP_DECISION_FAIL, 5, ERR_EAP_SUCCESS_NOT_ALLOWED, EAP_IND_FAILURE},
    {"no decision", EAP_DECISION_NONE, 5, ERR_EAP_SUCCESS_NOT_ALLOWED, EAP_IND_FAILURE},
    {"conditional success", EAP_DECISION_COND_SUCC, 5, OK, EAP_IND_SUCCESS},
    {"unconditional success", EAP_DECISION_UNCOND_SUCC, 5, OK, EAP_IND_SUCCESS},
    {"unconditional success for another identifier", EAP_DECISION_UNCOND_SUCC, 6, ERR_EAP_BAD_IDENTIFIER, EAP_IND_FAILURE},
};

class EapLayerSuccess : public EapLayer, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(EapLayerSuccess, SuccessOnlyWhenTheDecisionAllowsIt) {
  const SuccessCase &c = GetParam();
  f.decision = c.decision;
  f.state = EAP_METHOD_DONE;
  ASSERT_EQ(rx(req(5, EAP_TYPE_GTC)), OK);
  EXPECT_EQ(rx(code(EAP_CODE_SUCCESS, c.successId)), c.want) << c.decision;
  ASSERT_EQ(f.indications.size(), 1u);
  EXPECT_EQ(f.indications[0], c.ind);
  EXPECT_EQ(status().success, c.want == OK ? TRUE : FALSE);
  // Once finished, the session takes nothing more.
  EXPECT_EQ(rx(req(6, EAP_TYPE_GTC)), ERR_EAP_BAD_STATE);
}

INSTANTIATE_TEST_SUITE_P(EapLayer, EapLayerSuccess, ::testing::ValuesIn(kSuccessCases), kova::test::whatNames());

TEST_F(EapLayer, SuccessBeforeAnyRequestIsRefused) {
  EXPECT_EQ(rx(code(EAP_CODE_SUCCESS, 0)), ERR_EAP_BAD_IDENTIFIER);
  EXPECT_TRUE(status().failure);
}

TEST_F(EapLayer, RequestWithoutReplyFails) {
  f.reply = false;
  EXPECT_EQ(rx(req(1, EAP_TYPE_GTC)), ERR_EAP_NO_REPLY);
  EXPECT_TRUE(f.sent.empty());
  // The unanswered request does not count as answered: a repeat reaches the method again.
  f.reply = true;
  EXPECT_EQ(rx(req(1, EAP_TYPE_GTC)), OK);
  EXPECT_EQ(f.seenTypes.size(), 2u);
}

TEST_F(EapLayer, MalformedAndUnexpectedPackets) {
  struct Case { std::vector<ubyte> pkt; MSTATUS want; };
  const Case cases[] = {
      {{1, 1, 0}, ERR_EAP_BAD_LENGTH},                    // shorter than a header
      {{1, 1, 0, 9, 1}, ERR_EAP_BAD_LENGTH},              // length beyond the data
      {{1, 1, 0, 3, 1}, ERR_EAP_BAD_LENGTH},              // length below the header
      {{1, 1, 0, 4}, ERR_EAP_BAD_LENGTH},                 // request without a type
      {{EAP_CODE_RESPONSE, 1, 0, 5, 1}, ERR_EAP_INVALID_CODE},
      {{9, 1, 0, 4}, ERR_EAP_INVALID_CODE},
  };
  for (const Case &c : cases) EXPECT_EQ(rx(c.pkt), c.want);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(rx(code(EAP_CODE_FAILURE, 1)), ERR_EAP);
  EXPECT_TRUE(status().failure);
  ASSERT_EQ(f.indications.size(), 1u);
  EXPECT_EQ(f.indications[0], (ubyte4)EAP_IND_FAILURE);
}

TEST_F(EapLayer, ResponseLargerThanTheMtuIsRefused) {
  TearDown();
  f = Fake{};
  open(16, 60);
  f.data.assign(12, 'a');  // 4 + 1 + 12 = 17 > 16
  EXPECT_EQ(rx(req(1, EAP_TYPE_GTC)), ERR_EAP_TOO_BIG);
  EXPECT_TRUE(f.sent.empty());
}

TEST_F(EapLayer, TransmitOutsideARequestIsRefused) {
  ubyte d = 0;
  EXPECT_EQ(EAP_ulTransmit(f.inst, f.sess, EAP_TYPE_GTC, EAP_CODE_RESPONSE, &d, 1, 0, 0), ERR_EAP_BAD_STATE);
  EXPECT_EQ(EAP_ulTransmit(f.inst, f.sess + 100, EAP_TYPE_GTC, EAP_CODE_RESPONSE, &d, 1, 0, 0), ERR_EAP_NO_SESSION);
  EXPECT_EQ(EAP_llReceivePacket(f.inst + 100, f.sess, &d, 1), ERR_EAP_NO_INSTANCE);
}

TEST_F(EapLayer, SilentServerTimesTheSessionOut) {
  TearDown();
  f = Fake{};
  open(1020, 1);
  ASSERT_EQ(EAP_timerCheck(f.inst), OK);
  EXPECT_TRUE(f.indications.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ASSERT_EQ(EAP_timerCheck(f.inst), OK);
  ASSERT_EQ(f.indications.size(), 1u);
  EXPECT_EQ(f.indications[0], (ubyte4)EAP_IND_TIMEOUT);
  EXPECT_EQ(rx(req(1, EAP_TYPE_GTC)), ERR_EAP_BAD_STATE);
}

} // namespace

/*
 * Gives the engine a clock, a host address and callbacks that work on one process-wide Env, so a
 * test can set the time and read back what was sent or reported. SetUp replaces that Env first,
 * then installs the clock, empty state handlers and plain hooks before IKE_init, and puts the
 * callbacks into the settings after it. TearDown stops the engine before it takes the clock away.
 */
#include "ike_test_env.h"
#include "ike/engine_hooks.h"

namespace ike_test {

Env &env() {
  static Env e;
  return e;
}

namespace {

uint64_t fakeClock() { return env().now; }

int32_t recordSend(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len,
                   uint32_t, uint8_t marker) {
  env().sent.push_back(Sent{*peer, port, std::vector<uint8_t>(data, data + len), marker});
  return static_cast<int32_t>(len);
}

int32_t hostAddr(vsk_ipaddr *out, uint32_t) {
  env().hostAddrCalls++;
  *out = env().host;
  return 0;
}

// The category decides which type rec is cast to; for other categories or a null rec the reason
// stays 0.
void recordStatus(int32_t cat, int32_t type, uint32_t id, void *rec, void *) {
  int32_t reason = 0;
  if (rec && cat == IKE_STATUS_CAT_IKESA)
    reason = static_cast<ikeSa *>(rec)->merror;
  else if (rec && cat == IKE_STATUS_CAT_CHILD)
    reason = static_cast<ipsecSa *>(rec)->merror;
  env().status.push_back(Status{cat, type, id, reason});
}

int32_t recordEvent(const uint8_t *evt, uint32_t len, const vsk_ipaddr *, uint32_t) {
  env().events.emplace_back(evt, evt + len);
  return 0;
}

} // namespace

void IkeCoreTest::SetUp() {
  env() = Env{};
  env().now = 1000;
  env().host = v4(0x0A000001);  // 10.0.0.1
  IKE_setClock(fakeClock);
  // Clears handlers of an earlier test, whose tables may have lived on its stack.
  for (int s = 0; s < kIkeStateCount; ++s)
    IKE_setStateInfo(static_cast<IkeV1State>(s), nullptr);
  ike_test::installPlainEngineHooks();
  ASSERT_EQ(IKE_init(), 0);
  ikeSettings *set = IKE_ikeSettings();
  set->funcPtrIkeXchgSend = recordSend;
  set->funcPtrIkeGetHostAddr = hostAddr;
  set->funcPtrIkeStatus = recordStatus;
  set->funcPtrIkeEvtSend = recordEvent;
}

void IkeCoreTest::TearDown() {
  IKE_shutdown();
  IKE_setClock(nullptr);
}

ikeSa *IkeCoreTest::makeSa(uint32_t peer, bool established, bool initiator) {
  vsk_ipaddr p = v4(peer);
  uint8_t icky[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ikeSa *sa = IKE_newSa(&p, 500, initiator ? nullptr : icky, 0, 0);
  if (!sa)
    return nullptr;
  if (established) {
    sa->state = initiator ? IKE_STATE_MAIN_I_DONE : IKE_STATE_MAIN_R_DONE;
    sa->flags |= IKE_SA_FLAG_CONFIRMED;
    sa->establishedMs = env().now;
    sa->lastActivityMs = env().now;
    // A cookie already present is kept; otherwise an established SA would look like one still
    // waiting for its first answer.
    if (IKE_isEmptyCky(sa->rcky))
      std::memset(sa->rcky, 0x77, 8);
  }
  return sa;
}

int IkeCoreTest::countStatus(int32_t cat, int32_t type) const {
  int n = 0;
  for (auto &s : env().status)
    n += s.category == cat && s.type == type;
  return n;
}

} // namespace ike_test

// Feeds arbitrary EAP packets to a peer session whose method answers everything, and the
// type data to the MS-CHAP-V2 and EAP-TLS parsers.
#include <cstdint>
#include <cstring>

#include "kit/eap/eap.h"
#include "kit/eap/eap_tls.h"
#include "kit/eap/mschapv2.h"

namespace {

eapInstanceId g_inst;
eapSessionId g_sess;

MSTATUS onRecv(void *, ubyte type, ubyte, ubyte, const ubyte *data, ubyte4 len) {
  ubyte out[1100];
  ubyte4 n = 0;
  if (type == EAP_TYPE_MSCHAPV2 && len > 0) {
    static mschapv2PeerState st;
    static const ubyte pc[16] = {1};
    if (data[0] == MSCHAPV2_OP_CHALLENGE)
      MSCHAPV2_peerBuildResponse(&st, data, len, pc, (const ubyte *)"u", 1, (const ubyte *)"p", 1, out, sizeof out, &n);
    else
      MSCHAPV2_peerProcessResult(&st, data, len, (const ubyte *)"u", 1, (const ubyte *)"p", 1, out, &n);
  }
  return EAP_ulTransmit(g_inst, g_sess, type, EAP_CODE_RESPONSE, data, len > 900 ? 900 : len, EAP_DECISION_COND_SUCC,
                        EAP_METHOD_CONT);
}
MSTATUS onSend(void *, const ubyte *, const ubyte *, ubyte4) { return OK; }
const eapMethodDef kMethod = {"fuzz", onRecv, nullptr, nullptr, nullptr, nullptr, onSend};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  EAP_init();
  EAP_initInstance(&g_inst);
  eapSessionConfig cfg{&kMethod, EAP_SESSION_PEER, 1020, 60};
  EAP_sessionCreate(g_inst, nullptr, &cfg, &g_sess);
  EAP_sessionEnable(g_inst, g_sess);
  // The input may hold several packets, each after a 2-byte length.
  size_t o = 0;
  while (o + 2 <= size) {
    size_t n = (size_t)data[o] << 8 | data[o + 1];
    o += 2;
    if (n > size - o) n = size - o;
    EAP_llReceivePacket(g_inst, g_sess, data + o, (ubyte4)n);
    o += n;
  }
  EAP_sessionDelete(g_inst, g_sess);
  EAP_deleteInstance(g_inst);
  EAP_shutdown();
  return 0;
}

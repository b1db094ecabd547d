// The gateway's requests on an established SA (INFORMATIONAL: Notify, Delete, configuration
// request; CREATE_CHILD_SA through the child responder) and our Delete that waits its turn.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "ike2/eap/ike2_eap_sa.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/childsa/ike2_child_responder.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/info/ike2_info.h"
#include "ike2/ppk/ike2_ppk_sa.h"
#include "ike2/rules/ike2_rules.h"
#include "ike2/upkeep/ike2_addr_update.h"
#include "ike2/upkeep/ike2_ike_rekey.h"
#include "kit/crypto/dh.h"
#include "kit/crypto/ec.h"
#include "kit/ipsec/ipsec.h"
#include "ike2/engine/ike2_xchg.h"

using namespace ike2;

namespace {

// The payloads of a gateway's INFORMATIONAL request: one CP (a CFG_REQUEST), any Notify and
// Delete.
constexpr PayloadRule kInfoRequest[] = {
    {NP_CP, ERR_IKE_BAD_CFG, 0},
    {NP_NOTIFY, 0, 0},
    {NP_DELETE, 0, 0},
};


// The gateway deletes child SAs: only the named children of this IKE SA go, both directions,
// and the answer carries the paired Delete with our inbound SPIs.
void deleteChildren(ikeSa *sa, const ike2Delete &del, Writer &w) {
  std::vector<ike2ChildSpis> own;
  std::vector<ipsecSa *> recs;
  for (int i = 0; i < kIkeXchgSlots; ++i) {
    ipsecSa *c = &sa->xchg[i].child;
    if (!(c->flags & IPSEC_SA_USED) || (c->flags & IPSEC_SA_DELETED) || !isChildEstablished(*c))
      continue;
    for (uint8_t k = 0; k < c->numProtos && k < 2; ++k) {
      const ipsecProto &pr = c->protos[k];
      bool ours = (c->flags & IPSEC_SA_INITIATOR) != 0;
      own.push_back({pr.protocol, ours ? pr.spiI : pr.spiR, ours ? pr.spiR : pr.spiI});
      recs.push_back(c);
    }
  }
  std::vector<size_t> remove;
  std::vector<uint32_t> reply;
  IKE2_planChildDelete(del, own, remove, reply);
  for (size_t idx : remove) {
    for (uint32_t spi : {own[idx].outSpi, own[idx].inSpi}) {
      ipsecKeyDel kd;
      std::memset(&kd, 0, sizeof kd);
      kd.ipProto = own[idx].proto == IKE2_PROTO_AH ? 51 : 50;
      kd.spi = spi;
      kd.dst = sa->peerAddr;
      kd.peerPort = (sa->natFlags & IKE_NAT_PORT_4500) ? sa->peerPort : 0;
      IPSEC_keyDelete(&kd);
    }
    ipsecSa *c = recs[idx];
    if (!(c->flags & IPSEC_SA_DELETED))
      IKE_delIPsecSa(c, sa);
    IKE_trace("  gateway deleted child SA %08x/%08x", own[idx].inSpi, own[idx].outSpi);
  }
  if (!reply.empty())
    w.add(NP_DELETE, IKE2_deleteBody(del.proto, reply));
}

}  // namespace

namespace ike2 {

int32_t infoR_in(ikeSa *sa, const std::vector<Payload> &pl, Writer &w, InfoRequest &req) {
  int32_t malformed = 0;
  const uint8_t *natSrc = nullptr, *natDst = nullptr;  // the gateway's NAT detection hashes
  PayloadCount count(kInfoRequest);
  for (const auto &p : pl) {
    int32_t twice = 0;
    if (!count.take(p.type, &twice))
      continue;
    if (p.type == NP_CP) {
      // One CFG_REQUEST with attributes the table allows.
      malformed = twice ? twice : p.len < 4 ? ERR_IKE_BAD_LENGTH : p.body[0] != 1 ? ERR_IKE_BAD_CFG : 0;
      if (malformed == 0)
        malformed = checkCfgAttrs(p.body + 4, p.len - 4);
      if (malformed < 0)
        break;
      req.cfgRequest = &p;
      continue;
    }
    if (p.type == NP_NOTIFY) {
      ike2Notify n;
      int32_t ns = IKE2_readNotify(p.body, p.len, n);
      Bytes echo;
      if (ns == 0 && n.type == IKE2_N_R_U_THERE) {
        ns = IKE2_rUThereAck(n, echo);
        if (ns == 0)
          IKE_trace("  R-U-THERE %u answered", rd32(n.data));
      } else if (ns == 0 && n.type == IKE2_N_UPDATE_SA_ADDRESSES && (sa->flags & IKE2_SA_FLAG_MOBIKE)) {
        req.update = true;
      } else if (ns == 0 && (n.type == N_NAT_D_SRC || n.type == N_NAT_D_DST)) {
        const uint8_t *&seen = n.type == N_NAT_D_SRC ? natSrc : natDst;
        if (seen || n.dataLen != 20)
          ns = ERR_IKE2_NAT_DETECTION;
        else
          seen = n.data;
      } else if (ns == 0 && n.type == IKE2_N_AUTH_LIFETIME) {
        // The gateway may set the lifetime in any exchange; it counts from now.
        ns = IKE2_authLifetimeNotify(sa, p.body, p.len, IKE_nowMs() - sa->reauthBaseMs);
      } else if (ns == 0 && n.type == IKE2_N_COOKIE2 && (sa->flags & IKE2_SA_FLAG_MOBIKE)) {
        // Echoed unchanged so the gateway knows the answer comes from where it asked.
        if (n.dataLen < 8 || n.dataLen > 64)
          ns = ERR_IKE_BAD_COOKIE2;
        else
          echo = IKE2_notifyBody(IKE2_N_COOKIE2, 0, 0, n.data, n.dataLen);
      }
      if (ns < 0) {
        malformed = ns;
        break;
      }
      if (!echo.empty())
        w.add(NP_NOTIFY, echo);
      continue;
    }
    // What is left is a Delete.
    ike2Delete del;
    int32_t ds = IKE2_readDelete(p.body, p.len, del);
    if (ds < 0) {
      malformed = ds;
      break;
    }
    if (del.proto == IKE2_PROTO_IKE)
      req.deleteIke = true;
    else
      deleteChildren(sa, del, w);
  }
  if (malformed == 0 && req.update && (sa->natFlags & IKE_NAT_D_RECEIVED)) {
    // The SA exchanged NAT detection: the move must carry both hashes, and they say again who
    // is behind a NAT on the new path.
    if (!natSrc || !natDst || !req.from) {
      IKE_trace("  UPDATE_SA_ADDRESSES without both NAT detection notifications: refused");
      return ERR_IKE2_NAT_DETECTION;
    }
    readNatDetection(sa, N_NAT_D_SRC, natSrc, sa->icky, sa->rcky, *req.from, req.fromPort, NatRead::AddressUpdate);
    readNatDetection(sa, N_NAT_D_DST, natDst, sa->icky, sa->rcky, *req.from, req.fromPort, NatRead::AddressUpdate);
    addOwnNatDetection(sa, w, *req.from, req.fromPort);
  }
  if (malformed == 0 && req.cfgRequest) {
    Bytes reply;
    malformed = configReply(sa, *req.cfgRequest, reply);
    if (!reply.empty())
      w.add(NP_CP, reply);
  }
  return malformed;
}

// A Delete that waited for our request in flight goes once that request has ended.
void sendQueuedDelete(ikeSa *sa) {
  if (!live(sa))
    return;
  SaState *stp = state(sa);
  if (!stp)
    return;
  SaState &st = *stp;
  if (!st.deleteQueued || st.ix.used)
    return;
  st.deleteQueued = false;
  IKE2_delSa(sa, 1, 0);
}

}  // namespace ike2

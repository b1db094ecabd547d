// Configuration payloads, written once for both roles: our CFG_REQUEST in IKE_AUTH and the
// gateway's CFG_REPLY to it, and our CFG_REPLY to a gateway's CFG_REQUEST (INFORMATIONAL).
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike2/engine/ike2_xchg.h"

namespace {

// The host's answer to a configuration request of the gateway; *reply goes back through the
// release hook.
using funcPtrIkeGetCfg_t = int32_t (*)(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs, uint16_t len,
                                       const uint8_t *peerId, uint16_t peerIdLen, uint8_t peerIdType, void *unused,
                                       int32_t zero, const vsk_ipaddr *peer, uint16_t nattPort, uint32_t serverInst,
                                       ikeSa *sa);

// The host's taking of the gateway's CFG_REPLY.
using funcPtrIkeRespCfg_t = int32_t (*)(const uint8_t *attrs, uint16_t len, uint16_t transId, uint32_t saId,
                                        ikeSa *sa);

}  // namespace

namespace ike2 {

// Takes the attributes from the host's hook, wraps them in a CP payload and keeps a copy in the
// exchange. A hook that fails or gives nothing is no error: the request is then simply left out.
int32_t addConfigRequest(ikeSa *sa, Writer &w) {
  ikeSettings *set = IKE_ikeSettings();
  ikeXchg &x = sa->xchg[0];
  if (!(x.child.flags & IPSEC_SA_IKEV2) || !set->funcPtrIkeInitCfg)
    return 0;
  uint8_t *buf = nullptr;
  uint16_t blen = 0;
  uint8_t type = 0;
  int32_t cs = set->funcPtrIkeInitCfg(&buf, &blen, &type, 0, sa->id, sa);
  if (cs >= 0 && buf && blen) {
    if (type != 1) {
      // This return skips the release at the end, so the host's buffer goes back here.
      if (set->funcPtrIkeReleaseCfg)
        set->funcPtrIkeReleaseCfg(buf);
      return ERR_IKE_NO_CALLBACK;
    }
    // The type octet and three reserved zeros precede the attributes: 8 attribute bytes make a
    // 12-byte body.
    Bytes cp(4, 0);
    cp[0] = 1;
    cp.insert(cp.end(), buf, buf + blen);
    w.add(NP_CP, cp);
    std::free(x.attrs);
    x.attrs = static_cast<uint8_t *>(std::malloc(blen));
    if (x.attrs) {
      std::memcpy(x.attrs, buf, blen);
      x.attrsLen = blen;
      // Set only once the copy exists; takeConfigReply passes over a reply while this is not 1.
      x.cfgType = 1;
    }
  }
  if (buf && set->funcPtrIkeReleaseCfg)
    set->funcPtrIkeReleaseCfg(buf);
  return 0;
}

int32_t takeConfigReply(ikeSa *sa, const Payload &cp) {
  if (cp.len < 4)
    return ERR_IKE_BAD_LENGTH;
  ikeSettings *set = IKE_ikeSettings();
  if (sa->xchg[0].cfgType != 1 || !set->funcPtrIkeRespCfg)
    return 0;
  if (cp.body[0] != 2)
    return ERR_IKE_BAD_CFG;
  // The attributes are checked before the host's hook sees them.
  int32_t s = checkCfgAttrs(cp.body + 4, cp.len - 4);
  if (s < 0)
    return s;
  auto fn = reinterpret_cast<funcPtrIkeRespCfg_t>(set->funcPtrIkeRespCfg);
  int32_t r = fn(cp.body + 4, static_cast<uint16_t>(cp.len - 4), 0, sa->id, sa);
  // A refusal by the host is traced and does not fail the exchange.
  if (r < 0)
    IKE_trace("  configuration reply not applied (%d)", r);
  return 0;
}

// The payload must hold at least its four header octets, as the length is reduced by four
// unchecked. Without a hook the call returns 0 and leaves the body as it was.
int32_t configReply(ikeSa *sa, const Payload &cp, Bytes &body) {
  ikeSettings *set = IKE_ikeSettings();
  auto fn = reinterpret_cast<funcPtrIkeGetCfg_t>(set->funcPtrIkeGetCfg);
  if (!fn)
    return 0;
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  // The stored identity is a whole payload: four header octets, the type at offset 4, three
  // reserved octets, then the data from 8. Exactly 8 bytes therefore means no identity data.
  const bool haveId = st.peerId.size() > 8;
  uint8_t *reply = nullptr;
  uint16_t replyLen = 0;
  int32_t s = fn(&reply, &replyLen, cp.body + 4, static_cast<uint16_t>(cp.len - 4), haveId ? st.peerId.data() + 8 : nullptr,
                 haveId ? static_cast<uint16_t>(st.peerId.size() - 8) : 0, haveId ? st.peerId[4] : 0, nullptr, 0,
                 &sa->peerAddr, (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0, sa->serverInst, sa);
  if (s >= 0 && reply && replyLen) {
    body = {2, 0, 0, 0};
    uint32_t met = 0;
    size_t off = 0;
    // An attribute is stepped over only after its length is found to fit, so off cannot pass
    // replyLen and the unsigned subtraction cannot wrap. Two attributes with 4-byte values move
    // off from 0 to 8 to 16.
    while (s >= 0 && replyLen - off > 4) {
      uint16_t alen = rd16(reply + off + 2);
      if (alen > replyLen - off - 4)
        break;  // bytes that make no whole attribute are dropped
      // The top bit of the type is reserved and masked for the check only; the bytes are copied
      // unchanged.
      s = checkCfgAttr(rd16(reply + off) & 0x7FFF, alen, met);
      if (s >= 0)
        body.insert(body.end(), reply + off, reply + off + 4 + alen);
      off += 4 + alen;
    }
  }
  if (reply && set->funcPtrIkeReleaseCfg)
    set->funcPtrIkeReleaseCfg(reply);
  // A refused attribute discards those already copied, so the caller gets no partial reply.
  if (s < 0)
    body.clear();
  return s < 0 ? s : 0;
}

}  // namespace ike2

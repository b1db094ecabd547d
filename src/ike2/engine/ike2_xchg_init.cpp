// IKE_SA_INIT of this client: the proposal, NAT detection, the request and the gateway's
// response (or its COOKIE / INVALID_KE_PAYLOAD demand), then the IKE SA's keys; and the
// responder side for an IKE SA the gateway starts, behind its cookie.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// The payloads of the gateway's IKE_SA_INIT, its request or its response once no demand (COOKIE,
// INVALID_KE_PAYLOAD, an error notification) ended it: SA, KE and Nonce once each.
constexpr PayloadRule kInitPayloads[] = {
    {NP_SA, ERR_IKE_PAYLOAD_ORDER, ERR_IKE_PAYLOAD_ORDER},
    {NP_KE, ERR_IKE_BAD_KE, ERR_IKE_BAD_KE},
    {NP_NONCE, ERR_IKE_NO_NONCE, ERR_IKE_NO_NONCE},
    {NP_NOTIFY, 0, 0},
    {NP_CERTREQ, 0, 0},
    {NP_VID, 0, 0},
};

// Notification data after the protocol, SPI size, type and SPI; false when it does not fit.
bool notifyData(const Payload &p, uint16_t *type, const uint8_t **data, uint32_t *len) {
  if (p.len < 4 || 4u + p.body[1] > p.len)
    return false;
  *type = rd16(p.body + 2);
  *data = p.body + 4 + p.body[1];
  *len = p.len - 4 - p.body[1];
  return true;
}

}  // namespace

namespace ike2 {

bool groupSupported(uint16_t g) { return EC_curveForGroup(g) != nullptr || DH_primeByteLength(g) != 0; }

std::vector<uint16_t> offerGroups(ikeSa *sa) {
  std::vector<uint16_t> out;
  for (int32_t i = 0; i < sa->numGroups; ++i) {
    uint16_t g = sa->groups[i];
    if (g && groupSupported(g) && std::find(out.begin(), out.end(), g) == out.end())
      out.push_back(g);
  }
  if (out.empty()) {
    ikeSettings *set = IKE_ikeSettings();
    for (int i = 0; const ikeDhGroup *d = IKE_getDhGroup(i); ++i) {
      if (d->group == 0)
        break;
      if (d->group >= 15 && d->group <= 18)
        continue;  // offered only on request
      uint16_t kl = 0;
      if (groupSupported(d->group) && IKE_customHooks().getTranform(2, 1, T_DH, d->group, &kl) == d->group) {
        out.push_back(d->group);
        set->phase1DhGroup = d->group;
      }
    }
  }
  return out;
}

}  // namespace ike2

namespace {

Proposal ikeProposal(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return {};
  SaState &st = *stp;
  st.offeredGroups = offerGroups(sa);
  return ikeOffer(st.dhGroup, st.offeredGroups);
}

// Checks the gateway's choice for the IKE SA against what was offered and records it.
int32_t takeIkeChoice(ikeSa *sa, const std::vector<Proposal> &props) {
  if (props.size() != 1)
    return ERR_IKE_BAD_PROPOSAL_NUM;
  const Proposal &p = props[0];
  if (p.protocol != 1)
    return ERR_IKE_BAD_PROTOCOL;
  if (IKE_ikeSettings()->funcPtrCancelFallback)
    IKE_ikeSettings()->funcPtrCancelFallback();
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Proposal offered = ikeProposal(sa);
  auto wasOffered = [&](const Transform &t) { return holdsTransform(offered, t); };
  uint16_t encr = 0, encrKey = 0, prfId = 0, integ = 0, dh = 0;
  for (const auto &t : p.transforms) {
    switch (t.type) {
    case T_ENCR:
      if (t.id == ENCR_AES_CBC && t.keyBits == 0)
        return ERR_IKE_BAD_KEY_SIZE;
      if (!wasOffered(t) || encr)
        return ERR_IKE_NO_CIPHER;
      encr = t.id;
      encrKey = t.keyBits ? t.keyBits / 8 : 24;
      break;
    case T_PRF:
      if (!wasOffered(t) || prfId)
        return ERR_IKE2_NO_PRF;
      prfId = t.id;
      break;
    case T_INTEG:
      if (!wasOffered(t) || integ)
        return ERR_IKE_NO_INTEG;
      integ = t.id;
      break;
    case T_DH:
      if (t.id != st.dhGroup || dh)
        return ERR_IKE_NO_GROUP;
      dh = t.id;
      break;
    default:
      return ERR_IKE_BAD_TRANSFORM;
    }
  }
  if (!encr)
    return ERR_IKE_NO_CIPHER;
  if (!prfId)
    return ERR_IKE2_NO_PRF;
  if (!integ)
    return ERR_IKE_NO_INTEG;
  if (!dh)
    return ERR_IKE_NO_GROUP;
  st.encrId = encr;
  st.encrKeyLen = encrKey;
  st.prfId = prfId;
  st.integId = integ;
  st.integKeyLen = static_cast<uint16_t>(integInfo(integ)->keyLen);
  return 0;
}

}  // namespace


namespace ike2 {

int32_t sendInitRequest(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (!st.dhGroup)
    return ERR_IKE_NO_GROUP;
  if (st.ownKe.empty()) {
    int32_t s = keMake(st, st.dhGroup);
    if (s < 0)
      return s;
  }
  int32_t ps = IKE2_ppkPrepare(sa, IKE_ikeSettings());
  if (ps < 0)
    return ps;
  Writer w;
  if (!st.cookie.empty())
    w.notify(N_COOKIE, st.cookie.data(), st.cookie.size());
  Bytes body;
  writeSa(body, {ikeProposal(sa)});
  w.add(NP_SA, body);
  Bytes ke(4, 0);
  wr16(ke.data(), st.dhGroup);
  ke.insert(ke.end(), st.ownKe.begin(), st.ownKe.end());
  w.add(NP_KE, ke);
  w.add(NP_NONCE, st.ni);
  addOwnNatDetection(sa, w);
  writeVendorIds(w);
  if (IKE2_ppkAnnounce(sa))
    w.notify(IKE2_N_USE_PPK);
  uint8_t hdr[kHdrLen];
  makeHeader(sa, XCHG_SA_INIT, false, 0, hdr);
  hdr[16] = w.first;
  Bytes msg(hdr, hdr + kHdrLen);
  msg.insert(msg.end(), w.buf.begin(), w.buf.end());
  wr32(&msg[24], static_cast<uint32_t>(msg.size()));
  // The signed copy is the message itself, never the marker in front of it.
  st.initMsg[0] = msg;
  st.ix.used = true;
  st.ix.type = XCHG_SA_INIT;
  st.ix.msgId = 0;
  st.ix.createdMs = IKE_nowMs();
  st.ix.sends = 0;
  IKE_trace("  I --> IKE_SA_INIT group %u", st.dhGroup);
  return sendMessage(sa, st.ix, msg);
}

namespace {

// A demand or refusal in the gateway's IKE_SA_INIT answer, which comes alone: COOKIE and
// INVALID_KE_PAYLOAD restart the exchange, an error notification is only kept until the
// time-out. The outcome when `pl` holds one.
std::optional<int32_t> initDemand(ikeSa *sa, SaState &st, const std::vector<Payload> &pl) {
  for (const auto &p : pl) {
    if (p.type != NP_NOTIFY || p.len < 4)
      continue;
    uint16_t nt = 0;
    const uint8_t *data = nullptr;
    uint32_t dlen = 0;
    if (!notifyData(p, &nt, &data, &dlen))
      return ERR_IKE_BAD_LENGTH;
    if (nt == N_COOKIE) {
      if (IKE_ikeSettings()->funcPtrCancelFallback)
        IKE_ikeSettings()->funcPtrCancelFallback();
      if (dlen < 1 || dlen > 64 || ++st.cookieRestarts > 3)
        return ERR_IKE2_COOKIE_MISMATCH;
      st.cookie.assign(data, data + dlen);
      IKE_trace("  COOKIE received, IKE_SA_INIT again");
      std::memset(sa->rcky, 0, 8);
      return sendInitRequest(sa);
    }
    if (nt == N_INVALID_KE_PAYLOAD) {
      if (dlen != 2)
        return ERR_IKE_BAD_LENGTH;
      uint16_t g = rd16(data);
      bool ok = std::find(st.offeredGroups.begin(), st.offeredGroups.end(), g) != st.offeredGroups.end();
      if (!ok || g == st.dhGroup || ++st.keRestarts > 2) {
        IKE_trace("  INVALID_KE_PAYLOAD asks for group %u, not offered", g);
        return ERR_IKE_BAD_KE;
      }
      IKE_trace("  INVALID_KE_PAYLOAD: IKE_SA_INIT again with group %u", g);
      st.dhGroup = g;
      sa->dhGroup = g;
      if (int32_t ks = keMake(st, g); ks < 0)
        return ks;
      std::memset(sa->rcky, 0, 8);
      return sendInitRequest(sa);
    }
    if (nt < 16384) {
      // Unprotected: the gateway's own answer may still come, so this is only remembered.
      IKE_trace("  IKE_SA_INIT answered with error notification %u: kept until the time-out", nt);
      if (nt == N_NO_PROPOSAL_CHOSEN)
        IKE_trace("  the gateway accepted none of the proposals");
      st.initRefusal = nt == N_NO_PROPOSAL_CHOSEN ? ERR_IKE_NO_PROPOSAL_CHOSEN : ERR_IKE_NOTIFY_ERROR;
      st.initRefusalNotify = nt;
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace


// The gateway's IKE_SA_INIT response (or its COOKIE / INVALID_KE_PAYLOAD demand).
int32_t initI_in(ikeSa *sa, const uint8_t *msg, size_t len, uint16_t srcPort) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  std::vector<Payload> pl;
  int32_t s = splitPayloads(msg[16], msg + kHdrLen, len - kHdrLen, pl);
  if (s < 0)
    return s;
  // Demands first: they come alone and restart the exchange.
  if (std::optional<int32_t> demand = initDemand(sa, st, pl))
    return *demand;
  if (IKE_isEmptyCky(msg + 8))
    return ERR_IKE_BAD_COOKIE;
  std::memcpy(sa->rcky, msg + 8, 8);
  PayloadCount count(kInitPayloads);
  s = count.each(pl, [&](size_t &i) -> int32_t {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_SA: {
      std::vector<Proposal> props;
      s = readSa(p.body, p.len, props);
      if (s == 0)
        s = takeIkeChoice(sa, props);
      if (s < 0)
        return s;
      break;
    }
    case NP_KE: {
      if (p.len < 4)
        return ERR_IKE_BAD_KE;
      uint16_t g = rd16(p.body);
      if (g != st.dhGroup || g == 0)
        return ERR_IKE_BAD_KE;
      s = keShared(st, p.body + 4, p.len - 4, IKE_ikeSettings()->keOptions);
      if (s < 0)
        return ERR_IKE_BAD_KE;
      break;
    }
    case NP_NONCE:
      if (p.len < 16 || p.len > 256)
        return ERR_IKE_BAD_LENGTH;
      st.nr.assign(p.body, p.body + p.len);
      break;
    case NP_NOTIFY: {
      uint16_t nt = 0;
      const uint8_t *data = nullptr;
      uint32_t dlen = 0;
      if (!notifyData(p, &nt, &data, &dlen))
        return ERR_IKE_BAD_LENGTH;
      if (nt == IKE2_N_USE_PPK || nt == IKE2_N_PPK_IDENTITY || nt == IKE2_N_NO_PPK_AUTH)
        IKE2_ppkNotify(sa, nt, data, dlen);
      // Our fragments are the maker's own format; a gateway that offers the standard one cannot
      // join them, so a large IKE_AUTH then depends on IP fragments reaching it.
      if (nt == N_FRAGMENTATION_SUPPORTED)
        IKE_trace("  gateway supports IKEv2 fragmentation (RFC 7383); this client fragments in its own "
                  "format, so a large IKE_AUTH needs a path that passes IP fragments");
      // The gateway starts afresh itself: our IKE_AUTH then carries no INITIAL_CONTACT.
      if (nt == N_INITIAL_CONTACT)
        takeInitialContact(sa);
      if ((nt == N_NAT_D_SRC || nt == N_NAT_D_DST) && dlen == 20)
        readNatDetection(sa, nt, data, msg, msg + 8, sa->peerAddr, srcPort, NatRead::InitAnswer);
      break;
    }
    case NP_CERTREQ:
      st.certRequested = true;
      break;
    case NP_VID:
      readVendorId(sa, p);
      break;
    }
    return 0;
  });
  if (s < 0)
    return s;
  st.initMsg[1].assign(msg, msg + len);
  s = deriveIkeKeys(st.prfId, st.integKeyLen, st.encrKeyLen, st.shared, st.ni, st.nr, sa->icky, sa->rcky,
                    st.keys);
  if (s < 0)
    return s;
  {
    // A post-quantum preshared key replaces SK_d, SK_pi and SK_pr before AUTH is computed.
    uint8_t *k = st.keys.material.data();
    const IkeKeys &ks = st.keys;
    s = IKE2_ppkAfterKeys(sa, (sa->flags & IKE2_SA_FLAG_EAP) != 0, st.prfId, k, k + (ks.pi() - ks.d()),
                          k + (ks.pr() - ks.d()), ks.prfLen);
    if (s < 0)
      return s;
  }
  sa->state = ST_I_AUTH;
  if (!(sa->natFlags & IKE_NAT_PORT_4500) && (sa->natFlags & (IKE_NAT_D_RECEIVED | 0x06))) {
    sa->natFlags |= IKE_NAT_PORT_4500;
    sa->peerPort = kIkeNattPort;
    sa->localPort = kIkeNattPort;
  }
  return sendAuthRequest(sa);
}

}  // namespace ike2

// ---- Responder: an IKE_SA_INIT the gateway starts toward this client -------------------------

namespace {

// The responder cookie secret: random, replaced every 5 minutes, its version in every COOKIE.
constexpr uint32_t g_ikeScrtLen = 45;
uint8_t g_ikeSecret[g_ikeScrtLen];
uint32_t g_ikeScrtVerID = 0;
uint64_t g_ikeScrtMs = 0;

void refreshSecret(uint64_t now) {
  RAND_bytes(g_ikeSecret, static_cast<int>(g_ikeScrtLen));
  ++g_ikeScrtVerID;
  if (g_ikeScrtVerID == 0)
    g_ikeScrtVerID = 1;
  g_ikeScrtMs = now;
}

// An answer to a request for which no SA exists (or will): the request's header with the
// Response flag, the notification alone, back where the request came from.
int32_t answerWithoutSa(const vsk_ipaddr *to, uint16_t port, uint32_t inst, int32_t marked, const uint8_t *reqHdr,
                        const Writer &w, int32_t limitedCause = 0) {
  ikeSettings *set = IKE_ikeSettings();
  if (!set->funcPtrIkeXchgSend)
    return ERR_IKE_NO_CALLBACK;
  Bytes dg;
  if (marked)
    dg.assign(4, 0);
  size_t h = dg.size();
  dg.insert(dg.end(), reqHdr, reqHdr + kHdrLen);
  dg[h + 16] = w.first;
  dg[h + 19] = static_cast<uint8_t>((dg[h + 19] & ~HDR_INITIATOR) | HDR_RESPONSE);
  dg.insert(dg.end(), w.buf.begin(), w.buf.end());
  wr32(&dg[h + 24], static_cast<uint32_t>(dg.size() - h));
  if (limitedCause)
    IKE_traceRefused(limitedCause, "SEND %zu bytes to %s[%u]", dg.size(), addrText(*to).c_str(), port);
  else
    IKE_trace("SEND %zu bytes to %s[%u]", dg.size(), addrText(*to).c_str(), port);
  set->funcPtrIkeXchgSend(to, port, dg.data(), static_cast<uint32_t>(dg.size()), inst, marked ? 1 : 0);
  return 0;
}

void md5(const uint8_t *d, size_t n, uint8_t out[16]) {
  unsigned len = 0;
  EVP_Digest(d, n, out, &len, EVP_md5(), nullptr);
}

}  // namespace

namespace ike2 {

void cookieSecretTick(uint64_t now) {
  // A clock behind the last refresh belongs to a new start of the engine: a new secret too.
  if (g_ikeScrtVerID == 0 || now < g_ikeScrtMs || now - g_ikeScrtMs > 300000)
    refreshSecret(now);
}

// The stateless cookie (RFC 7296 2.6): MD5 over Ni, the initiator's address, its SPI and the
// secret. 1: a request without a valid cookie, whose COOKIE demand has been sent; 0: the
// cookie is right; negative: refused, nothing answered (a wrong cookie is -8919).
int32_t IKE2_checkCookie(const vsk_ipaddr *from, uint16_t port, uint32_t inst, int32_t marked, const uint8_t *msg,
                         const std::vector<Payload> &pl) {
  cookieSecretTick(IKE_nowMs());
  const uint8_t *got = nullptr;
  if (!pl.empty() && pl[0].type == NP_NOTIFY) {
    uint16_t nt = 0;
    const uint8_t *data = nullptr;
    uint32_t dlen = 0;
    if (!notifyData(pl[0], &nt, &data, &dlen))
      return ERR_IKE_BAD_LENGTH;
    if (nt == N_COOKIE) {
      if (dlen < 20)
        return ERR_IKE_BAD_LENGTH;
      if (rd32(data) == g_ikeScrtVerID)
        got = data + 4;  // a cookie of an older secret is asked for again
    }
  }
  const Payload *nonce = nullptr;
  for (const auto &p : pl) {
    if (p.type == NP_SK)
      return ERR_IKE_PAYLOAD_ORDER;
    if (p.type == NP_NONCE && !nonce)
      nonce = &p;
  }
  if (!nonce)
    return ERR_IKE_NO_NONCE;
  Bytes in(nonce->body, nonce->body + nonce->len);
  if (from->family == VSK_AF_INET6) {
    in.insert(in.end(), from->addr.v6, from->addr.v6 + 16);
  } else {
    uint8_t a[4];
    wr32(a, from->addr.v4);
    in.insert(in.end(), a, a + 4);
  }
  in.insert(in.end(), msg, msg + 8);
  in.insert(in.end(), g_ikeSecret, g_ikeSecret + g_ikeScrtLen);
  uint8_t want[16];
  md5(in.data(), in.size(), want);
  wipe(in);
  if (got) {
    if (CRYPTO_memcmp(got, want, 16) != 0) {
      IKE_traceRefused(ERR_IKE2_COOKIE_MISMATCH, "  IKE_SA_INIT with a wrong cookie: dropped");
      return ERR_IKE2_COOKIE_MISMATCH;
    }
    return 0;
  }
  uint8_t data[20];
  wr32(data, g_ikeScrtVerID);
  std::memcpy(data + 4, want, 16);
  Writer w;
  w.notify(N_COOKIE, data, sizeof data);
  IKE_traceRefused(kTraceCookieDemand, "  <-- R IKE_SA_INIT COOKIE");
  answerWithoutSa(from, port, inst, marked, msg, w, kTraceCookieDemand);
  return 1;
}

}  // namespace ike2

namespace {

// `initR_in`: the gateway's request on the new responder SA: the chosen algorithms, the key
// exchange, the nonce, NAT detection and vendor IDs; then the IKE SA's keys.
int32_t initR_in(ikeSa *sa, const uint8_t *msg, size_t len, uint16_t srcPort, const std::vector<Payload> &pl,
                 const Proposal &chosen) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  const Transform *e = transformOf(chosen, T_ENCR);
  st.encrId = e->id;
  st.encrKeyLen = e->keyBits ? static_cast<uint16_t>(e->keyBits / 8) : 24;
  st.prfId = transformOf(chosen, T_PRF)->id;
  st.integId = transformOf(chosen, T_INTEG)->id;
  st.integKeyLen = static_cast<uint16_t>(integInfo(st.integId)->keyLen);
  st.dhGroup = transformOf(chosen, T_DH)->id;
  sa->dhGroup = st.dhGroup;
  PayloadCount count(kInitPayloads);
  int32_t s = count.each(pl, [&](size_t &i) -> int32_t {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_KE: {
      if (p.len < 4 || rd16(p.body) != st.dhGroup)
        return ERR_IKE_BAD_KE;
      int32_t ks = keMake(st, st.dhGroup);
      if (ks == 0)
        ks = keShared(st, p.body + 4, p.len - 4, IKE_ikeSettings()->keOptions);
      return ks < 0 ? ERR_IKE_BAD_KE : 0;
    }
    case NP_NONCE:
      if (p.len < 16 || p.len > 256)
        return ERR_IKE_BAD_LENGTH;
      st.ni.assign(p.body, p.body + p.len);
      return 0;
    case NP_NOTIFY: {
      uint16_t nt = 0;
      const uint8_t *data = nullptr;
      uint32_t dlen = 0;
      if (!notifyData(p, &nt, &data, &dlen))
        return ERR_IKE_BAD_LENGTH;
      if ((nt == N_NAT_D_SRC || nt == N_NAT_D_DST) && dlen == 20)
        readNatDetection(sa, nt, data, msg, msg + 8, sa->peerAddr, srcPort, NatRead::InitRequest);
      return 0;
    }
    case NP_VID:
      readVendorId(sa, p);
      return 0;
    default:
      return 0;
    }
  });
  if (s < 0)
    return s;
  st.initMsg[0].assign(msg, msg + len);
  return deriveIkeKeys(st.prfId, st.integKeyLen, st.encrKeyLen, st.shared, st.ni, st.nr, sa->icky, sa->rcky,
                       st.keys);
}

// `initR_out`: SA, KE, Nr, NAT detection when the gateway sent it, CERTREQ so that a gateway
// that signs sends its certificate, our vendor IDs.
int32_t initR_out(ikeSa *sa, const Proposal &chosen, Bytes &msg) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Writer w;
  Bytes body;
  writeSa(body, {chosen});
  w.add(NP_SA, body);
  Bytes ke(4, 0);
  wr16(ke.data(), st.dhGroup);
  ke.insert(ke.end(), st.ownKe.begin(), st.ownKe.end());
  w.add(NP_KE, ke);
  w.add(NP_NONCE, st.nr);
  if (sa->natFlags & IKE_NAT_D_RECEIVED)
    addOwnNatDetection(sa, w);
  addCertRequest(w);
  writeVendorIds(w);
  uint8_t hdr[kHdrLen];
  makeHeader(sa, XCHG_SA_INIT, true, 0, hdr);
  hdr[16] = w.first;
  msg.assign(hdr, hdr + kHdrLen);
  msg.insert(msg.end(), w.buf.begin(), w.buf.end());
  wr32(&msg[24], static_cast<uint32_t>(msg.size()));
  if (msg.size() > IKE_ikeSettings()->maxMessageSize)
    return ERR_IKE_BUFFER_TOO_SMALL;
  st.initMsg[1] = msg;
  return 0;
}

}  // namespace

namespace ike2 {

int32_t initResponder(const vsk_ipaddr *from, uint16_t fromPort, const uint8_t *msg, size_t len, uint32_t serverInst,
                      int32_t marked) {
  std::vector<Payload> pl;
  int32_t s = splitPayloads(msg[16], msg + kHdrLen, len - kHdrLen, pl);
  if (s < 0)
    return s;
  s = IKE2_checkCookie(from, fromPort, serverInst, marked, msg, pl);
  if (s != 0)
    return s < 0 ? s : 0;
  IKE_trace("  --> R IKE_SA_INIT");
  // What needs no SA is refused before one exists.
  const Payload *saP = nullptr, *keP = nullptr;
  for (const auto &p : pl) {
    if (p.type == NP_SA && !saP)
      saP = &p;
    if (p.type == NP_KE && !keP)
      keP = &p;
  }
  if (!saP)
    return ERR_IKE_PAYLOAD_ORDER;
  if (!keP || keP->len < 4)
    return ERR_IKE_BAD_KE;
  std::vector<Proposal> props;
  s = readSa(saP->body, saP->len, props);
  if (s < 0)
    return s;
  Proposal chosen;
  uint16_t keGroup = rd16(keP->body);
  // The groups of the settings, as no SA names its own yet.
  ikeSa blank;
  std::memset(&blank, 0, sizeof blank);
  if (!chooseIkeProposal(props, keGroup, offerGroups(&blank), chosen)) {
    IKE_trace("  <-- R IKE_SA_INIT NO_PROPOSAL_CHOSEN");
    Writer w;
    w.notify(N_NO_PROPOSAL_CHOSEN);
    answerWithoutSa(from, fromPort, serverInst, marked, msg, w);
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  }
  uint16_t group = transformOf(chosen, T_DH)->id;
  if (group != keGroup) {
    IKE_trace("  <-- R IKE_SA_INIT INVALID_KE_PAYLOAD group %u (KE of group %u)", group, keGroup);
    uint8_t g[2];
    wr16(g, group);
    Writer w;
    w.notify(N_INVALID_KE_PAYLOAD, g, 2);
    answerWithoutSa(from, fromPort, serverInst, marked, msg, w);
    return ERR_IKE_BAD_KE;
  }
  ikeSa *sa = IKE2_newSa(from, fromPort, msg, nullptr, marked, serverInst);
  if (!sa) {
    Writer w;
    w.notify(N_NO_PROPOSAL_CHOSEN);
    answerWithoutSa(from, fromPort, serverInst, marked, msg, w);
    return ERR_IKE_NO_SLOT;
  }
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Bytes answer;
  s = initR_in(sa, msg, len, fromPort, pl, chosen);
  if (s == 0)
    s = initR_out(sa, chosen, answer);
  if (s < 0) {
    IKE_trace("  IKE_SA_INIT of the gateway refused (%d)", s);
    IKE2_delSa(sa, 0, s);
    return s;
  }
  Exchange &rx = beginAnswer(st, XCHG_SA_INIT, 0);
  md5(msg, len, rx.fingerprint);
  rx.fingerprintLen = 16;
  sa->state = ST_R_KEYED;
  IKE_trace("  <-- R IKE_SA_INIT group %u (id=0x%x)", st.dhGroup, sa->id);
  return sendMessage(sa, rx, answer);
}

int32_t initRetransmit(ikeSa *sa, const uint8_t *msg, size_t len) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (!st.rx.used || st.rx.type != XCHG_SA_INIT || st.rx.fingerprintLen != 16 || st.rx.saved.empty())
    return ERR_IKE_BAD_EXCHANGE;
  uint8_t fp[16];
  md5(msg, len, fp);
  if (std::memcmp(fp, st.rx.fingerprint, 16) != 0)
    return ERR_IKE_BAD_EXCHANGE;
  IKE_trace("  retransmitted IKE_SA_INIT: answer again");
  return resend(sa, st.rx);
}

}  // namespace ike2

// The one fake IKEv2 gateway of the in-process suites (exchange, responder, EAP, upkeep): one
// IKE SA's keys and IKE_SA_INIT messages, the engine's own codecs for its protected messages,
// its IKE_SA_INIT answer to the client with hooks to edit it, and its signature. A suite adds
// the exchanges it plays on top (its IKE_AUTH answer, the gateway's own requests).
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ike2/engine/ike2_int.h"
#include "ike2/ike2_wire_helpers.h"

namespace ike2_test {

using namespace ike2;

// A message of the given header and unprotected payloads, its length written in.
inline Bytes seal(Bytes hdr, const Writer &w) {
  hdr[16] = w.first;
  hdr.insert(hdr.end(), w.buf.begin(), w.buf.end());
  wr32(&hdr[24], static_cast<uint32_t>(hdr.size()));
  return hdr;
}

inline uint16_t notifyType(const Payload &p) { return p.len >= 4 ? rd16(p.body + 2) : 0; }

// An ID payload (generic header included) around an ID body, as AUTH signs it.
inline Bytes idPayload(const Bytes &body) {
  Bytes p(4, 0);
  wr16(&p[2], static_cast<uint16_t>(body.size() + 4));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

struct FakeGateway {
  // The gateway's side of the SA: the responder of the client's SA, or (the responder suite)
  // the initiator of its own.
  bool initiates = false;
  std::string psk;
  uint8_t spiI[8]{}, spiR[8]{};
  SaState ke;
  Bytes req1, resp1, ni, nr;
  IkeKeys keys;
  uint32_t childSpi = 0xC0FFEE01, clientChildSpi = 0;
  bool mobike = false;  // MOBIKE_SUPPORTED in its IKE_AUTH message
  // With a key the gateway signs (RSA, SHA-1 DigestInfo) and sends `cert`; not owned.
  EVP_PKEY *signKey = nullptr;
  Bytes cert;
  std::function<void(Bytes &)> signedOctets;  // edits what is signed

  // Its IKE_SA_INIT answer: the group whose KE it takes (INVALID_KE_PAYLOAD for another), or
  // any (`anyGroup`, kept in `group`); edits for the refusal and NAT cases.
  uint16_t wantGroup = 14;
  bool anyGroup = false;
  uint16_t group = 0;
  bool demandCookie = false;
  uint16_t initRefusal = 0;       // answer IKE_SA_INIT with this error notification only
  bool clientBehindNat = false;   // the client's address seen differently, as through a NAT
  bool hashesMatchNothing = false;  // NAT detection hashes of zeros: a NAT on both sides
  std::vector<Bytes> initVids;    // vendor IDs of the answer
  std::function<void(std::vector<Proposal> &)> editSa;
  // The addresses the NAT detection hashes name: the gateway's and the client's.
  uint32_t gwAddr = 0, clientAddr = 0;

  ~FakeGateway() { keFree(ke); }

  static Bytes strip(const Sent &s) { return s.marker ? Bytes(s.data.begin() + 4, s.data.end()) : s.data; }
  // What the client sends, and what the gateway sends.
  SkParams in() const {
    return initiates ? SkParams{12, keys.er(), 32, 12, keys.ar(), 32} : SkParams{12, keys.ei(), 32, 12, keys.ai(), 32};
  }
  SkParams out() const {
    return initiates ? SkParams{12, keys.ei(), 32, 12, keys.ai(), 32} : SkParams{12, keys.er(), 32, 12, keys.ar(), 32};
  }
  // Opens a protected message of the client; false when its ICV does not verify.
  bool open(const Bytes &m, std::vector<Payload> &pl, Bytes &inner) const {
    uint8_t first = 0;
    return skOpen(m.data(), m.size(), in(), inner, &first) == 0 &&
           splitPayloads(first, inner.data(), inner.size(), pl) == 0;
  }
  Bytes protect(uint8_t type, uint8_t flags, uint32_t msgId, const Writer &w) const {
    Bytes hdr = header(spiI, spiR, type, flags, msgId), out;
    EXPECT_EQ(skProtect(hdr.data(), w.first, w.buf, this->out(), out), 0);
    return out;
  }

  // The gateway's answer to the client's IKE_SA_INIT request `req` (no marker), sent to `port`.
  Bytes answerInit(const Bytes &req, uint16_t port) {
    req1 = req;
    std::memcpy(spiI, req1.data(), 8);
    std::vector<Payload> pl;
    EXPECT_EQ(splitPayloads(req1[16], req1.data() + kHdrLen, req1.size() - kHdrLen, pl), 0);
    const Bytes noSpi(8, 0);
    bool hasCookie = false;
    for (const auto &p : pl)
      hasCookie = hasCookie || (p.type == NP_NOTIFY && notifyType(p) == N_COOKIE);
    if (demandCookie && !hasCookie) {
      Writer w;
      uint8_t cookie[16] = {0xCC};
      w.notify(N_COOKIE, cookie, sizeof cookie);
      return seal(header(spiI, noSpi.data(), XCHG_SA_INIT, HDR_RESPONSE, 0), w);
    }
    if (initRefusal) {
      Writer w;
      w.notify(initRefusal);
      return seal(header(spiI, noSpi.data(), XCHG_SA_INIT, HDR_RESPONSE, 0), w);
    }
    const Payload *kp = find(pl, NP_KE);
    EXPECT_NE(kp, nullptr);
    if (!kp)
      return {};
    group = anyGroup ? rd16(kp->body) : wantGroup;
    if (rd16(kp->body) != group) {
      Writer w;
      uint8_t gdata[2];
      wr16(gdata, group);
      w.notify(N_INVALID_KE_PAYLOAD, gdata, 2);
      return seal(header(spiI, noSpi.data(), XCHG_SA_INIT, HDR_RESPONSE, 0), w);
    }
    ni.assign(find(pl, NP_NONCE)->body, find(pl, NP_NONCE)->body + find(pl, NP_NONCE)->len);
    EXPECT_EQ(keMake(ke, group), 0);
    EXPECT_EQ(keShared(ke, kp->body + 4, kp->len - 4, 0), 0);
    Writer w;
    Bytes sa;
    Proposal p;
    p.transforms = {{T_ENCR, 12, 256}, {T_PRF, 5, 0}, {T_INTEG, 12, 0}, {T_DH, group, 0}};
    std::vector<Proposal> props{p};
    if (editSa)
      editSa(props);
    writeSa(sa, props);
    w.add(NP_SA, sa);
    Bytes kb(4, 0);
    wr16(kb.data(), group);
    kb.insert(kb.end(), ke.ownKe.begin(), ke.ownKe.end());
    w.add(NP_KE, kb);
    w.add(NP_NONCE, nr);
    for (const Bytes &v : initVids)
      w.add(NP_VID, v);
    if (hashesMatchNothing) {
      uint8_t nat[20] = {};
      w.notify(N_NAT_D_SRC, nat, 20);
      w.notify(N_NAT_D_DST, nat, 20);
    } else {
      Bytes h = natHash(spiI, spiR, gwAddr, port);
      w.notify(N_NAT_D_SRC, h.data(), h.size());
      h = natHash(spiI, spiR, clientBehindNat ? clientAddr + 1 : clientAddr, port);
      w.notify(N_NAT_D_DST, h.data(), h.size());
    }
    resp1 = seal(header(spiI, spiR, XCHG_SA_INIT, HDR_RESPONSE, 0), w);
    EXPECT_EQ(deriveIkeKeys(5, 32, 32, ke.shared, ni, nr, spiI, spiR, keys), 0);
    return resp1;
  }
  Bytes answerInit(const Sent &s) { return answerInit(strip(s), s.port); }

  // A shared-key AUTH (PRF HMAC-SHA2-256) keyed with `key` over `msg`, `nonce` and
  // prf(`skp`, `id`).
  static Bytes keyedAuth(const uint8_t *key, uint32_t keyLen, const Bytes &msg, const Bytes &nonce, const uint8_t *skp,
                         const Bytes &id) {
    Bytes oct, out;
    EXPECT_EQ(authOctets(5, msg, nonce, skp, id, oct), 0);
    EXPECT_EQ(pskAuth(5, key, keyLen, oct, out), 0);
    return out;
  }
  Bytes pskAuthOver(const Bytes &msg, const Bytes &nonce, const uint8_t *skp, const Bytes &id) const {
    return keyedAuth(reinterpret_cast<const uint8_t *>(psk.data()), static_cast<uint32_t>(psk.size()), msg, nonce, skp,
                     id);
  }

  // PKCS #1 v1.5 with `signKey` over the SHA-1 DigestInfo of `octets`.
  Bytes rsaSign(Bytes octets) const {
    if (signedOctets)
      signedOctets(octets);
    static const uint8_t di[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    Bytes tbs(di, di + sizeof di);
    tbs.resize(sizeof di + 20);
    unsigned n = 0;
    EVP_Digest(octets.data(), octets.size(), &tbs[sizeof di], &n, EVP_sha1(), nullptr);
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(signKey, nullptr);
    size_t sl = 0;
    EVP_PKEY_sign_init(pc);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
    EVP_PKEY_sign(pc, nullptr, &sl, tbs.data(), tbs.size());
    Bytes sig(sl);
    EXPECT_EQ(EVP_PKEY_sign(pc, sig.data(), &sl, tbs.data(), tbs.size()), 1);
    sig.resize(sl);
    EVP_PKEY_CTX_free(pc);
    return sig;
  }
};

}  // namespace ike2_test

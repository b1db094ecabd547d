// The gateway as initiator of a new IKEv2 SA toward the client, for the responder tests: its
// IKE_SA_INIT and IKE_AUTH requests, built from the engine's own codecs, and the client's answers
// taken apart. It authenticates with the preshared key, or signs (RSA, SHA-1 DigestInfo) with
// `signKey` and sends `cert`.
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

inline Bytes seal(Bytes hdr, const Writer &w) {
  hdr[16] = w.first;
  hdr.insert(hdr.end(), w.buf.begin(), w.buf.end());
  wr32(&hdr[24], static_cast<uint32_t>(hdr.size()));
  return hdr;
}

inline uint16_t notifyType(const Payload &p) { return p.len >= 4 ? rd16(p.body + 2) : 0; }

// The gateway as initiator of a new IKE SA toward the client.
struct GatewayInitiator {
  std::string psk = "labsecret-v2";
  uint16_t group = 0;
  uint8_t spiI[8] = {0x61, 2, 3, 4, 5, 6, 7, 8};
  uint8_t spiR[8]{};
  SaState ke;
  Bytes ni = Bytes(32, 0x6E), nr, req1, resp1, cookie;
  IkeKeys keys;
  uint32_t childSpi = 0xC0FFEE77;
  bool mobike = true;
  bool behindNat = false;  // NAT detection hashes that match no address: the gateway is behind a NAT
  EVP_PKEY *signKey = nullptr;  // not owned
  Bytes cert;

  ~GatewayInitiator() { keFree(ke); }
  // A fresh start for the next case.
  void reset(uint16_t g) {
    keFree(ke);
    ke = SaState{};
    psk = "labsecret-v2";
    group = g;
    cookie.clear();
    mobike = true;
    behindNat = false;
    signKey = nullptr;
    cert.clear();
    signedOctets = {};
  }

  Bytes initRequest(uint16_t keGroup = 0) {
    uint16_t kg = keGroup ? keGroup : group;
    keFree(ke);
    ke = SaState{};
    EXPECT_EQ(keMake(ke, kg), 0);
    Writer w;
    if (!cookie.empty())
      w.notify(N_COOKIE, cookie.data(), cookie.size());
    Proposal p;
    p.transforms = {{T_ENCR, 12, 256}, {T_PRF, 5, 0}, {T_INTEG, 12, 0}, {T_DH, group, 0}};
    Bytes sa;
    writeSa(sa, {p});
    w.add(NP_SA, sa);
    Bytes kb(4, 0);
    wr16(kb.data(), kg);
    kb.insert(kb.end(), ke.ownKe.begin(), ke.ownKe.end());
    w.add(NP_KE, kb);
    w.add(NP_NONCE, ni);
    if (behindNat) {
      Bytes h(20, 0x5A);
      w.notify(N_NAT_D_SRC, h.data(), h.size());
      w.notify(N_NAT_D_DST, h.data(), h.size());
    }
    req1 = seal(header(spiI, Bytes(8, 0).data(), XCHG_SA_INIT, HDR_INITIATOR, 0), w);
    return req1;
  }

  // The client's IKE_SA_INIT answer: its payloads, and the keys once it carries SA, KE and Nr.
  std::vector<Payload> takeInitAnswer(const Bytes &m) {
    std::vector<Payload> pl;
    EXPECT_EQ(splitPayloads(m[16], m.data() + kHdrLen, m.size() - kHdrLen, pl), 0);
    const Payload *kp = find(pl, NP_KE), *np = find(pl, NP_NONCE);
    if (!kp || !np)
      return pl;
    resp1 = m;
    std::memcpy(spiR, m.data() + 8, 8);
    nr.assign(np->body, np->body + np->len);
    EXPECT_EQ(keShared(ke, kp->body + 4, kp->len - 4, 0), 0);
    EXPECT_EQ(deriveIkeKeys(5, 32, 32, ke.shared, ni, nr, spiI, spiR, keys), 0);
    return pl;
  }

  static Bytes idPayload(const Bytes &body) {
    Bytes p(4, 0);
    wr16(&p[2], static_cast<uint16_t>(body.size() + 4));
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }

  // The gateway's IKE_AUTH request: IDi, AUTH over its own IKE_SA_INIT request, a child SA.
  Bytes authRequest(const std::function<void(Bytes &)> &editAuth = {}) {
    Writer w;
    Bytes idi = {ID_FQDN, 0, 0, 0};
    const std::string name = "gw.lab.test";
    idi.insert(idi.end(), name.begin(), name.end());
    w.add(NP_IDI, idi);
    Bytes oct, mine;
    EXPECT_EQ(authOctets(5, req1, nr, keys.pi(), idPayload(idi), oct), 0);
    Bytes a;
    if (signKey) {
      Bytes c(1, 4);
      c.insert(c.end(), cert.begin(), cert.end());
      w.add(NP_CERT, c);
      a = {AUTH_RSA, 0, 0, 0};
      Bytes sig = rsaSign(oct);
      a.insert(a.end(), sig.begin(), sig.end());
    } else {
      EXPECT_EQ(pskAuth(5, reinterpret_cast<const uint8_t *>(psk.data()), static_cast<uint32_t>(psk.size()), oct, mine),
                0);
      a = {AUTH_PSK, 0, 0, 0};
      a.insert(a.end(), mine.begin(), mine.end());
    }
    if (editAuth)
      editAuth(a);
    w.add(NP_AUTH, a);
    Proposal child;
    child.protocol = 3;
    child.spi.resize(4);
    wr32(child.spi.data(), childSpi);
    child.transforms = {{T_ENCR, 12, 256}, {T_INTEG, 12, 0}, {T_ESN, 0, 0}};
    Bytes sab;
    writeSa(sab, {child});
    w.add(NP_SA, sab);
    TsRange tsi, tsr;
    tsi.start = v4(0x0A140000);
    tsi.end = v4(0x0A1400FF);
    tsr.start = tsr.end = v4(0x0A1E0005);
    Bytes tb;
    writeTs(tb, tsi);
    w.add(NP_TSI, tb);
    writeTs(tb, tsr);
    w.add(NP_TSR, tb);
    if (mobike)
      w.notify(N_MOBIKE_SUPPORTED);
    return protect(XCHG_AUTH, 1, w);
  }

  // PKCS #1 v1.5 over the SHA-1 DigestInfo of `octets`; `signedOctets` edits what is signed.
  std::function<void(Bytes &)> signedOctets;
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

  Bytes protect(uint8_t type, uint32_t msgId, const Writer &w) const {
    Bytes hdr = header(spiI, spiR, type, HDR_INITIATOR, msgId), out;
    SkParams op{12, keys.ei(), 32, 12, keys.ai(), 32};
    EXPECT_EQ(skProtect(hdr.data(), w.first, w.buf, op, out), 0);
    return out;
  }
  bool open(const Bytes &m, std::vector<Payload> &pl, Bytes &inner) const {
    SkParams in{12, keys.er(), 32, 12, keys.ar(), 32};
    uint8_t first = 0;
    return skOpen(m.data(), m.size(), in, inner, &first) == 0 &&
           splitPayloads(first, inner.data(), inner.size(), pl) == 0;
  }
};

}  // namespace ike2_test

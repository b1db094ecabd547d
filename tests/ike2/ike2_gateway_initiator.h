// The fake gateway as initiator of a new IKEv2 SA toward the client, for the responder tests:
// its IKE_SA_INIT and IKE_AUTH requests, built from the engine's own codecs, and the client's
// answers taken apart. It authenticates with the preshared key, or signs (RSA, SHA-1
// DigestInfo) with `signKey` and sends `cert`.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ike2/engine/ike2_int.h"
#include "ike2/ike2_fake_gateway.h"
#include "ike2/ike2_wire_helpers.h"

namespace ike2_test {

using namespace ike2;

// The gateway as initiator of a new IKE SA toward the client.
struct GatewayInitiator : FakeGateway {
  Bytes cookie;
  bool behindNat = false;  // NAT detection hashes that match no address: the gateway is behind a NAT

  GatewayInitiator() {
    initiates = true;
    psk = "labsecret-v2";
    const uint8_t spi[8] = {0x61, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(spiI, spi, 8);
    ni = Bytes(32, 0x6E);
    childSpi = 0xC0FFEE77;
    mobike = true;
  }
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
    ike2_test::addSelectors(w, true);
    if (mobike)
      w.notify(N_MOBIKE_SUPPORTED);
    return protect(XCHG_AUTH, 1, w);
  }

  // A request of the gateway on its SA.
  Bytes protect(uint8_t type, uint32_t msgId, const Writer &w) const {
    return FakeGateway::protect(type, HDR_INITIATOR, msgId, w);
  }
};

}  // namespace ike2_test

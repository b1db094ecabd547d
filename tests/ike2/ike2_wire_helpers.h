// Message pieces the IKEv2 exchange tests build and look up on the gateway's side.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "ike2/engine/ike2_int.h"
#include "kit/ipsec/ipsec.h"
#include "support/case_name.h"

namespace ike2_test {

using ike2::Bytes;

inline vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

// Key events of the IPsec layer go straight back into the engine, as the provider's loop does.
inline int32_t loopKeyEventBack(const uint8_t *evt, uint32_t len, const vsk_ipaddr *, uint32_t) {
  return IKE_evtRecvLocal(evt, len, 0, 0);
}

// The tunnel policy the provider sets up: the inner address against everything, ESP.
inline ipsecPolicyInfo tunnelPolicy(uint32_t client, uint32_t gateway, uint32_t inner) {
  ipsecPolicyInfo p{};
  p.spdRef = 0x30000;
  p.mode = IPSEC_MODE_TUNNEL;
  p.numProtos = 1;
  p.protos[0].kind = 1;
  p.tunnelLocal = v4(client);
  p.tunnelRemote = v4(gateway);
  p.localStart = p.localEnd = v4(inner);
  p.remoteStart = v4(0);
  p.remoteEnd = v4(0xFFFFFFFF);
  return p;
}

// The IPsec layer's soft expiry of one of the SAs the engine installed, under `pol`.
inline void softExpire(const ikeKeyAddRequest &k, ipsecPolicyInfo &pol, uint16_t encapPort) {
  ipsecSaInfo info{};
  info.spi = k.spi;
  info.ipProto = 50;
  info.mode = IPSEC_MODE_TUNNEL;
  info.inbound = (k.flags & IKE_KEYADD_INBOUND) ? 1 : 0;
  info.dst = k.dst;
  info.src = k.src;
  info.encapPort = encapPort;
  info.dstSelStart = k.dstSelStart;
  info.dstSelEnd = k.dstSelEnd;
  info.srcSelStart = k.srcSelStart;
  info.srcSelEnd = k.srcSelEnd;
  info.ikeSaId = k.ikeSaId;
  info.ikeSaSlot = static_cast<uint32_t>(k.ikeSaSlot);
  info.policy = &pol;
  IKE_keyAcqExp(&info, IPSEC_EXP_SOFT);
}

// One datagram the engine sent.
struct Sent {
  uint16_t port;
  Bytes data;
  uint8_t marker;
};

inline Bytes header(const uint8_t *spiI, const uint8_t *spiR, uint8_t type, uint8_t flags, uint32_t msgId) {
  Bytes h(ike2::kHdrLen, 0);
  std::memcpy(h.data(), spiI, 8);
  std::memcpy(h.data() + 8, spiR, 8);
  h[17] = 0x20;
  h[18] = type;
  h[19] = flags;
  ike2::wr32(&h[20], msgId);
  return h;
}

// The NAT detection hash: SHA-1 over both SPIs, the address and the port.
inline Bytes natHash(const uint8_t *spiI, const uint8_t *spiR, uint32_t addr, uint16_t port) {
  uint8_t b[22];
  std::memcpy(b, spiI, 8);
  std::memcpy(b + 8, spiR, 8);
  ike2::wr32(b + 16, addr);
  ike2::wr16(b + 20, port);
  Bytes out(20);
  unsigned n = 0;
  EVP_Digest(b, sizeof b, out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

inline const ike2::Payload *find(const std::vector<ike2::Payload> &pl, uint8_t type) {
  for (const auto &p : pl)
    if (p.type == type)
      return &p;
  return nullptr;
}

// The selectors of the tunnel, the client's assigned address 10.30.0.5 against the inner network
// 10.20.0.0/24, as TSi and TSr: TSi the initiator's side (the client's, or the gateway's when it
// starts the exchange).
inline void addSelectors(ike2::Writer &w, bool gatewayInitiates = false) {
  ike2::TsRange client, inner;
  client.start = client.end = v4(0x0A1E0005);
  inner.start = v4(0x0A140000);
  inner.end = v4(0x0A1400FF);
  Bytes tb;
  ike2::writeTs(tb, gatewayInitiates ? inner : client);
  w.add(ike2::NP_TSI, tb);
  ike2::writeTs(tb, gatewayInitiates ? client : inner);
  w.add(ike2::NP_TSR, tb);
}

// The gateway's child SA answer in IKE_AUTH: ESP with AES-256-GCM-16 on the given SPI, the
// client's assigned address 10.30.0.5 against the inner network 10.20.0.0/24.
inline void addChildAnswer(ike2::Writer &w, uint8_t proposalNum, uint32_t childSpi) {
  ike2::Proposal child;
  child.num = proposalNum;
  child.protocol = 3;
  child.spi.resize(4);
  ike2::wr32(child.spi.data(), childSpi);
  child.transforms = {{ike2::T_ENCR, 12, 256}, {ike2::T_INTEG, 12, 0}, {ike2::T_ESN, 0, 0}};
  Bytes sab;
  ike2::writeSa(sab, {child});
  w.add(ike2::NP_SA, sab);
  addSelectors(w);
}

using kova::test::caseName;
using kova::test::flagNames;

}  // namespace ike2_test

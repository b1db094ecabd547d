// Message pieces the IKEv2 exchange tests build and look up on the gateway's side.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "ike2/engine/ike2_int.h"

namespace ike2_test {

using ike2::Bytes;

inline vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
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
  ike2::TsRange tsi, tsr;
  tsi.start = tsi.end = v4(0x0A1E0005);
  tsr.start = v4(0x0A140000);
  tsr.end = v4(0x0A1400FF);
  Bytes tb;
  ike2::writeTs(tb, tsi);
  w.add(ike2::NP_TSI, tb);
  ike2::writeTs(tb, tsr);
  w.add(ike2::NP_TSR, tb);
}

}  // namespace ike2_test

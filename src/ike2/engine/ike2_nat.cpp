// NAT detection, written once for both roles: the hashes we send (IKE_SA_INIT either way, an
// address update and its answer) and how the gateway's hashes set the SA's NAT flags.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ike/core/ike.h"
#include "ike2/engine/ike2_xchg.h"

namespace ike2 {

void natHash(const uint8_t *spiI, const uint8_t *spiR, const vsk_ipaddr &a, uint16_t port, uint8_t out[20]) {
  uint8_t buf[8 + 8 + 16 + 2];
  size_t n = 16;
  std::memcpy(buf, spiI, 8);
  std::memcpy(buf + 8, spiR, 8);
  if (a.family == VSK_AF_INET6) {
    std::memcpy(buf + n, a.addr.v6, 16);
    n += 16;
  } else {
    wr32(buf + n, a.addr.v4);
    n += 4;
  }
  wr16(buf + n, port);
  n += 2;
  unsigned int len = 0;
  EVP_Digest(buf, n, out, &len, EVP_sha1(), nullptr);
}

void addOwnNatDetection(ikeSa *sa, Writer &w) { addOwnNatDetection(sa, w, sa->peerAddr, sa->peerPort); }

void addOwnNatDetection(ikeSa *sa, Writer &w, const vsk_ipaddr &peer, uint16_t peerPort) {
  // Our hashes are deliberately off by one bit: the gateway then always sees a NAT and moves
  // ESP into UDP on port 4500, which the user-space data path needs.
  uint8_t h[20];
  natHash(sa->icky, sa->rcky, sa->hostAddr, sa->localPort, h);
  h[0] ^= 1;
  w.notify(N_NAT_D_SRC, h, 20);
  natHash(sa->icky, sa->rcky, peer, peerPort, h);
  h[0] ^= 1;
  w.notify(N_NAT_D_DST, h, 20);
}

void readNatDetection(ikeSa *sa, uint16_t type, const uint8_t hash[20], const uint8_t *spiI, const uint8_t *spiR,
                      const vsk_ipaddr &from, uint16_t fromPort, NatRead how) {
  uint8_t h[20];
  sa->natFlags |= IKE_NAT_D_RECEIVED;
  if (type == N_NAT_D_SRC) {
    // The gateway's own address: what it sent from.
    natHash(spiI, spiR, from, fromPort, h);
    if (CRYPTO_memcmp(h, hash, 20) == 0) {
      if (how != NatRead::InitRequest)
        sa->natFlags &= static_cast<uint8_t>(~IKE_NAT_PEER_BEHIND);
    } else {
      IKE_trace("   NAT_D (peer/NAT):");
      if (how != NatRead::InitAnswer)
        sa->natFlags |= IKE_NAT_PEER_BEHIND;
    }
    return;
  }
  // Ours, as the gateway saw it.
  natHash(spiI, spiR, sa->hostAddr, sa->localPort, h);
  if (CRYPTO_memcmp(h, hash, 20) == 0) {
    if (how == NatRead::AddressUpdate)
      sa->natFlags &= static_cast<uint8_t>(~IKE_NAT_LOCAL_BEHIND);
  } else {
    IKE_trace("   NAT_D (us/NAT):");
    sa->natFlags |= IKE_NAT_LOCAL_BEHIND;
  }
}

}  // namespace ike2

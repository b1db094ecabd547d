// Notify and Delete payloads of IKEv2 (RFC 7296 sections 3.10 and 3.11): checked reading, the
// writers, and the answer to a gateway's Delete of child SAs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ike/core/ike_constants.h"

constexpr uint8_t IKE2_PROTO_IKE = 1;
constexpr uint8_t IKE2_PROTO_AH = 2;
constexpr uint8_t IKE2_PROTO_ESP = 3;

constexpr uint16_t IKE2_N_AUTH_LIFETIME = 16403;
constexpr uint16_t IKE2_N_R_U_THERE = 36136;
constexpr uint16_t IKE2_N_R_U_THERE_ACK = 36137;
constexpr uint16_t IKE2_N_UPDATE_SA_ADDRESSES = 16400;
constexpr uint16_t IKE2_N_COOKIE2 = 16401;
constexpr uint32_t kIke2AuthLifetimeMin = 300;
constexpr uint32_t kIke2AuthLifetimeMax = 86400;

// One Notify payload body (after the 4-octet generic header), pointing into the message.
struct ike2Notify {
  uint8_t proto;
  uint8_t spiSize;
  uint16_t type;
  uint32_t spi;  // AH/ESP SPI, 0 otherwise
  const uint8_t *data;
  uint32_t dataLen;
};
// -8914 truncated, -8926 SPI size other than 0 or 4 for AH/ESP, -8923 protocol above 3.
int32_t IKE2_readNotify(const uint8_t *body, uint32_t len, ike2Notify &out);
// Notify body: protocol, SPI (size 4 when not 0), type, data.
std::vector<uint8_t> IKE2_notifyBody(uint16_t type, uint8_t proto = 0, uint32_t spi = 0,
                                     const uint8_t *data = nullptr, size_t len = 0);

struct ike2Delete {
  uint8_t proto;
  std::vector<uint32_t> spis;  // AH/ESP only
};
// IKE: SPI size must be 0 (-8914). AH/ESP: SPI size 4 (-8915) and room for every SPI
// announced (-8914). Other protocols: -8915.
int32_t IKE2_readDelete(const uint8_t *body, uint32_t len, ike2Delete &out);
std::vector<uint8_t> IKE2_deleteBody(uint8_t proto, const std::vector<uint32_t> &spis);

// A child SA of the IKE SA the Delete arrived on: our inbound SPI and the gateway's.
struct ike2ChildSpis {
  uint8_t proto;
  uint32_t inSpi;   // chosen by us; the gateway sends to it
  uint32_t outSpi;  // chosen by the gateway; it names this one in its Delete
};
// Which children of this IKE SA the gateway's Delete names (indexes into `own`), and the SPIs of
// the paired Delete to answer with (our inbound SPIs of those children). SPIs that belong to no
// child of this IKE SA are left alone.
void IKE2_planChildDelete(const ike2Delete &del, const std::vector<ike2ChildSpis> &own,
                          std::vector<size_t> &remove, std::vector<uint32_t> &replySpis);

// AUTH_LIFETIME: protocol 0 (-8915), 4 octets of data (-8914); the value clamped to
// 300 .. 86,400 s, or 0 for "reauthenticate now".
int32_t IKE2_readAuthLifetime(const ike2Notify &n, uint32_t *seconds);
// R-U-THERE: protocol 0 or 1 and 4 octets of sequence (-8915); the ACK body to queue.
int32_t IKE2_rUThereAck(const ike2Notify &n, std::vector<uint8_t> &ackBody);

/*
 * Converts between the octets of Notify and Delete bodies and plain records, and works out what a
 * received Delete means for the child SAs in use. The readers clear their output first and check
 * the announced sizes against the body length before they follow them. A parsed notification is
 * then handed to the AUTH_LIFETIME or R-U-THERE handler, and a parsed Delete to the planner, whose
 * reply SPIs fit the Delete writer. Nothing is kept between calls.
 */
#include "ike2/info/ike2_info.h"

#include "ike/core/ike_constants.h"

namespace {

uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

} // namespace

int32_t IKE2_readNotify(const uint8_t *body, uint32_t len, ike2Notify &out) {
  out = {};
  if (!body || len < 4)
    return ERR_IKE_BAD_LENGTH;
  out.proto = body[0];
  out.spiSize = body[1];
  out.type = static_cast<uint16_t>(body[2] << 8 | body[3]);
  // The SPI size is one octet, so the sum is at most 259 and cannot wrap. With SPI size 4, a body
  // of 7 octets fails here and one of 8 passes with no data.
  if (4u + out.spiSize > len)
    return ERR_IKE_BAD_LENGTH;
  if (out.proto > IKE2_PROTO_ESP)
    return ERR_IKE_BAD_PROTOCOL;
  // For protocols 0 and 1 an SPI of whatever size fits is stepped over, and out.spi stays 0.
  if (out.proto == IKE2_PROTO_AH || out.proto == IKE2_PROTO_ESP) {
    if (out.spiSize != 0 && out.spiSize != 4)
      return ERR_IKE_BAD_SPI_SIZE;
    if (out.spiSize == 4)
      out.spi = rd32(body + 4);
  }
  // The data is not copied: the pointer is good only as long as the message buffer. With no data
  // it points at the end of the body and dataLen is 0.
  out.data = body + 4 + out.spiSize;
  out.dataLen = len - 4 - out.spiSize;
  return 0;
}

std::vector<uint8_t> IKE2_notifyBody(uint16_t type, uint8_t proto, uint32_t spi, const uint8_t *data, size_t len) {
  std::vector<uint8_t> b{proto, static_cast<uint8_t>(spi ? 4 : 0), static_cast<uint8_t>(type >> 8),
                         static_cast<uint8_t>(type)};
  if (spi)
    put32(b, spi);
  if (data && len)
    b.insert(b.end(), data, data + len);
  return b;
}

int32_t IKE2_readDelete(const uint8_t *body, uint32_t len, ike2Delete &out) {
  out = {};
  if (!body || len < 4)
    return ERR_IKE_BAD_LENGTH;
  out.proto = body[0];
  uint8_t spiSize = body[1];
  uint16_t count = static_cast<uint16_t>(body[2] << 8 | body[3]);
  // An IKE Delete names the SA it arrives on, so the count is not looked at and the SPI list stays
  // empty.
  if (out.proto == IKE2_PROTO_IKE)
    return spiSize == 0 ? 0 : ERR_IKE_BAD_LENGTH;
  if (out.proto != IKE2_PROTO_AH && out.proto != IKE2_PROTO_ESP)
    return ERR_IKE_BAD_EXCHANGE;
  if (spiSize != 4)
    return ERR_IKE_BAD_EXCHANGE;
  // The count has 16 bits, so the product stays within 262,140, and len is at least 4 by now, so
  // neither side wraps. Two SPIs need a body of 12 octets; octets beyond the last SPI are ignored.
  if (static_cast<uint32_t>(count) * 4 > len - 4)
    return ERR_IKE_BAD_LENGTH;
  for (uint16_t i = 0; i < count; ++i)
    out.spis.push_back(rd32(body + 4 + 4 * i));
  return 0;
}

std::vector<uint8_t> IKE2_deleteBody(uint8_t proto, const std::vector<uint32_t> &spis) {
  if (proto == IKE2_PROTO_IKE)
    return {IKE2_PROTO_IKE, 0, 0, 0};
  std::vector<uint8_t> b{proto, 4, static_cast<uint8_t>(spis.size() >> 8), static_cast<uint8_t>(spis.size())};
  for (uint32_t s : spis)
    put32(b, s);
  return b;
}

void IKE2_planChildDelete(const ike2Delete &del, const std::vector<ike2ChildSpis> &own, std::vector<size_t> &remove,
                          std::vector<uint32_t> &replySpis) {
  remove.clear();
  replySpis.clear();
  for (uint32_t spi : del.spis) {
    for (size_t i = 0; i < own.size(); ++i) {
      const ike2ChildSpis &c = own[i];
      if (c.proto != del.proto || c.outSpi != spi)
        continue;
      // A Delete may repeat an SPI. Taking each child once keeps remove and replySpis the same
      // length, with entry k of both describing the same child.
      bool seen = false;
      for (size_t r : remove)
        seen = seen || r == i;
      if (!seen) {
        remove.push_back(i);
        replySpis.push_back(c.inSpi);
      }
    }
  }
}

int32_t IKE2_readAuthLifetime(const ike2Notify &n, uint32_t *seconds) {
  if (n.proto != 0)
    return ERR_IKE_BAD_EXCHANGE;
  if (n.dataLen < 4 || !n.data)
    return ERR_IKE_BAD_LENGTH;
  uint32_t v = rd32(n.data);
  // Zero has its own meaning and must skip the clamp, which would turn it into 300. Otherwise 100
  // becomes 300 and 100,000 becomes 86,400.
  if (v != 0)
    v = v < kIke2AuthLifetimeMin ? kIke2AuthLifetimeMin : v > kIke2AuthLifetimeMax ? kIke2AuthLifetimeMax : v;
  if (seconds)
    *seconds = v;
  return 0;
}

int32_t IKE2_rUThereAck(const ike2Notify &n, std::vector<uint8_t> &ackBody) {
  if (n.proto > IKE2_PROTO_IKE || n.dataLen < 4 || !n.data)
    return ERR_IKE_BAD_EXCHANGE;
  // The ACK echoes the first four data octets, the sequence number, and drops whatever follows
  // them.
  ackBody = IKE2_notifyBody(IKE2_N_R_U_THERE_ACK, IKE2_PROTO_IKE, 0, n.data, 4);
  return 0;
}

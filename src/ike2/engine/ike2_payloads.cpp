// Codecs of the SA, TS and CP payloads.
#include <cstring>

#include "ike/core/ike.h"
#include "ike2/engine/ike2_int.h"

namespace ike2 {

// ---- Configuration attributes -------------------------------------------------------------------

int32_t checkCfgAttr(uint16_t type, uint32_t len, uint32_t &met) {
  struct Rule {
    int32_t a, b;  // allowed lengths; -1 any, -2 even
    bool once;
  };
  static const Rule rules[16] = {
      {-1, -1, false}, {0, 4, false}, {0, 4, true},   {0, 4, false},  {0, 4, false}, {0, 4, true},
      {0, 4, false},   {-1, -1, true}, {0, 17, false}, {-1, -1, false}, {0, 16, false}, {0, 16, false},
      {0, 16, false},  {0, 8, false},  {-2, -2, true}, {17, 17, false}};
  if (type == 0 || type > 15)
    return 0;
  const Rule &r = rules[type];
  bool ok = r.a == -1 || (r.a == -2 && len % 2 == 0) || (r.a >= 0 && (len == static_cast<uint32_t>(r.a) ||
                                                                      len == static_cast<uint32_t>(r.b)));
  if (!ok)
    return ERR_IKE_BAD_LENGTH;
  uint32_t bit = 1u << type;
  if (r.once && (met & bit))
    return ERR_IKE_BAD_EXCHANGE;
  met |= bit;
  return 0;
}

int32_t checkCfgAttrs(const uint8_t *a, size_t len) {
  uint32_t met = 0;
  size_t off = 0;
  while (off < len) {
    if (len - off < 4)
      return ERR_IKE_BAD_LENGTH;
    uint16_t type = rd16(a + off) & 0x7FFF;
    uint16_t alen = rd16(a + off + 2);
    if (alen > len - off - 4)
      return ERR_IKE_BAD_LENGTH;
    int32_t s = checkCfgAttr(type, alen, met);
    if (s < 0)
      return s;
    off += 4 + alen;
  }
  return 0;
}

// ---- Traffic selectors -----------------------------------------------------------------------

void writeTs(Bytes &body, const TsRange &ts, const TsRange *wider) {
  body.assign(4, 0);
  body[0] = 0;
  for (const TsRange *t : {&ts, wider}) {
    if (!t)
      continue;
    bool v6 = t->family == VSK_AF_INET6;
    size_t sel = v6 ? 40 : 16;
    size_t at = body.size();
    body.resize(at + sel, 0);
    uint8_t *p = &body[at];
    p[0] = v6 ? 8 : 7;
    p[1] = t->proto;
    wr16(p + 2, static_cast<uint16_t>(sel));
    wr16(p + 4, t->startPort);
    wr16(p + 6, t->endPort);
    if (v6) {
      std::memcpy(p + 8, t->start.addr.v6, 16);
      std::memcpy(p + 24, t->end.addr.v6, 16);
    } else {
      wr32(p + 8, t->start.addr.v4);
      wr32(p + 12, t->end.addr.v4);
    }
    ++body[0];
  }
}

int32_t readTs(const uint8_t *body, size_t len, TsRange &out) {
  if (len < 4)
    return ERR_IKE_BAD_LENGTH;
  if (body[0] == 0)
    return ERR_IKE_BAD_LENGTH;
  const uint8_t *p = body + 4;
  uint32_t slen = 0;
  if (int32_t s = structLen(p, len - 4, 8, slen); s < 0)
    return s;
  TsRange t;
  t.proto = p[1];
  t.startPort = rd16(p + 4);
  t.endPort = rd16(p + 6);
  if (p[0] == 7) {
    if (slen < 16)
      return ERR_IKE_BAD_LENGTH;
    t.family = VSK_AF_INET;
    t.start.family = t.end.family = VSK_AF_INET;
    t.start.addr.v4 = rd32(p + 8);
    t.end.addr.v4 = rd32(p + 12);
    if (t.end.addr.v4 < t.start.addr.v4)
      return ERR_IKE_BAD_TS;
  } else if (p[0] == 8) {
    if (slen < 40)
      return ERR_IKE_BAD_LENGTH;
    t.family = VSK_AF_INET6;
    t.start.family = t.end.family = VSK_AF_INET6;
    std::memcpy(t.start.addr.v6, p + 8, 16);
    std::memcpy(t.end.addr.v6, p + 24, 16);
    if (std::memcmp(t.end.addr.v6, t.start.addr.v6, 16) < 0)
      return ERR_IKE_BAD_TS;
  } else {
    return ERR_IKE_BAD_TS;
  }
  bool opaque = t.startPort == 65535 && t.endPort == 0;
  if (t.endPort < t.startPort && !opaque)
    return ERR_IKE_BAD_TS;
  if (t.proto == 0 && !(t.startPort == 0 && t.endPort == 65535))
    return ERR_IKE_BAD_TS;
  out = t;
  return 0;
}

bool tsWithin(const TsRange &got, const TsRange &prop) {
  if (got.family != prop.family)
    return false;
  if (prop.proto != 0 && got.proto != prop.proto)
    return false;
  bool opaque = got.startPort == 65535 && got.endPort == 0;
  if (!opaque && (got.startPort < prop.startPort || got.endPort > prop.endPort))
    return false;
  if (got.family == VSK_AF_INET)
    return got.start.addr.v4 >= prop.start.addr.v4 && got.end.addr.v4 <= prop.end.addr.v4;
  return std::memcmp(got.start.addr.v6, prop.start.addr.v6, 16) >= 0 &&
         std::memcmp(got.end.addr.v6, prop.end.addr.v6, 16) <= 0;
}

// ---- SA payload ------------------------------------------------------------------------------

void writeSa(Bytes &body, const std::vector<Proposal> &props) {
  body.clear();
  for (size_t i = 0; i < props.size(); ++i) {
    const Proposal &p = props[i];
    size_t start = body.size();
    body.resize(start + 8, 0);
    body[start] = i + 1 < props.size() ? 2 : 0;
    body[start + 4] = p.num;
    body[start + 5] = p.protocol;
    body[start + 6] = static_cast<uint8_t>(p.spi.size());
    body[start + 7] = static_cast<uint8_t>(p.transforms.size());
    body.insert(body.end(), p.spi.begin(), p.spi.end());
    for (size_t t = 0; t < p.transforms.size(); ++t) {
      const Transform &tf = p.transforms[t];
      uint8_t h[12] = {0};
      h[0] = t + 1 < p.transforms.size() ? 3 : 0;
      h[4] = tf.type;
      wr16(h + 6, tf.id);
      size_t n = 8;
      if (tf.keyBits) {
        wr16(h + 8, 0x8000 | 14);
        wr16(h + 10, tf.keyBits);
        n = 12;
      }
      wr16(h + 2, static_cast<uint16_t>(n));
      body.insert(body.end(), h, h + n);
    }
    wr16(&body[start + 2], static_cast<uint16_t>(body.size() - start));
  }
}

int32_t readSa(const uint8_t *b, size_t len, std::vector<Proposal> &out) {
  out.clear();
  size_t off = 0;
  bool more = len > 0;
  while (more) {
    const uint8_t *p = b + off;
    uint32_t plen = 0;
    if (int32_t s = structLen(p, len - off, 8, plen); s < 0)
      return s;
    if (p[0] != 0 && p[0] != 2)
      return ERR_IKE_PAYLOAD_ORDER;
    Proposal pr;
    pr.num = p[4];
    pr.protocol = p[5];
    uint8_t spiLen = p[6], nt = p[7];
    if (8u + spiLen > plen)
      return ERR_IKE_BAD_LENGTH;
    pr.spi.assign(p + 8, p + 8 + spiLen);
    size_t toff = 8 + spiLen;
    for (uint8_t t = 0; t < nt; ++t) {
      const uint8_t *tp = p + toff;
      uint32_t tlen = 0;
      if (int32_t s = structLen(tp, plen - toff, 8, tlen); s < 0)
        return s;
      if ((t + 1 < nt) != (tp[0] == 3))
        return ERR_IKE_PAYLOAD_ORDER;
      Transform tf{tp[4], rd16(tp + 6), 0};
      size_t aoff = 8;
      while (aoff < tlen) {
        if (tlen - aoff < 4)
          return ERR_IKE_BAD_LENGTH;
        uint16_t at = rd16(tp + aoff);
        if (at & 0x8000) {
          if ((at & 0x7FFF) == 14) {
            uint16_t bits = rd16(tp + aoff + 2);
            if (bits % 8)
              return ERR_IKE_NO_PROPOSAL_CHOSEN;
            tf.keyBits = bits;
          }
          aoff += 4;
        } else {
          uint16_t alen = rd16(tp + aoff + 2);
          if ((at & 0x7FFF) == 14)
            return ERR_IKE_BAD_ATTR;
          if (alen == 0 || alen > tlen - aoff - 4)
            return ERR_IKE_BAD_LENGTH;
          aoff += 4 + alen;
        }
      }
      pr.transforms.push_back(tf);
      toff += tlen;
    }
    if (toff != plen)
      return ERR_IKE_BAD_LENGTH;
    if (!out.empty() && pr.num < out.back().num)
      return ERR_IKE_BAD_PROPOSAL_NUM;
    more = p[0] == 2;
    out.push_back(std::move(pr));
    off += plen;
  }
  if (off != len)
    return ERR_IKE_PAYLOAD_ORDER;
  return 0;
}

void setChildSelectors(ipsecSa &c, const TsRange &tsi, const TsRange &tsr) {
  c.selProto = tsi.proto;
  c.selStart[0] = tsi.start;
  c.selEnd[0] = tsi.end;
  c.selStart[1] = tsr.start;
  c.selEnd[1] = tsr.end;
  c.selPorts[0] = tsi.startPort;
  c.selPorts[1] = tsr.startPort;
}

int32_t takeTsPair(const std::vector<Payload> &pl, size_t &i, const Payload *&tsi, const Payload *&tsr) {
  if (pl[i].type != NP_TSI || i + 1 >= pl.size() || pl[i + 1].type != NP_TSR)
    return ERR_IKE_PAYLOAD_ORDER;
  tsi = &pl[i];
  tsr = &pl[i + 1];
  ++i;
  return 0;
}

}  // namespace ike2

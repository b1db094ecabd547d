// The proposals of this client, all built from one table of the transforms it offers: the IKE
// SA's offer (our IKE_SA_INIT and the measure of the gateway's), the ESP offers of a child, and
// the single proposals that repeat an SA's negotiated algorithms (an IKE SA rekey, the answer
// to a gateway's child or IKE SA rekey).
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/info/ike2_info.h"

namespace ike2 {

namespace {

// What a row of the offer table goes into.
enum class OfferFor : uint8_t { IkeSa, Esp, EspCombined };

// One transform we offer: where it goes, its type and id, the number the getTranform hook knows
// it by (the IKE SA's ciphers by their IKEv1 numbers, ESP's by the kit's), and the cipher's key
// length in octets (0 for no cipher).
struct OfferRow {
  OfferFor sa;
  uint8_t type;
  uint16_t id;
  uint16_t hookId;
  uint16_t keyBytes;
};

// Hook numbers of the ciphers and integrity algorithms that differ from their IKEv2 ids.
enum : uint16_t { HOOK_IKE_3DES = 5, HOOK_IKE_AES = 7 };
enum : uint16_t { HOOK_ESP_3DES = 2, HOOK_ESP_AES_CBC = 4, HOOK_ESP_AES_GCM = 6 };
enum : uint16_t {
  HOOK_ESP_MD5 = 1,
  HOOK_ESP_SHA1 = 2,
  HOOK_ESP_AES_XCBC = 3,
  HOOK_ESP_SHA2_256 = 4,
  HOOK_ESP_SHA2_384 = 5,
  HOOK_ESP_SHA2_512 = 6,
};

// In offer order within each proposal. The IKE SA: 3DES first, then AES with each key length,
// as the suite table orders them; ESP: the strongest AES first.
constexpr OfferRow kOffer[] = {
    {OfferFor::IkeSa, T_ENCR, ENCR_3DES, HOOK_IKE_3DES, 24},
    {OfferFor::IkeSa, T_ENCR, ENCR_AES_CBC, HOOK_IKE_AES, 16},
    {OfferFor::IkeSa, T_ENCR, ENCR_AES_CBC, HOOK_IKE_AES, 24},
    {OfferFor::IkeSa, T_ENCR, ENCR_AES_CBC, HOOK_IKE_AES, 32},
    {OfferFor::IkeSa, T_PRF, PRF_HMAC_SHA1, PRF_HMAC_SHA1, 0},
    {OfferFor::IkeSa, T_PRF, PRF_HMAC_MD5, PRF_HMAC_MD5, 0},
    {OfferFor::IkeSa, T_PRF, PRF_HMAC_SHA2_256, PRF_HMAC_SHA2_256, 0},
    {OfferFor::IkeSa, T_PRF, PRF_HMAC_SHA2_384, PRF_HMAC_SHA2_384, 0},
    {OfferFor::IkeSa, T_PRF, PRF_HMAC_SHA2_512, PRF_HMAC_SHA2_512, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_SHA1_96, INTEG_HMAC_SHA1_96, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_SHA1_160, INTEG_HMAC_SHA1_160, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_MD5_96, INTEG_HMAC_MD5_96, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_AES_XCBC_96, INTEG_AES_XCBC_96, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_SHA2_256_128, INTEG_HMAC_SHA2_256_128, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_SHA2_384_192, INTEG_HMAC_SHA2_384_192, 0},
    {OfferFor::IkeSa, T_INTEG, INTEG_HMAC_SHA2_512_256, INTEG_HMAC_SHA2_512_256, 0},

    {OfferFor::Esp, T_ENCR, ENCR_AES_CBC, HOOK_ESP_AES_CBC, 32},
    {OfferFor::Esp, T_ENCR, ENCR_AES_CBC, HOOK_ESP_AES_CBC, 24},
    {OfferFor::Esp, T_ENCR, ENCR_AES_CBC, HOOK_ESP_AES_CBC, 16},
    {OfferFor::Esp, T_ENCR, ENCR_3DES, HOOK_ESP_3DES, 24},
    {OfferFor::EspCombined, T_ENCR, ENCR_AES_GCM_16, HOOK_ESP_AES_GCM, 32},
    {OfferFor::EspCombined, T_ENCR, ENCR_AES_GCM_16, HOOK_ESP_AES_GCM, 24},
    {OfferFor::EspCombined, T_ENCR, ENCR_AES_GCM_16, HOOK_ESP_AES_GCM, 16},
    {OfferFor::Esp, T_INTEG, INTEG_HMAC_SHA2_256_128, HOOK_ESP_SHA2_256, 0},
    {OfferFor::Esp, T_INTEG, INTEG_HMAC_SHA2_384_192, HOOK_ESP_SHA2_384, 0},
    {OfferFor::Esp, T_INTEG, INTEG_HMAC_SHA2_512_256, HOOK_ESP_SHA2_512, 0},
    {OfferFor::Esp, T_INTEG, INTEG_HMAC_SHA1_96, HOOK_ESP_SHA1, 0},
    {OfferFor::Esp, T_INTEG, INTEG_HMAC_MD5_96, HOOK_ESP_MD5, 0},
    {OfferFor::Esp, T_INTEG, INTEG_AES_XCBC_96, HOOK_ESP_AES_XCBC, 0},
};

// The hook's word on a row: the transform to offer, or false. A PRF may be replaced by the
// hook's answer when the engine computes that one.
bool hookTakes(const OfferRow &r, uint8_t phase, Transform &out) {
  uint16_t asked = r.keyBytes;
  uint16_t a = IKE_customHooks().getTranform(2, phase, r.type, r.hookId, &asked);
  if (r.type == T_PRF) {
    if (!a || !prfLen(a))
      return false;
    out = {T_PRF, a, 0};
    return true;
  }
  if (a != r.hookId)
    return false;
  out = r.type == T_ENCR ? encrTransform(r.id, r.keyBytes) : Transform{r.type, r.id, 0};
  return true;
}

// The rows of `sa` and `type` the hook takes, appended to `p`; how many.
size_t addRows(Proposal &p, OfferFor sa, uint8_t type) {
  size_t n = 0;
  for (const OfferRow &r : kOffer) {
    Transform t{};
    if (r.sa == sa && r.type == type && hookTakes(r, sa == OfferFor::IkeSa ? 1 : 2, t)) {
      p.transforms.push_back(t);
      ++n;
    }
  }
  return n;
}

Proposal proposalHead(uint8_t num, uint8_t protocol, const uint8_t *spi, size_t spiLen) {
  Proposal p;
  p.num = num;
  p.protocol = protocol;
  if (spiLen)
    p.spi.assign(spi, spi + spiLen);
  return p;
}

}  // namespace

Transform encrTransform(uint16_t encrId, uint16_t keyBytes) {
  // 3DES has one key length and so no KEY_LENGTH attribute.
  return {T_ENCR, encrId, encrId == ENCR_3DES ? uint16_t(0) : uint16_t(keyBytes * 8)};
}

bool holdsTransform(const Proposal &p, const Transform &t) {
  for (const auto &o : p.transforms)
    if (o.type == t.type && o.id == t.id && o.keyBits == t.keyBits)
      return true;
  return false;
}

const Transform *transformOf(const Proposal &p, uint8_t type) {
  for (const auto &t : p.transforms)
    if (t.type == type)
      return &t;
  return nullptr;
}

Proposal ikeOffer(uint16_t first, const std::vector<uint16_t> &groups) {
  Proposal p = proposalHead(1, IKE2_PROTO_IKE, nullptr, 0);
  addRows(p, OfferFor::IkeSa, T_ENCR);
  addRows(p, OfferFor::IkeSa, T_PRF);
  addRows(p, OfferFor::IkeSa, T_INTEG);
  // The group of the key exchange goes first so the gateway picks it when it can.
  if (first)
    p.transforms.push_back({T_DH, first, 0});
  for (uint16_t g : groups)
    if (g != first)
      p.transforms.push_back({T_DH, g, 0});
  return p;
}

Proposal ikeSaProposal(const SaState &st, uint8_t num, const uint8_t spi[8], uint16_t dhGroup) {
  Proposal p = proposalHead(num, IKE2_PROTO_IKE, spi, 8);
  p.transforms.push_back(encrTransform(st.encrId, st.encrKeyLen));
  p.transforms.push_back({T_PRF, st.prfId, 0});
  p.transforms.push_back({T_INTEG, st.integId, 0});
  p.transforms.push_back({T_DH, dhGroup, 0});
  return p;
}

std::vector<Proposal> childProposals(uint32_t spi, uint16_t pfsGroup) {
  uint8_t spiBytes[4];
  wr32(spiBytes, spi);
  Proposal plain = proposalHead(1, IKE2_PROTO_ESP, spiBytes, 4);
  Proposal combined = proposalHead(2, IKE2_PROTO_ESP, spiBytes, 4);
  bool plainCipher = addRows(plain, OfferFor::Esp, T_ENCR) != 0;
  addRows(combined, OfferFor::EspCombined, T_ENCR);
  // A cipher without integrity is not offered.
  if (plainCipher && !addRows(plain, OfferFor::Esp, T_INTEG))
    plain.transforms.clear();
  std::vector<Proposal> out;
  for (Proposal *p : {&plain, &combined}) {
    if (p->transforms.empty())
      continue;
    if (pfsGroup)
      p->transforms.push_back({T_DH, pfsGroup, 0});
    p->transforms.push_back({T_ESN, ESN_NONE, 0});
    p->num = static_cast<uint8_t>(out.size() + 1);
    out.push_back(*p);
  }
  return out;
}

Proposal espProposal(uint8_t num, const ipsecProto &pr, uint32_t spi, uint16_t dhGroup) {
  uint8_t spiBytes[4];
  wr32(spiBytes, spi);
  Proposal p = proposalHead(num, IKE2_PROTO_ESP, spiBytes, 4);
  p.transforms.push_back(encrTransform(pr.cipher, pr.keyLen));
  if (pr.integAlg)
    p.transforms.push_back({T_INTEG, pr.integAlg, 0});
  if (dhGroup)
    p.transforms.push_back({T_DH, dhGroup, 0});
  p.transforms.push_back({T_ESN, ESN_NONE, 0});
  return p;
}

bool chooseIkeProposal(const std::vector<Proposal> &props, uint16_t keGroup, const std::vector<uint16_t> &groups,
                       Proposal &out) {
  Proposal ours = ikeOffer(0, groups);
  for (const auto &p : props) {
    if (p.protocol != IKE2_PROTO_IKE || !p.spi.empty())
      continue;
    const Transform *pick[T_DH + 1] = {};
    for (const auto &t : p.transforms) {
      if (t.type < T_ENCR || t.type > T_DH || !holdsTransform(ours, t))
        continue;
      const Transform *&slot = pick[t.type];
      if (!slot || (t.type == T_DH && t.id == keGroup && slot->id != keGroup))
        slot = &t;
    }
    if (!pick[T_ENCR] || !pick[T_PRF] || !pick[T_INTEG] || !pick[T_DH])
      continue;
    out = proposalHead(p.num, IKE2_PROTO_IKE, nullptr, 0);
    for (int t = T_ENCR; t <= T_DH; ++t)
      out.transforms.push_back(*pick[t]);
    return true;
  }
  return false;
}

}  // namespace ike2

// The IKEv1 phase-1 payloads of signature authentication: the own DN identity, CR, CERT and
// SIG out, SIG in. Compiled into the IKEv1 exchange library; validation and keys are ike_cert's.
#include "ike/cert/ike_cert.h"
#include "ike/v1/ikev1_int.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace ikev1 {

int32_t CertOwnId(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  if (sa->ownIdPayload || !UseCert(sa))
    return 0;
  // The use decision first: it clears any earlier own ID.
  int32_t s = IKE_useCert(ctx, baseAuthMethod(sa->p1Attrs[3]));
  if (s < 0)
    return s;
  if (g_ikeCertChainLen <= 0 || !g_ikeCertChain[0].subject)
    return ERR_IKE_NO_CERT_CHAIN;
  // ID_DER_ASN1_DN with the subject of the own certificate.
  uint32_t n = 4u + g_ikeCertChain[0].subjectLen;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(n + 4));
  if (!copy)
    return ERR_MEM_ALLOC_FAIL;
  copy[0] = copy[1] = 0;
  wr16(copy + 2, static_cast<uint16_t>(n + 4));
  copy[4] = 9;
  copy[5] = copy[6] = copy[7] = 0;
  std::memcpy(copy + 8, g_ikeCertChain[0].subject, g_ikeCertChain[0].subjectLen);
  sa->ownIdPayload = copy;
  return 0;
}

int32_t OutCR(ikeMsgContext *ctx) {
  if (!UseCert(ctx->sa))
    return 0;
  // A peer whose key is cached needs not send its certificate again.
  if (IKE_getCertId(ctx, nullptr, nullptr) == 0)
    return 0;
  const uint8_t enc = 4;  // X.509 Certificate - Signature, no authority named
  return OutGen(ctx, NP_CR, 1, &enc);
}

int32_t OutCert(ikeMsgContext *ctx) {
  if (g_ikeCertChainLen <= 0)
    return ERR_IKE_NO_CERT_CHAIN;
  int32_t s = 0;
  for (int32_t i = 0; i < g_ikeCertChainLen && s >= 0; ++i) {
    uint8_t *body = nullptr;
    s = OutGen(ctx, NP_CERT, 1u + g_ikeCertChain[i].certLen, nullptr, &body);
    if (s >= 0 && body) {
      body[0] = 4;
      std::memcpy(body + 1, g_ikeCertChain[i].cert, g_ikeCertChain[i].certLen);
    }
  }
  for (int32_t i = 0; i < IKE_certIntermediateCount() && s >= 0; ++i) {
    const certDescriptor *d = IKE_certIntermediate(i);
    uint8_t *body = nullptr;
    s = OutGen(ctx, NP_CERT, 1u + d->certLength, nullptr, &body);
    if (s >= 0 && body) {
      body[0] = 4;
      std::memcpy(body + 1, d->pCertificate, d->certLength);
    }
  }
  return s;
}

int32_t OutSig(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint8_t h[64];
  int32_t s = AuthHash(sa, (sa->flags & IKE_SA_FLAG_INITIATOR) != 0, h);
  if (s < 0)
    return s;
  uint8_t sig[1024];
  int32_t n = IKE_certSign(h, sa->hashSuite->digestLen, sig, sizeof sig);
  OPENSSL_cleanse(h, sizeof h);
  if (n <= 0)
    return n < 0 ? n : ERR_IKE_NO_CERT_CHAIN;  // never an unsigned message
  return OutGen(ctx, NP_SIG, static_cast<uint32_t>(n), sig);
}

int32_t InSig(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  const uint8_t *body;
  uint32_t blen;
  uint8_t h[64];
  int32_t s = InPeerAuth(ctx, false, &body, &blen, h);
  if (s < 0)
    return s;
  s = IKE_certCheckSig(ctx, baseAuthMethod(sa->p1Attrs[3]), h, sa->hashSuite->digestLen, body, blen);
  OPENSSL_cleanse(h, sizeof h);
  return s;
}

}  // namespace ikev1

// Certificates, written once for both roles: ours (the host's chain and intermediates, whether
// it serves this SA, signing our AUTH) and the gateway's (its CERT payloads, its signature AUTH
// checked against its validated chain).
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike2/engine/ike2_xchg.h"
#include "support/certificates/ocsp_helper.h"

namespace ike2 {

// A CERT payload from the gateway: X.509 signature certificates only, at most eight kept.
int32_t takeGatewayCert(SaState &st, const Payload &p) {
  if (p.len < 1)
    return ERR_IKE_BAD_LENGTH;
  if (p.body[0] != 4)
    return ERR_IKE_CERT_ENCODING;
  if (st.certs.size() >= 8)
    return ERR_IKE_BAD_CERT;
  st.certs.emplace_back(p.body + 1, p.len - 1);
  return 0;
}

// The host's own certificate chain, when it is set and usable for this SA.
bool ownCert(ikeSa *sa) {
  if (g_ikeCertChainLen <= 0)
    return false;
  ikeMsgContext c = IKE_msgContext(sa);
  return IKE_useCert(&c, 0) == 0;
}

uint8_t ownCertMethod() {
  const ikeCertEntry &e = g_ikeCertChain[0];
  return e.authMethod == 8 ? e.authSubMethod : static_cast<uint8_t>(AUTH_RSA);
}

namespace {

const EVP_MD *sigHash(uint8_t method) {
  return method == AUTH_ECDSA256 ? EVP_sha256() : method == AUTH_ECDSA384 ? EVP_sha384() : EVP_sha1();
}

// DigestInfo prefixes (RFC 8017 9.2) of the hashes an RSA AUTH may carry, SHA-1 first.
struct DigestPrefix {
  const EVP_MD *(*md)();
  uint8_t len;
  uint8_t bytes[19];
};
const DigestPrefix kDigestInfos[] = {
    {EVP_sha1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {EVP_sha256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {EVP_sha384, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {EVP_sha512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
};

// What a signature covers: the digest, behind its DigestInfo for RSA.
Bytes signedDigest(uint8_t method, const Bytes &octets, const DigestPrefix *rsa) {
  const EVP_MD *md = method == AUTH_RSA ? rsa->md() : sigHash(method);
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(octets.data(), octets.size(), d, &n, md, nullptr);
  Bytes out;
  if (method == AUTH_RSA)
    out.assign(rsa->bytes, rsa->bytes + rsa->len);
  out.insert(out.end(), d, d + n);
  return out;
}

}  // namespace

// Signs with the host's key (own key or the keychain / card through the host). A failure is
// the AUTH's failure: there is no other key to fall back to.
int32_t signOctets(uint8_t method, const Bytes &octets, Bytes &sig) {
  Bytes in = signedDigest(method, octets, &kDigestInfos[0]);
  sig.assign(1024, 0);
  int32_t n = IKE_certSign(in.data(), static_cast<uint32_t>(in.size()), sig.data(), static_cast<uint32_t>(sig.size()));
  if (n <= 0) {
    IKE_trace("  signing AUTH failed (%d)", n);
    sig.clear();
    return n < 0 ? n : ERR_IKE_NO_CERT_CHAIN;
  }
  sig.resize(static_cast<size_t>(n));
  return 0;
}

// The gateway's signature AUTH: its chain validated by the host's hooks, its identity against
// the leaf, then the signature over the octets.
int32_t verifyPeerSignature(ikeSa *sa, uint8_t method, const Bytes &octets, const uint8_t *sig, uint32_t sigLen) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  ikeMsgContext c = IKE_msgContext(sa);
  for (const auto &cert : st.certs)
    c.certs[c.numCerts++] = {cert.first, cert.second};
  std::free(sa->peerIdPayload);
  sa->peerIdPayload = static_cast<uint8_t *>(std::malloc(st.peerId.size()));
  if (!sa->peerIdPayload)
    return ERR_MEM_ALLOC_FAIL;
  std::memcpy(sa->peerIdPayload, st.peerId.data(), st.peerId.size());
  int32_t s = ERR_IKE_BAD_SIGNATURE;
  if (method == AUTH_ECDSA256 || method == AUTH_ECDSA384) {
    Bytes d = signedDigest(method, octets, nullptr);
    s = IKE_certCheckSig(&c, method, d.data(), static_cast<uint32_t>(d.size()), sig, sigLen);
  } else {
    for (const auto &di : kDigestInfos) {
      Bytes d = signedDigest(AUTH_RSA, octets, &di);
      s = IKE_certCheckSig(&c, 3, d.data(), static_cast<uint32_t>(d.size()), sig, sigLen);
      if (s != ERR_IKE_BAD_SIGNATURE)
        break;
    }
  }
  // A chain the trust store or the host's checks refuse reports the certificate layer's own
  // code; the SA fails as a certificate failure so the user sees that reason. A revoked
  // certificate (the host's revocation check) keeps its reason: it has its own message.
  if (s < 0 && s != kOcspRevoked && (s > kIkeStatusHighest || s < kIkeStatusLowest)) {
    IKE_trace("  gateway certificate refused (%d)", s);
    s = ERR_IKE_BAD_CERT;
  }
  return s;
}

namespace {

// The host's chain, then the intermediate certificates kept for the user's certificate.
void addOwnCerts(Writer &w) {
  for (int32_t i = 0; i < g_ikeCertChainLen; ++i) {
    const ikeCertEntry &e = g_ikeCertChain[i];
    if (!e.cert || !e.certLen)
      continue;
    Bytes cp(1, 4);
    cp.insert(cp.end(), e.cert, e.cert + e.certLen);
    w.add(NP_CERT, cp);
  }
  for (int32_t i = 0; i < IKE_certIntermediateCount(); ++i) {
    const certDescriptor *d = IKE_certIntermediate(i);
    if (!d || !d->pCertificate || !d->certLength)
      continue;
    Bytes cp(1, 4);
    cp.insert(cp.end(), d->pCertificate, d->pCertificate + d->certLength);
    w.add(NP_CERT, cp);
  }
}

}  // namespace

bool addOwnCertsIfAny(ikeSa *sa, Writer &w) {
  bool cert = ownCert(sa);
  if (cert)
    addOwnCerts(w);
  return cert;
}

}  // namespace ike2

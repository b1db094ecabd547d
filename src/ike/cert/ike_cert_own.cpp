// The host's own chain: parsed into the chain the engine sends (registered as the core's chain
// operations), the intermediates sent after it, and whether an SA can authenticate with it,
// decided once per SA.
#include "ike/cert/ike_cert.h"
#include "ike/cert/ike_cert_int.h"

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "kit/crypto/hash.h"

#include <cstring>
#include <vector>

using namespace ike_cert;

// Keeps the host's certificates in two process-wide stores and hands them to the engine. The core
// reaches opsSet and opsUnset through the table that IKE_certRegister installs, so registration
// has to come before a chain is set. opsSet empties g_ikeCertChain, lets IKE_certSetChain fill it
// with owned copies and then publishes the count. IKE_useCert matches entry 0 against an SA's
// authentication method and remembers the outcome in g_chainUse until IKE_certReleaseSa clears it.
// The intermediates live in their own vectors and are replaced as a whole.
ikeCertEntry g_ikeCertChain[kIkeCertChainMax];
int32_t g_ikeCertChainLen = 0;

namespace {

// What IKE_useCert decided for an SA: the chain length taken (-1 a failed attempt). One record
// per slot of the SA table, held by the SA whose id and start it names.
struct SaChainUse {
  // Tells a taken record from an empty one; id and startMs are compared together, so another SA
  // with the same id but a different start does not inherit the decision.
  bool held;
  uint32_t id;
  uint64_t startMs;
  int32_t chainLen;
};
SaChainUse g_chainUse[kIkeSaSlots];

bool holds(const SaChainUse &u, const ikeSa *sa) { return u.held && u.id == sa->id && u.startMs == sa->startMs; }

// The record of `sa`'s slot, emptied first when another SA left it there; null (and logged) for
// an SA naming a slot outside the table.
SaChainUse *chainUseOf(const ikeSa *sa) {
  if (sa->slot < 0 || sa->slot >= kIkeSaSlots) {
    IKE_trace("  IKE SA id=0x%x names slot %d, outside the SA table: no certificate", sa->id, sa->slot);
    return nullptr;
  }
  SaChainUse &u = g_chainUse[sa->slot];
  if (u.held && !holds(u, sa))
    u = SaChainUse{};  // a reused slot
  return &u;
}

const char *curveName(const AsymmetricKey *k) {
  if (!k || k->type != akt_ecc || !k->key.pECC)
    return nullptr;
  // Curves are compared by address, not by parameters. Any curve but these three gives null, which
  // leaves authSubMethod at 0 in IKE_certSetChain.
  PEllipticCurvePtr c = k->key.pECC->pCurve;
  return c == EC_P256 ? "PrimeECP256" : c == EC_P384 ? "PrimeECP384" : c == EC_P521 ? "PrimeECP521" : nullptr;
}

} // namespace

// ---- Own chain ----------------------------------------------------------------------------

void IKE_certUnsetChain(ikeCertEntry *chain, int32_t count) {
  // A null chain is a no-op. Zeroing the entry after the frees means a second pass over the same
  // range finds null pointers; subject gets no free of its own.
  for (int32_t i = 0; chain && i < count; ++i) {
    freeKey(chain[i].key);
    std::free(chain[i].cert);
    std::free(chain[i].pubKeyDigest);
    std::memset(&chain[i], 0, sizeof chain[i]);
  }
}

// Entries are overwritten without being released, so the caller passes an emptied array, as opsSet
// does. A negative return leaves nothing built; a return of 0 can still mean a shorter chain, so
// read countOut.
int32_t IKE_certSetChain(const certDescriptor *descs, int32_t count, ikeCertEntry *chain, int32_t *countOut,
                         int32_t copy, int32_t extractKey) {
  if (!descs || !chain || count < 0 || count > kIkeCertChainMax)
    return ERR_NULL_POINTER;
  int32_t built = 0;
  int32_t status = 0;
  for (int32_t i = 0; i < count; ++i) {
    const certDescriptor &d = descs[i];
    // A gap ends the chain without an error: with descriptor 2 of 4 empty, entries 0 and 1 stay
    // built and countOut becomes 2.
    if (!d.pCertificate || !d.certLength) {
      IKE_trace("IKE_certSetChain: no certificate at %d (%d)", i, ERR_IKE_NO_CERT_CHAIN);
      if (countOut)
        *countOut = i;
      return 0;
    }
    // The leaf needs its key blob when the key is to be extracted. This too returns 0, with a
    // count of 0, which InitCertChain in the core treats as no chain.
    if (i == 0 && extractKey && (!d.pKeyBlob || !d.keyBlobLength)) {
      IKE_trace("IKE_certSetChain: no key blob (%d)", ERR_IKE_BAD_CERT);
      if (countOut)
        *countOut = 0;
      return 0;
    }
    if (d.certLength > static_cast<ubyte4>(kIkeCertMaxLen)) {
      status = ERR_IKE_BAD_CERT;
      break;
    }
    ikeCertEntry e{};
    e.cert = static_cast<uint8_t *>(std::malloc(d.certLength));
    if (!e.cert) {
      status = ERR_MEM_ALLOC_FAIL;
      break;
    }
    std::memcpy(e.cert, d.pCertificate, d.certLength);
    e.certLen = static_cast<uint16_t>(d.certLength);
    Parsed p;
    ASN1_NODE *subject = nullptr;
    // Parsing runs over the entry's own copy, not the descriptor's buffer, so the subject does not
    // depend on the caller's memory. The tree itself goes when p leaves scope.
    if ((status = p.parse(e.cert, e.certLen)) < 0 || (status = CERT_getCertificateSubject(p.cert, &subject)) < 0) {
      std::free(e.cert);
      break;
    }
    ubyte4 subjLen = 0;
    e.subject = ASN1_itemEncoding(p.cs, subject, &subjLen);
    e.subjectLen = static_cast<uint16_t>(subjLen);
    if (i == 0 && extractKey) {
      e.key = static_cast<AsymmetricKey *>(std::calloc(1, sizeof(AsymmetricKey)));
      if (!e.key) {
        std::free(e.cert);
        status = ERR_MEM_ALLOC_FAIL;
        break;
      }
      CRYPTO_initAsymmetricKey(e.key);
      if ((status = CA_MGMT_extractKeyBlobEx(d.pKeyBlob, d.keyBlobLength, e.key)) < 0) {
        freeKey(e.key);
        std::free(e.cert);
        break;
      }
      if (e.key->type == akt_ecc) {
        e.authMethod = 8;
        const char *curve = curveName(e.key);
        // Walks the method table until it returns null, looking for the key's curve. Without a
        // match authSubMethod stays 0: IKEv1 then sees plain method 8, and IKE_useCert refuses the
        // chain for IKEv2.
        for (int k = 0; const ikeAuthMtd *m = IKE_getAuthMtd(k); ++k)
          if (curve && m->curve && std::strcmp(m->curve, curve) == 0) {
            e.authMethod = 8;
            e.authSubMethod = static_cast<uint8_t>(m->v1Method);
            break;
          }
      } else {
        e.authMethod = 3;
        e.authSubMethod = 1;
        CERT_getRSASignatureAlgo(p.cert, p.cs, &e.rsaSigAlg);
      }
    } else if (i == 0) {
      // No key is extracted here, so the method comes from the descriptor and, for EC, from the
      // host's hook. The null key later sends IKE_certSign to the host.
      if (d.keyAlgo == 2) {
        e.authMethod = 8;
        e.authSubMethod = static_cast<uint8_t>(IKE_customHooks().getECMethod());
      } else {
        e.authMethod = 3;
        e.authSubMethod = 1;
      }
    } else {
      // SHA-1 of the SubjectPublicKeyInfo, the element after the subject Name.
      const ASN1_NODE *spki = subject->pNext;
      ubyte4 n = 0;
      const ubyte *b = spki ? ASN1_itemEncoding(p.cs, spki, &n) : nullptr;
      e.pubKeyDigest = static_cast<uint8_t *>(std::malloc(20));
      if (!e.pubKeyDigest || !b) {
        std::free(e.pubKeyDigest);
        std::free(e.cert);
        status = e.pubKeyDigest ? ERR_CERT_INVALID_STRUCT : ERR_MEM_ALLOC_FAIL;
        break;
      }
      SHA1_completeDigest(b, n, e.pubKeyDigest);
    }
    (void)copy;  // the entry always owns its copy; the descriptor keeps its own buffer
    // Ownership passes to the array here. Failures before this point free the entry in their own
    // branch, and built counts what IKE_certUnsetChain must undo.
    chain[i] = e;
    built = i + 1;
  }
  if (status < 0) {
    IKE_trace("IKE_certSetChain failed: %d", status);
    IKE_certUnsetChain(chain, built);
    return status;
  }
  if (countOut)
    *countOut = count;
  return 0;
}

namespace {

int32_t opsSet(const void *records, int32_t count, int32_t copy, int32_t extractKey, uint16_t *authMethod,
               int32_t *parsed) {
  // The old chain goes before the new one is tried, so a failure leaves the host with no chain
  // rather than the previous one.
  IKE_certUnsetChain(g_ikeCertChain, g_ikeCertChainLen);
  g_ikeCertChainLen = 0;
  int32_t n = 0;
  int32_t s = IKE_certSetChain(static_cast<const certDescriptor *>(records), count, g_ikeCertChain, &n, copy,
                               extractKey);
  if (s < 0)
    return s;
  g_ikeCertChainLen = n;
  if (parsed)
    *parsed = n;
  // Folds the pair into one IKEv1 method number: 8 with sub-method 9 gives 9, 8 with 0 stays 8,
  // and RSA's 3 with 1 gives 3.
  if (authMethod && n > 0)
    *authMethod = g_ikeCertChain[0].authMethod == 8 && g_ikeCertChain[0].authSubMethod >= 9
                      ? g_ikeCertChain[0].authSubMethod
                      : g_ikeCertChain[0].authMethod;
  return 0;
}

void opsUnset() {
  IKE_certUnsetChain(g_ikeCertChain, g_ikeCertChainLen);
  g_ikeCertChainLen = 0;
}

} // namespace

void IKE_certRegister(ikeCertChainVerifyFn verifier) {
  ikeHostChainOps ops{};
  ops.set = opsSet;
  ops.unset = opsUnset;
  IKE_setHostChainOps(ops);
  IKE_certSetChainVerifier(verifier);
}

// ---- Use decision -------------------------------------------------------------------------

void IKE_certReleaseSa(const ikeSa *sa) {
  // The holder check keeps a late release from wiping the record of a newer SA in the same slot.
  if (sa && sa->slot >= 0 && sa->slot < kIkeSaSlots && holds(g_chainUse[sa->slot], sa))
    g_chainUse[sa->slot] = SaChainUse{};
}

int32_t IKE_useCert(ikeMsgContext *ctx, uint16_t authMethod) {
  if (!ctx || !ctx->sa)
    return ERR_IKE_NO_CERT_CHAIN;
  ikeSa *sa = ctx->sa;
  int role = (sa->flags & IKE_SA_FLAG_INITIATOR) ? 0 : 1;
  SaChainUse *use = chainUseOf(sa);
  if (!use)
    return ERR_IKE_NO_CERT_CHAIN;
  // The record is first written as failed, so an early return during a first attempt sticks and
  // later calls for this SA are refused at once, even if a chain has been set since.
  if (!use->held || use->chainLen <= 0) {
    if (use->held && use->chainLen < 0)
      return ERR_IKE_NO_CERT_CHAIN;
    *use = {true, sa->id, sa->startMs, -1};
    if (g_ikeCertChainLen <= 0)
      return ERR_IKE_NO_CERT_CHAIN;
  }
  const ikeCertEntry &own = g_ikeCertChain[0];
  uint16_t chainMethod = own.authMethod == 8 && own.authSubMethod >= 9 ? own.authSubMethod : own.authMethod;
  if (isV2(sa)) {
    if (!own.authSubMethod)
      return ERR_IKE_BAD_CERT;
  } else {
    const ikeAuthMtd *m = IKE_authMtd(chainMethod, 0);
    if (!m)
      return ERR_IKE_NO_CERT_CHAIN;
    const ikeAuthMtd *m8 = IKE_authMtd(8, 0);
    // An SA whose chain maps to 9, 10 or 11 may also run on the switch of the generic ECDSA method
    // 8; role picks the initiator or responder switch.
    bool enabled = m->sw[role] != 0 || (chainMethod >= 9 && chainMethod <= 11 && m8 && m8->sw[role] != 0);
    if (!enabled)
      return ERR_IKE_NO_CERT_CHAIN;
  }
  // Set before the comparison below, so a mismatch with the requested method does not mark the SA
  // as failed and another method can still be tried.
  use->chainLen = g_ikeCertChainLen;
  // Zero means no particular method is asked for. With a chain of method 9, a request for 9
  // passes, 8 passes if enabled for this role, and 3 is refused.
  if (authMethod && authMethod != chainMethod) {
    const ikeAuthMtd *m8 = IKE_authMtd(8, 0);
    bool ok = chainMethod >= 9 && chainMethod <= 11 && authMethod == 8 && m8 && m8->sw[role] != 0;
    if (!ok)
      return ERR_IKE_BAD_CERT;
  }
  // A successful call discards the own ID, so it has to be built after this call, as CertOwnId
  // does.
  std::free(sa->ownIdPayload);
  sa->ownIdPayload = nullptr;
  return 0;
}

// ---- Intermediates ------------------------------------------------------------------------

namespace {
std::vector<std::vector<uint8_t>> g_inter;
// Borrows the bytes held in g_inter, so both vectors must be rebuilt together.
std::vector<certDescriptor> g_interDesc;
}  // namespace

void IKE_certSetIntermediates(const certDescriptor *descs, int32_t count) {
  g_inter.clear();
  g_interDesc.clear();
  // The limit of 8 counts positions, not kept certificates: an empty descriptor among the first
  // eight is skipped but still uses up a place.
  for (int32_t i = 0; descs && i < count && i < 8; ++i)
    if (descs[i].pCertificate && descs[i].certLength)
      g_inter.emplace_back(descs[i].pCertificate, descs[i].pCertificate + descs[i].certLength);
  for (auto &b : g_inter)
    g_interDesc.push_back(certDescriptor{b.data(), static_cast<ubyte4>(b.size()), nullptr, 0, 0});
}

int32_t IKE_certIntermediateCount(void) { return static_cast<int32_t>(g_interDesc.size()); }

// The pointer stays valid until the next IKE_certSetIntermediates; an index out of range gives
// null.
const certDescriptor *IKE_certIntermediate(int32_t i) {
  return i >= 0 && i < static_cast<int32_t>(g_interDesc.size()) ? &g_interDesc[static_cast<size_t>(i)] : nullptr;
}

/*
 * Holds the host's own IKE certificate chain, decides for each SA whether that chain may be used,
 * and verifies peers by certificate and signature. A received chain is sorted leaf first, checked
 * link by link, handed to the host for trust, and yields the leaf's public key. IKE_certCheckSig
 * drives this: it matches the peer's ID to the leaf, verifies the signature and only then caches
 * the key, so that a later exchange without certificates can use it. The cache, the own chain and
 * the per-SA records are globals without a lock here, and the cache must be initialised before it
 * keeps anything.
 */
#include "ike/cert/ike_cert.h"

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "kit/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

ikeCertEntry g_ikeCertChain[kIkeCertChainMax];
int32_t g_ikeCertChainLen = 0;

namespace {

constexpr int32_t E_NO_CERT = -8946;
constexpr int32_t E_BAD_CERT = -8904;
constexpr int32_t E_BAD_ID = -8911;
constexpr int32_t E_LENGTH = -8914;
constexpr int32_t E_SIG = -8925;
constexpr int32_t E_EC_LENGTH = -9702;

// One cached peer key, owned by the slot. A zero peer.family marks the slot as free, so clearing a
// slot to zero bytes is enough to release it.
struct CacheSlot {
  uint32_t lastUsed;
  vsk_ipaddr peer;
  uint32_t serverInst;
  uint16_t primaryPort;
  uint16_t altPort;
  uint8_t idHash[16];
  AsymmetricKey *key;
  uint8_t rsaSigAlg;
  uint64_t expiresUnix;  // 0: no end known
};

CacheSlot m_ikeCertId[kIkeCertCacheSlots];
// The number of slots in use by the scan, not the number filled: 0 while the cache is closed, the
// whole table once it is initialised.
int m_ikeCertIdNum = 0;
ikeCertChainVerifyFn g_chainVerifier = nullptr;

// What IKE_useCert decided for an SA: the chain length taken (-1 a failed attempt). One record
// per slot of the SA table, held by the SA whose id and start it names.
struct SaChainUse {
  bool held;
  uint32_t id;
  uint64_t startMs;
  int32_t chainLen;
};
SaChainUse g_chainUse[kIkeSaSlots];

// Both id and start time must agree, so an SA that reuses a slot with the same id is still told
// apart from the earlier one.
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

// A parsed view of one DER item. The bytes are not copied, so the caller's buffer must outlive the
// object. Copying is disabled because two objects would each delete the same tree.
struct Parsed {
  MemFile mf{};
  CStream cs{};
  ASN1_NODE *root = nullptr;
  ASN1_NODE *cert = nullptr;
  const uint8_t *der = nullptr;
  uint32_t len = 0;
  // Call once per object, as a second call would lose the first tree. On failure the destructor
  // frees whatever root was set.
  int32_t parse(const uint8_t *d, uint32_t n) {
    der = d;
    len = n;
    MF_attach(&mf, static_cast<sbyte4>(n), d);
    CS_AttachMemFile(&cs, &mf);
    int32_t s = ASN1_Parse(cs, &root);
    if (s < 0)
      return s;
    return ASN1_GetNthChild(root, 1, &cert);
  }
  Parsed() = default;
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  ~Parsed() {
    if (root)
      TREE_DeleteTreeItem(root);
  }
};

// Turns the context's address into a number for the host's hooks. The upper half of a 64-bit
// pointer is lost, so it cannot be turned back into a pointer.
uint32_t instOf(const ikeMsgContext *ctx) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)); }

// Clears the caller's pointer as well, so a repeated call does nothing. The key must come from
// malloc or calloc.
void freeKey(AsymmetricKey *&k) {
  if (k) {
    CRYPTO_uninitAsymmetricKey(k, nullptr);
    std::free(k);
    k = nullptr;
  }
}

// The top bit of the SA id marks an IKEv2 SA.
bool isV2(const ikeSa *sa) { return (sa->id & 0x80000000u) != 0; }

const char *curveName(const AsymmetricKey *k) {
  if (!k || k->type != akt_ecc || !k->key.pECC)
    return nullptr;
  PEllipticCurvePtr c = k->key.pECC->pCurve;
  // The names are compared as strings with the curve field of the auth method table in
  // IKE_certSetChain; another curve gives null and so matches no row.
  return c == EC_P256 ? "PrimeECP256" : c == EC_P384 ? "PrimeECP384" : c == EC_P521 ? "PrimeECP521" : nullptr;
}

int32_t addrLen(const vsk_ipaddr &a) { return a.family == VSK_AF_INET ? 4 : 16; }

bool sameAddr(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  if (a.family != b.family)
    return false;
  // Only the bytes the family uses are compared, so for IPv4 whatever follows the first four does
  // not matter.
  return std::memcmp(&a.addr, &b.addr, static_cast<size_t>(addrLen(a))) == 0;
}

// Gives the ports under which this peer may have been cached, 0 meaning none. A plain peer on 500
// gives 500 and 4500. With the NAT flag, port 4500 and no saved port also give 500 and 4500; a
// mapped port 31022 with saved port 500 gives 500 and 31022. This lets a key be found again after
// the exchange changes ports.
void candidatePorts(const ikeMsgContext *ctx, uint16_t &primary, uint16_t &alt) {
  const ikeSa *sa = ctx->sa;
  primary = alt = 0;
  if (sa->natFlags & IKE_NAT_PORT_4500) {
    alt = sa->peerPort;
    if (ctx->savedPeerPort && ctx->savedPeerPort != sa->peerPort)
      primary = ctx->savedPeerPort;
    else if (sa->peerPort == 4500)
      primary = 500;
  } else {
    primary = sa->peerPort;
    if (sa->peerPort == 500)
      alt = 4500;
  }
}

// Finds the slot by address, server instance and either port; the ID hash is left to the caller.
// The zero tests keep two missing ports from counting as a match.
int matchSlot(const ikeMsgContext *ctx) {
  uint16_t primary, alt;
  candidatePorts(ctx, primary, alt);
  for (int i = 0; i < m_ikeCertIdNum; ++i) {
    const CacheSlot &s = m_ikeCertId[i];
    if (!s.peer.family || !sameAddr(s.peer, ctx->sa->peerAddr) || s.serverInst != ctx->sa->serverInst)
      continue;
    if ((primary && primary == s.primaryPort) || (alt && alt == s.altPort))
      return i;
  }
  return -1;
}

void clearSlot(CacheSlot &s) {
  // The key goes first, since the memset wipes the only pointer to it.
  freeKey(s.key);
  std::memset(&s, 0, sizeof s);
}

} // namespace

// ---- Cache --------------------------------------------------------------------------------

int32_t IKE_initCertCache(void) {
  // A second initialisation starts from an empty cache, and the keys held so far are freed.
  if (m_ikeCertIdNum)
    IKE_flushCertCache();
  m_ikeCertIdNum = kIkeCertCacheSlots;
  return 0;
}

// Also closes the cache: with the count at 0 lookups find nothing and IKE_certAssign frees what it
// is given, until the next IKE_initCertCache.
int32_t IKE_flushCertCache(void) {
  for (auto &s : m_ikeCertId)
    clearSlot(s);
  m_ikeCertIdNum = 0;
  return 0;
}

int32_t IKE_getCertId(ikeMsgContext *ctx, const uint8_t *idHash, int32_t *slotOut) {
  if (!ctx || !ctx->sa)
    return E_NO_CERT;
  int i = matchSlot(ctx);
  if (i < 0)
    return E_NO_CERT;
  // A known address with a different identity is reported apart from an unknown peer. A null
  // idHash skips this test.
  if (idHash && std::memcmp(idHash, m_ikeCertId[i].idHash, 16) != 0)
    return E_BAD_ID;
  if (slotOut)
    *slotOut = i;
  return 0;
}

// The key handed out still belongs to the cache. The caller must not free it, nor use it after the
// slot is cleared or given another key.
int32_t IKE_certLookup(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut,
                       void *) {
  int32_t slot = -1;
  int32_t s = IKE_getCertId(ctx, idHash, &slot);
  if (s < 0)
    return s;
  CacheSlot &c = m_ikeCertId[slot];
  // A key is only as good as its certificate: past the end it is dropped.
  if (c.expiresUnix && static_cast<uint64_t>(std::time(nullptr)) > c.expiresUnix) {
    IKE_trace("Cached peer key expired with its certificate");
    clearSlot(c);
    return E_NO_CERT;
  }
  // Keeps a peer in use from being the one IKE_certAssign evicts.
  c.lastUsed = IKE_nowMs32();
  if (keyOut)
    *keyOut = c.key;
  if (rsaSigAlgOut)
    *rsaSigAlgOut = c.rsaSigAlg;
  return 0;
}

// Takes ownership of key on each path: it is stored, or freed when there is no cache or SA to
// store it for. The slot is the peer's own if it has one, else a free one, else the one unused for
// longest.
void IKE_certAssign(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey *key, uint8_t rsaSigAlg,
                    uint64_t expiresUnix) {
  if (!m_ikeCertIdNum || !ctx || !ctx->sa) {
    freeKey(key);
    return;
  }
  const ikeSa *sa = ctx->sa;
  int i = matchSlot(ctx);
  bool fresh = false;
  if (i < 0) {
    for (int k = 0; k < m_ikeCertIdNum && i < 0; ++k)
      if (!m_ikeCertId[k].peer.family)
        i = k;
    if (i < 0) {
      uint32_t now = IKE_nowMs32(), oldest = 0;
      // Unsigned subtraction gives the right age even when the millisecond counter has wrapped:
      // last use 0xFFFFFFF0 and now 0x10 give 32. With >= some slot is chosen even if all ages are
      // 0.
      for (int k = 0; k < m_ikeCertIdNum; ++k)
        if (now - m_ikeCertId[k].lastUsed >= oldest) {
          oldest = now - m_ikeCertId[k].lastUsed;
          i = k;
        }
    }
    fresh = true;
  }
  CacheSlot &s = m_ikeCertId[i];
  if (fresh) {
    clearSlot(s);
    s.peer = sa->peerAddr;
    s.serverInst = sa->serverInst;
  }
  // The two ports are kept in the roles candidatePorts gives them. A peer stored from port 500 has
  // primaryPort 500, and is found after moving to 4500 because 500 is then its primary candidate.
  if (sa->natFlags & IKE_NAT_PORT_4500) {
    s.primaryPort = (ctx->savedPeerPort && ctx->savedPeerPort != sa->peerPort) ? ctx->savedPeerPort : 0;
    s.altPort = sa->peerPort;
  } else {
    s.primaryPort = sa->peerPort;
  }
  if (idHash)
    std::memcpy(s.idHash, idHash, 16);
  // Storing the key the slot already holds must not free it first.
  if (s.key != key)
    freeKey(s.key);
  s.key = key;
  s.rsaSigAlg = rsaSigAlg;
  s.expiresUnix = expiresUnix;
  s.lastUsed = IKE_nowMs32();
}

// Frees the cached key, so a pointer obtained from IKE_certLookup for this peer is dead
// afterwards.
void IKE_certUnbind(ikeMsgContext *ctx) {
  if (!ctx || !ctx->sa)
    return;
  int i = matchSlot(ctx);
  if (i >= 0)
    clearSlot(m_ikeCertId[i]);
}

int32_t IKE_getCertAuth(void) { return 0; }

// ---- Own chain ----------------------------------------------------------------------------

void IKE_certUnsetChain(ikeCertEntry *chain, int32_t count) {
  // Each entry is zeroed after its buffers are freed, so releasing the same chain twice does no
  // harm. The subject pointer is not freed on its own.
  for (int32_t i = 0; chain && i < count; ++i) {
    freeKey(chain[i].key);
    std::free(chain[i].cert);
    std::free(chain[i].pubKeyDigest);
    std::memset(&chain[i], 0, sizeof chain[i]);
  }
}

int32_t IKE_certSetChain(const certDescriptor *descs, int32_t count, ikeCertEntry *chain, int32_t *countOut,
                         int32_t copy, int32_t extractKey) {
  // The target entries are overwritten without being released, so the caller empties the chain
  // beforehand, as opsSet does.
  if (!descs || !chain || count < 0 || count > kIkeCertChainMax)
    return ERR_NULL_POINTER;
  int32_t built = 0;
  int32_t status = 0;
  for (int32_t i = 0; i < count; ++i) {
    const certDescriptor &d = descs[i];
    // A gap ends the chain without an error: the entries before it are kept, and the count tells
    // the caller how many there are.
    if (!d.pCertificate || !d.certLength) {
      IKE_trace("IKE_certSetChain: no certificate at %d (%d)", i, E_NO_CERT);
      if (countOut)
        *countOut = i;
      return 0;
    }
    // A leaf without its key also returns 0, but with a count of 0, so success alone does not mean
    // that there is a chain.
    if (i == 0 && extractKey && (!d.pKeyBlob || !d.keyBlobLength)) {
      IKE_trace("IKE_certSetChain: no key blob (%d)", E_BAD_CERT);
      if (countOut)
        *countOut = 0;
      return 0;
    }
    if (d.certLength > static_cast<ubyte4>(kIkeCertMaxLen)) {
      status = E_BAD_CERT;
      break;
    }
    // Built in a local and stored in chain[i] only when complete. A failing step frees what this
    // entry holds, and the cleanup after the loop releases the earlier entries.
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
    // Parses the entry's own copy, so what is read through p does not depend on the descriptor's
    // certificate buffer.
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
        // Finds the IKEv1 method number for the key's curve. If no row matches, authSubMethod
        // stays 0, and IKE_useCert then refuses the chain for an IKEv2 SA.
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
      // No key is loaded here, so the method follows from the descriptor alone, and IKE_certSign
      // will ask the host for the signature.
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
    chain[i] = e;
    built = i + 1;
  }
  if (status < 0) {
    IKE_trace("IKE_certSetChain failed: %d", status);
    // The caller gets a whole chain or none: the entries stored before the failure are released as
    // well.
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
  // The old chain goes before the new one is built, so after a failed set there is no chain, and
  // parsed and authMethod are left untouched.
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
  // A submethod of 9 or more is reported in place of the general method 8: 8 with 9 gives 9, while
  // 8 with 0 stays 8 and 3 with 1 stays 3.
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

// With null, trustChain falls back to the verify hook from the settings.
void IKE_certSetChainVerifier(ikeCertChainVerifyFn verifier) { g_chainVerifier = verifier; }

void IKE_certRegister(ikeCertChainVerifyFn verifier) {
  ikeHostChainOps ops{};
  ops.set = opsSet;
  ops.unset = opsUnset;
  IKE_setHostChainOps(ops);
  g_chainVerifier = verifier;
}

// ---- Use decision -------------------------------------------------------------------------

void IKE_certReleaseSa(const ikeSa *sa) {
  // An SA whose slot has passed to another one must not erase the new owner's record.
  if (sa && sa->slot >= 0 && sa->slot < kIkeSaSlots && holds(g_chainUse[sa->slot], sa))
    g_chainUse[sa->slot] = SaChainUse{};
}

// Decides whether this SA may authenticate with the own chain, and remembers the verdict.
// authMethod 0 accepts whatever method the chain has; a different method is checked against it
// after the chain itself is accepted.
int32_t IKE_useCert(ikeMsgContext *ctx, uint16_t authMethod) {
  if (!ctx || !ctx->sa)
    return E_NO_CERT;
  ikeSa *sa = ctx->sa;
  int role = (sa->flags & IKE_SA_FLAG_INITIATOR) ? 0 : 1;
  SaChainUse *use = chainUseOf(sa);
  if (!use)
    return E_NO_CERT;
  if (!use->held || use->chainLen <= 0) {
    // An earlier refusal stands for the life of the SA, even if a chain has been set since. The
    // record below starts as refused, so each early return before chainLen is set leaves that
    // verdict.
    if (use->held && use->chainLen < 0)
      return E_NO_CERT;
    *use = {true, sa->id, sa->startMs, -1};
    if (g_ikeCertChainLen <= 0)
      return E_NO_CERT;
  }
  const ikeCertEntry &own = g_ikeCertChain[0];
  uint16_t chainMethod = own.authMethod == 8 && own.authSubMethod >= 9 ? own.authSubMethod : own.authMethod;
  if (isV2(sa)) {
    if (!own.authSubMethod)
      return E_BAD_CERT;
  } else {
    const ikeAuthMtd *m = IKE_authMtd(chainMethod, 0);
    if (!m)
      return E_NO_CERT;
    const ikeAuthMtd *m8 = IKE_authMtd(8, 0);
    // sw is indexed by role, 0 for initiator and 1 for responder. A chain of method 9 to 11 is
    // also allowed when the general method 8 is enabled for that role.
    bool enabled = m->sw[role] != 0 || (chainMethod >= 9 && chainMethod <= 11 && m8 && m8->sw[role] != 0);
    if (!enabled)
      return E_NO_CERT;
  }
  // Set before the method comparison, so a request for the wrong method fails without ruling out a
  // later call with the right one.
  use->chainLen = g_ikeCertChainLen;
  if (authMethod && authMethod != chainMethod) {
    const ikeAuthMtd *m8 = IKE_authMtd(8, 0);
    // A request for 8 is met by a chain of method 9, 10 or 11, but a request for 10 is not met by
    // a chain of method 9.
    bool ok = chainMethod >= 9 && chainMethod <= 11 && authMethod == 8 && m8 && m8->sw[role] != 0;
    if (!ok)
      return E_BAD_CERT;
  }
  // Success discards the SA's stored ID payload, so a pointer to it must not be kept across this
  // call.
  std::free(sa->ownIdPayload);
  sa->ownIdPayload = nullptr;
  return 0;
}

// ---- Peer chain ---------------------------------------------------------------------------

int32_t sort_certificate_chain(ikeMsgContext *ctx) {
  // Puts each certificate directly before its issuer, so the leaf comes first: leaf, root,
  // intermediate becomes leaf, intermediate, root. Only the references move, not the DER bytes. A
  // null context or an empty list gives 0.
  int n = ctx ? ctx->numCerts : 0;
  int32_t status = 0;
  for (int i = 0; i < n; ++i) {
    Parsed ci;
    if ((status = ci.parse(ctx->certs[i].der, ctx->certs[i].len)) < 0)
      return status;
    status = CERT_checkCertificateIssuer(ci.cert, ci.cs, ci.cert, ci.cs);
    if (status == 0)
      continue;  // self-issued
    // This one code means merely "not the issuer"; another error means the comparison itself
    // failed.
    if (status != ERR_CERT_INVALID_PARENT_CERTIFICATE)
      return status;
    int found = -1;
    for (int j = 0; j < n && found < 0; ++j) {
      if (j == i)
        continue;
      Parsed cj;
      if ((status = cj.parse(ctx->certs[j].der, ctx->certs[j].len)) < 0)
        return status;
      status = CERT_checkCertificateIssuer(ci.cert, ci.cs, cj.cert, cj.cs);
      if (status == 0)
        found = j;
      else if (status != ERR_CERT_INVALID_PARENT_CERTIFICATE)
        return status;
    }
    // An issuer that was not sent is no error here. The certificate stays in place, and a break in
    // the middle of the chain is caught by checkIssuance. The last round resets status, which
    // still holds the mismatch.
    if (found < 0) {
      if (i == n - 1)
        status = 0;
      continue;
    }
    // A later issuer is pulled up to follow its certificate. If the issuer stands earlier, the
    // certificate moves in front of it instead: root, leaf becomes leaf, root.
    if (found > i) {
      ikeCertRef moved = ctx->certs[found];
      for (int k = found; k > i + 1; --k)
        ctx->certs[k] = ctx->certs[k - 1];
      ctx->certs[i + 1] = moved;
    } else {
      ikeCertRef moved = ctx->certs[i];
      for (int k = i; k > found; --k)
        ctx->certs[k] = ctx->certs[k - 1];
      ctx->certs[found] = moved;
    }
  }
  return status;
}

// For keys received from IKE_certGetKey; the caller's pointer is set to null.
void IKE_certFreeKey(AsymmetricKey **key) {
  if (key)
    freeKey(*key);
}

namespace {

// The host's checks of a received chain, read from the settings.
struct ChainHooks {
  ikeCertStoreLookupFn lookup;
  ikeCertStoreReleaseFn release;
  ikeCertStoreVerifyFn verify;
  ikeCertCheckFn selfCheck, issuerCheck;
  ikeCertLeafDnTestFn dnTest;
  ikeCertOcspCheckFn ocsp;
  // The settings keep the hooks as untyped pointers, so each must have been stored with exactly
  // the type it is cast to. An unset hook stays null, and the checks test for that before calling.
  explicit ChainHooks(const ikeSettings *st)
      : lookup(reinterpret_cast<ikeCertStoreLookupFn>(st->funcPtrCertificateStoreLookup)),
        release(reinterpret_cast<ikeCertStoreReleaseFn>(st->funcPtrCertificateStoreRelease)),
        verify(reinterpret_cast<ikeCertStoreVerifyFn>(st->funcPtrCertificateStoreVerify)),
        selfCheck(reinterpret_cast<ikeCertCheckFn>(st->funcPtrCertificateSelfCheck)),
        issuerCheck(reinterpret_cast<ikeCertCheckFn>(st->funcPtrCertificateIssuerCheck)),
        dnTest(reinterpret_cast<ikeCertLeafDnTestFn>(st->funcPtrCertificateLeafDNTest)),
        ocsp(reinterpret_cast<ikeCertOcspCheckFn>(st->funcPtrCertificateOcspCheck)) {}
};

// The leaf: its name against the configuration, its validity; a self-signed leaf is held to
// the same checks as any other.
int32_t checkLeaf(const ChainHooks &h, uint32_t inst, Parsed &leaf) {
  int32_t s = 0;
  if (h.selfCheck && (s = h.selfCheck(inst, leaf.der, leaf.len)) < 0)
    return s;
  if (h.dnTest) {
    certDistinguishedName *dn = nullptr;
    if ((s = CA_MGMT_allocCertDistinguishedName(&dn)) < 0)
      return s;
    // TRUE selects the subject name; completeChain passes FALSE for the issuer. The name is freed
    // whether or not the test passes.
    s = CERT_extractDistinguishedNames(leaf.cert, leaf.cs, TRUE, dn);
    if (s >= 0)
      s = h.dnTest(dn);
    CA_MGMT_freeCertDistinguishedName(&dn);
  }
  return s;
}

// Every received certificate must be inside its validity, and each must have issued the one
// below it as a CA allowed at that depth. *root: the chain ends in a self-issued certificate,
// which may stand only at its top.
int32_t checkIssuance(const ChainHooks &h, uint32_t inst, std::vector<Parsed> &certs, bool *root) {
  const int n = static_cast<int>(certs.size());
  int32_t s = 0;
  *root = false;
  for (int j = 0; j < n; ++j) {
    if ((s = CERT_VerifyValidityTime(certs[j].cert, certs[j].cs)) < 0)
      return s;
    // Tests the certificate against itself. A mismatch only says that it is not a root; another
    // negative status ends the check.
    int32_t selfIssued = CERT_checkCertificateIssuer(certs[j].cert, certs[j].cs, certs[j].cert, certs[j].cs);
    if (selfIssued < 0 && selfIssued != ERR_CERT_INVALID_PARENT_CERTIFICATE)
      return selfIssued;
    if (j > 0) {
      // For leaf, intermediate, root, round 1 checks that the intermediate issued the leaf and
      // round 2 that the root issued the intermediate. j is the depth of the issuer above the
      // leaf.
      if ((s = CERT_validateCertificate(certs[j - 1].cert, certs[j - 1].cs, certs[j].cert, certs[j].cs, j,
                                        selfIssued == 0)) < 0)
        return s;
      if (h.issuerCheck && (s = h.issuerCheck(inst, certs[j].der, certs[j].len)) < 0)
        return s;
    }
    if (selfIssued == 0) {
      *root = true;
      // A self-signed leaf sent alone passes this test, since with n = 1 it is also the top.
      if (j != n - 1)
        return E_BAD_CERT;  // a root in the middle of the chain
    }
  }
  return s;
}

// The top of a received chain without its root names an issuer: the host supplies it (into
// `looked`, checked as the issuer of the top), or (with a chain verifier) its trust store
// completes the chain. *haveLooked: the host gave one.
int32_t completeChain(const ChainHooks &h, uint32_t inst, std::vector<Parsed> &certs, certDescriptor &looked,
                      Parsed &lookedParsed, bool *haveLooked) {
  const int n = static_cast<int>(certs.size());
  int32_t s = 0;
  *haveLooked = false;
  if (!h.lookup && !g_chainVerifier) {
    IKE_trace("    funcPtrCertificateStoreLookup() not set!");
    return E_NO_CERT;
  }
  if (h.lookup) {
    IKE_trace("Calling cert lookup method from ike_cert");
    certDistinguishedName *issuerDn = nullptr;
    if ((s = CA_MGMT_allocCertDistinguishedName(&issuerDn)) < 0)
      return s;
    s = CERT_extractDistinguishedNames(certs[n - 1].cert, certs[n - 1].cs, FALSE, issuerDn);
    if (s >= 0)
      s = h.lookup(inst, issuerDn, &looked);
    CA_MGMT_freeCertDistinguishedName(&issuerDn);
    *haveLooked = s >= 0 && looked.pCertificate;
    // A failed lookup is final only without a chain verifier. With one it is dropped, because the
    // verifier can find the issuer itself.
    if (s < 0 && !g_chainVerifier)
      return s;
    s = 0;
  }
  if (*haveLooked) {
    // The supplied certificate sits one above the received ones, so its depth is n: with two
    // received certificates it is checked at depth 2.
    if ((s = lookedParsed.parse(looked.pCertificate, looked.certLength)) < 0 ||
        (s = CERT_validateCertificate(certs[n - 1].cert, certs[n - 1].cs, lookedParsed.cert, lookedParsed.cs, n,
                                      CERT_checkCertificateIssuer(lookedParsed.cert, lookedParsed.cs,
                                                                  lookedParsed.cert, lookedParsed.cs) == 0)) < 0)
      return s >= 0 ? E_BAD_CERT : s;
  }
  return s;
}

// Trust: the whole chain against the host's store, or the top certificate through the verify
// hook.
int32_t trustChain(const ChainHooks &h, uint32_t inst, const std::vector<ikeCertListNode> &list, bool root) {
  // The chain verifier takes precedence and walks the list by its next pointers, so these must be
  // linked before the call. With neither verifier nor hook the chain is refused.
  if (g_chainVerifier)
    return g_chainVerifier(inst, list.data());
  if (!h.verify) {
    IKE_trace("    funcPtrCertificateStoreVerify() not set!");
    return E_BAD_CERT;
  }
  const ikeCertListNode &top = list.back();
  // root speaks of the received chain, so the flag is 0 when the top is a certificate the host
  // supplied.
  return h.verify(inst, top.der, top.len, root ? 1 : 0);
}

// The leaf's public key (into *key, which the caller frees), its RSA signature algorithm and
// the end of its validity (0 when unknown).
int32_t leafKey(Parsed &leaf, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut, uint64_t *expiresOut) {
  // The key is handed to the caller before it is filled, so a failure below still leaves the
  // caller something to free.
  AsymmetricKey *key = static_cast<AsymmetricKey *>(std::calloc(1, sizeof(AsymmetricKey)));
  if (!key)
    return ERR_MEM_ALLOC_FAIL;
  CRYPTO_initAsymmetricKey(key);
  *keyOut = key;
  int32_t s = CERT_setKeyFromSubjectPublicKeyInfo(leaf.cert, leaf.cs, key);
  if (s < 0)
    return s;
  uint8_t alg = 0;
  if (key->type == akt_rsa)
    CERT_getRSASignatureAlgo(leaf.cert, leaf.cs, &alg);
  if (rsaSigAlgOut)
    *rsaSigAlgOut = alg;
  if (expiresOut) {
    *expiresOut = 0;
    // d2i_X509 advances the pointer it is given, hence the copy. If the certificate or its end
    // date cannot be read the expiry stays 0, which the cache treats as no known end.
    const unsigned char *q = leaf.der;
    if (X509 *x = d2i_X509(nullptr, &q, static_cast<long>(leaf.len))) {
      struct tm tm {};
      if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm))
        *expiresOut = static_cast<uint64_t>(timegm(&tm));
      X509_free(x);
    }
  }
  return 0;
}

}  // namespace

// Runs the checks in order and stops at the first failure: leaf, issuance, completion, trust, key,
// then OCSP if that hook is set. *keyOut is written only when all have passed, and the key then
// belongs to the caller.
int32_t IKE_certGetKey(ikeMsgContext *ctx, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut, uint64_t *expiresOut) {
  if (!ctx || !keyOut || ctx->numCerts == 0)
    return E_NO_CERT;
  const ChainHooks h(IKE_ikeSettings());
  const uint32_t inst = instOf(ctx);

  // Sorting must come first, because from here on certs[0] is taken to be the leaf.
  int32_t s = sort_certificate_chain(ctx);
  if (s < 0)
    return s;
  const int n = ctx->numCerts;
  // Sized at once, since Parsed can be neither copied nor moved and the vector could not grow.
  std::vector<Parsed> certs(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j)
    if ((s = certs[j].parse(ctx->certs[j].der, ctx->certs[j].len)) < 0)
      return s;

  AsymmetricKey *key = nullptr;
  certDescriptor looked{};
  Parsed lookedParsed;
  bool haveLooked = false;
  bool root = false;
  std::vector<ikeCertListNode> list;
  if ((s = checkLeaf(h, inst, certs[0])) >= 0 && (s = checkIssuance(h, inst, certs, &root)) >= 0 &&
      (root || (s = completeChain(h, inst, certs, looked, lookedParsed, &haveLooked)) >= 0)) {
    for (int j = 0; j < n; ++j)
      list.push_back({ctx->certs[j].der, ctx->certs[j].len, nullptr});
    if (haveLooked)
      list.push_back({looked.pCertificate, looked.certLength, nullptr});
    // Linked only after the last push_back; growth moves the nodes and would leave earlier next
    // pointers dangling.
    for (size_t k = 0; k + 1 < list.size(); ++k)
      list[k].next = &list[k + 1];
    if ((s = trustChain(h, inst, list, root)) >= 0 && (s = leafKey(certs[0], &key, rsaSigAlgOut, expiresOut)) >= 0) {
      s = h.ocsp ? h.ocsp(1, list.data()) : 0;
      if (s >= 0) {
        *keyOut = key;
        // Ownership has passed to the caller; with null here the freeKey below does nothing.
        key = nullptr;
      }
    }
  }
  freeKey(key);
  // Comes last because the list refers to the supplied certificate's bytes up to the OCSP check.
  // It runs on failure too.
  if (h.release && looked.pCertificate)
    h.release(inst, &looked);
  return s;
}

int32_t IKE_certGetDN(const uint8_t *nameDer, uint16_t len, certDistinguishedName **dnOut) {
  if (!nameDer || !len || !dnOut)
    return ERR_NULL_POINTER;
  // The input is a bare Name rather than a certificate, so p.cert here stands for the first child
  // of that Name.
  Parsed p;
  int32_t s = p.parse(nameDer, len);
  if (s < 0)
    return s;
  if ((s = CA_MGMT_allocCertDistinguishedName(dnOut)) < 0)
    return s;
  s = CERT_extractDistinguishedNamesFromName(p.cert, p.cs, *dnOut);
  if (s < 0)
    CA_MGMT_freeCertDistinguishedName(dnOut);
  return s;
}

// ---- Identity against the certificate -------------------------------------------------------

int32_t IKE_certCheckPeerId(const uint8_t *id, uint32_t idLen, const uint8_t *leafDer, uint32_t leafLen) {
  // idLen counts the four-byte payload header, so the type is at byte 4 and the identity starts at
  // byte 8. An IPv4 ID has length 12 and leaves n = 4.
  if (!id || idLen < 8 || !leafDer || !leafLen)
    return E_BAD_ID;
  const unsigned char *p = leafDer;
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(leafLen));
  if (!x)
    return E_BAD_ID;
  const uint8_t type = id[4];
  const uint8_t *data = id + 8;
  const size_t n = idLen - 8;
  bool ok = false;
  switch (type) {
  case 1:  // ID_IPV4_ADDR
  case 5:  // ID_IPV6_ADDR
    ok = (n == 4 || n == 16) && X509_check_ip(x, data, n, 0) == 1;
    break;
  case 2:  // ID_FQDN
    // A wildcard name in the certificate does not match. OpenSSL takes a length of 0 as a request
    // to use strlen, and the payload is not terminated, so n must be positive. It can also return
    // negative values, hence the comparison with 1.
    ok = n > 0 && X509_check_host(x, reinterpret_cast<const char *>(data), n, X509_CHECK_FLAG_NO_WILDCARDS,
                                  nullptr) == 1;
    break;
  case 3:  // ID_USER_FQDN
    ok = n > 0 && X509_check_email(x, reinterpret_cast<const char *>(data), n, 0) == 1;
    break;
  case 9: {  // ID_DER_ASN1_DN
    const unsigned char *q = data;
    X509_NAME *name = d2i_X509_NAME(nullptr, &q, static_cast<long>(n));
    // The Name must fill the identity exactly; bytes left over after it are a mismatch.
    ok = name && q == data + n && X509_NAME_cmp(name, X509_get_subject_name(x)) == 0;
    X509_NAME_free(name);
    break;
  }
  default:
    ok = false;
  }
  X509_free(x);
  if (!ok)
    IKE_trace("Peer identity (type %u) does not match its certificate", type);
  return ok ? 0 : E_BAD_ID;
}

// Digests the ID payload without its four-byte header, to tie a cached key to the identity. Length
// bytes 00 0C give 12, so 8 bytes are hashed. A missing payload or a length below 4 gives all
// zeros.
void IKE_getIdHash(ikeMsgContext *, const uint8_t *idPayload, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!idPayload)
    return;
  uint16_t len = static_cast<uint16_t>((idPayload[2] << 8) | idPayload[3]);
  if (len < 4)
    return;
  MD5_completeDigest(idPayload + 4, len - 4u, out);
}

// ---- Signatures ---------------------------------------------------------------------------

int32_t IKE_certSign(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize) {
  // Returns the signature length, or a negative status. A key loaded with the chain signs here;
  // without one the host is asked.
  if (!hash || !hashLen || !out)
    return ERR_NULL_POINTER;
  const AsymmetricKey *key = g_ikeCertChainLen > 0 ? g_ikeCertChain[0].key : nullptr;
  if (key && key->type == akt_rsa) {
    sbyte4 k = 0;
    RSA_getCipherTextLength(key->key.pRSA, &k);
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus can sign at most 245
    // bytes.
    if (k <= 0 || static_cast<uint32_t>(k) > outSize || hashLen + 11 > static_cast<uint32_t>(k))
      return E_LENGTH;
    int32_t s = RSA_signMessage(key->key.pRSA, hash, hashLen, out, nullptr);
    return s < 0 ? s : k;
  }
  if (key && key->type == akt_ecc) {
    // Each of the two numbers in the signature is padded to whole bytes: 256 bits give 32 and a
    // signature of 64, 521 bits give 66 and 132.
    uint32_t coord = (EC_curveBits(key->key.pECC->pCurve) + 7) / 8;
    if (2 * coord > outSize)
      return E_LENGTH;
    int32_t s = ECDSA_signDigestRaw(key->key.pECC, hash, hashLen, out, 2 * coord);
    return s < 0 ? s : static_cast<int32_t>(2 * coord);
  }
  // A loaded key of another type is refused rather than passed on to the host.
  if (key)
    return E_NO_CERT;
  // The key stays with the host (keychain or card).
  uint32_t want = IKE_customHooks().getSignatureLength();
  if (want == 0 || want > outSize)
    return E_NO_CERT;
  uint32_t got = 0;
  int32_t s = IKE_customHooks().getSignature(hash, hashLen, out, outSize, &got);
  // A positive status is turned into an error, since the caller would read it as a signature
  // length.
  if (s != 0 || got == 0)
    return s < 0 ? s : E_NO_CERT;
  return static_cast<int32_t>(got);
}

int32_t IKE_certVerify(const AsymmetricKey *key, uint16_t method, const uint8_t *hash, uint32_t hashLen,
                       const uint8_t *sig, uint32_t sigLen) {
  if (!key || !hash || !sig)
    return E_BAD_CERT;
  if (method == 3) {
    if (key->type != akt_rsa)
      return E_BAD_CERT;
    sbyte4 k = 0;
    RSA_getCipherTextLength(key->key.pRSA, &k);
    if (k <= 0 || sigLen != static_cast<uint32_t>(k))
      return E_LENGTH;
    // Leaves room for at least eight 0xFF bytes, and keeps the separator index below from running
    // into the block's first bytes.
    if (hashLen + 11 > static_cast<uint32_t>(k))
      return E_SIG;
    // Recover the whole block and compare it with the block the signer must have built: no
    // room for trailing or hidden bytes.
    std::vector<uint8_t> block(static_cast<size_t>(k)), expect(static_cast<size_t>(k), 0xFF);
    if (RSA_applyPublicKey(key->key.pRSA, sig, sigLen, block.data()) < 0)
      return E_SIG;
    expect[0] = 0x00;
    expect[1] = 0x01;
    // With a 256-byte block and a 32-byte hash, the 0xFF bytes fill 2 to 222, the zero stands at
    // 223 and the hash starts at 224.
    expect[k - hashLen - 1] = 0x00;
    std::memcpy(expect.data() + k - hashLen, hash, hashLen);
    return CRYPTO_memcmp(block.data(), expect.data(), block.size()) == 0 ? 0 : E_SIG;
  }
  if (key->type == akt_ecc) {
    // Methods 9, 10 and 11 each demand one curve, while 8 accepts the key's own curve, whichever
    // it is.
    if (method >= 9 && method <= 11) {
      PEllipticCurvePtr want = method == 9 ? EC_P256 : method == 10 ? EC_P384 : EC_P521;
      if (key->key.pECC->pCurve != want)
        return E_BAD_CERT;
    } else if (method != 8) {
      return E_BAD_CERT;
    }
    uint32_t coord = (EC_curveBits(key->key.pECC->pCurve) + 7) / 8;
    if (sigLen != 2 * coord)
      return E_EC_LENGTH;
    return ECDSA_verifyDigestRaw(key->key.pECC, hash, hashLen, sig, sigLen) == 0 ? 0 : E_SIG;
  }
  return E_BAD_CERT;
}

// ---- Intermediates and the phase-1 signature check ------------------------------------------

namespace {
// g_interDesc points into the buffers of g_inter, so the two are cleared and rebuilt together.
std::vector<std::vector<uint8_t>> g_inter;
std::vector<certDescriptor> g_interDesc;
}  // namespace

void IKE_certSetIntermediates(const certDescriptor *descs, int32_t count) {
  // Emptied before anything is copied, so descs must not point at descriptors or bytes held here.
  g_inter.clear();
  g_interDesc.clear();
  // Looks at the first eight descriptors at most; an empty one is skipped but still counts towards
  // the eight.
  for (int32_t i = 0; descs && i < count && i < 8; ++i)
    if (descs[i].pCertificate && descs[i].certLength)
      g_inter.emplace_back(descs[i].pCertificate, descs[i].pCertificate + descs[i].certLength);
  for (auto &b : g_inter)
    g_interDesc.push_back(certDescriptor{b.data(), static_cast<ubyte4>(b.size()), nullptr, 0, 0});
}

int32_t IKE_certIntermediateCount(void) { return static_cast<int32_t>(g_interDesc.size()); }

// The result is valid until the next IKE_certSetIntermediates; an index out of range gives null.
const certDescriptor *IKE_certIntermediate(int32_t i) {
  return i >= 0 && i < static_cast<int32_t>(g_interDesc.size()) ? &g_interDesc[static_cast<size_t>(i)] : nullptr;
}

int32_t IKE_certCheckSig(ikeMsgContext *ctx, uint16_t method, const uint8_t *peerHash, uint32_t hashLen,
                         const uint8_t *sig, uint32_t sigLen) {
  if (!ctx || !ctx->sa || !ctx->sa->peerIdPayload)
    return E_BAD_ID;
  const uint8_t *id = ctx->sa->peerIdPayload;
  // The payload's own big-endian length field; IKE_certCheckPeerId relies on it to find the end of
  // the identity.
  uint32_t idLen = static_cast<uint32_t>((id[2] << 8) | id[3]);
  uint8_t idHash[16];
  IKE_getIdHash(ctx, id, idHash);
  // Without certificates the peer must already be cached under the same ID hash.
  if (ctx->numCerts == 0) {
    AsymmetricKey *cached = nullptr;
    uint8_t alg = 0;
    int32_t s = IKE_certLookup(ctx, idHash, &cached, &alg, nullptr);
    if (s < 0)
      return s;
    s = IKE_certVerify(cached, method, peerHash, hashLen, sig, sigLen);
    // A bad signature drops the cached key, so the peer has to send its certificates again.
    if (s < 0)
      IKE_certUnbind(ctx);
    return s;
  }
  AsymmetricKey *key = nullptr;
  uint8_t alg = 0;
  uint64_t expires = 0;
  int32_t s = IKE_certGetKey(ctx, &key, &alg, &expires);
  if (s < 0)
    return s;
  // certs[0] is the leaf after sorting: the peer's ID must name it.
  s = IKE_certCheckPeerId(id, idLen, ctx->certs[0].der, ctx->certs[0].len);
  if (s >= 0)
    s = IKE_certVerify(key, method, peerHash, hashLen, sig, sigLen);
  // The key is still owned here until it is cached, so a failed ID or signature check has to free
  // it.
  if (s < 0) {
    freeKey(key);
    return s;
  }
  // Reached only after the signature has verified. The cache now owns the key, so it must not be
  // freed here.
  IKE_certAssign(ctx, idHash, key, alg, expires);
  return 0;
}

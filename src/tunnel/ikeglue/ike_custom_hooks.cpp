// The customisation hooks the provider's assembly gives the IKE engine: EAP method, vendor IDs,
// groups, transforms, the client signature; and the sinks of the kit's debug console.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profile/algorithms/algorithm_names.h"
#include "support/log/logger.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/ikeglue/ike_glue.h"

#define GLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

// Fixed vendor-ID payloads: the remote-access client (SHA-1 of the product's client name) and
// IKE fragmentation (MD5 of "FRAGMENTATION"); the device row is the global below.
const uint8_t vidZarvoRac[20] = {0x7a, 0x5d, 0xb9, 0xd2, 0x2c, 0xb2, 0xeb, 0xf3, 0x90, 0x84,
                                 0xc6, 0x11, 0xc2, 0x87, 0x2c, 0x3e, 0xc7, 0xa1, 0x92, 0xbb};
const uint8_t vidIKEFrag[16] = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85,
                                0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};
struct VidRow {
  const uint8_t *data;
  uint16_t len;
};

// Text pending for the next log_veska line; g_veska_buflen excludes the terminating zero, so at
// most 99 characters fit.
char g_veska_buf[100];
uint32_t g_veska_buflen = 0;

int32_t logLevel() { return g_vpnconnection ? g_vpnconnection->m_log_level : 5; }

} // namespace

uint8_t zarvoKova_udid_vendorId[20] = {0x5a, 0x4b, 0x20, 0x64, 0x65, 0x76, 0x69, 0x63, 0x65, 0x2d,
                                       0x69, 0x64, 0x3a, 0x20, 0, 0, 0, 0, 0, 0};
// Rows point at the arrays, so identifier bytes written into zarvoKova_udid_vendorId later are
// what IKE_CUSTOM_getVid copies.
static const VidRow g_vidTable[3] = {{vidZarvoRac, 20}, {vidIKEFrag, 16}, {zarvoKova_udid_vendorId, 20}};

extern "C" {

// The authentication type itself serves as the EAP method number; for other types, or with no
// connection, method stays untouched.
int32_t IKE_CUSTOM_getEapProto(uint32_t *method) {
  int32_t t = g_vpnconnection ? g_vpnconnection->m_auth_type : 0;
  if (t == 13 || t == 25 || t == 26) {
    if (method)
      *method = static_cast<uint32_t>(t);
    return 0;
  }
  return ERR_IKE_NO_EAP;
}

// Copies vendor ID `index` into `out`; one that does not fit the room given is refused.
int32_t IKE_CUSTOM_getVid(uint8_t *out, uint16_t outSize, uint16_t *len, int32_t index) {
  if (len)
    *len = 0;
  // Indexes 0 to 2 come from the fixed table, 3 is the text built by setAuthProfile, and others
  // end in ERR_EOF.
  if (index >= 0 && index <= 2) {
    const VidRow &r = g_vidTable[index];
    if (!out || r.len > outSize)
      return ERR_BUFFER_OVERFLOW;
    std::memcpy(out, r.data, r.len);
    if (len)
      *len = r.len;
    return 0;
  }
  if (index == 3) {
    GLOG(kLogInfo, "Copying authprofile(%s, %d) ", g_auth_profile_str.empty() ? " " : g_auth_profile_str.c_str(),
         g_auth_profile_len);
    if (!g_auth_profile_str.empty() && g_auth_profile_len) {
      if (!out || g_auth_profile_len > outSize)
        return ERR_BUFFER_OVERFLOW;
      std::memcpy(out, g_auth_profile_str.data(), g_auth_profile_len);
      if (len)
        *len = g_auth_profile_len;
    }
    return 0;
  }
  return ERR_EOF;
}

// Offers exactly one group: the configured one, else 19 under Suite B and 2 otherwise. count is
// the room on entry and the number written on return.
int32_t IKE_CUSTOM_getDHGroupP1(uint16_t *groups, int32_t *count) {
  if (!groups || !count || *count < 1)
    return ERR_BAD_ARGUMENT;
  VpnConnection *c = g_vpnconnection;
  int32_t g = c ? c->m_p1_dh_group : 0;
  if (g == 0)
    g = (c && c->m_suiteb) ? 19 : 2;
  groups[0] = static_cast<uint16_t>(g);
  *count = 1;
  GLOG(kLogInfo, " dh p1 %d %d \n", g, 1);
  return 0;
}

int32_t IKE_CUSTOM_getDHGroupP2(uint16_t *groups, int32_t *count) {
  if (!groups || !count || *count < 1)
    return ERR_BAD_ARGUMENT;
  int32_t g = g_vpnconnection ? g_vpnconnection->m_pfs : 0;
  groups[0] = static_cast<uint16_t>(g);
  *count = 1;
  GLOG(kLogInfo, " dh p2 %d %d \n", g, 1);
  return 0;
}

// Returns the transform value to use, or 0 when nothing matches. Type numbers depend on the
// version: in phase 1, type 2 is the hash for version 1 but the PRF for version 2. A phase other
// than 1 takes the second half.
uint16_t IKE_CUSTOM_getTranform(uint8_t version, uint8_t phase, uint16_t type, uint16_t proposed,
                                uint16_t *keyLen) {
  VpnConnection *c = g_vpnconnection;
  bool suiteb = c && c->m_suiteb;
  GLOG(kLogInfo, "Suiteb %d version %d phase %d tranform type %d ", suiteb, version, phase, type);
  if (!c)
    return 0;
  uint16_t asked = keyLen ? *keyLen : 0;
  if (phase == 1) {
    if (type == 1) {
      int32_t e = c->m_p1_encryption ? c->m_p1_encryption : 7;
      uint16_t r;
      // m_p1_encryption holds either a cipher number, returned whatever the key length, or a key
      // length that selects cipher 7 only on a match: with 32 configured, asking for 32 gives 7
      // and 16 gives 0.
      if (e == 5 || e == 7)
        r = static_cast<uint16_t>(e);
      else if (e == 16 || e == 24 || e == 32)
        r = asked == e ? 7 : 0;
      else
        r = static_cast<uint16_t>(e);
      GLOG(kLogInfo, version == 2 ? "Selected TFM_ENCR = %d" : "OAKLEY_ENCRYPTION_ALGORITHM %d\n", r);
      return r;
    }
    if (version == 1 && type == 2) {
      uint16_t h = static_cast<uint16_t>(c->m_p1_hash ? c->m_p1_hash : 2);
      GLOG(kLogInfo, "OAKLEY_HASH_ALGORITHM %d", h);
      return h;
    }
    if (version == 2 && type == 3) {
      uint16_t h = static_cast<uint16_t>(suiteb ? c->m_p1_hash : (c->m_p1_hash ? c->m_p1_hash : 2));
      GLOG(kLogInfo, "TFM_INTEG %d", h);
      return h;
    }
    if (version == 2 && type == 2) {
      uint16_t r = 0;
      // The PRF follows the proposed value: Suite B accepts 5 and 6, other connections also 2, and
      // 1 only while m_fips is 0.
      if (suiteb)
        r = (proposed == 5 || proposed == 6) ? proposed : 0;
      else if (proposed == 2 || proposed == 5 || proposed == 6 || (proposed == 1 && !c->m_fips))
        r = proposed;
      GLOG(kLogInfo, "TFM_PRF %d", r);
      return r;
    }
    if (version == 2 && type == 4) {
      GLOG(kLogInfo, "TFM_DH %d", c->m_p1_dh_group);
      return static_cast<uint16_t>(c->m_p1_dh_group);
    }
    return 0;
  }
  if (type == 1) {
    uint16_t r = 0;
    for (const auto &row : kova::profile::g_sup_saInfo) {
      // Table order matters: a later match replaces an earlier one, except that a row with
      // espEncryption 6 ends the search and wins.
      if (!(row.transformBit & c->m_transforms) || row.transformBit == 0)
        continue;
      if (row.keyLength != 0 && row.keyLength != asked)
        continue;
      r = row.espEncryption;
      GLOG(kLogInfo, version == 2 ? "v2 transform %d, key len %d" : "v1 transform %d, key len %d", row.transformBit,
           row.keyLength);
      if (row.espEncryption == 6)
        break;
    }
    return r;
  }
  if (version == 2 && type == 3) {
    if (suiteb)
      return 0;
    uint16_t r = 0;
    // The last enabled row decides the hash; unlike the encryption search, this one has no early
    // exit.
    for (const auto &row : kova::profile::g_sup_saInfo)
      if (row.transformBit && (row.transformBit & c->m_transforms))
        r = row.espHash;
    return r;
  }
  return 0;
}

uint32_t IKE_CUSTOM_getSignatureLength(void) {
  VpnConnection *c = g_vpnconnection;
  return c && c->m_conn_data ? static_cast<uint32_t>(c->m_conn_data->m_sign_len) : 0;
}

// Signs into the caller's buffer; a signature that does not fit is a failure.
int32_t IKE_CUSTOM_getSignature(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize,
                                uint32_t *sigLen) {
  if (sigLen)
    *sigLen = 0;
  IkeGlueHost &h = ike_glue_host();
  VpnConnection *c = g_vpnconnection;
  if (!h.getsign || !c || !c->m_conn_data)
    return ERR_GENERAL;
  // getsign hands back a buffer this function must release; each path after the call frees it, and
  // freeing a null pointer is harmless.
  uint8_t *sig = nullptr;
  int32_t n = h.getsign(hash, static_cast<uint16_t>(hashLen), &sig);
  GLOG(kLogInfo, "IKE_CUSTOM_getSignature ret %d", n);
  if (n < 1) {
    GLOG(kLogError, " IKE_CUSTOM_getSignature getting signature failed %d", n);
    std::free(sig);
    // A zero length means no signature, but returned unchanged it would read as success.
    return n < 0 ? n : ERR_GENERAL;
  }
  int32_t result = 0;
  // Key kind 2 arrives as DER of varying length and leaves as fixed-width r and s: with a
  // coordinate length of 32, sigLen becomes 64 whatever n was. A parse failure also returns
  // ERR_BUFFER_OVERFLOW.
  if (c->m_conn_data->m_key_kind == 2) {
    uint32_t raw = 0;
    // m_sign_len of an EC key is its coordinate length (32 for P-256, 66 for P-521).
    if (!getDERToNormalFormat(sig, static_cast<uint32_t>(n), static_cast<uint32_t>(c->m_conn_data->m_sign_len),
                              out, outSize, &raw))
      result = ERR_BUFFER_OVERFLOW;
    else if (sigLen)
      *sigLen = raw;
    GLOG(kLogInfo, "ECC certificate for IKE user cert");
  } else {
    if (static_cast<uint32_t>(n) > outSize || !out) {
      result = ERR_BUFFER_OVERFLOW;
    } else {
      std::memcpy(out, sig, static_cast<size_t>(n));
      if (sigLen)
        *sigLen = static_cast<uint32_t>(n);
    }
    GLOG(kLogInfo, " RSA certificate for IKE user cert");
  }
  std::free(sig);
  return result;
}

} // extern "C"

// Reads a DER length at *pos and moves *pos past it. A byte below 0x80 is the length itself;
// otherwise its low seven bits count the length bytes that follow, so 82 01 00 gives 256. The
// indefinite form and more than three length bytes are refused.
static bool derLength(const uint8_t *p, uint32_t len, uint32_t *pos, uint32_t *out) {
  if (*pos >= len)
    return false;
  uint8_t b = p[(*pos)++];
  if (b < 0x80) {
    *out = b;
    return true;
  }
  uint32_t n = b & 0x7F;
  if (n == 0 || n > 3 || *pos + n > len)
    return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i)
    v = v << 8 | p[(*pos)++];
  *out = v;
  return true;
}

// Expects a SEQUENCE of two INTEGERs and writes r to the first coordLen bytes of out, s to the
// next. A false return can leave out partly filled.
bool getDERToNormalFormat(const uint8_t *der, uint32_t len, uint32_t coordLen, uint8_t *out,
                          uint32_t outSize, uint32_t *outLen) {
  if (!der || !out || coordLen == 0 || 2 * coordLen > outSize)
    return false;
  uint32_t pos = 0, seqLen = 0;
  if (len < 2 || der[pos++] != 0x30 || !derLength(der, len, &pos, &seqLen) || seqLen > len - pos)
    return false;
  std::memset(out, 0, 2 * coordLen);
  for (int k = 0; k < 2; ++k) {
    uint32_t il = 0;
    if (pos >= len || der[pos++] != 0x02 || !derLength(der, len, &pos, &il) || il > len - pos || il == 0)
      return false;
    const uint8_t *v = der + pos;
    pos += il;
    // DER puts a zero byte before an integer whose top bit is set, so a 32-byte coordinate can
    // arrive as 33 bytes; strip before checking the size.
    while (il > 0 && *v == 0) {
      ++v;
      --il;
    }
    if (il > coordLen)
      return false;
    // Right-aligned over the zeroed output: with coordLen 32, a 31-byte s lands at offset 33.
    std::memcpy(out + k * coordLen + (coordLen - il), v, il);
  }
  if (outLen)
    *outLen = 2 * coordLen;
  return true;
}

// Signs the hash through getsign and copies the result as delivered, without the DER conversion of
// IKE_CUSTOM_getSignature. Returns the signature length, or zero or a negative status on failure.
int32_t ssl_cert_verify(uint32_t, const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outLen) {
  VpnConnection *c = g_vpnconnection;
  IkeGlueHost &h = ike_glue_host();
  int32_t signLen = c && c->m_conn_data ? c->m_conn_data->m_sign_len : 0;
  if (static_cast<int32_t>(outLen) != signLen)
    GLOG(kLogError, " status = %s result len %d sig len %d", kova_error_label(KOVA_ERROR_CERT_SIGN_LEN_MISMATCH),
         outLen, signLen);
  if (!h.getsign)
    return ERR_GENERAL;
  uint8_t *sig = nullptr;
  int32_t n = h.getsign(hash, static_cast<uint16_t>(hashLen), &sig);
  if (n <= 0) {
    GLOG(kLogError, "status = %d", n);
  } else if (static_cast<uint32_t>(n) > outLen || !out) {
    // A cut signature would only fail at the peer; say so here.
    n = ERR_BUFFER_OVERFLOW;
  } else {
    std::memcpy(out, sig, static_cast<size_t>(n));
  }
  std::free(sig);
  return n;
}

// Collects console pieces until log_veska prints them in front of its line, and returns the number
// of characters pending. Below level 4 pending text is dropped.
int32_t log_buffer_veska(void *, const char *piece, uint32_t len, void *) {
  if (logLevel() < 4) {
    g_veska_buflen = 0;
    return 0;
  }
  if (!piece)
    return static_cast<int32_t>(g_veska_buflen);
  if (g_veska_buflen + len <= 99) {
    std::memcpy(g_veska_buf + g_veska_buflen, piece, len);
    g_veska_buflen += len;
    g_veska_buf[g_veska_buflen] = 0;
    return static_cast<int32_t>(g_veska_buflen);
  }
  // With 60 characters pending, a piece of 50 would make 110: the 60 are logged now and the 50
  // start a new buffer.
  if (g_veska_buflen) {
    GLOG(kLogDebug, "%s", g_veska_buf);
    g_veska_buflen = 0;
  }
  if (len < 101 && len <= 99) {
    std::memcpy(g_veska_buf, piece, len);
    g_veska_buflen = len;
    g_veska_buf[len] = 0;
  } else {
    // A piece too long for the buffer is logged at once in slices of 199, so 450 characters give
    // 199, 199 and 52.
    for (uint32_t off = 0; off < len; off += 199) {
      char line[200];
      uint32_t n = len - off < 199 ? len - off : 199;
      std::memcpy(line, piece + off, n);
      line[n] = 0;
      GLOG(kLogDebug, "%s", line);
    }
  }
  return static_cast<int32_t>(g_veska_buflen);
}

void log_veska(int32_t level, const char *fmt, ...) {
  if (logLevel() >= level) {
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (g_veska_buflen)
      QVPrintLogMsgA(level, kLogModuleTunnel, __FILE__, __func__, __LINE__, "%s%s", g_veska_buf, line);
    else
      QVPrintLogMsgA(level, kLogModuleTunnel, __FILE__, __func__, __LINE__, "%s", line);
  }
  // Cleared even when the level suppresses the line, so its pieces do not turn up in front of an
  // unrelated later one.
  g_veska_buflen = 0;
}

bool IKE_useIKEv2(uint32_t len, int marked, const uint8_t *data) {
  // The version byte follows two 8-byte SPIs and the next-payload byte, hence offset 17; the
  // 4-byte non-ESP marker shifts it to 21. The value 0x20 means major version 2, minor 0.
  uint32_t off = marked ? 21 : 17;
  return data && len > off && data[off] == 0x20;
}

void DumpPacket(const void *) {}

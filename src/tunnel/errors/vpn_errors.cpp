/*
 * Translates the status numbers of the crypto kit and the IKE engine into the product codes the
 * application understands. The core is one ordered chain of tests that answers 0 for a status it
 * does not know. kova_publish_code_for_status sits on top and replaces that 0 with a generic
 * failure, and kova_failure_for_status looks first at what the gateway said and falls back on the
 * publishing rules. Callers that have no connection context at hand get it through an installed
 * reader, the one piece of shared state here.
 */
#include "tunnel/errors/vpn_errors.h"

#include <atomic>

#include "ike/core/ike_constants.h"
#include "ike/v1/ikev1.h"
#include "ike2/eap/ike2_eap.h"
#include "kit/eap/eap.h"
#include "support/certificates/ocsp_helper.h"
#include "support/log/logger.h"

// Position carries the meaning: vpn_error_name computes the index from the code, so a name
// inserted or removed in the middle shifts the names after it onto wrong codes. Keep the order of
// the product code values, and change kVpnErrorTableSize together with the length.
const char *const VPN_ERROR_TABLE[41] = {
    "kOK",
    "kErrorBase = VPN_BASE_ERROR_CODE",
    "kErrRTOS",
    "kErrInternal",
    "kErrMemory",
    "kErrKeyExchange",
    "kErrRAND",
    "kErrCERT",
    "kErrIKE",
    "kErrIKEBadAttr",
    "kErrIKEBadAuth",
    "kErrIKEBadCfg",
    "kErrIKEBadHash",
    "kErrIKEBadId",
    "kErrIKEBadKE",
    "kErrIKEBadProposal",
    "kErrIKEBadTransform",
    "kErrIKENULLPSK",
    "kErrIKETimeout",
    "kErrIKEXAUTHFailed",
    "kErrEAP",
    "kErrIKEFailedStart",
    "kErrIKEPhase1Pkt1",
    "kErrIKEPhase1Pkt3",
    "kErrIKEPhase1Pkt5",
    "kErrIKEPhase2Pkt1",
    "kErrSSLFailed",
    "kErrURLResolutionFailed",
    "kErrBannerDisconnect",
    "kErrInValidIPAddressAtInterface",
    "kErrIKEModuleInitFailed",
    "kErrMaxSessionTimeout",
    "kErrNegotiationError",
    "kErrConnectionFailed",
    "kErrInvalidConfiguration",
    "kErrInvalidXauthCallBack",
    "kErrCertEOF",
    "kErrMSChapV2AuthFailed",
    "kErrMaxSessionReached",
    "kErrOCSPCert",
    "kErrMaxError",
};

// Indexed directly by KovaErrorLabel, so the order must follow that enum entry for entry.
const char *const KOVA_ERROR_TABLE[46] = {
    "KOVA_ERROR_OK",
    "KOVA_ERROR_SOCKET_CREATION_FAILED",
    "KOVA_ERROR_RSTREAM_CLOSED",
    "KOVA_ERROR_WSTREAM_CLOSED",
    "KOVA_ERROR_SSL_HELLO_FAILED",
    "KOVA_ERROR_RSTREAM_READ_ERROR",
    "KOVA_ERROR_SSL_HANDSHAKE_FAILED",
    "KOVA_ERROR_UDP_RECV_FAILED",
    "KOVA_ERROR_UDP_SEND_FAILED",
    "KOVA_ERROR_UDP_CONNECT_FAILED",
    "KOVA_ERROR_UDP_BIND_FAILED",
    "KOVA_ERROR_VESKA_STACKINIT_FAILED",
    "KOVA_ERROR_EAPINIT_FAILED",
    "KOVA_ERROR_IKEINIT_FAILED",
    "KOVA_ERROR_IPSECINIT_FAILED",
    "KOVA_ERROR_EAPSHUTDOWN_FAILED",
    "KOVA_ERROR_MEMALLOC_FAILED",
    "KOVA_ERROR_IKEINITSERER_FAILED",
    "KOVA_ERROR_IKEEP_CREATE_FAILED",
    "KOVA_ERROR_IKEKEYCONNECT_FAILED",
    "KOVA_ERROR_IPSECENCRYPT_FAILED",
    "KOVA_ERROR_IPSECDECRYPT_FAILED",
    "KOVA_ERROR_IKE_INVALID_ATTRIBS",
    "KOVA_ERROR_IPSEC_KEYINIT_FAILED",
    "KOVA_ERROR_IKESA_INVALIDPTR",
    "KOVA_ERROR_IKESA_FAILED",
    "KOVA_ERROR_CHILDSA_FAILED",
    "KOVA_ERROR_DICTIONARY_CREATE_ERROR",
    "KOVA_ERROR_TUNNEL_CONFIGURE_ERROR",
    "KOVA_ERROR_CERT_STORE_CREATE_FAILED",
    "KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR",
    "KOVA_ERROR_CERT_SIGN_LEN_MISMATCH",
    "KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE",
    "KOVA_ERROR_SSL_INVALID_RECORD",
    "KOVA_ERROR_CERT_NOTFOUND_INDEVICE",
    "KOVA_ERROR_USERCERTNOTPRESENT",
    "KOVA_ERROR_CERT_IDENTITYCOPY_ERROR",
    "KOVA_ERROR_CERT_COPY_FAILED",
    "KOVA_ERROR_CERTKEYS_FAILED",
    "KOVA_ERROR_CERT_GENERAL_ERROR",
    "KOVA_ERROR_CERT_SIGN_ERROR",
    "KOVA_ERROR_CERT_TRUST_ERROR",
    "KOVA_ERROR_CERT_VERIFY_ERROR",
    "KOVA_ERROR_IPADDR_NOTSET",
    "KOVA_ERROR_PFX_PARSE",
    nullptr,
};

// Success is handled apart because code 0 lies outside the run of failure codes. For the rest the
// distance from the base gives the index: kErrOCSPCert is -14962 and the base -15000, so -14962 +
// 15000 + 1 = 39.
const char *vpn_error_name(int32_t code) {
  if (code == 0)
    return VPN_ERROR_TABLE[0];
  int32_t idx = code - VPN_BASE_ERROR_CODE + 1;
  // Index 0 is refused as well as the negative ones; otherwise the number just below the base
  // would be printed as kOK.
  if (idx < 1 || idx >= kVpnErrorTableSize)
    return "unknown";
  return VPN_ERROR_TABLE[idx];
}

const char *kova_error_label(int label) {
  // The upper bound is the last label and not the array length, which keeps the closing null entry
  // out of reach: the result can go straight to a %s.
  if (label < 0 || label > KOVA_ERROR_PFX_PARSE)
    return "unknown";
  return KOVA_ERROR_TABLE[label];
}

namespace {

// Both ends belong to the range. Statuses are negative, so the number further from zero goes
// first: in(s, -7102, -7100) accepts three values.
bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Logs the chosen code and hands it back unchanged, so that a mapping is one return statement. The
// paths that return a plain 0 bypass it and leave no "Out Code" line.
int32_t mapped(int32_t code) {
  QVLOG(kLogDebug, kLogModuleTunnel, " %s: Out Code = %s", "get_kova_errorcode_for_status",
        vpn_error_name(code));
  return code;
}

// Null until the tunnel engine installs its reader. Atomic, so a lookup on another thread sees
// either no reader or a complete pointer.
std::atomic<KovaErrorContextReader> g_contextReader{nullptr};

} // namespace

// The first matching test wins, so a new status or range has to be checked against the tests above
// it. The context matters for only a few statuses: the same number can blame a certificate, a
// password or EAP in general, depending on how the connection authenticates.
int32_t get_kova_errorcode_for_status_ctx(int32_t s, const KovaErrorContext &ctx) {
  const char *fn = "get_kova_errorcode_for_status";
  QVLOG(kLogDebug, kLogModuleTunnel, " %s: In Code = %d", fn, s);

  // -15503 is left out on purpose of the ranges and goes on to the tests below.
  if (in(s, -15511, -15504) || in(s, -15502, -15500))
    return mapped(kErrIKE);
  // -11407 sits in the middle of the EAP numbers. The ranges of the next test stop at -11408 and
  // resume at -11406 to leave it to this one.
  if (s == ERR_XAUTH_USER_TOO_LONG || s == -11407 || s == ERR_IKE_XAUTH_FAILED) {
    QVLOG(kLogError, kLogModuleTunnel, "XAuth failed error code %d!!!", s);
    return mapped(kErrIKEXAUTHFailed);
  }
  // The same EAP statuses are reported as a certificate problem when a client certificate is
  // configured, and as a plain EAP failure otherwise.
  if (in(s, -11902, -11900) || s == -11501 || s == -11500 || in(s, -11427, -11408) ||
      in(s, -11406, -11401))
    return mapped(ctx.hasCertRef ? kErrCERT : kErrEAP);
  if (s == ERR_EAP) {
    // The gateway's EAP Failure: with EAP-MSCHAPv2 that is the wrong password, which has its own code.
    return mapped(ctx.authType == 26 ? kErrMSChapV2AuthFailed : kErrEAP);
  }
  if (s == STATUS_IKE_MAX_SESSION || s == STATUS_IKE2_SESSION_LIMIT) {
    QVLOG(kLogError, kLogModuleTunnel, "User session restricted due to max session limit reached");
    return mapped(kErrMaxSessionReached);
  }
  if (s == STATUS_IKE_IDLE_EVICT)
    return mapped(kErrIKETimeout);
  if (s == ERR_IKE_TIMEOUT) {
    QVLOG(kLogError, kLogModuleTunnel, "IKE timeout veska error code %d error code %d:%s !!!", s,
          kErrIKETimeout, vpn_error_name(kErrIKETimeout));
    return mapped(kErrIKETimeout);
  }
  if (s == ERR_IKE_NO_PSK)
    return mapped(kErrIKENULLPSK);
  if (s == ERR_IKE_NOTIFY_ERROR) {
    if (ctx.hasCertRef)
      QVLOG(kLogDebug, kLogModuleTunnel, " %s: Out Code = kErrCERT", fn);
    QVLOG(kLogDebug, kLogModuleTunnel, " %s: Out Code = kErrCertEOF", fn);
    QVLOG(kLogError, kLogModuleTunnel, "EOF parsing certs");
    return mapped(kErrCertEOF);
  }
  // kova_failure_for_status tests these statuses itself, except ERR_IKE_NO_CERT_CHAIN, and gives
  // them the server-certificate code. They reach this line only through the other entry functions,
  // so a range changed here must be changed there too.
  if (s == ERR_IKE_NO_CERT_CHAIN || s == ERR_IKE_CERT_ENCODING || s == ERR_IKE_BAD_CERT ||
      in(s, -8404, -8400) || in(s, -8108, -8100) || in(s, -7716, -7700) || in(s, -7625, -7600)) {
    QVLOG(kLogError, kLogModuleTunnel, "Bad cert in use error code = %d", s);
    return mapped(kErrCERT);
  }
  if (s == ERR_IKE_NO_CALLBACK || s == ERR_IKE_BAD_CFG)
    return mapped(kErrIKEBadCfg);
  if (s == ERR_IKE_BAD_PROPOSAL_NUM)
    return mapped(kErrIKEBadProposal);
  if (s == ERR_IKE_NO_PROPOSAL_CHOSEN) {
    QVLOG(kLogError, kLogModuleTunnel, "The gateway accepted none of the proposals");
    return mapped(kErrIKEBadProposal);
  }
  if (s == ERR_IKE_BAD_KE || s == ERR_IKE_BAD_ARG)
    return mapped(kErrIKE);
  if (s == ERR_IKE_BAD_TS || s == ERR_IKE_BAD_ID)
    return mapped(kErrIKEBadId);
  if (s == ERR_IKE_BAD_HASH)
    return mapped(kErrIKEBadHash);
  if (s == ERR_IKE_AUTH_REFUSED)
    return mapped(kErrIKEBadAuth);
  if (s == ERR_IKE_BAD_ATTR)
    return mapped(kErrIKEBadAttr);
  if (in(s, -7102, -7100))
    return mapped(kErrRAND);
  if (s == -7000)
    return mapped(kErrKeyExchange);
  // Missing credentials mean a failed password only with EAP-MSCHAPv2 (type 26). With other types
  // the status stays unmapped, and the publishing function picks a generic code for it.
  if (s == IKE_EAP_NO_CREDENTIALS) {
    if (ctx.authType == 26)
      return mapped(kErrMSChapV2AuthFailed);
    QVLOG(kLogError, kLogModuleTunnel, "ERR_PAYLOAD_EMPTY But not MSCHAPv2 Auth");
    return 0;
  }
  if (in(s, -6104, -6100))
    return mapped(kErrMemory);
  if (s == -6012) {
    QVLOG(kLogDebug, kLogModuleTunnel, " %s: Out Code = kErrCertEOF", fn);
    QVLOG(kLogError, kLogModuleTunnel, "EOF parsing certs");
    return mapped(kErrCertEOF);
  }
  if (in(s, -5808, -5800))
    return mapped(kErrRTOS);
  if (s == kOcspRevoked) {
    QVLOG(kLogError, kLogModuleTunnel, " Server cert OCSP status is Revoked");
    return mapped(kErrOCSPCert);
  }
  // Zero means "no product meaning" here, not success. A caller that shows the result to the
  // application must go through kova_publish_code_for_status, which keeps the two apart.
  return 0;
}

void set_kova_error_context_reader(KovaErrorContextReader reader) { g_contextReader.store(reader); }

namespace {
// Without a reader the context says no certificate and type 0, so ERR_EAP, for example, becomes
// kErrEAP and not the wrong-password code. The pointer is loaded once, so the one tested is the
// one called.
KovaErrorContext currentContext() {
  KovaErrorContextReader reader = g_contextReader.load();
  return reader ? reader() : KovaErrorContext{false, 0};
}
} // namespace

int32_t get_kova_errorcode_for_status(int32_t status) {
  return get_kova_errorcode_for_status_ctx(status, currentContext());
}

// On a pending status it returns before writing, so *codeOut keeps its old value and must not be
// read after false. codeOut may be null when only the decision matters.
bool kova_publish_code_for_status(int32_t status, const KovaErrorContext &ctx, int32_t *codeOut) {
  if (status == STATUS_IKE_PENDING)
    return false;
  int32_t code = 0;
  if (status != 0) {
    code = get_kova_errorcode_for_status_ctx(status, ctx);
    // This is where an unmapped failure stops looking like success: a status inside the IKE
    // engine's own range becomes kErrIKE, one outside it kErrNegotiationError.
    if (code == 0)
      code = in(status, kIkeStatusLowest, kIkeStatusHighest) ? kErrIKE : kErrNegotiationError;
  }
  if (codeOut)
    *codeOut = code;
  return true;
}

bool kova_publish_code_for_status(int32_t status, int32_t *codeOut) {
  return kova_publish_code_for_status(status, currentContext(), codeOut);
}

// The gateway's notification takes precedence over our own status: an exchange that ended here as
// a time-out but carried notification 24 is reported as a refused authentication. The
// authentication test comes first, then the proposals, then the certificate checks.
KovaFailure kova_failure_for_status(int32_t s, const KovaErrorContext &ctx, uint16_t gatewayNotify) {
  // Notification numbers of the IKE standards; both mean the same in IKEv1 and IKEv2.
  constexpr uint16_t kNoProposalChosen = 14, kAuthenticationFailed = 24;
  if (s == ERR_IKE_AUTH_REFUSED || gatewayNotify == kAuthenticationFailed) {
    // Has to precede the plain preshared-key case, which would match too and leave the
    // post-quantum key unmentioned.
    if (ctx.authType == 1 && ctx.usesPpk)
      return {kErrIKEBadAuth,
              "The gateway refused the preshared key or the post-quantum preshared key (AUTHENTICATION_FAILED)."};
    if (ctx.authType == 1)
      return {kErrIKEBadAuth, "The gateway refused the preshared key (AUTHENTICATION_FAILED)."};
    if (ctx.authType == 2)
      return {kErrCERT, "The gateway refused the client certificate (AUTHENTICATION_FAILED)."};
    return {kErrIKEBadAuth, "The gateway refused the authentication (AUTHENTICATION_FAILED)."};
  }
  // Both engines end with ERR_IKE_NO_PROPOSAL_CHOSEN when the gateway answers NO_PROPOSAL_CHOSEN.
  if (gatewayNotify == kNoProposalChosen || s == ERR_IKE_NO_PROPOSAL_CHOSEN)
    return {kErrIKEBadProposal, "The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN)."};
  // The peer's certificate refused by the chain checks (the kit's certificate layer, or the
  // engine's certificate statuses); our own missing chain (ERR_IKE_NO_CERT_CHAIN) is not among them.
  if (s == ERR_IKE_BAD_CERT || s == ERR_IKE_CERT_ENCODING || in(s, -8404, -8400) || in(s, -8108, -8100) ||
      in(s, -7716, -7700) || in(s, -7625, -7600))
    return {kErrOCSPCert, "The gateway's certificate is not trusted."};
  if (s == kOcspRevoked)
    return {kErrOCSPCert, "The gateway's certificate is revoked."};
  // The return value can be ignored: for a pending status nothing is written and the code stays 0,
  // with no words.
  int32_t code = 0;
  kova_publish_code_for_status(s, ctx, &code);
  return {code, {}};
}

// `tried` is set in the middle of the sentence and the full stop is added here, so it should come
// without one. An empty gateway with "IKE over UDP" gives "The gateway did not answer IKE over
// UDP."
std::string kova_unanswered_detail(const std::string &gateway, bool afterXAuthRequest, const std::string &tried) {
  const std::string who = gateway.empty() ? std::string("The gateway") : "The gateway " + gateway;
  if (afterXAuthRequest)
    return who + " asked for the user name and password, then stopped answering " + tried + ".";
  return who + " did not answer " + tried + ".";
}

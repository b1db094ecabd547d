// Product status codes: the small range below -15000 the application understands, the
// engine's internal error labels, and the mapping from kit / IKE engine status codes.
#pragma once

#include <cstdint>
#include <string>

#include "support/errors/product_error_codes.h"

// Names of the product codes, index 0 = kOK, index k = code VPN_BASE_ERROR_CODE - 1 + k.
extern const char *const VPN_ERROR_TABLE[41];
constexpr int kVpnErrorTableSize = 41;

// Internal labels printed in engine log lines (" status = %s"); never returned or published.
enum KovaErrorLabel : int {
  KOVA_ERROR_OK,
  KOVA_ERROR_SOCKET_CREATION_FAILED,
  KOVA_ERROR_RSTREAM_CLOSED,
  KOVA_ERROR_WSTREAM_CLOSED,
  KOVA_ERROR_SSL_HELLO_FAILED,
  KOVA_ERROR_RSTREAM_READ_ERROR,
  KOVA_ERROR_SSL_HANDSHAKE_FAILED,
  KOVA_ERROR_UDP_RECV_FAILED,
  KOVA_ERROR_UDP_SEND_FAILED,
  KOVA_ERROR_UDP_CONNECT_FAILED,
  KOVA_ERROR_UDP_BIND_FAILED,
  KOVA_ERROR_VESKA_STACKINIT_FAILED,
  KOVA_ERROR_EAPINIT_FAILED,
  KOVA_ERROR_IKEINIT_FAILED,
  KOVA_ERROR_IPSECINIT_FAILED,
  KOVA_ERROR_EAPSHUTDOWN_FAILED,
  KOVA_ERROR_MEMALLOC_FAILED,
  KOVA_ERROR_IKEINITSERER_FAILED,
  KOVA_ERROR_IKEEP_CREATE_FAILED,
  KOVA_ERROR_IKEKEYCONNECT_FAILED,
  KOVA_ERROR_IPSECENCRYPT_FAILED,
  KOVA_ERROR_IPSECDECRYPT_FAILED,
  KOVA_ERROR_IKE_INVALID_ATTRIBS,
  KOVA_ERROR_IPSEC_KEYINIT_FAILED,
  KOVA_ERROR_IKESA_INVALIDPTR,
  KOVA_ERROR_IKESA_FAILED,
  KOVA_ERROR_CHILDSA_FAILED,
  KOVA_ERROR_DICTIONARY_CREATE_ERROR,
  KOVA_ERROR_TUNNEL_CONFIGURE_ERROR,
  KOVA_ERROR_CERT_STORE_CREATE_FAILED,
  KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR,
  KOVA_ERROR_CERT_SIGN_LEN_MISMATCH,
  KOVA_ERROR_SSL_INVALID_HANDSHAKE_MESSAGE,
  KOVA_ERROR_SSL_INVALID_RECORD,
  KOVA_ERROR_CERT_NOTFOUND_INDEVICE,
  KOVA_ERROR_USERCERTNOTPRESENT,
  KOVA_ERROR_CERT_IDENTITYCOPY_ERROR,
  KOVA_ERROR_CERT_COPY_FAILED,
  KOVA_ERROR_CERTKEYS_FAILED,
  KOVA_ERROR_CERT_GENERAL_ERROR,
  KOVA_ERROR_CERT_SIGN_ERROR,
  KOVA_ERROR_CERT_TRUST_ERROR,
  KOVA_ERROR_CERT_VERIFY_ERROR,
  KOVA_ERROR_IPADDR_NOTSET,
  KOVA_ERROR_PFX_PARSE,
};

// 45 labels and a closing null entry.
extern const char *const KOVA_ERROR_TABLE[46];

// Name of a product code ("kErrIKETimeout"), or "unknown" outside the table.
const char *vpn_error_name(int32_t code);
// Text of an internal label, or "unknown".
const char *kova_error_label(int label);

// What the mapping reads of the connection: whether a client certificate is configured
// and the authentication type (1 PSK, 2 certificate, 13 EAP-TLS, 25 PEAP, 26 EAP-MSCHAPv2).
struct KovaErrorContext {
  bool hasCertRef;
  int32_t authType;
  bool usesPpk = false;  // a post-quantum preshared key goes with the authentication
};

// Maps a kit or IKE engine status to a product code; 0 when the status has no product meaning.
int32_t get_kova_errorcode_for_status_ctx(int32_t status, const KovaErrorContext &ctx);

// The connection's context comes from the connection record; the tunnel engine installs the reader.
using KovaErrorContextReader = KovaErrorContext (*)();
void set_kova_error_context_reader(KovaErrorContextReader reader);
int32_t get_kova_errorcode_for_status(int32_t status);

// The code to publish when a connection ends with a failure reason. Returns false when nothing
// is published (the pending status). A reason of 0 is a deliberate end and publishes 0; a reason
// the table leaves unmapped publishes a generic failure (kErrIKE for IKE engine reasons,
// kErrNegotiationError for everything else) so a failure is never reported as success.
bool kova_publish_code_for_status(int32_t status, const KovaErrorContext &ctx, int32_t *codeOut);
// The same, with the connection's context from the installed reader.
bool kova_publish_code_for_status(int32_t status, int32_t *codeOut);

// A failure as a person needs it: the product code and, where the cause is known more closely
// than the code tells, the words that name it (empty otherwise).
struct KovaFailure {
  int32_t code = 0;
  std::string detail;
};

// The product code of a failed IKE SA with what the engine knows of its cause: `gatewayNotify`
// is the error notification the gateway ended the exchange with (0: none or unknown). A refused
// authentication names what was refused (the preshared key, or the client certificate with the
// certificate code), the gateway's NO_PROPOSAL_CHOSEN and proposals that match none of ours give
// the proposal code, and a gateway certificate refused by our checks gives the server-certificate
// code (-14962), so the user's own certificate is not blamed. Anything else is the table of
// get_kova_errorcode_for_status_ctx without words; kova_publish_code_for_status's rules apply.
KovaFailure kova_failure_for_status(int32_t status, const KovaErrorContext &ctx, uint16_t gatewayNotify);

// The words of an IKE time-out, naming the gateway by its address and what was tried (`tried`:
// "IKE over UDP", "IKE over UDP; the TCP 443 fallback failed: ..."). A gateway that went quiet
// after its extended-authentication request is said to have asked for the password first: it
// was there, and the password may be what it did not take.
std::string kova_unanswered_detail(const std::string &gateway, bool afterXAuthRequest, const std::string &tried);

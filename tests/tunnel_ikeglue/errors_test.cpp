// Product error codes: names, internal labels, the full status mapping and what gets published.
#include <gtest/gtest.h>

#include "tunnel/errors/vpn_errors.h"

namespace {

TEST(VpnErrorTable, NamesFollowTheCodes) {
  EXPECT_STREQ(vpn_error_name(0), "kOK");
  EXPECT_STREQ(vpn_error_name(-15000), "kErrorBase = VPN_BASE_ERROR_CODE");
  EXPECT_STREQ(vpn_error_name(kErrRTOS), "kErrRTOS");
  EXPECT_STREQ(vpn_error_name(kErrIKETimeout), "kErrIKETimeout");
  EXPECT_STREQ(vpn_error_name(kErrNegotiationError), "kErrNegotiationError");
  EXPECT_STREQ(vpn_error_name(kErrOCSPCert), "kErrOCSPCert");
  EXPECT_STREQ(vpn_error_name(kErrMaxError), "kErrMaxError");
  EXPECT_STREQ(vpn_error_name(-14960), "unknown");
  EXPECT_STREQ(vpn_error_name(-15001), "unknown");
  for (int k = 1; k < kVpnErrorTableSize; ++k)
    EXPECT_STREQ(vpn_error_name(VPN_BASE_ERROR_CODE - 1 + k), VPN_ERROR_TABLE[k]);
  EXPECT_STREQ(kova_error_label(KOVA_ERROR_OK), "KOVA_ERROR_OK");
  EXPECT_STREQ(kova_error_label(KOVA_ERROR_IKEINITSERER_FAILED), "KOVA_ERROR_IKEINITSERER_FAILED");
  EXPECT_STREQ(kova_error_label(KOVA_ERROR_PFX_PARSE), "KOVA_ERROR_PFX_PARSE");
  EXPECT_EQ(KOVA_ERROR_PFX_PARSE, 44);
  EXPECT_EQ(KOVA_ERROR_TABLE[45], nullptr);
  EXPECT_STREQ(kova_error_label(45), "unknown");
}

struct MapCase {
  int32_t status;
  int32_t withCert;     // product code with a client certificate configured
  int32_t withoutCert;  // product code without one (auth type 1)
};

// Every row of the mapping, at both ends of its ranges.
const MapCase kMapping[] = {
    {-15511, kErrIKE, kErrIKE},
    {-15504, kErrIKE, kErrIKE},
    {-15502, kErrIKE, kErrIKE},
    {-15500, kErrIKE, kErrIKE},
    {-15503, kErrIKEXAUTHFailed, kErrIKEXAUTHFailed},
    {-11407, kErrIKEXAUTHFailed, kErrIKEXAUTHFailed},
    {-8952, kErrIKEXAUTHFailed, kErrIKEXAUTHFailed},
    {-11902, kErrCERT, kErrEAP},
    {-11900, kErrCERT, kErrEAP},
    {-11501, kErrCERT, kErrEAP},
    {-11500, kErrCERT, kErrEAP},
    {-11427, kErrCERT, kErrEAP},
    {-11410, kErrCERT, kErrEAP},
    {-11408, kErrCERT, kErrEAP},
    {-11406, kErrCERT, kErrEAP},
    {-11401, kErrCERT, kErrEAP},
    {-11400, kErrEAP, kErrEAP},
    {-8984, kErrMaxSessionReached, kErrMaxSessionReached},
    {-8983, kErrMaxSessionReached, kErrMaxSessionReached},
    {-8974, kErrIKETimeout, kErrIKETimeout},
    {-8949, kErrIKETimeout, kErrIKETimeout},
    {-8948, kErrIKENULLPSK, kErrIKENULLPSK},
    {-8947, kErrCertEOF, kErrCertEOF},
    {-8946, kErrCERT, kErrCERT},
    {-8905, kErrCERT, kErrCERT},
    {-8904, kErrCERT, kErrCERT},
    {-8404, kErrCERT, kErrCERT},
    {-8400, kErrCERT, kErrCERT},
    {-8108, kErrCERT, kErrCERT},
    {-8100, kErrCERT, kErrCERT},
    {-7716, kErrCERT, kErrCERT},
    {-7700, kErrCERT, kErrCERT},
    {-7625, kErrCERT, kErrCERT},
    {-7600, kErrCERT, kErrCERT},
    {-8941, kErrIKEBadCfg, kErrIKEBadCfg},
    {-8908, kErrIKEBadCfg, kErrIKEBadCfg},
    {-8922, kErrIKEBadProposal, kErrIKEBadProposal},
    {-8960, kErrIKEBadProposal, kErrIKEBadProposal},  // the gateway accepted none of ours
    {-8913, kErrIKE, kErrIKE},
    {-8900, kErrIKE, kErrIKE},
    {-8912, kErrIKEBadId, kErrIKEBadId},
    {-8911, kErrIKEBadId, kErrIKEBadId},
    {-8910, kErrIKEBadHash, kErrIKEBadHash},
    {-8902, kErrIKEBadAuth, kErrIKEBadAuth},
    {-8901, kErrIKEBadAttr, kErrIKEBadAttr},
    {-7102, kErrRAND, kErrRAND},
    {-7100, kErrRAND, kErrRAND},
    {-7000, kErrKeyExchange, kErrKeyExchange},
    {-6201, 0, 0},
    {-6104, kErrMemory, kErrMemory},
    {-6100, kErrMemory, kErrMemory},
    {-6012, kErrCertEOF, kErrCertEOF},
    {-5808, kErrRTOS, kErrRTOS},
    {-5800, kErrRTOS, kErrRTOS},
    {-100, kErrOCSPCert, kErrOCSPCert},
    // Just outside the ranges, and statuses without a product meaning.
    {-15512, 0, 0},
    {-11903, 0, 0},
    {-11899, 0, 0},
    {-11428, 0, 0},
    {-8930, 0, 0},
    {-8980, 0, 0},
    {-8405, 0, 0},
    {-7103, 0, 0},
    {-6105, 0, 0},
    {-5809, 0, 0},
    {-99, 0, 0},
    {0, 0, 0},
};

TEST(VpnErrorMapping, FullTable) {
  for (const auto &c : kMapping) {
    EXPECT_EQ(get_kova_errorcode_for_status_ctx(c.status, {true, 2}), c.withCert) << c.status;
    EXPECT_EQ(get_kova_errorcode_for_status_ctx(c.status, {false, 1}), c.withoutCert) << c.status;
  }
}

TEST(VpnErrorMapping, EmptyPayloadDependsOnMschapv2) {
  EXPECT_EQ(get_kova_errorcode_for_status_ctx(-6201, {false, 26}), kErrMSChapV2AuthFailed);
  EXPECT_EQ(get_kova_errorcode_for_status_ctx(-6201, {false, 13}), 0);
}

TEST(VpnErrorMapping, GatewayEapFailureWithMschapv2IsTheWrongPassword) {
  EXPECT_EQ(get_kova_errorcode_for_status_ctx(-11400, {false, 26}), kErrMSChapV2AuthFailed);
  EXPECT_EQ(get_kova_errorcode_for_status_ctx(-11400, {false, 6}), kErrEAP);  // EAP-GTC keeps the EAP code
}

TEST(VpnErrorMapping, ContextComesFromTheInstalledReader) {
  set_kova_error_context_reader([] { return KovaErrorContext{true, 2}; });
  EXPECT_EQ(get_kova_errorcode_for_status(-11410), kErrCERT);
  set_kova_error_context_reader(nullptr);
  EXPECT_EQ(get_kova_errorcode_for_status(-11410), kErrEAP);
}

TEST(VpnErrorPublish, FailuresNeverPublishAsSuccess) {
  struct Case {
    int32_t status;
    bool published;
    int32_t code;
  } cases[] = {
      {-8980, false, 0},                   // pending is never an ending
      {0, true, 0},                        // a deliberate end
      {-8949, true, kErrIKETimeout},
      {-8911, true, kErrIKEBadId},         // published like any other code
      {-8912, true, kErrIKEBadId},
      {-8930, true, kErrIKE},              // unmapped IKE reason
      {-8814, true, kErrIKE},
      {-6201, true, kErrNegotiationError}, // unmapped outside the IKE range
      {-42, true, kErrNegotiationError},
  };
  for (const auto &c : cases) {
    int32_t code = 12345;
    EXPECT_EQ(kova_publish_code_for_status(c.status, {false, 1}, &code), c.published) << c.status;
    if (c.published) {
      EXPECT_EQ(code, c.code) << c.status;
    }
  }
}

} // namespace

namespace {

// Each wrong credential, and each refusal that is not the user's credential at all, gets the
// product code whose meaning fits and words that name what to change. Auth types: 1 preshared
// key, 2 certificate, 26 EAP-MSCHAPv2.
TEST(VpnFailureCause, EachWrongCredentialNamesItsCause) {
  struct Case {
    const char *name;
    int32_t status;
    int32_t authType;
    uint16_t notify;  // the gateway's error notification, 0 when none
    int32_t code;
    const char *detail;  // nullptr: no words beyond the code
  } cases[] = {
      {"wrong preshared key", -8902, 1, 24, kErrIKEBadAuth, "The gateway refused the preshared key (AUTHENTICATION_FAILED)."},
      {"wrong preshared key, IKEv1 (no notify kept)", -8902, 1, 0, kErrIKEBadAuth,
       "The gateway refused the preshared key (AUTHENTICATION_FAILED)."},
      {"client certificate refused", -8902, 2, 24, kErrCERT, "The gateway refused the client certificate (AUTHENTICATION_FAILED)."},
      {"EAP refused after the exchange", -8902, 26, 24, kErrIKEBadAuth, "The gateway refused the authentication (AUTHENTICATION_FAILED)."},
      {"NO_PROPOSAL_CHOSEN in IKE_SA_INIT", -8947, 1, 14, kErrIKEBadProposal,
       "The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN)."},
      {"NO_PROPOSAL_CHOSEN with a certificate", -8947, 2, 14, kErrIKEBadProposal,
       "The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN)."},
      {"NO_PROPOSAL_CHOSEN as the engines report it", -8960, 1, 0, kErrIKEBadProposal, "The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN)."},
      {"gateway certificate refused by the engine", -8904, 2, 0, kErrOCSPCert, "The gateway's certificate is not trusted."},
      {"gateway chain from an unknown CA", -7619, 2, 0, kErrOCSPCert, "The gateway's certificate is not trusted."},
      {"gateway chain expired", -7602, 1, 0, kErrOCSPCert, "The gateway's certificate is not trusted."},
      {"gateway certificate revoked", -100, 2, 0, kErrOCSPCert, "The gateway's certificate is revoked."},
      // Not a credential: the table's code, without words.
      {"our own chain missing", -8946, 2, 0, kErrCERT, nullptr},
      {"IKE time-out", -8949, 1, 0, kErrIKETimeout, nullptr},
      {"another notification", -8947, 1, 7, kErrCertEOF, nullptr},
      {"unmapped engine status", -8930, 1, 0, kErrIKE, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const KovaFailure f = kova_failure_for_status(c.status, KovaErrorContext{c.authType == 2, c.authType}, c.notify);
    EXPECT_EQ(f.code, c.code) << vpn_error_name(f.code);
    EXPECT_EQ(f.detail, c.detail ? c.detail : "");
  }
  // With a post-quantum preshared key the refusal may be either key: the words say both.
  const KovaFailure ppk = kova_failure_for_status(-8902, KovaErrorContext{false, 1, true}, 24);
  EXPECT_EQ(ppk.code, kErrIKEBadAuth);
  EXPECT_EQ(ppk.detail, "The gateway refused the preshared key or the post-quantum preshared key (AUTHENTICATION_FAILED).");
}

// A time-out names the gateway and what was tried; after the gateway's request for the
// password it says the gateway was there, so the time-out reads as no silent gateway.
TEST(VpnFailureCause, ATimeOutNamesTheGatewayAndWhatWasTried) {
  struct Case {
    const char *gateway;
    bool afterRequest;
    const char *tried;
    const char *detail;
  } cases[] = {
      {"192.0.2.1", false, "IKE over UDP; the TCP 443 fallback failed: the connection was reset",
       "The gateway 192.0.2.1 did not answer IKE over UDP; the TCP 443 fallback failed: the connection was reset."},
      {"vpn.example.com", false, "IKE over UDP", "The gateway vpn.example.com did not answer IKE over UDP."},
      {"192.0.2.1", true, "IKE over UDP",
       "The gateway 192.0.2.1 asked for the user name and password, then stopped answering IKE over UDP."},
      {"", false, "IKE over TCP 443", "The gateway did not answer IKE over TCP 443."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(kova_unanswered_detail(c.gateway, c.afterRequest, c.tried), c.detail);
}

} // namespace

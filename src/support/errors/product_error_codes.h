// The product's error codes: the one list the provider publishes and the application reads
// (the small range below -15000, with their names in the tunnel's error table).
#pragma once

#include <cstdint>

#define VPN_BASE_ERROR_CODE (-15000)

// Product codes, in table order: index k (1..40) names VPN_BASE_ERROR_CODE - 1 + k.
enum VpnErrorCode : int32_t {
  kOK = 0,
  kErrorBase = VPN_BASE_ERROR_CODE,
  kErrRTOS = -14999,
  kErrInternal = -14998,
  kErrMemory = -14997,
  kErrKeyExchange = -14996,
  kErrRAND = -14995,
  kErrCERT = -14994,
  kErrIKE = -14993,
  kErrIKEBadAttr = -14992,
  kErrIKEBadAuth = -14991,
  kErrIKEBadCfg = -14990,
  kErrIKEBadHash = -14989,
  kErrIKEBadId = -14988,
  kErrIKEBadKE = -14987,
  kErrIKEBadProposal = -14986,
  kErrIKEBadTransform = -14985,
  kErrIKENULLPSK = -14984,
  kErrIKETimeout = -14983,
  kErrIKEXAUTHFailed = -14982,
  kErrEAP = -14981,
  kErrIKEFailedStart = -14980,
  kErrIKEPhase1Pkt1 = -14979,
  kErrIKEPhase1Pkt3 = -14978,
  kErrIKEPhase1Pkt5 = -14977,
  kErrIKEPhase2Pkt1 = -14976,
  kErrSSLFailed = -14975,
  kErrURLResolutionFailed = -14974,
  kErrBannerDisconnect = -14973,
  kErrInValidIPAddressAtInterface = -14972,
  kErrIKEModuleInitFailed = -14971,
  kErrMaxSessionTimeout = -14970,
  kErrNegotiationError = -14969,
  kErrConnectionFailed = -14968,
  kErrInvalidConfiguration = -14967,
  kErrInvalidXauthCallBack = -14966,
  kErrCertEOF = -14965,
  kErrMSChapV2AuthFailed = -14964,
  kErrMaxSessionReached = -14963,
  kErrOCSPCert = -14962,
  kErrMaxError = -14961,
};

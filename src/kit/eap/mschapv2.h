// MS-CHAP-V2 (RFC 2759) with the MPPE key derivation of RFC 3079, and the peer side of
// EAP-MSCHAPv2's packets. Passwords arrive as UTF-8 and are hashed as UTF-16LE.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MSCHAPV2_CHALLENGE_LEN = 16,
  MSCHAPV2_NT_RESPONSE_LEN = 24,
  MSCHAPV2_HASH_LEN = 16,
  MSCHAPV2_AUTH_RESPONSE_LEN = 42,  // "S=" and 40 hex digits
  MSCHAPV2_MSK_LEN = 64,
  MSCHAPV2_MAX_PASSWORD = 256,      // characters (RFC 2759)
};

// EAP-MSCHAPv2 op-codes.
enum { MSCHAPV2_OP_CHALLENGE = 1, MSCHAPV2_OP_RESPONSE = 2, MSCHAPV2_OP_SUCCESS = 3, MSCHAPV2_OP_FAILURE = 4 };

// RFC 1320 MD4 (only the NT password hash needs it).
MSTATUS MD4_completeDigest(const ubyte *data, ubyte4 len, ubyte out[16]);

MSTATUS MSCHAPV2_ntPasswordHash(const ubyte *password, ubyte4 passwordLen, ubyte out[16]);
MSTATUS MSCHAPV2_challengeHash(const ubyte peerChallenge[16], const ubyte authChallenge[16], const ubyte *user,
                               ubyte4 userLen, ubyte out[8]);
MSTATUS MSCHAPV2_generateNTResponse(const ubyte authChallenge[16], const ubyte peerChallenge[16], const ubyte *user,
                                    ubyte4 userLen, const ubyte *password, ubyte4 passwordLen, ubyte out[24]);
// "S=" followed by 40 upper-case hex digits.
MSTATUS MSCHAPV2_generateAuthenticatorResponse(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24],
                                               const ubyte peerChallenge[16], const ubyte authChallenge[16],
                                               const ubyte *user, ubyte4 userLen, ubyte out[42]);
// Compares in constant time; *pMatch is TRUE when the received text starts with the expected one.
MSTATUS MSCHAPV2_checkAuthenticatorResponse(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24],
                                            const ubyte peerChallenge[16], const ubyte authChallenge[16],
                                            const ubyte *user, ubyte4 userLen, const ubyte *received,
                                            ubyte4 receivedLen, intBoolean *pMatch);

// RFC 3079 3.4: GetMasterKey and GetAsymmetricStartKey (keyLen up to 16).
MSTATUS MSCHAPV2_getMasterKey(const ubyte passwordHashHash[16], const ubyte ntResponse[24], ubyte out[16]);
MSTATUS MSCHAPV2_getAsymmetricStartKey(const ubyte masterKey[16], ubyte *out, ubyte4 keyLen, intBoolean isSend,
                                       intBoolean isServer);
// The peer's 64-byte MSK: its send key, its receive key, then 32 zero bytes.
MSTATUS MSCHAPV2_peerMsk(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24], ubyte out[64]);

// ---- EAP-MSCHAPv2 peer --------------------------------------------------------------------
typedef struct mschapv2PeerState {
  ubyte authChallenge[16];
  ubyte peerChallenge[16];
  ubyte ntResponse[24];
  ubyte msChapId;
  intBoolean responded;
  intBoolean authenticated;  // the authenticator response verified
} mschapv2PeerState;

// From the type data of a Challenge request (op-code 1) builds the Response type data
// (op-code 2) into out. The user name is sent as given; a "DOMAIN\" prefix is left out of
// the challenge hash only. peerChallenge: 16 random bytes from the caller.
MSTATUS MSCHAPV2_peerBuildResponse(mschapv2PeerState *st, const ubyte *req, ubyte4 reqLen,
                                   const ubyte peerChallenge[16], const ubyte *user, ubyte4 userLen,
                                   const ubyte *password, ubyte4 passwordLen, ubyte *out, ubyte4 outSize,
                                   ubyte4 *pOutLen);
// A Success (3) or Failure (4) request after the Response: the reply is the one op-code byte.
// For Success, st->authenticated tells whether the "S=" value verified (a reply of 3 is sent
// only then; a wrong value is answered with Failure 4).
MSTATUS MSCHAPV2_peerProcessResult(mschapv2PeerState *st, const ubyte *req, ubyte4 reqLen, const ubyte *user,
                                   ubyte4 userLen, const ubyte *password, ubyte4 passwordLen, ubyte *out,
                                   ubyte4 *pOutLen);

#ifdef __cplusplus
}
#endif

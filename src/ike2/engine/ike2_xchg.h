// What the engine's exchange files share: the SA predicates, message output, the requests and
// answers each exchange file provides to the intake. Only the engine's own files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ike/core/ike_types.h"
#include "ike2/engine/ike2_int.h"

namespace ike2 {

inline bool initiator(const ikeSa *sa) { return (sa->flags & IKE_SA_FLAG_INITIATOR) != 0; }
inline bool keysReady(const ikeSa *sa) {
  return initiator(sa) ? sa->state > ST_I_NEW : sa->state > ST_R_NEW;
}
inline bool established(const ikeSa *sa) { return isPhase1Done(sa); }

// ---- Payload tables --------------------------------------------------------------------------
// One payload kind a message of an exchange accepts, with the status when it comes a second
// time and when it never comes (0: it may repeat, or be left out). A kind outside a message's
// table is passed over unread.
struct PayloadRule {
  uint8_t type;
  int32_t twice;
  int32_t missing;
};

// The payloads of one message counted against its table as they are read.
class PayloadCount {
 public:
  static constexpr size_t kMaxRules = 16;
  template <size_t N>
  explicit PayloadCount(const PayloadRule (&rules)[N]) : rules_(rules), n_(N) {
    static_assert(N <= kMaxRules);
  }
  // False for a kind the table does not hold. `*status` gets the table's status for a second
  // payload of a kind that comes once, else 0.
  bool take(uint8_t type, int32_t *status) {
    *status = 0;
    for (size_t i = 0; i < n_; ++i) {
      if (rules_[i].type != type)
        continue;
      if (seen_[i]++ && rules_[i].twice)
        *status = rules_[i].twice;
      return true;
    }
    return false;
  }
  // Hands `f` each payload of `pl` the table holds, by index (a handler may take the payload
  // after it too, as TSi takes its TSr, by moving the index). Ends at a second payload of a kind
  // that comes once, at the first negative status of `f`, and at the end with `missing()`.
  template <typename F>
  int32_t each(const std::vector<Payload> &pl, F &&f) {
    for (size_t i = 0; i < pl.size(); ++i) {
      int32_t twice = 0;
      if (!take(pl[i].type, &twice))
        continue;
      if (twice)
        return twice;
      if (int32_t s = f(i); s < 0)
        return s;
    }
    return missing();
  }
  // The status of the first kind, in table order, that must come and did not; 0 when none.
  int32_t missing() const {
    for (size_t i = 0; i < n_; ++i)
      if (rules_[i].missing && !seen_[i])
        return rules_[i].missing;
    return 0;
  }

 private:
  const PayloadRule *rules_;
  size_t n_;
  uint32_t seen_[kMaxRules]{};
};

// ---- Message output (ike2_output.cpp) ----------------------------------------------------------
// Where answers to the gateway request being handled go: its source address and port (on a
// MOBIKE SA they may differ from the SA's gateway address). Set for the handling of one request.
struct AnswerTo {
  static const vsk_ipaddr *addr;
  static uint16_t port;
  AnswerTo(const vsk_ipaddr *a, uint16_t p) {
    addr = a;
    port = p;
  }
  ~AnswerTo() { addr = nullptr; }
  AnswerTo(const AnswerTo &) = delete;
  AnswerTo &operator=(const AnswerTo &) = delete;
};

SkParams outParams(ikeSa *sa);
SkParams inParams(ikeSa *sa);
void makeHeader(ikeSa *sa, uint8_t type, bool response, uint32_t msgId, uint8_t hdr[kHdrLen]);
std::string addrText(const vsk_ipaddr &a);
int32_t sendMessage(ikeSa *sa, Exchange &x, const Bytes &msg);
int32_t resend(ikeSa *sa, Exchange &x);
int32_t protectMessage(ikeSa *sa, uint8_t type, bool response, uint32_t msgId, const Writer &w, Bytes &msg);
int32_t resendAnswer(ikeSa *sa, Exchange &x);
int32_t sendProtected(ikeSa *sa, Exchange &x, uint8_t type, bool response, uint32_t msgId, const Writer &w);
// Takes the gateway's request `msgId` of exchange `type` as the one we answer: a fresh answer
// record (its retransmissions draw the answer we send next) and the gateway's next message ID.
Exchange &beginAnswer(SaState &st, uint8_t type, uint32_t msgId);
// Whether `msgId` is the gateway's request whose answer we keep: its copy draws that answer.
inline bool answerKept(const SaState &st, uint32_t msgId) {
  return st.rx.used && msgId == st.rx.msgId && !st.rx.saved.empty();
}
// A gateway request we cannot read, though its ICV verified, answered with INVALID_SYNTAX
// alone; `why` is returned.
int32_t answerInvalidSyntax(ikeSa *sa, uint8_t type, uint32_t msgId, int32_t why);

// ---- NAT detection (ike2_nat.cpp; addOwnNatDetection and natHash in ike2_int.h) ---------------
// Which message the gateway's hashes came in, which decides what a hash that matches clears:
// its IKE_SA_INIT answer (a matching source clears "peer behind a NAT"), its IKE_SA_INIT
// request (a hash only sets a flag) or an address update (either hash set or clears its flag).
enum class NatRead : uint8_t { InitAnswer, InitRequest, AddressUpdate };
// One NAT_DETECTION_SOURCE_IP or _DESTINATION_IP hash (20 octets) of a message from
// `from`:`fromPort`, under the SPIs `spiI` and `spiR`, into the SA's NAT flags.
void readNatDetection(ikeSa *sa, uint16_t type, const uint8_t hash[20], const uint8_t *spiI, const uint8_t *spiR,
                      const vsk_ipaddr &from, uint16_t fromPort, NatRead how);

// ---- What each side says about itself (ike2_announce.cpp) -------------------------------------
// The host's vendor IDs, one payload per non-empty entry until the host has no more.
void writeVendorIds(Writer &w);
// A gateway's vendor ID, in any message: logged and held against the vendor-ID rules.
void readVendorId(ikeSa *sa, const Payload &p);
// CERTREQ, so that a gateway that signs sends its certificate (IKE_SA_INIT's answer, IKE_AUTH).
void addCertRequest(Writer &w);
// INITIAL_CONTACT with our vendor IDs, in the IKE_AUTH request of a fresh start toward the
// gateway, unless the gateway said INITIAL_CONTACT first; the gateway's (in IKE_SA_INIT's answer
// or its IKE_AUTH request) marks the SA for the core.
void addInitialContact(ikeSa *sa, Writer &w);
void takeInitialContact(ikeSa *sa);
// MOBIKE_SUPPORTED: ours in our IKE_AUTH request, and in our answer to a gateway's that had it;
// the gateway's makes the SA a MOBIKE SA (IKE2_SA_FLAG_MOBIKE).
void addMobike(Writer &w);
void takeMobike(ikeSa *sa);
// The type of a Notify payload; 0 for one too short to hold it.
uint16_t notifyType(const Payload &p);

// ---- Certificates (ike2_certs.cpp) ---------------------------------------------------------------
// A CERT payload from the gateway: X.509 signature certificates only, at most eight kept.
int32_t takeGatewayCert(SaState &st, const Payload &p);
// The host's own certificate chain, when it is set and usable for this SA.
bool ownCert(ikeSa *sa);
// The AUTH method of the host's chain: RSA, or its ECDSA method.
uint8_t ownCertMethod();
// Our CERT payloads (the host's chain, then the intermediates kept for the user's
// certificate) when the host's chain serves this SA; whether it does.
bool addOwnCertsIfAny(ikeSa *sa, Writer &w);
// Signs with the host's key (own key or the keychain / card through the host). A failure is
// the AUTH's failure: there is no other key to fall back to.
int32_t signOctets(uint8_t method, const Bytes &octets, Bytes &sig);
// The gateway's signature AUTH: its chain validated by the host's hooks, its identity against
// the leaf, then the signature over the octets.
int32_t verifyPeerSignature(ikeSa *sa, uint8_t method, const Bytes &octets, const uint8_t *sig, uint32_t sigLen);

// ---- Configuration payloads (ike2_config.cpp) ---------------------------------------------------
// Our CFG_REQUEST from the host's hook into our IKE_AUTH request (kept in the first exchange's
// record for the reply); ERR_IKE_NO_CALLBACK when the hook answers with another CFG type.
int32_t addConfigRequest(ikeSa *sa, Writer &w);
// The gateway's CP in its IKE_AUTH answer: a CFG_REPLY to our request, its attributes checked,
// handed to the host's hook.
int32_t takeConfigReply(ikeSa *sa, const Payload &cp);
// The CFG_REPLY to a gateway's CFG_REQUEST (the body of `cp`), from the host's hook: each of its
// attributes must pass the attribute table (else the request fails); octets that make no whole
// attribute are dropped. No hook, or no reply, leaves `body` empty.
int32_t configReply(ikeSa *sa, const Payload &cp, Bytes &body);

// ---- IKE_SA_INIT (ike2_xchg_init.cpp) ----------------------------------------------------------
bool groupSupported(uint16_t g);
// The DH groups this client offers, the SA's own list first.
std::vector<uint16_t> offerGroups(ikeSa *sa);
int32_t sendInitRequest(ikeSa *sa);
int32_t initI_in(ikeSa *sa, const uint8_t *msg, size_t len, uint16_t srcPort);
// A new IKE_SA_INIT request of the gateway, for which no SA exists: the cookie first, then
// the refusals that need no SA (COOKIE, INVALID_KE_PAYLOAD, NO_PROPOSAL_CHOSEN), then the
// responder SA (`initR_in`) and its answer (`initR_out`).
int32_t initResponder(const vsk_ipaddr *from, uint16_t fromPort, const uint8_t *msg, size_t len, uint32_t serverInst,
                      int32_t marked);
// The gateway's IKE_SA_INIT request again on its responder SA: the saved answer when it is the
// same message, else -8915.
int32_t initRetransmit(ikeSa *sa, const uint8_t *msg, size_t len);
// The cookie of a new IKE_SA_INIT request: 0 when it carries the right one; 1 when it carries
// none or one of an older secret, and the COOKIE demand has been sent; negative when refused
// with no answer (-8919 a wrong cookie).
int32_t IKE2_checkCookie(const vsk_ipaddr *from, uint16_t port, uint32_t inst, int32_t marked, const uint8_t *msg,
                         const std::vector<Payload> &pl);
// The responder cookie secret is replaced (and its version counted up) every 5 minutes.
void cookieSecretTick(uint64_t now);

// ---- IKE_AUTH (ike2_xchg_auth.cpp) -------------------------------------------------------------
int32_t sendAuthRequest(ikeSa *sa);
int32_t sendEapAuthRequest(ikeSa *sa);
// 1: another IKE_AUTH request of an EAP round follows; 0: the exchange is over.
int32_t authI_in(ikeSa *sa, const std::vector<Payload> &pl);
void completeAuth(ikeSa *sa);
void tellAuthFailed(ikeSa *sa);
// The gateway's IKE_AUTH request on a responder SA: its AUTH verified with the configured
// credentials, our answer, the first child SA. A request that does not authenticate is
// answered with AUTHENTICATION_FAILED and ends the SA.
int32_t authR_in(ikeSa *sa, uint32_t msgId, const std::vector<Payload> &pl);

// ---- Requests of the gateway (ike2_xchg_info.cpp) ----------------------------------------------
// What a gateway's INFORMATIONAL request asks beyond the answer `infoR_in` writes.
struct InfoRequest {
  const vsk_ipaddr *from = nullptr;  // the request's source (where an update moves the SA)
  uint16_t fromPort = 0;
  bool deleteIke = false;
  bool update = false;  // UPDATE_SA_ADDRESSES on a MOBIKE SA
  const Payload *cfgRequest = nullptr;
};
// Reads a gateway's INFORMATIONAL request and writes its answer into `w`; a negative status for
// a malformed request (answered with INVALID_SYNTAX by the caller).
int32_t infoR_in(ikeSa *sa, const std::vector<Payload> &pl, Writer &w, InfoRequest &req);
void sendQueuedDelete(ikeSa *sa);

}  // namespace ike2

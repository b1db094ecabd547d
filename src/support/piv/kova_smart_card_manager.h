// Signs with a key on a PIV card (PIN first) and reads the card application's version, over
// PC/SC. Every operation opens and closes its own card session; every wait on the card has a
// time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class PIVKeyType : uint8_t { none = 0x00, rsa1024 = 0x06, rsa2048 = 0x07, eccP256 = 0x11, eccP384 = 0x14 };
enum class PIVSlotType : uint8_t { authentication = 0x9A, digitalSignature = 0x9C, keyManagement = 0x9D };
enum class pivOperationType : uint8_t { verifyPin = 0, sign = 1 };

std::optional<PIVKeyType> pivKeyTypeFromRaw(uint8_t raw);
std::optional<PIVSlotType> pivSlotTypeFromRaw(uint8_t raw);

// Errors of the manager: empty domain and code 100 for its own, the PC/SC text otherwise.
struct PIVError {
  std::string domain;
  int code = 0;
  std::string description;
};

inline constexpr const char *kPIVInvalidData = "Invalid data provided";
inline constexpr const char *kPIVInvalidResponse = "Invalid response received.";
// How long one card operation may take before the waiting side gives up.
inline constexpr int kPIVDefaultTimeoutMs = 15000;

using PIVOperationReply = std::function<void(bool success, std::optional<PIVError> error, int status,
                                             std::optional<std::vector<uint8_t>> signedData)>;
using PIVVersionReply =
    std::function<void(bool success, std::optional<PIVError> error, std::optional<std::vector<uint8_t>> version)>;

struct PIVOperationResult {
  bool success = false;
  std::optional<PIVError> error;
  int status = 0;
  std::optional<std::vector<uint8_t>> data;
  bool timedOut = false;
};

class KovaSmartCardManager {
public:
  // The reply runs exactly once: at once for failures found before the card is asked for,
  // otherwise on a worker thread. An operation value other than 0 and 1 behaves like 0.
  void performPIVOperation(uint8_t operation, const std::string &pin,
                           const std::optional<std::vector<uint8_t>> &dataToSign, uint8_t keyType, uint8_t slot,
                           PIVOperationReply reply);
  void getSmartCardVersion(PIVVersionReply reply);
  // The certificate object of a slot (GET DATA), for matching a certificate to the card.
  void readCertificate(uint8_t slot, PIVVersionReply reply);

  // Blocking forms: wait for the reply at most timeoutMs; a card that does not answer in time
  // gives a failure with timedOut set (the late reply is dropped).
  PIVOperationResult performPIVOperationSync(uint8_t operation, const std::string &pin,
                                             const std::optional<std::vector<uint8_t>> &dataToSign,
                                             uint8_t keyType, uint8_t slot, int timeoutMs = kPIVDefaultTimeoutMs);
  PIVOperationResult getSmartCardVersionSync(int timeoutMs = kPIVDefaultTimeoutMs);
  PIVOperationResult readCertificateSync(uint8_t slot, int timeoutMs = kPIVDefaultTimeoutMs);
  // Asks the card how many PIN tries are left without spending one (VERIFY with no data):
  // success when the card answered; status is the tries left (0: blocked), or -1 when the PIN
  // is verified in the card's current session and the card gives no count.
  PIVOperationResult pinTriesLeftSync(int timeoutMs = kPIVDefaultTimeoutMs);

  // Building blocks (exposed for tests).
  static std::vector<uint8_t> pinBlock(const std::string &pin);
  // The dynamic authentication template; nullopt when the data does not fit the key type.
  static std::optional<std::vector<uint8_t>> authenticationTemplate(uint8_t keyType, const std::vector<uint8_t> &data);
  // The signature inside 7C { 82 ... }; nullopt for another shape.
  static std::optional<std::vector<uint8_t>> signatureFromResponse(const std::vector<uint8_t> &response);
  // Tries left of a refused VERIFY: x of 63 Cx, 0 for a blocked PIN (69 83, 69 84) and others.
  static int triesLeftFromStatus(uint16_t sw);
};

/*
 * Talks to a PIV card through PC/SC: it verifies a PIN, signs, reads a certificate or a version,
 * and counts PIN tries. The public methods start a detached worker, which opens a CardSession,
 * selects the PIV application, exchanges commands and ends the session before it replies. The
 * blocking forms share a Waiter with that worker and give up after a time limit, while the worker
 * itself runs on. A command must follow find, begin and select in that order, and a signature also
 * needs an accepted PIN in the same transaction.
 */
#include "support/piv/kova_smart_card_manager.h"

#include "support/log/logger.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t kPivLogModule = 4;

PIVError ownError(const char *text) { return PIVError{"", 100, text}; }
PIVError pcscError(LONG rv) { return PIVError{"PCSC", static_cast<int>(rv), pcsc_stringify_error(rv)}; }

// Logs the two status bytes and the caller's label, not the response data: 0x63C2 appears as "63
// c2".
void logSw(const char *what, uint16_t sw) {
  QVPrintLogMsgA(kLogDebug, kPivLogModule, __FILE__, what, __LINE__, "%s: sw response = %02x %02x", what,
                 sw >> 8, sw & 0xFF);
}

// Lengths below 128 take one byte; longer ones get a prefix that tells how many length bytes
// follow. 38 is written 26, 200 is 81 C8 and 262 is 82 01 06. There is no three-byte form, so n
// must stay below 65536; the templates built here reach 262 at most.
void appendBerLength(std::vector<uint8_t> &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// One BER-TLV record at pos: tag (one byte), value span; false when it overruns.
bool readTlv(const std::vector<uint8_t> &b, size_t pos, uint8_t &tag, size_t &valuePos, size_t &valueLen) {
  if (pos + 2 > b.size())
    return false;
  // The tag is stored before the length is checked, so the outputs mean something only when the
  // result is true.
  tag = b[pos++];
  size_t n = b[pos++];
  if (n == 0x81) {
    if (pos + 1 > b.size())
      return false;
    n = b[pos++];
  } else if (n == 0x82) {
    if (pos + 2 > b.size())
      return false;
    n = (size_t(b[pos]) << 8) | b[pos + 1];
    pos += 2;
  } else if (n > 0x82) {
    return false;
  }
  // pos now stands on the first value byte, so this compares the end of the value with the end of
  // the buffer; a value that ends exactly there is accepted.
  if (pos + n > b.size())
    return false;
  valuePos = pos;
  valueLen = n;
  return true;
}

// One answer of the card: the status word, and the bytes that came before it.
struct Apdu {
  uint16_t sw = 0;
  std::vector<uint8_t> data;
};

// One card session: context, connection and transaction, closed on every path.
class CardSession {
public:
  ~CardSession() { end(); }

  // Finds the first reader with a card. false without error: no reader or no card.
  bool find(std::optional<PIVError> &err) {
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) != SCARD_S_SUCCESS) {
      // hasCtx_ is still false here, so end() will not release a context that was not established.
      ctx_ = 0;
      return false;
    }
    hasCtx_ = true;
    DWORD len = 0;
    // The first call asks only for the size of the list, the second fills a buffer of that size.
    if (SCardListReaders(ctx_, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0)
      return false;
    std::vector<char> names(len);
    if (SCardListReaders(ctx_, nullptr, names.data(), &len) != SCARD_S_SUCCESS || names[0] == '\0')
      return false;
    DWORD proto = 0;
    // The list is a run of zero-terminated names, so names.data() reads as the first reader's name
    // and the connection goes to that one. Shared mode lets other programs use the card too, which
    // is why begin() must follow.
    LONG rv = SCardConnect(ctx_, names.data(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                           &proto);
    if (rv != SCARD_S_SUCCESS)
      return false;  // no card in the first reader
    connected_ = true;
    proto_ = proto;
    return true;
  }

  // The transaction keeps other programs from slipping a command between ours, for instance
  // selecting another application between the PIN check and the signature.
  bool begin(std::optional<PIVError> &err) {
    LONG rv = SCardBeginTransaction(card_);
    if (rv != SCARD_S_SUCCESS) {
      err = pcscError(rv);
      return false;
    }
    inTx_ = true;
    return true;
  }

  // Undoes the steps in reverse order, each only if it was reached. The flags are cleared on the
  // way, so the destructor can call this again after an explicit end() without effect. The card is
  // left as it is, not reset.
  void end() {
    if (inTx_)
      SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    inTx_ = false;
    if (connected_)
      SCardDisconnect(card_, SCARD_LEAVE_CARD);
    connected_ = false;
    if (hasCtx_)
      SCardReleaseContext(ctx_);
    hasCtx_ = false;
  }

  // Sends one command; a body longer than 255 bytes goes as a chain of commands.
  bool send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<uint8_t> &data,
            std::optional<uint8_t> le, Apdu &out, std::optional<PIVError> &err) {
    size_t off = 0;
    // The body is tested at the end so that a command without data is still sent once, as a bare
    // header.
    do {
      size_t chunk = std::min<size_t>(255, data.size() - off);
      bool last = off + chunk >= data.size();
      // Bit 0x10 of the class byte tells the card that more links follow. A 266-byte body goes out
      // as 255 bytes with the bit set and then 11 bytes without it.
      std::vector<uint8_t> cmd{static_cast<uint8_t>(last ? cla : (cla | 0x10)), ins, p1, p2};
      if (chunk) {
        cmd.push_back(static_cast<uint8_t>(chunk));
        cmd.insert(cmd.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + chunk));
      }
      // The expected length belongs to the last link only, because the links before it return just
      // a status.
      if (last && le)
        cmd.push_back(*le);
      // Room for 256 data bytes and the two status bytes, with 16 to spare.
      uint8_t resp[258 + 16];
      DWORD rlen = sizeof resp;
      const SCARD_IO_REQUEST *pci = proto_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
      LONG rv = SCardTransmit(card_, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, resp, &rlen);
      if (rv != SCARD_S_SUCCESS) {
        err = pcscError(rv);
        return false;
      }
      if (rlen < 2) {
        err = ownError(kPIVInvalidResponse);
        return false;
      }
      // The status word is the last two bytes of the answer. True from this method means that the
      // exchange worked, not that the card agreed, so callers must check sw themselves.
      out.sw = static_cast<uint16_t>((resp[rlen - 2] << 8) | resp[rlen - 1]);
      out.data.assign(resp, resp + rlen - 2);
      if (!last && out.sw != 0x9000)
        return true;  // the card refused a link of the chain
      off += chunk;
    } while (off < data.size());
    return true;
  }

  // Gathers a response that the card hands out in pieces (61 xx -> GET RESPONSE).
  bool sendChained(uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<uint8_t> &data, const char *what,
                   std::vector<uint8_t> &gathered, std::optional<PIVError> &err) {
    Apdu a;
    if (!send(0x00, ins, p1, p2, data, uint8_t(0), a, err))
      return false;
    // The limit stops a card that keeps announcing more data. With 256 bytes a piece, 64 rounds
    // allow about 16 KB.
    for (int rounds = 0; rounds < 64; ++rounds) {
      logSw(what, a.sw);
      if ((a.sw >> 8) == 0x61) {
        gathered.insert(gathered.end(), a.data.begin(), a.data.end());
        // The low byte says how many bytes are waiting: 61 20 asks for 32 next. 61 00 gives an
        // expected length of 0, which stands for 256 in a short command.
        uint8_t le = static_cast<uint8_t>(a.sw & 0xFF);
        if (!send(0x00, 0xC0, 0x00, 0x00, {}, le, a, err))
          return false;
        continue;
      }
      if (a.sw == 0x9000) {
        gathered.insert(gathered.end(), a.data.begin(), a.data.end());
        return true;
      }
      // Any other status ends the exchange; pieces already appended stay in gathered, so it is
      // usable only when the result is true.
      err = ownError(kPIVInvalidResponse);
      return false;
    }
    err = ownError(kPIVInvalidResponse);
    return false;
  }

  // Makes the PIV application the target of the commands that follow. When the card refuses, the
  // result is false and err stays empty; only a failed exchange sets it.
  bool select(std::optional<PIVError> &err) {
    Apdu a;
    static const std::vector<uint8_t> aid{0xA0, 0x00, 0x00, 0x03, 0x08};
    if (!send(0x00, 0xA4, 0x04, 0x00, aid, std::nullopt, a, err))
      return false;
    logSw("runSelectCommand", a.sw);
    return a.sw == 0x9000;
  }

private:
  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD proto_ = 0;
  bool hasCtx_ = false;
  bool connected_ = false;
  bool inTx_ = false;
};

// Finds the card, starts a transaction and selects the PIV application; on failure the session
// is ended and err says why (none when there is no card).
bool openPivSession(CardSession &s, std::optional<PIVError> &err) {
  if (!s.find(err)) {
    s.end();
    err.reset();
    return false;
  }
  if (!s.begin(err) || !s.select(err)) {
    s.end();
    return false;
  }
  return true;
}

// Runs on the worker thread and replies once on every path. The session is ended before each
// reply, so a slow callback does not hold the card's transaction.
void runOperation(uint8_t operation, std::string pin, std::optional<std::vector<uint8_t>> data, uint8_t keyType,
                  uint8_t slot, const PIVOperationReply &reply) {
  CardSession s;
  std::optional<PIVError> err;
  if (!openPivSession(s, err)) {
    reply(false, err, 0, std::nullopt);
    return;
  }
  // The PIN now lives in block; this function's own copy is overwritten at once, and block after
  // the exchange, whether or not that worked.
  std::vector<uint8_t> block = KovaSmartCardManager::pinBlock(pin);
  std::fill(pin.begin(), pin.end(), '\0');
  Apdu a;
  bool sent = s.send(0x00, 0x20, 0x00, 0x80, block, std::nullopt, a, err);
  std::fill(block.begin(), block.end(), 0);
  if (sent)
    logSw("runVerifyPINCommand", a.sw);
  // A refused PIN is reported without an error but with the tries left, for example 2 for 63 C2. A
  // failed exchange carries an error and a status of 0.
  if (!sent || a.sw != 0x9000) {
    s.end();
    reply(false, err, sent ? KovaSmartCardManager::triesLeftFromStatus(a.sw) : 0, std::nullopt);
    return;
  }
  if (operation != static_cast<uint8_t>(pivOperationType::sign)) {
    s.end();
    reply(true, std::nullopt, 0, std::nullopt);
    return;
  }
  // Data can be present yet empty here, since performPIVOperation turns away only an absent value.
  if (!data || data->empty()) {
    s.end();
    reply(false, ownError(kPIVInvalidData), 0, std::nullopt);
    return;
  }
  auto tmpl = KovaSmartCardManager::authenticationTemplate(keyType, *data);
  if (!tmpl) {
    s.end();
    reply(false, ownError(kPIVInvalidData), 0, std::nullopt);
    return;
  }
  std::vector<uint8_t> gathered;
  std::optional<std::vector<uint8_t>> sig;
  // The key type and the slot travel as P1 and P2, so the card picks the private key from them;
  // the template carries the block to be signed.
  if (s.sendChained(0x87, keyType, slot, *tmpl, "runSignDataCommand", gathered, err) && !gathered.empty()) {
    sig = KovaSmartCardManager::signatureFromResponse(gathered);
    if (!sig)
      err = ownError(kPIVInvalidResponse);
  }
  s.end();
  if (sig && !sig->empty())
    reply(true, std::nullopt, 0, sig);
  else
    reply(false, err, 0, std::nullopt);
}

// Serves both queries that need no PIN. The version bytes are handed over as received, while a
// certificate is first taken out of its wrapping.
void runDataQuery(bool version, uint8_t slot, const PIVVersionReply &reply) {
  CardSession s;
  std::optional<PIVError> err;
  if (!openPivSession(s, err)) {
    reply(false, err, std::nullopt);
    return;
  }
  std::vector<uint8_t> out;
  bool ok;
  if (version) {
    ok = s.sendChained(0xFD, 0x00, 0x00, {}, "runVersionCommand", out, err);
  } else {
    // Picks the last byte of the object's tag: 9C reads 5F C1 0A, 9D reads 5F C1 0B, and any other
    // slot reads 5F C1 05.
    uint8_t tag = slot == 0x9C ? 0x0A : slot == 0x9D ? 0x0B : 0x05;
    ok = s.sendChained(0xCB, 0x3F, 0xFF, {0x5C, 0x03, 0x5F, 0xC1, tag}, "runGetDataCommand", out, err);
    if (ok) {
      // 53 { 70 certificate, 71 info, ... }
      uint8_t t;
      size_t vp, vl, ip, il;
      ok = false;
      // The second record is read at vp, where the value of the first begins, so the certificate
      // must be the first element inside the 53 object.
      if (readTlv(out, 0, t, vp, vl) && t == 0x53 && readTlv(out, vp, t, ip, il) && t == 0x70) {
        out = std::vector<uint8_t>(out.begin() + static_cast<long>(ip), out.begin() + static_cast<long>(ip + il));
        ok = true;
      } else {
        err = ownError(kPIVInvalidResponse);
      }
    }
  }
  s.end();
  if (ok)
    reply(true, std::nullopt, out);
  else
    reply(false, err, std::nullopt);
}

// VERIFY without a body asks about the PIN without presenting one.
void runPinStatus(const PIVOperationReply &reply) {
  CardSession s;
  std::optional<PIVError> err;
  if (!openPivSession(s, err)) {
    reply(false, err, 0, std::nullopt);
    return;
  }
  Apdu a;
  const bool sent = s.send(0x00, 0x20, 0x00, 0x80, {}, std::nullopt, a, err);
  s.end();
  if (!sent) {
    reply(false, err, 0, std::nullopt);
    return;
  }
  logSw("runPinStatusCommand", a.sw);
  // 90 00 means that the PIN is already verified, and -1 keeps that apart from 0, a blocked PIN.
  // 63 C3 gives 3.
  if (a.sw == 0x9000)
    reply(true, std::nullopt, -1, std::nullopt);
  else if ((a.sw & 0xFFF0) == 0x63C0 || a.sw == 0x6983 || a.sw == 0x6984)
    reply(true, std::nullopt, KovaSmartCardManager::triesLeftFromStatus(a.sw), std::nullopt);
  else
    reply(false, ownError(kPIVInvalidResponse), 0, std::nullopt);
}

// Waits for a reply that a worker delivers; a reply after the time limit is dropped.
struct Waiter {
  // m guards done and result. done is set either by the first reply or by the waiting side when
  // its time is up, and whichever comes first decides the outcome.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  PIVOperationResult result;

  // The first reply counts; one after the time limit finds the waiter done.
  void deliver(PIVOperationResult r) {
    std::lock_guard<std::mutex> lock(m);
    if (done)
      return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

// The callback holds a share of the waiter, so a worker that answers after the caller has left
// still finds valid memory.
PIVOperationReply replyTo(const std::shared_ptr<Waiter> &w) {
  return [w](bool ok, std::optional<PIVError> e, int status, std::optional<std::vector<uint8_t>> d) {
    w->deliver({ok, std::move(e), status, std::move(d), false});
  };
}

PIVOperationResult waitFor(const std::shared_ptr<Waiter> &w, int timeoutMs) {
  std::unique_lock<std::mutex> lock(w->m);
  // The predicate covers spurious wakeups and a reply that came before the wait began. A reply
  // that lands right at the limit still wins, because done is checked once more before the timeout
  // is reported.
  if (!w->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return w->done; })) {
    w->done = true;  // a late reply finds the waiter gone
    PIVOperationResult r;
    r.timedOut = true;
    r.error = PIVError{"", 100, "The smart card did not answer in time"};
    return r;
  }
  // The result is copied while the lock is still held.
  return w->result;
}

} // namespace

// The value is checked before the cast, so a result always is one of the named key types; 0x00
// gives none, not an empty optional.
std::optional<PIVKeyType> pivKeyTypeFromRaw(uint8_t raw) {
  switch (raw) {
  case 0x00: case 0x06: case 0x07: case 0x11: case 0x14:
    return static_cast<PIVKeyType>(raw);
  default:
    return std::nullopt;
  }
}

std::optional<PIVSlotType> pivSlotTypeFromRaw(uint8_t raw) {
  switch (raw) {
  case 0x9A: case 0x9C: case 0x9D:
    return static_cast<PIVSlotType>(raw);
  default:
    return std::nullopt;
  }
}

// Pads with FF to the eight bytes that VERIFY expects: "123456" becomes 31 32 33 34 35 36 FF FF. A
// PIN of eight or more bytes is returned unchanged.
std::vector<uint8_t> KovaSmartCardManager::pinBlock(const std::string &pin) {
  std::vector<uint8_t> b(pin.begin(), pin.end());
  while (b.size() < 8)
    b.push_back(0xFF);
  return b;
}

int KovaSmartCardManager::triesLeftFromStatus(uint16_t sw) {
  if ((sw & 0xFFF0) == 0x63C0)
    return sw & 0x0F;
  return 0;  // 69 83 / 69 84: blocked; anything else says nothing about tries
}

// Builds what the card signs, 7C { 82 empty, 81 challenge }, where the empty 82 asks for the
// signature. For RSA the challenge is the padded block, for the elliptic curves a digest of fixed
// length.
std::optional<std::vector<uint8_t>> KovaSmartCardManager::authenticationTemplate(uint8_t keyType,
                                                                                  const std::vector<uint8_t> &data) {
  std::vector<uint8_t> challenge;
  switch (keyType) {
  case 0x06:
  case 0x07: {
    // The block is as long as the modulus; data that leaves no room for the type-1 padding
    // (00 01, eight FF at least, 00) is refused rather than cut.
    size_t k = keyType == 0x06 ? 128 : 256;
    if (data.size() > k - 11)
      return std::nullopt;
    challenge.push_back(0x00);
    challenge.push_back(0x01);
    // The three fixed bytes and the data leave the rest for FF. With a 2048-bit key and 51 bytes
    // of data that is 256 - 3 - 51 = 202, and the largest data, 245 bytes, leaves exactly 8.
    challenge.insert(challenge.end(), k - 3 - data.size(), 0xFF);
    challenge.push_back(0x00);
    challenge.insert(challenge.end(), data.begin(), data.end());
    break;
  }
  case 0x11:
  case 0x14: {
    size_t n = keyType == 0x11 ? 32 : 48;
    // A longer digest keeps its leftmost bytes, and a shorter one gets zeros in front, which
    // leaves its value as a number unchanged. For P-256, 64 bytes are cut to 32, and 20 bytes get
    // 12 zeros.
    if (data.size() >= n) {
      challenge.assign(data.begin(), data.begin() + static_cast<long>(n));
    } else {
      challenge.assign(n - data.size(), 0x00);
      challenge.insert(challenge.end(), data.begin(), data.end());
    }
    break;
  }
  default:
    return std::vector<uint8_t>{};
  }
  // The inner part is finished first because the outer length depends on it. A 2048-bit block
  // makes 6 + 256 = 262 inner bytes and 266 in all, so send() splits it into two links.
  std::vector<uint8_t> inner{0x82, 0x00, 0x81};
  appendBerLength(inner, challenge.size());
  inner.insert(inner.end(), challenge.begin(), challenge.end());
  std::vector<uint8_t> out{0x7C};
  appendBerLength(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::optional<std::vector<uint8_t>> KovaSmartCardManager::signatureFromResponse(const std::vector<uint8_t> &r) {
  uint8_t tag;
  size_t vp, vl, sp, sl;
  // The outer record must fill the response exactly; trailing bytes make it invalid.
  if (!readTlv(r, 0, tag, vp, vl) || tag != 0x7C || vp + vl != r.size())
    return std::nullopt;
  if (!readTlv(r, vp, tag, sp, sl) || tag != 0x82 || sp + sl > vp + vl)
    return std::nullopt;
  return std::vector<uint8_t>(r.begin() + static_cast<long>(sp), r.begin() + static_cast<long>(sp + sl));
}

void KovaSmartCardManager::performPIVOperation(uint8_t operation, const std::string &pin,
                                               const std::optional<std::vector<uint8_t>> &dataToSign, uint8_t keyType,
                                               uint8_t slot, PIVOperationReply reply) {
  // This reply runs on the caller's own thread, before the method returns.
  if (operation == static_cast<uint8_t>(pivOperationType::sign) && (!dataToSign || keyType == 0x00)) {
    reply(false, ownError(kPIVInvalidData), 0, std::nullopt);
    return;
  }
  // The worker uses copies and not the manager, which may therefore be destroyed while the card is
  // busy. pin = pin makes a copy that is not const, so it can be overwritten below.
  std::thread([=, pin = pin, reply = std::move(reply)]() mutable {
    runOperation(operation, pin, dataToSign, keyType, slot, reply);
    // The worker's copy of the PIN goes as soon as the card has it.
    volatile char *p = pin.data();
    for (size_t i = 0; i < pin.size(); ++i)
      p[i] = 0;
  }).detach();
}

void KovaSmartCardManager::getSmartCardVersion(PIVVersionReply reply) {
  std::thread([reply = std::move(reply)] { runDataQuery(true, 0, reply); }).detach();
}

void KovaSmartCardManager::readCertificate(uint8_t slot, PIVVersionReply reply) {
  std::thread([slot, reply = std::move(reply)] { runDataQuery(false, slot, reply); }).detach();
}

PIVOperationResult KovaSmartCardManager::performPIVOperationSync(uint8_t operation, const std::string &pin,
                                                                 const std::optional<std::vector<uint8_t>> &data,
                                                                 uint8_t keyType, uint8_t slot, int timeoutMs) {
  auto w = std::make_shared<Waiter>();
  performPIVOperation(operation, pin, data, keyType, slot, replyTo(w));
  return waitFor(w, timeoutMs);
}

// Shared by the two blocking queries. Their replies carry no status, so the result always has 0
// there.
static PIVOperationResult dataSync(KovaSmartCardManager &m, bool version, uint8_t slot, int timeoutMs) {
  auto w = std::make_shared<Waiter>();
  auto cb = [w](bool ok, std::optional<PIVError> e, std::optional<std::vector<uint8_t>> d) {
    w->deliver({ok, std::move(e), 0, std::move(d), false});
  };
  if (version)
    m.getSmartCardVersion(cb);
  else
    m.readCertificate(slot, cb);
  return waitFor(w, timeoutMs);
}

PIVOperationResult KovaSmartCardManager::pinTriesLeftSync(int timeoutMs) {
  auto w = std::make_shared<Waiter>();
  std::thread([w] {
    runPinStatus(replyTo(w));
  }).detach();
  return waitFor(w, timeoutMs);
}

PIVOperationResult KovaSmartCardManager::getSmartCardVersionSync(int timeoutMs) {
  return dataSync(*this, true, 0, timeoutMs);
}

PIVOperationResult KovaSmartCardManager::readCertificateSync(uint8_t slot, int timeoutMs) {
  return dataSync(*this, false, slot, timeoutMs);
}

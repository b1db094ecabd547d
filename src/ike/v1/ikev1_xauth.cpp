// Extended authentication: the gateway's XAuth attributes (three generations of numbering)
// turned into the answer, with the credentials from the host, at once or after the user.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "ike/v1/ikev1_int.h"

using namespace ikev1;

namespace {

// The values must stay consecutive: normalise() maps the older numberings onto these by offset,
// and isString() tests a range.
enum : uint16_t {
  X_TYPE = 16520, X_USER = 16521, X_PASSWORD = 16522, X_PASSCODE = 16523, X_MESSAGE = 16524,
  X_CHALLENGE = 16525, X_DOMAIN = 16526, X_STATUS = 16527, X_NEXT_PIN = 16528, X_ANSWER = 16529,
};

// An attribute number in the 16520 numbering, or 20 or 21 as they came, with the range of levels
// at which it may occur. When ok is false the other fields mean nothing.
struct Norm {
  uint16_t num;
  uint8_t lo, hi;  // draft levels this numbering allows
  bool ok;
};

// For example, 102 and 14 both become X_USER (16521), but 102 pins the level to 1 while 14 leaves
// 2 to 5 open. The caller intersects these ranges over the whole message.
Norm normalise(uint16_t t) {
  if (t >= 101 && t <= 107)
    return {static_cast<uint16_t>(X_TYPE + (t - 101)), 1, 1, true};
  if (t >= 13 && t <= 19)
    return {static_cast<uint16_t>(X_TYPE + (t - 13)), 2, 5, true};
  if (t == 20)
    return {20, 3, 5, true};
  if (t == 21)
    return {21, 3, 4, true};
  if (t >= X_TYPE && t <= X_STATUS)
    return {t, 6, 255, true};
  if (t == X_NEXT_PIN || t == X_ANSWER)
    return {t, 7, 255, true};
  return {0, 0, 0, false};
}

bool isString(uint16_t n) {
  return (n >= X_USER && n <= X_DOMAIN) || n == X_NEXT_PIN || n == X_ANSWER;
}

// Takes only records made by IKE_xauthNewUserRequestData: the allocation starts one size_t before
// r, and that prefix holds the size of the record and its strings.
void freeRequest(ikeXauthRequest *r) {
  if (!r)
    return;
  // The record carries copies of what the gateway sent; passwords never arrive from it, but
  // wipe the whole block anyway.
  size_t n = *reinterpret_cast<size_t *>(reinterpret_cast<uint8_t *>(r) - sizeof(size_t));
  OPENSSL_cleanse(r, n);
  std::free(reinterpret_cast<uint8_t *>(r) - sizeof(size_t));
}

// Appends one attribute and moves off by 4 plus the text length, so "abc" takes 7 bytes. With out
// null it only counts. A null v adds nothing, while an empty string still writes a header with
// length 0.
int32_t pack(uint8_t *out, uint32_t &off, uint16_t num, const char *v, int32_t tooLong) {
  if (!v)
    return 0;
  size_t n = std::strlen(v);
  if (n > 0xFFFF)
    return tooLong;
  if (out) {
    wr16(out + off, num);
    wr16(out + off + 2, static_cast<uint16_t>(n));
    std::memcpy(out + off + 4, v, n);
  }
  off += 4u + static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

// Works in two passes over the same bytes: the first checks each length and number and adds up the
// string space, the second fills the record without checking again. Keep both in step. On failure
// *out stays null.
int32_t IKE_xauthNewUserRequestData(const uint8_t *attrs, uint16_t len, uint16_t transId,
                                    const ikeSa *sa, ikeXauthRequest **out) {
  *out = nullptr;
  size_t extra = 0;
  {
    const uint8_t *p = attrs;
    uint32_t n = len;
    while (n > 0) {
      if (n < 4)
        return ERR_IKE_BAD_LENGTH;
      // The top bit marks the short form, whose value sits in bytes 2 and 3 where the long form
      // has its length. A short attribute thus takes 4 bytes and counts as l = 0.
      uint16_t t = rd16(p) & 0x7FFF;
      bool tv = (rd16(p) & 0x8000) != 0;
      uint16_t l = tv ? 0 : rd16(p + 2);
      // n is at least 4 here, so the subtraction cannot wrap.
      if (!tv && l > n - 4)
        return ERR_IKE_BAD_LENGTH;
      Norm nm = normalise(t);
      if (!nm.ok)
        return ERR_XAUTH_UNKNOWN_ATTR;
      if (isString(nm.num))
        extra += l + 1u;
      p += tv ? 4 : 4u + l;
      n -= tv ? 4 : 4u + l;
    }
  }
  size_t total = sizeof(size_t) + sizeof(ikeXauthRequest) + extra;
  // Zeroed memory leaves the string pointer of each attribute that did not come null, which later
  // code reads as "not sent".
  uint8_t *block = static_cast<uint8_t *>(std::calloc(1, total));
  if (!block)
    return ERR_MEM_ALLOC_FAIL;
  *reinterpret_cast<size_t *>(block) = sizeof(ikeXauthRequest) + extra;
  auto *r = reinterpret_cast<ikeXauthRequest *>(block + sizeof(size_t));
  r->saId = sa ? sa->id : 0;
  r->saSlot = sa ? sa->slot : -1;
  r->transId = transId;
  // Starts with the widest range; each attribute then raises maxLevel to its lo and lowers
  // minLevel to its hi. So 14 (2 to 5) with 20 (3 to 5) gives 3 to 5, and adding 16521 (from 6)
  // gives 6 above 5, which is refused.
  r->maxLevel = 0;
  r->minLevel = 255;
  char *strings = reinterpret_cast<char *>(r + 1);
  const uint8_t *p = attrs;
  uint32_t n = len;
  while (n > 0) {
    uint16_t raw = rd16(p);
    uint16_t t = raw & 0x7FFF;
    bool tv = (raw & 0x8000) != 0;
    uint16_t l = tv ? 0 : rd16(p + 2);
    const uint8_t *v = p + 4;
    Norm nm = normalise(t);
    if (nm.lo > r->maxLevel)
      r->maxLevel = nm.lo;
    if (nm.hi < r->minLevel)
      r->minLevel = nm.hi;
    if (r->maxLevel > r->minLevel) {
      freeRequest(r);
      return ERR_XAUTH_MIXED_LEVELS;
    }
    if (nm.num == X_STATUS || nm.num == 20) {
      r->statusAttr = nm.num;
    } else if (nm.num == X_TYPE) {
      // A long value is read from its last two bytes, so a four-byte number works too; one shorter
      // than two bytes counts as type 0.
      r->xauthType = tv ? rd16(p + 2) : (l >= 2 ? rd16(v + l - 2) : 0);
    } else if (isString(nm.num)) {
      std::memcpy(strings, v, l);
      strings[l] = 0;
      // A repeated attribute overwrites the pointer, so the last one wins; the sizing pass
      // reserved room for each. challengeLen is kept because a challenge may contain zero bytes.
      switch (nm.num) {
      case X_USER: r->userName = strings; break;
      case X_PASSWORD: r->password = strings; break;
      case X_PASSCODE: r->passcode = strings; break;
      case X_MESSAGE: r->message = strings; break;
      case X_CHALLENGE: r->challenge = strings; r->challengeLen = l; break;
      case X_DOMAIN: r->domain = strings; break;
      case X_NEXT_PIN: r->nextPin = strings; break;
      case X_ANSWER: r->answer = strings; break;
      default: break;
      }
      strings += l + 1u;
    }
    p += tv ? 4 : 4u + l;
    n -= tv ? 4 : 4u + l;
  }
  *out = r;
  return 0;
}

// Builds the answer in the numbering the request used. On success the caller owns *out, which is
// null with length 0 when there is nothing to send.
int32_t IKE_xauthNewReplyData(const ikeXauthRequest *req, const char *user, const char *password,
                              const char *passcode, const char *nextPin, const char *answer,
                              uint8_t **out, uint16_t *outLen) {
  *out = nullptr;
  *outLen = 0;
  uint8_t chap[17];
  const char *pw = password;
  if (req->xauthType == 1 && (req->challenge || req->maxLevel >= 6)) {
    // RADIUS-CHAP: identifier 0 and MD5 over the identifier, password and challenge.
    const ikeSettings *set = IKE_ikeSettings();
    uint8_t id = 0;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    bool ok = c && EVP_DigestInit_ex(c, EVP_md5(), nullptr) && EVP_DigestUpdate(c, &id, 1);
    const char *pwv = password ? password : "";
    // Below level 6 the challenge is hashed before the password; from level 6 on, xauthMode
    // decides, and 8 or more puts the password first.
    bool challengeFirst = req->maxLevel < 6 || set->xauthMode < 8;
    if (ok && challengeFirst)
      ok = EVP_DigestUpdate(c, req->challenge ? req->challenge : "", req->challengeLen) &&
           EVP_DigestUpdate(c, pwv, std::strlen(pwv));
    else if (ok)
      ok = EVP_DigestUpdate(c, pwv, std::strlen(pwv)) &&
           EVP_DigestUpdate(c, req->challenge ? req->challenge : "", req->challengeLen);
    chap[0] = 0;
    ok = ok && EVP_DigestFinal_ex(c, chap + 1, nullptr);
    EVP_MD_CTX_free(c);
    if (!ok)
      return ERR_MEM_ALLOC_FAIL;
    passcode = nextPin = answer = nullptr;
    pw = nullptr;
  } else if (req->xauthType > 1) {
    return ERR_XAUTH_UNSUPPORTED_TYPE;
  }
  // Must stay the same test as the one above, since chap is filled only there.
  bool chapMode = req->xauthType == 1 && (req->challenge || req->maxLevel >= 6);
  // The parser rejected mixed levels, so one numbering fits: level 1 takes 101 onwards, a minLevel
  // above 5 the 16520 range, anything else 13 onwards.
  uint16_t nType = req->maxLevel == 1 ? 101 : req->minLevel > 5 ? X_TYPE : 13;
  uint16_t nUser = req->maxLevel == 1 ? 102 : req->minLevel > 5 ? X_USER : 14;
  uint16_t nPw = req->maxLevel == 1 ? 103 : req->minLevel > 5 ? X_PASSWORD : 15;
  uint16_t nCode = req->maxLevel == 1 ? 104 : req->minLevel > 5 ? X_PASSCODE : 16;
  bool withType = req->xauthType != 0 || req->maxLevel < 6;
  // The first pass measures, the second writes into a buffer of exactly that size, so both must
  // take the same branches.
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t *buf = pass ? *out : nullptr;
    uint32_t off = 0;
    if (withType) {
      if (buf) {
        wr16(buf, static_cast<uint16_t>(nType | 0x8000));
        wr16(buf + 2, req->xauthType);
      }
      off += 4;
    }
    int32_t s = pack(buf, off, nUser, user, ERR_XAUTH_USER_TOO_LONG);
    if (s >= 0 && chapMode) {
      if (buf) {
        wr16(buf + off, nPw);
        wr16(buf + off + 2, 17);
        std::memcpy(buf + off + 4, chap, 17);
      }
      // 4 bytes of header, then the identifier and the 16-byte digest.
      off += 21;
    } else if (s >= 0) {
      s = pack(buf, off, nPw, pw, ERR_XAUTH_PASSWORD_TOO_LONG);
    }
    if (s >= 0) s = pack(buf, off, nCode, passcode, ERR_XAUTH_PASSWORD_TOO_LONG);
    if (s >= 0) s = pack(buf, off, X_NEXT_PIN, nextPin, ERR_XAUTH_NEXT_PIN_TOO_LONG);
    if (s >= 0) s = pack(buf, off, X_ANSWER, answer, ERR_XAUTH_REPLY_TOO_LONG);
    if (s < 0) {
      if (buf) {
        OPENSSL_cleanse(buf, off);
        std::free(buf);
        *out = nullptr;
      }
      return s;
    }
    // Each string may fit its own length field while their sum does not. The first pass catches
    // this before anything is allocated.
    if (off > 0xFFFF)
      return ERR_XAUTH_ANSWER_TOO_LONG;
    if (!pass) {
      if (off == 0)
        return 0;
      *out = static_cast<uint8_t *>(std::malloc(off));
      if (!*out)
        return ERR_MEM_ALLOC_FAIL;
    }
    *outLen = static_cast<uint16_t>(off);
  }
  OPENSSL_cleanse(chap, sizeof chap);
  return 0;
}

// Consumes the record whether or not the answer succeeds, so a host may call it only once per
// request.
int32_t IKE_xauthUserCallback(void *reqv, const char *user, const char *password,
                              const char *passcode, const char *nextPin, const char *answer) {
  auto *req = static_cast<ikeXauthRequest *>(reqv);
  if (!req)
    return ERR_BAD_ARGUMENT;
  // The host may lengthen the time-out while the user is asked; from the answer on, the
  // gateway has the one it had before.
  if (req->exchangeTimeoutBefore != 0)
    IKE_ikeSettings()->exchangeTimeout = req->exchangeTimeoutBefore;
  uint8_t *buf = nullptr;
  uint16_t len = 0;
  int32_t s = IKE_xauthNewReplyData(req, user, password, passcode, nextPin, answer, &buf, &len);
  if (s >= 0) {
    // The 2 is the same message type that IKE_xauthProcess sets when the host answers at once.
    s = IKE_xauthCallback(req->saId, req->saSlot, static_cast<uint16_t>(req->transId), 2, buf, len);
    if (s == ERR_IKE_SA_GONE && buf) {
      OPENSSL_cleanse(buf, len);
      std::free(buf);
    }
  }
  freeRequest(req);
  return s;
}

// Turns a message into its answer in place: type 1 becomes 2, type 3 becomes 4. *buf is replaced
// without freeing the old buffer, so the caller must keep its own pointer to that. Errors and
// STATUS_IKE_PENDING leave all three values as they were.
int32_t IKE_xauthProcess(uint8_t **buf, uint16_t *len, uint8_t *cfgType, uint16_t transId,
                         ikeSa *sa) {
  if (!buf || !len || !cfgType || !sa || (*len && !*buf))
    return ERR_BAD_ARGUMENT;
  const ikeSettings *set = IKE_ikeSettings();
  auto host = reinterpret_cast<funcPtrXauth_t>(set->funcPtrXauth);
  if (*cfgType == 1) {
    // An empty request succeeds with the type still 1, so no answer has been made.
    if (*len == 0)
      return 0;
    ikeXauthRequest *r = nullptr;
    int32_t s = IKE_xauthNewUserRequestData(*buf, *len, transId, sa, &r);
    if (s < 0)
      return s;
    if (!host) {
      freeRequest(r);
      return ERR_XAUTH_NO_CALLBACK;
    }
    const char *user = nullptr, *pw = nullptr, *code = nullptr, *pin = nullptr, *ans = nullptr;
    // Must be saved before the host runs, because the host may change the setting and
    // IKE_xauthUserCallback restores it from here.
    r->exchangeTimeoutBefore = set->exchangeTimeout;
    s = host(r, &user, &pw, &code, &pin, &ans, r->message, r->domain, IKE_xauthUserCallback);
    if (s == STATUS_IKE_PENDING)
      return s;  // the record now belongs to the continuation
    if (s < 0) {
      freeRequest(r);
      return s;
    }
    uint8_t *out = nullptr;
    uint16_t outLen = 0;
    s = IKE_xauthNewReplyData(r, user, pw, code, pin, ans, &out, &outLen);
    // Freed only now, as the reply is built from the record's type, levels and challenge.
    freeRequest(r);
    if (s < 0)
      return s;
    *buf = out;
    *len = outLen;
    *cfgType = 2;
    return 0;
  }
  if (*cfgType == 3) {
    if (*len == 0) {
      *cfgType = 4;
      return 0;
    }
    ikeXauthRequest *r = nullptr;
    int32_t s = IKE_xauthNewUserRequestData(*buf, *len, transId, sa, &r);
    if (s < 0)
      return s;
    // The host is called just to show the text: it gets no places for credentials and no
    // continuation. A status without a message needs no host.
    if (r->message) {
      if (!host) {
        freeRequest(r);
        return ERR_XAUTH_NO_CALLBACK;
      }
      s = host(r, nullptr, nullptr, nullptr, nullptr, nullptr, r->message, r->domain, nullptr);
      if (s < 0) {
        freeRequest(r);
        return s;
      }
    }
    uint8_t *out = nullptr;
    uint16_t outLen = 0;
    // Status 16527 gives level 6 and is echoed with value 0; attribute 20 alone gives level 3, so
    // the acknowledgement stays empty.
    if (r->statusAttr && r->maxLevel > 3) {
      out = static_cast<uint8_t *>(std::malloc(4));
      if (!out) {
        freeRequest(r);
        return ERR_MEM_ALLOC_FAIL;
      }
      wr16(out, static_cast<uint16_t>(r->statusAttr | 0x8000));
      wr16(out + 2, 0);
      outLen = 4;
    }
    freeRequest(r);
    *buf = out;
    *len = outLen;
    *cfgType = 4;
    return 0;
  }
  return ERR_XAUTH_BAD_TYPE;
}

// For a pending request that will get no answer. Not to be called after IKE_xauthUserCallback,
// which has already freed the record.
void IKE_xauthDropUserRequest(void *req) { freeRequest(static_cast<ikeXauthRequest *>(req)); }

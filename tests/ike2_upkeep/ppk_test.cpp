// Post-quantum preshared keys: the three re-derived keys against Python's hmac, the
// PPK_IDENTITY wire format, configuration-time refusals and the required-PPK decision.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ike/core/ike_types.h"
#include "ike2/ppk/ike2_ppk.h"
#include "ike2/ppk/ike2_prf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives two lowercase digits per octet, high half first, so 0x0A becomes "0a" and leading zeros
// stay. The same form is passed to the Python script and compared with its output, so a change of
// case or width has to be made on both sides.
std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Runs the Python reference; one hex line per key.
std::vector<std::string> reference(uint16_t prf, const Bytes &ppk, const std::vector<Bytes> &keys) {
  // Without KOVA_SOURCE_DIR the script is looked up relative to the working directory, which then
  // has to be the source root.
  const char *src = std::getenv("KOVA_SOURCE_DIR");
  // The arguments are the PRF number, the PPK and then the keys in the order given; the caller
  // matches output lines to keys by position.
  std::string cmd = std::string("python3 ") + (src ? src : ".") + "/tests/ike2_upkeep/ppk_reference.py " +
                    std::to_string(prf) + " " + hex(ppk.data(), ppk.size());
  for (const auto &k : keys)
    cmd += " " + hex(k.data(), k.size());
  std::vector<std::string> out;
  // popen starts a shell, so it succeeds even where python3 is missing. That case shows up as
  // missing output lines, and the caller tells it by the count.
  FILE *f = popen(cmd.c_str(), "r");
  if (!f)
    return out;
  // A 64-octet key prints as 128 digits, well inside the buffer. A longer line would come back
  // from fgets in parts and count as several entries.
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    out.push_back(s);
  }
  pclose(f);
  return out;
}

TEST(Ike2Ppk, ThreeKeysEqualPythonHmac) {
  const Bytes ppk = {'K', 'o', 'v', 'a', ' ', 'l', 'a', 'b', ' ', 'P', 'P', 'K', ' ', '0', '1', '2', '3', '4',
                     '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};
  for (uint16_t prf : {IKE2_PRF_HMAC_MD5, IKE2_PRF_HMAC_SHA1, IKE2_PRF_AES128_XCBC, IKE2_PRF_HMAC_SHA2_256,
                       IKE2_PRF_HMAC_SHA2_384, IKE2_PRF_HMAC_SHA2_512}) {
    SCOPED_TRACE(prf);
    uint32_t n = IKE2_prfLen(prf);
    std::vector<Bytes> keys(3, Bytes(n));
    // Octet j of key i is j * 31 + i * 7 + 1 modulo 256, so the keys start with 1, 8 and 15 and
    // differ from each other at each position. Results swapped between two keys would fail the
    // comparison.
    for (size_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < n; ++j)
        keys[i][j] = static_cast<uint8_t>(j * 31 + i * 7 + 1);
    auto want = reference(prf, ppk, keys);
    // GTEST_SKIP leaves the whole test, not just this pass of the loop, so the PRFs after this one
    // are not run either.
    if (want.size() != 3)
      GTEST_SKIP() << "python3 reference not available";
    // The derivation overwrites its three buffers in place, so it works on copies.
    Bytes d = keys[0], pi = keys[1], pr = keys[2];
    ASSERT_EQ(GeneratePpkBasedKeys(prf, ppk.data(), ppk.size(), d.data(), pi.data(), pr.data(), n, false), 0);
    EXPECT_EQ(hex(d.data(), d.size()), want[0]);
    EXPECT_EQ(hex(pi.data(), pi.size()), want[1]);
    EXPECT_EQ(hex(pr.data(), pr.size()), want[2]);
    EXPECT_EQ(d.size(), n);  // e.g. 32 octets stay 32 with HMAC-SHA2-256
  }
}

// Status 0 does not mean that keys were re-derived: three of the rows succeed and still leave the
// keys alone, and only the unknown PRF is an error. The fills 1, 2 and 3 would also show keys
// written to the wrong buffer.
TEST(Ike2Ppk, KeysKeptWhenNotApplicable) {
  Bytes d(32, 1), pi(32, 2), pr(32, 3);
  const Bytes ppk(16, 9);
  const Bytes big(257, 9);
  struct Case {
    const char *name;
    uint16_t prf;
    // Null stands for no PPK; the call then gets a null pointer with size 0.
    const Bytes *ppk;
    bool rekey;
    int32_t status;
  };
  const Case cases[] = {
      {"rekeyed successor", IKE2_PRF_HMAC_SHA2_256, &ppk, true, 0},
      {"empty PPK", IKE2_PRF_HMAC_SHA2_256, nullptr, false, 0},
      {"PPK over 256 octets", IKE2_PRF_HMAC_SHA2_256, &big, false, 0},
      {"unknown PRF", 99, &ppk, false, ERR_IKE_BAD_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d2 = d, pi2 = pi, pr2 = pr;
    EXPECT_EQ(GeneratePpkBasedKeys(c.prf, c.ppk ? c.ppk->data() : nullptr, c.ppk ? c.ppk->size() : 0, d2.data(),
                                   pi2.data(), pr2.data(), 32, c.rekey),
              c.status);
    EXPECT_EQ(d2, d);
    EXPECT_EQ(pi2, pi);
    EXPECT_EQ(pr2, pr);
  }
}

TEST(Ike2Ppk, IdentityWireFormatAndLimits) {
  const uint8_t id[] = {'l', 'a', 'b', '-', 'p', 'p', 'k', '-', 'i', 'd', '0', '1'};
  Bytes body;
  ASSERT_EQ(IKE2_ppkIdentityNotifyBody(id, sizeof id, body), 0);
  // 4 octets of generic header + this body = 22 octets for a 12-octet identity.
  ASSERT_EQ(body.size() + 4, 22u);
  EXPECT_EQ(body[0], 0);  // protocol
  EXPECT_EQ(body[1], 0);  // SPI size
  EXPECT_EQ(body[2] << 8 | body[3], IKE2_N_PPK_IDENTITY);
  EXPECT_EQ(body[4], 1);
  // The length octet counts the identity alone, without the type octet or itself: 4 octets of
  // notify header, 1 of type, 1 of length and 12 of identity make the 18 of the body.
  EXPECT_EQ(body[5], 12);
  EXPECT_EQ(Bytes(body.begin() + 6, body.end()), Bytes(id, id + sizeof id));
  EXPECT_EQ(IKE2_ppkUseNotifyBody(), (Bytes{0, 0, 0x40, 0x33}));

  Bytes longId(255, 'x');
  EXPECT_EQ(IKE2_ppkIdentityNotifyBody(longId.data(), longId.size(), body), 0);
  EXPECT_EQ(body[5], 255);
  longId.push_back('x');
  // The body still holds the 255-octet result from the call before, so the refusal has to clear
  // it; otherwise a caller could send a stale notify.
  EXPECT_EQ(IKE2_ppkIdentityNotifyBody(longId.data(), longId.size(), body), ERR_IKE2_PPK_IDENTITY);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(IKE2_ppkValidateIdentity(0), ERR_IKE2_PPK_IDENTITY);
  EXPECT_EQ(IKE2_ppkValidateIdentity(1), 0);
  EXPECT_EQ(IKE2_ppkValidateIdentity(255), 0);
  EXPECT_EQ(IKE2_ppkValidateIdentity(256), ERR_IKE2_PPK_IDENTITY);
  // A peer taking only the fixed type gets that type octet; the layout stays the same.
  IKE2_ppkSetIdentityType(IKE2_PPK_ID_FIXED);
  ASSERT_EQ(IKE2_ppkIdentityNotifyBody(id, sizeof id, body), 0);
  EXPECT_EQ(body[4], 2);
  EXPECT_EQ(body[5], 12);
  // The identity type is shared state outside the call's arguments, so it is put back for later
  // tests. Setting 0 selects the opaque type again.
  IKE2_ppkSetIdentityType(0);
  EXPECT_EQ(IKE2_ppkIdentityType(), IKE2_PPK_ID_OPAQUE);
}

TEST(Ike2Ppk, ReadingReceivedIdentity) {
  struct Case {
    const char *name;
    Bytes data;
    // Tells whether the identity was accepted: 1 or 0, not an error code. A malformed or
    // unsupported identity is passed over quietly.
    int32_t taken;
    Bytes id;
  };
  const Case cases[] = {
      {"opaque", {1, 3, 'a', 'b', 'c'}, 1, {'a', 'b', 'c'}},
      {"opaque, trailing octets", {1, 2, 'a', 'b', 'c'}, 1, {'a', 'b'}},
      {"type 2 ignored", {2, 3, 'a', 'b', 'c'}, 0, {}},
      {"length beyond data", {1, 4, 'a', 'b', 'c'}, 0, {}},
      {"type only", {1}, 0, {}},
      {"empty", {}, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kIke2PpkMaxIdentity + 2];
    // The fill and the odd start length reveal writes: a rejected identity must leave both as they
    // are, and for an accepted one the zero found behind the identity can only come from the call.
    std::memset(out, 0xEE, sizeof out);
    uint16_t len = 0xFFFF;
    EXPECT_EQ(IKE2_ppkReadIdentity(c.data.data(), c.data.size(), out, &len), c.taken);
    if (c.taken) {
      EXPECT_EQ(Bytes(out, out + len), c.id);
      EXPECT_EQ(out[len], 0);
    } else {
      EXPECT_EQ(len, 0xFFFF);
      EXPECT_EQ(out[0], 0xEE);  // untouched
    }
  }
}

// Host hooks as the tunnel engine provides them.
struct Hooks {
  // The hook signatures carry no context pointer, so the answers live in static members. They keep
  // their values between calls, so each step sets what it depends on.
  static inline uint32_t mode = 2;
  static inline std::string id, val;
  static inline uint32_t idLenOverride = 0;
  static void use(uint32_t *m) { *m = mode; }
  // The override changes only the length reported. With id "x" and an override of 300, one octet
  // is copied while the hook claims 300.
  static void getId(char *buf, uint32_t *len) {
    std::memcpy(buf, id.data(), id.size());
    *len = idLenOverride ? idLenOverride : static_cast<uint32_t>(id.size());
  }
  static void getVal(char *buf, uint32_t *len) {
    std::memcpy(buf, val.data(), val.size());
    *len = static_cast<uint32_t>(val.size());
  }
};

TEST(Ike2Ppk, ConfigurationFromHooks) {
  ikeSettings set{};
  ike2PpkConfig cfg;
  EXPECT_EQ(IKE2_ppkLoad(&set, cfg), 0);
  EXPECT_FALSE(cfg.configured);
  // The settings hold the hooks under one generic function type. Calling through that type would
  // be undefined, so the pointer has to be cast back to the exact signature first.
  set.funcPtrUsePPK = reinterpret_cast<ikeOpaqueFn>(&Hooks::use);
  set.funcPtrGetPPKId = reinterpret_cast<ikeOpaqueFn>(&Hooks::getId);
  set.funcPtrGetPPKVal = reinterpret_cast<ikeOpaqueFn>(&Hooks::getVal);
  Hooks::mode = 2;  // identity without value: the host answers "optional"
  Hooks::id = "only-an-id";
  Hooks::val = "";
  EXPECT_EQ(IKE2_ppkLoad(&set, cfg), 0);
  EXPECT_FALSE(cfg.configured);
  Hooks::mode = 1;
  Hooks::val = "secret value";
  ASSERT_EQ(IKE2_ppkLoad(&set, cfg), 0);
  EXPECT_TRUE(cfg.configured);
  EXPECT_EQ(std::string(cfg.id.begin(), cfg.id.end()), "only-an-id");
  EXPECT_EQ(std::string(cfg.value.begin(), cfg.value.end()), "secret value");
  // An identity of 256 octets fills the hook buffer but not the length octet: refused up front.
  Hooks::id.assign(256, 'i');
  // cfg still carries the identity and value of the successful load above, so a refusal must wipe
  // them and not just return the error.
  EXPECT_EQ(IKE2_ppkLoad(&set, cfg), ERR_IKE2_PPK_IDENTITY);
  EXPECT_FALSE(cfg.configured);
  EXPECT_TRUE(cfg.value.empty());
  Hooks::id = "x";
  Hooks::idLenOverride = 300;  // a hook claiming more than its buffer
  EXPECT_EQ(IKE2_ppkLoad(&set, cfg), ERR_IKE2_PPK_IDENTITY);
  Hooks::idLenOverride = 0;
}

TEST(Ike2Ppk, DecisionAfterSaInit) {
  ike2PpkConfig required;
  required.configured = true;
  required.id = {'i'};
  required.value = {'v'};
  ike2PpkConfig none;
  struct Case {
    const char *name;
    const ike2PpkConfig *cfg;
    bool peerUse, initiator, eap;
    int32_t status;
    bool apply;
  };
  const Case cases[] = {
      {"both support", &required, true, true, false, 0, true},
      {"gateway without USE_PPK, PPK required", &required, false, true, false, ERR_IKE2_PPK_REQUIRED, false},
      {"neither", &none, false, true, false, 0, false},
      {"EAP in use: no re-derivation", &required, true, true, true, 0, false},
      {"responder never applies", &required, true, false, false, 0, false},
      {"USE_PPK without a PPK of ours", &none, true, true, false, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected answer, so the call has to write the flag in each
    // case, also when it returns an error.
    bool apply = !c.apply;
    EXPECT_EQ(IKE2_ppkAfterInit(*c.cfg, c.peerUse, c.initiator, c.eap, &apply), c.status);
    EXPECT_EQ(apply, c.apply);
  }
}

}  // namespace

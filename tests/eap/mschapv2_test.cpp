// MS-CHAP-V2 against RFC 2759 section 9.2, RFC 3079 section 3.5.3 and MD4 against RFC 1320.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/eap/eap.h"
#include "kit/eap/mschapv2.h"

namespace {

// The tests below compare the MD4 and MS-CHAP-V2 functions with fixed hex vectors, then drive the
// peer's message functions with hand-built packets. Each primitive is first checked alone, from
// password hash to challenge hash, response and keys, and the peer tests then expect the same
// response inside a framed message. A state object links the two peer calls: the response is built
// on it first, and the server's result is then judged against it. The two small helpers turn
// literals into byte vectors, so that expected and actual values compare with one operator.
std::vector<ubyte> hex(const char *h) {
  std::vector<ubyte> out;
  std::string s;
  for (const char *p = h; *p; ++p)
    if (*p != ' ') s += *p;
  // Digits are taken in pairs, so "5B5D" gives 0x5B, 0x5D. The i + 1 bound drops an odd last digit
  // instead of reading past the end, and an empty string gives an empty vector.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((ubyte)std::stoul(s.substr(i, 2), nullptr, 16));
  return out;
}
// The length comes from strlen: the closing NUL is not part of the result, and a literal with a
// NUL inside would be cut there.
std::vector<ubyte> bytes(const char *s) { return {s, s + std::strlen(s)}; }

TEST(Md4, Rfc1320Vectors) {
  // The lengths matter as much as the text. MD4 works on 64-byte blocks and appends at least 9
  // bytes: 26 letters fit one block, the 62-character row needs 71 bytes and so spills its padding
  // into a second, and the 80-digit row has more than one block of data.
  struct { const char *in, *digest; } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (auto &c : cases) {
    ubyte d[16];
    auto in = bytes(c.in);
    // In the first row the length is 0 and data() may be a null pointer, so the digest has to cope
    // with both. ASSERT leaves the test on failure, since d would then hold nothing worth
    // comparing.
    ASSERT_EQ(MD4_completeDigest(in.data(), (ubyte4)in.size(), d), OK);
    EXPECT_EQ(std::vector<ubyte>(d, d + 16), hex(c.digest)) << c.in;
  }
}

// RFC 2759 section 9.2.
const char *kUser = "User";
const char *kPassword = "clientPass";
// 32 hex digits, so 16 bytes, the same as the peer challenge below. The functions take both as
// bare pointers without a length.
const char *kAuthChallenge = "5B5D7C7D7B3F2F3E3C2C602132262628";
const char *kPeerChallenge = "21402324255E262A28295F2B3A337C7E";
const char *kNtResponse = "82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF";

TEST(MsChapV2, Rfc2759Vectors) {
  auto user = bytes(kUser), pw = bytes(kPassword);
  auto ac = hex(kAuthChallenge), pc = hex(kPeerChallenge);
  // Results are copied into rows and compared at the end, so one run shows every value that
  // differs and not just the first.
  struct Row { const char *name; std::vector<ubyte> got, want; };
  std::vector<Row> rows;

  // The response text takes 42 bytes: "S=" and 40 hex digits for a 20-byte digest. There is no
  // room for a closing NUL, so it is compared as bytes and not as a C string.
  ubyte h[16], hh[16], ch[8], nt[24], ar[42];
  ASSERT_EQ(MSCHAPV2_ntPasswordHash(pw.data(), (ubyte4)pw.size(), h), OK);
  // The second hash runs over the 16 raw bytes of the first, not over its hex text.
  ASSERT_EQ(MD4_completeDigest(h, 16, hh), OK);
  // Mind the order: the peer challenge comes first here and in generateAuthenticatorResponse, but
  // second in generateNTResponse. Both are 16-byte pointers, so a swap compiles and shows up only
  // as a wrong digest.
  ASSERT_EQ(MSCHAPV2_challengeHash(pc.data(), ac.data(), user.data(), (ubyte4)user.size(), ch), OK);
  ASSERT_EQ(MSCHAPV2_generateNTResponse(ac.data(), pc.data(), user.data(), (ubyte4)user.size(), pw.data(),
                                        (ubyte4)pw.size(), nt), OK);
  // This needs nt from the call before, because the server's proof is computed over the peer's
  // response.
  ASSERT_EQ(MSCHAPV2_generateAuthenticatorResponse(pw.data(), (ubyte4)pw.size(), nt, pc.data(), ac.data(),
                                                   user.data(), (ubyte4)user.size(), ar), OK);
  rows.push_back({"PasswordHash", {h, h + 16}, hex("444538ACA1D5C71E2B88E081E5788586")});
  rows.push_back({"PasswordHashHash", {hh, hh + 16}, hex("416B25E11ADF55B5B394DD4D1ED3309F")});
  rows.push_back({"Challenge", {ch, ch + 8}, hex("D02E4386BCE91226")});
  rows.push_back({"NT-Response", {nt, nt + 24}, hex(kNtResponse)});
  rows.push_back({"AuthenticatorResponse", {ar, ar + 42}, bytes("S=407A5589115FD0D6209F510FE9C04566932CDA56")});
  for (auto &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(MsChapV2, DomainPrefixIsLeftOutOfTheChallengeHash) {
  auto pc = hex(kPeerChallenge), ac = hex(kAuthChallenge);
  auto plain = bytes("User"), withDomain = bytes("CORP\\User");
  ubyte a[8], b[8];
  ASSERT_EQ(MSCHAPV2_challengeHash(pc.data(), ac.data(), plain.data(), 4, a), OK);
  // The full name is 9 bytes, "CORP", a backslash and "User". Equal digests show that the part up
  // to the backslash was not hashed.
  ASSERT_EQ(MSCHAPV2_challengeHash(pc.data(), ac.data(), withDomain.data(), (ubyte4)withDomain.size(), b), OK);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
}

TEST(MsChapV2, PasswordIsHashedAsUtf16) {
  // U+00E9 and U+1F600 (a surrogate pair) must hash as their UTF-16LE units.
  auto pw = bytes("\xC3\xA9\xF0\x9F\x98\x80");
  ubyte want[16], got[16];
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00; each is stored low byte first. No byte order mark and no terminator is
  // hashed, so the input is exactly 6 bytes.
  const ubyte units[] = {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
  ASSERT_EQ(MD4_completeDigest(units, sizeof units, want), OK);
  ASSERT_EQ(MSCHAPV2_ntPasswordHash(pw.data(), (ubyte4)pw.size(), got), OK);
  EXPECT_EQ(0, std::memcmp(want, got, 16));
  // Three kinds of broken UTF-8: a lead byte without its continuation, a byte that never occurs in
  // UTF-8, and an encoded lone surrogate, U+D800. Each must be refused, not replaced by some other
  // character.
  const char *bad[] = {"\xC3", "\xFF", "\xED\xA0\x80"};
  for (const char *b : bad) {
    auto v = bytes(b);
    EXPECT_EQ(MSCHAPV2_ntPasswordHash(v.data(), (ubyte4)v.size(), got), ERR_INVALID_ARG);
  }
}

// RFC 3079 section 3.5.3 gives the master key and the server's 128-bit send key; the other
// direction is the same computation with the other magic constant.
TEST(MsChapV2, Rfc3079KeyDerivation) {
  // The same value as the PasswordHashHash row above, so this test does not depend on the hashing
  // steps.
  auto hh = hex("416B25E11ADF55B5B394DD4D1ED3309F");
  auto nt = hex(kNtResponse);
  ubyte mk[16];
  ASSERT_EQ(MSCHAPV2_getMasterKey(hh.data(), nt.data(), mk), OK);
  EXPECT_EQ(std::vector<ubyte>(mk, mk + 16), hex("FDECE3717A8C838CB388E527AE3CDD31"));
  // What one side sends with, the other receives with. Server sending and client receiving
  // therefore share one key, and client sending and server receiving share the other.
  struct { intBoolean send, server; const char *key; } cases[] = {
      {TRUE, TRUE, "8B7CDC149B993A1BA118CB153F56DCCB"},
      {FALSE, FALSE, "8B7CDC149B993A1BA118CB153F56DCCB"},
      {TRUE, FALSE, "D5F0E9521E3EA9589645E86051C82226"},
      {FALSE, TRUE, "D5F0E9521E3EA9589645E86051C82226"},
  };
  for (auto &c : cases) {
    ubyte k[16];
    ASSERT_EQ(MSCHAPV2_getAsymmetricStartKey(mk, k, 16, c.send, c.server), OK);
    EXPECT_EQ(std::vector<ubyte>(k, k + 16), hex(c.key)) << c.send << c.server;
  }
  ubyte msk[64];
  // The fill makes the last check mean something: the 32 zero bytes at the end must have been
  // written by the call and cannot be left over.
  std::memset(msk, 0xAA, sizeof msk);
  auto pw = bytes(kPassword);
  ASSERT_EQ(MSCHAPV2_peerMsk(pw.data(), (ubyte4)pw.size(), nt.data(), msk), OK);
  // Seen from the peer, its send key comes first and its receive key second, each 16 bytes. They
  // match the TRUE/FALSE and FALSE/FALSE rows above.
  EXPECT_EQ(std::vector<ubyte>(msk, msk + 16), hex("D5F0E9521E3EA9589645E86051C82226"));
  EXPECT_EQ(std::vector<ubyte>(msk + 16, msk + 32), hex("8B7CDC149B993A1BA118CB153F56DCCB"));
  EXPECT_EQ(std::vector<ubyte>(msk + 32, msk + 64), std::vector<ubyte>(32, 0));
}

// Builds opcode, identifier, two length bytes, value size, challenge and the name "gw". With a
// 16-byte challenge that is 5 + 16 + 2 = 23 bytes. Just the low length byte is filled in, so the
// whole must stay below 256, and the value size says 16 whatever is passed.
std::vector<ubyte> challengeRequest(ubyte msId, const std::vector<ubyte> &chal) {
  std::vector<ubyte> r = {MSCHAPV2_OP_CHALLENGE, msId, 0, 0, 16};
  r.reserve(r.size() + chal.size() + 2);
  r.insert(r.end(), chal.begin(), chal.end());
  for (char c : std::string("gw")) r.push_back((ubyte)c);
  r[3] = (ubyte)r.size();
  return r;
}

TEST(MsChapV2Peer, ResponseAndSuccess) {
  auto user = bytes(kUser), pw = bytes(kPassword);
  auto ac = hex(kAuthChallenge), pc = hex(kPeerChallenge);
  // This state is carried from the response to every result below, so the build call has to come
  // first.
  mschapv2PeerState st{};
  auto req = challengeRequest(7, ac);
  ubyte out[128];
  ubyte4 n = 0;
  ASSERT_EQ(MSCHAPV2_peerBuildResponse(&st, req.data(), (ubyte4)req.size(), pc.data(), user.data(), 4, pw.data(),
                                       (ubyte4)pw.size(), out, sizeof out, &n), OK);
  // 5 header bytes, a 49-byte value and the 4 bytes of the name, 58 in all.
  ASSERT_EQ(n, 5u + 49 + 4);
  EXPECT_EQ(out[0], MSCHAPV2_OP_RESPONSE);
  EXPECT_EQ(out[1], 7);
  EXPECT_EQ((out[2] << 8 | out[3]), (int)n);
  EXPECT_EQ(out[4], 49);
  // The value starts at 5 with the 16-byte peer challenge and 8 reserved bytes, so the response
  // lies at 29 to 52. One flags byte follows at 53 and the name begins at 54.
  EXPECT_EQ(std::vector<ubyte>(out + 29, out + 53), hex(kNtResponse));
  EXPECT_EQ(std::string(out + 54, out + 58), "User");

  // The proof may be followed by a message and its hex digits may be in either case. One changed
  // digit or a cut proof turns the server's success into a failure reply.
  struct { std::string msg; ubyte reply; intBoolean ok; } cases[] = {
      {"S=407A5589115FD0D6209F510FE9C04566932CDA56 M=welcome", MSCHAPV2_OP_SUCCESS, TRUE},
      {"S=407a5589115fd0d6209f510fe9c04566932cda56", MSCHAPV2_OP_SUCCESS, TRUE},
      {"S=507A5589115FD0D6209F510FE9C04566932CDA56", MSCHAPV2_OP_FAILURE, FALSE},
      {"S=407A", MSCHAPV2_OP_FAILURE, FALSE},
  };
  for (auto &c : cases) {
    std::vector<ubyte> s = {MSCHAPV2_OP_SUCCESS, 7, 0, 0};
    s.insert(s.end(), c.msg.begin(), c.msg.end());
    s[3] = (ubyte)s.size();
    // A wrong proof is still a processed message: the call returns OK, and the refusal shows in
    // the reply byte and the flag. The state is reused, so the third row must also clear the TRUE
    // left by the second.
    ASSERT_EQ(MSCHAPV2_peerProcessResult(&st, s.data(), (ubyte4)s.size(), user.data(), 4, pw.data(),
                                         (ubyte4)pw.size(), out, &n), OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], c.reply) << c.msg;
    EXPECT_EQ(st.authenticated, c.ok) << c.msg;
  }
  std::vector<ubyte> f = {MSCHAPV2_OP_FAILURE, 7, 0, 0};
  std::string fm = "E=691 R=0 C=00000000000000000000000000000000 V=3 M=bad";
  f.insert(f.end(), fm.begin(), fm.end());
  f[3] = (ubyte)f.size();
  ASSERT_EQ(MSCHAPV2_peerProcessResult(&st, f.data(), (ubyte4)f.size(), user.data(), 4, pw.data(), (ubyte4)pw.size(),
                                       out, &n), OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], MSCHAPV2_OP_FAILURE);
  EXPECT_FALSE(st.authenticated);
}

TEST(MsChapV2Peer, MalformedChallengesAreRefused) {
  auto ac = hex(kAuthChallenge), pc = hex(kPeerChallenge), pw = bytes(kPassword);
  auto good = challengeRequest(1, ac);
  std::vector<std::vector<ubyte>> bad;
  // 20 of the 23 bytes leave 15 of the 16 challenge bytes.
  bad.push_back({good.begin(), good.begin() + 20});             // challenge cut short
  auto wrongOp = good; wrongOp[0] = MSCHAPV2_OP_SUCCESS; bad.push_back(wrongOp);
  auto wrongSize = good; wrongSize[4] = 8; bad.push_back(wrongSize);
  // The header now claims 200 bytes where 23 were received. The claim must be checked against the
  // real size before anything is read by it.
  auto longLen = good; longLen[3] = 200; bad.push_back(longLen);
  for (auto &b : bad) {
    mschapv2PeerState st{};
    ubyte out[128];
    ubyte4 n = 0;
    EXPECT_EQ(MSCHAPV2_peerBuildResponse(&st, b.data(), (ubyte4)b.size(), pc.data(), (const ubyte *)"u", 1, pw.data(),
                                         (ubyte4)pw.size(), out, sizeof out, &n), ERR_EAP_MSCHAPV2);
  }
  // A result before any response is out of order.
  mschapv2PeerState fresh{};
  ubyte one = MSCHAPV2_OP_SUCCESS, out[4];
  ubyte4 n;
  EXPECT_EQ(MSCHAPV2_peerProcessResult(&fresh, &one, 1, nullptr, 0, pw.data(), (ubyte4)pw.size(), out, &n),
            ERR_EAP_MSCHAPV2);
}

} // namespace

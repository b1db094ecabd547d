// IKEv2 building blocks: key derivation against the crypto module's IKEv2 KDF vectors, SK
// protection, and the SA, TS and CP payload tables.
#include <gtest/gtest.h>

#include <string>

#include "ike/core/ike.h"
#include "ike2/engine/ike2_int.h"

using namespace ike2;

namespace {

// Calls the engine's derivation, protection and payload functions directly, with no SA or exchange
// running. The key tests turn hex vectors into octets and compare results with them. The payload
// tests mostly build octets with the engine's own writers, read them back, then damage one field
// at a known offset and expect a specific error code. The tests share no mutable state, so they
// can run in any order, but within a test the output buffers are often reused from call to call,
// which relies on the functions replacing earlier contents.
Bytes hex(const std::string &s) {
  Bytes b;
  // Two digits make one octet, so an odd last digit is dropped. A pair that does not start with a
  // hex digit makes stoi throw, which fails the test.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// kdf-components / ikev2 vectors (tests/cryptomodule/fixtures/kdf_ikev2.*.json).
struct KdfCase {
  uint16_t prf;
  // Used for both the DKM and the child key lengths. It may be shorter than three PRF outputs: 64
  // octets against 3 * 32 = 96 for the second vector.
  size_t dkmBytes;
  // The first six are inputs and the last four are expected results. The table fills them by
  // position, so the order here must match the rows. The SPIs must be eight octets each, because
  // they are passed on as bare pointers without a length.
  const char *ni, *nr, *gir, *girNew, *spiI, *spiR, *skeyseed, *dkm, *child, *childDh;
};
const KdfCase kKdf[] = {
    {2, 132, "bc347b017b2b4fb5", "12280c0315c039f2a6ff5d6002983033efdc7a4ecfb0e3c9c14837a48499b5c6",
     "b3850937994d1dabc08aacd1133b84a0a86dfce7cb8446f540aef17b66108e4f",
     "ae5412e2cba5a144eb8318e139bb5e2ad79c02fe16bce8ad2a30d48edd94658c", "f0a70244f809ff10", "d3cb33ddf9617295",
     "C4777363AAB045F3EFA9960E6F145CEDA7271B61",
     "47F76E62BF0623B53118BF6EE20828C244607ED473236217692D45F0EE91087BD036428B4299DE0C9E3E906D08AF7A621B96ADCC7752D1D6"
     "D7D13B95C5CF8572C4F3386146B4FFD8689C43787008762B55AD8BF700622BBEBFC300D6662F14E2F20F95EC238FF4F94BDC121114B437"
     "07AB18556F7CEE1BCAFF3C391D48BCB5FF6477B486",
     "63D1FB3E121E1981A27144032FEAC4BFCEA09AB4DAF9A965E8D1669635B409A1E04AD9382B3582FD0374F7F226C0CD7185FCA46E49B377"
     "43725BAF443B65CE6FE15E6F35203BE71F8A71E78E6E6BEA1E64A9A3EBF17A592D255AB0D2C5150A2055F2319F706AA27AB8BBFC69EA1BF"
     "A3E98215E8D7828594BC50BE9BABF636C70201A8974",
     "E6A2689FA4894A79F226CBA50E0D90D0F5C06C1843D6A09330606D3014399F0B5FBDAF7B5C1466A17B41FF42436C70DBEE6EDA4E76937D"
     "CD74CA549F25AAAF6A8A386CACD6D8D0DFE5EDA72D4880F4469E8B9A244BE22A24CA2BC0D80E1E9854251DDB1725FCF49A80496A186AA1C"
     "F6AB9248F15C7540C705F52100CB701CBEB42538F5B"},
    {5, 64, "4fedb9ad7cacfe71", "0bb1699a9d0b44e511d29b3803b8ce8dbad3c4c52c1aedddf8f7c9d0c7b0dd36",
     "217e243ebd4e1243e8ee8bd0bcfc1d0847e91e92d8c49ec4350efc4757c7ec04",
     "c3033be3aa1be23248a68841909167036f3338f1d337aabdb2c0e2126f0c0ae4", "f07fba2499e1170e", "74afecc8ffd15926",
     "6D617E1AE4870F0F9B2B012C5C09A177E68026B3230DBA10521FC76F8AC4ABE5",
     "B6B24030421D9D193D87D1BBDA4358DDE4C585E7A5B01AA07114FDA03446DB4EBFE227EE2350C88AA3254741DB9EAE259A867961E2F2292A"
     "1DCD2CC6EFFA28F8",
     "A93CD68245753DF8399852DD294486C65A5B1096BDF879C89AFEB9625B15C610A301C5D56A17E5B17B551487B346C088DB616DAB51F207CC"
     "0B85B14C2AA3E76F",
     "ACE18AFFC281668F7830F6AB075B6E4F49404071854A0C6A914BE2027986F4023681318E85E82B80B5AB56BE573211FBF8D822BF3F20DC51"
     "917187D46DD0411A"},
    {7, 64, "bbfd421a5b3ad70a", "5a6b4b7a8273dffd4933ee5078f1b767c781b65d4874f3e1af9a07c81b38b721",
     "6e3a39ca570abf4282981bdc3fe7425b2e48cf2f098dc41169a0733ee385178f",
     "1ee3f8304208c3c8663e10b8673ea2a7eaae166a2cbb7e6f1ae1d66beb84880b", "4f7ffc646510c552", "166b2aea33da5840",
     "2EBB955E248BB990F02A6DDCAD54287E40C121B9721D5D9CCCF4ABAB4E4BD14D9A5E86510032736F77345C9F3262CA877B899CCAB9900484"
     "953C2293A28CF0E2",
     "5AA140245B6D6EA88709E3D34F15B04173C0A6A69D16EA4506FE9ED661FDFD1682EFB819C260AE775162DE00613E2E12B99130F469852CF0"
     "0DAB77790D516CA0",
     "FC57444F8E686EBC0918188592475BCE79AAB135A4CE63A23E647FB6D3A9F7B6AFFE63881399B210EF8A1BD068D8F1DDB0A3CC3AA7207075"
     "7DE21FDF3C8B870D",
     "318FBB2D5527DABA6A120953538A86227ADE9ED58135BA7257FC86A0D03CC3A036025051992B377EC7782F1468D2CD90C01E9CB5A15E8717"
     "9B72003BEE3AE26A"},
};

TEST(Ike2Kdf, SkeyseedKeymatAndChildKeysMatchVectors) {
  for (const auto &c : kKdf) {
    SCOPED_TRACE(c.prf);
    Bytes ni = hex(c.ni), nr = hex(c.nr), gir = hex(c.gir), spiI = hex(c.spiI), spiR = hex(c.spiR);
    uint32_t h = prfLen(c.prf);
    IkeKeys keys;
    Bytes skeyseed;
    // The seven keys are prf+ output in order; with zero integrity and encryption keys the
    // material is SK_d | SK_pi | SK_pr, the first 3 * h octets of the vector's DKM.
    ASSERT_EQ(deriveIkeKeys(c.prf, 0, 0, gir, ni, nr, spiI.data(), spiR.data(), keys, &skeyseed), 0);
    EXPECT_EQ(skeyseed, hex(c.skeyseed));
    Bytes dkm = hex(c.dkm);
    ASSERT_GE(keys.material.size(), 3u * h);
    // The comparison stops at the shorter of the two lengths. With a 20-octet PRF it covers 60 of
    // the vector's 132 octets; with a 32-octet PRF the vector ends at 64, before the 96 octets of
    // material do.
    EXPECT_TRUE(std::equal(dkm.begin(), dkm.begin() + std::min<size_t>(dkm.size(), 3 * h), keys.material.begin()));
    // The prf+ seed is Ni | Nr | SPIi | SPIr. Any other order gives different output, so prfPlus
    // is checked here apart from the seed that deriveIkeKeys builds itself.
    Bytes seed(ni);
    seed.insert(seed.end(), nr.begin(), nr.end());
    seed.insert(seed.end(), spiI.begin(), spiI.end());
    seed.insert(seed.end(), spiR.begin(), spiR.end());
    Bytes out;
    ASSERT_EQ(prfPlus(c.prf, skeyseed, seed, c.dkmBytes, out), 0);
    // Only the requested octets are compared, so output rounded up to whole PRF blocks passes too:
    // 132 octets from a 20-octet PRF take seven blocks, which is 140.
    out.resize(c.dkmBytes);
    EXPECT_EQ(out, dkm);
    // Child SA keys from SK_d (the first PRF-length octets of DKM), without and with g^ir (new).
    Bytes km;
    ASSERT_EQ(deriveChildKeys(c.prf, dkm.data(), h, Bytes(), ni, nr, c.dkmBytes, km), 0);
    // There is no resize here, so deriveChildKeys has to return exactly dkmBytes octets.
    EXPECT_EQ(km, hex(c.child));
    // km still holds the previous result, so the call must overwrite it and not append.
    ASSERT_EQ(deriveChildKeys(c.prf, dkm.data(), h, hex(c.girNew), ni, nr, c.dkmBytes, km), 0);
    EXPECT_EQ(km, hex(c.childDh));
  }
}

TEST(Ike2Kdf, KeyLayoutFollowsTheTransforms) {
  // HMAC-SHA1 PRF, AES-128, HMAC-SHA1-96: 3 * 20 + 2 * 20 + 2 * 16 = 132 octets of keys.
  IkeKeys k;
  Bytes n(16, 1), gir(32, 2);
  uint8_t spi[8] = {1};
  ASSERT_EQ(deriveIkeKeys(2, 20, 16, gir, n, n, spi, spi, k), 0);
  EXPECT_GE(k.material.size(), 132u);
  // The order is SK_d, SK_ai, SK_ar, SK_ei, SK_er, SK_pi, SK_pr. SK_ai starts after the 20 octets
  // of SK_d, SK_ei after two 20-octet integrity keys at 60, SK_pi after two 16-octet encryption
  // keys at 92, and SK_pr 20 octets later at 112.
  EXPECT_EQ(k.ai() - k.d(), 20);
  EXPECT_EQ(k.ei() - k.d(), 60);
  EXPECT_EQ(k.pi() - k.d(), 92);
  EXPECT_EQ(k.pr() - k.d(), 112);
  EXPECT_LT(deriveIkeKeys(4, 20, 16, gir, n, n, spi, spi, k), 0) << "unsupported PRF";
}

struct SkCase {
  uint16_t encr;
  // Both lengths in this struct are key lengths in octets, not bits and not the ICV length.
  uint32_t encLen;
  uint16_t integ;
  uint32_t integLen;
};

TEST(Ike2Sk, ProtectAndOpenRoundTripAndRefuseTampering) {
  const SkCase cases[] = {{12, 16, 2, 20}, {12, 32, 12, 32}, {12, 24, 13, 48}, {3, 24, 14, 64}, {12, 16, 5, 16}};
  for (const auto &c : cases) {
    // Packs both numbers into one: encryption 12 with integrity 2 shows as 1202.
    SCOPED_TRACE(c.encr * 100 + c.integ);
    Bytes ek(c.encLen, 0x11), ik(c.integLen, 0x22);
    // p gets raw pointers into ek and ik, so both vectors must outlive its use.
    SkParams p{c.encr, ek.data(), c.encLen, c.integ, ik.data(), c.integLen};
    // The initialiser stops after the flags octet. The message ID and length that follow are zero,
    // and skProtect has to fill in the length.
    uint8_t hdr[kHdrLen] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0x20, 35, 0x08};
    // The sizes sit around the 16-octet cipher block. Fifteen octets plus the pad length octet
    // fill one block exactly, while sixteen push the padding into a second block, and zero leaves
    // nothing but padding.
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(100)}) {
      Bytes inner(n, 0x5A), msg, back;
      ASSERT_EQ(skProtect(hdr, NP_IDI, inner, p, msg), 0);
      EXPECT_EQ(rd32(&msg[24]), msg.size());
      uint8_t first = 0;
      ASSERT_EQ(skOpen(msg.data(), msg.size(), p, back, &first), 0);
      EXPECT_EQ(back, inner);
      EXPECT_EQ(first, NP_IDI);
      Bytes bad = msg;
      bad[kHdrLen + 4 + 2] ^= 0x80;  // IV / ciphertext
      // The error must be the hash one and not a padding or payload error, which shows that the
      // ICV is checked before decrypted data is interpreted.
      EXPECT_EQ(skOpen(bad.data(), bad.size(), p, back, &first), ERR_IKE_BAD_HASH);
      bad = msg;
      bad[bad.size() - 1] ^= 1;  // ICV
      EXPECT_EQ(skOpen(bad.data(), bad.size(), p, back, &first), ERR_IKE_BAD_HASH);
      bad = msg;
      bad[19] ^= HDR_RESPONSE;  // header is covered too
      EXPECT_EQ(skOpen(bad.data(), bad.size(), p, back, &first), ERR_IKE_BAD_HASH);
      // After the header and the SK payload header only 8 octets remain. That is less than an AES
      // IV, and for 3DES it is the IV with no room for an ICV, so the length has to be checked
      // before either is read.
      EXPECT_EQ(skOpen(msg.data(), kHdrLen + 4 + 8, p, back, &first), ERR_IKE_BAD_LENGTH);
    }
  }
}

TEST(Ike2Cp, AttributeTable) {
  struct C {
    // Attribute type and value length. The value itself is written as zeros, so only types,
    // lengths and repetition decide the result.
    std::vector<std::pair<uint16_t, uint16_t>> attrs;
    int32_t want;
  };
  // Type 1 may be empty, as in a request, but three octets are neither empty nor an IPv4 address.
  // Type 200 shows that an unknown attribute is accepted whatever its length.
  const C cases[] = {
      {{{2, 4}, {2, 4}}, ERR_IKE_BAD_EXCHANGE},  // netmask at most once
      {{{3, 4}, {3, 4}}, 0},                     // DNS may repeat
      {{{15, 16}}, ERR_IKE_BAD_LENGTH},          // IPv6 subnet is 17
      {{{15, 17}}, 0},
      {{{1, 0}}, 0},
      {{{1, 3}}, ERR_IKE_BAD_LENGTH},
      {{{7, 31}, {7, 2}}, ERR_IKE_BAD_EXCHANGE},
      {{{14, 3}}, ERR_IKE_BAD_LENGTH},  // supported attributes: even length
      {{{200, 9}}, 0},
  };
  for (const auto &c : cases) {
    Bytes b;
    for (auto [t, l] : c.attrs) {
      b.push_back(static_cast<uint8_t>(t >> 8));
      b.push_back(static_cast<uint8_t>(t));
      b.push_back(static_cast<uint8_t>(l >> 8));
      b.push_back(static_cast<uint8_t>(l));
      b.insert(b.end(), l, 0);
    }
    EXPECT_EQ(checkCfgAttrs(b.data(), b.size()), c.want) << c.attrs.front().first;
  }
  // The attribute announces four value octets but only two follow.
  Bytes truncated = {0, 1, 0, 4, 10, 0};
  EXPECT_EQ(checkCfgAttrs(truncated.data(), truncated.size()), ERR_IKE_BAD_LENGTH);
}

// Addresses are in host order, and the defaults mean all ports and any protocol. Nothing is
// validated, so that the tests can also build reversed ranges.
TsRange v4Range(uint32_t a, uint32_t b, uint16_t sp = 0, uint16_t ep = 65535, uint8_t proto = 0) {
  TsRange t;
  t.start.family = t.end.family = VSK_AF_INET;
  t.start.addr.v4 = a;
  t.end.addr.v4 = b;
  t.startPort = sp;
  t.endPort = ep;
  t.proto = proto;
  return t;
}

TEST(Ike2Ts, SelectorsAndNarrowing) {
  TsRange all = v4Range(0, 0xFFFFFFFF), got;
  Bytes b;
  writeTs(b, v4Range(0x0A000000, 0x0AFFFFFF));
  // A 4-octet header with the selector count in its first octet, then one IPv4 selector: 8 fixed
  // octets and two 4-octet addresses.
  ASSERT_EQ(b.size(), 4u + 16u);
  EXPECT_EQ(b[0], 1);
  ASSERT_EQ(readTs(b.data(), b.size(), got), 0);
  // The first argument is the range that must lie inside the second, so swapping them reverses the
  // meaning.
  EXPECT_TRUE(tsWithin(got, all)) << "narrowed to 10/8";
  EXPECT_FALSE(tsWithin(all, got)) << "wider than proposed";
  // A second selector is passed over.
  Bytes two = b;
  // The count has to be raised along with the appended copy, or the second selector would be
  // surplus octets.
  two[0] = 2;
  Bytes sel2(b.begin() + 4, b.end());
  two.insert(two.end(), sel2.begin(), sel2.end());
  EXPECT_EQ(readTs(two.data(), two.size(), got), 0);
  struct C {
    TsRange ts;
    int32_t want;
  };
  // Start port 65535 with end port 0 is the one reversed pair that is accepted, since it stands
  // for OPAQUE; 500 to 400 is an error.
  const C cases[] = {
      {v4Range(2, 1), ERR_IKE_BAD_TS},                      // end before start
      {v4Range(1, 2, 500, 400, 17), ERR_IKE_BAD_TS},       // ports reversed
      {v4Range(1, 2, 65535, 0, 17), 0},              // OPAQUE
      {v4Range(1, 2, 0, 1000, 0), ERR_IKE_BAD_TS},         // protocol any needs all ports
  };
  for (const auto &c : cases) {
    // writeTs must replace the contents of b. If it appended, the valid selector already at the
    // front would be read and the first case would return 0.
    writeTs(b, c.ts);
    EXPECT_EQ(readTs(b.data(), b.size(), got), c.want);
  }
  writeTs(b, all);
  b[4] = 9;  // unknown type
  EXPECT_EQ(readTs(b.data(), b.size(), got), ERR_IKE_BAD_TS);
  // The unknown type is still in place, so the empty selector count has to be refused before any
  // selector is looked at.
  b[0] = 0;
  EXPECT_EQ(readTs(b.data(), b.size(), got), ERR_IKE_BAD_LENGTH);
  EXPECT_EQ(readTs(b.data(), 10, got), ERR_IKE_BAD_LENGTH);
}

TEST(Ike2Sa, ProposalsRoundTripAndMalformedOnesFail) {
  Proposal a, c;
  // A keyBits of 0 leaves the KEY_LENGTH attribute out, so only the encryption transform carries
  // one.
  a.transforms = {{T_ENCR, 12, 256}, {T_PRF, 5, 0}, {T_INTEG, 12, 0}, {T_DH, 14, 0}};
  c.num = 2;
  c.protocol = 3;
  c.spi = {1, 2, 3, 4};
  c.transforms = {{T_ENCR, 20, 128}, {T_ESN, 0, 0}};
  Bytes b;
  writeSa(b, {a, c});
  std::vector<Proposal> back;
  ASSERT_EQ(readSa(b.data(), b.size(), back), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].transforms.size(), 4u);
  EXPECT_EQ(back[0].transforms[0].keyBits, 256);
  EXPECT_EQ(back[1].spi, c.spi);
  EXPECT_EQ(back[1].transforms[0].id, 20);

  Bytes lower;
  Proposal hi = a;
  hi.num = 3;
  // The numbers must rise along the list, so proposal 3 ahead of the lower-numbered one is
  // refused.
  writeSa(lower, {hi, a});
  EXPECT_EQ(readSa(lower.data(), lower.size(), back), ERR_IKE_BAD_PROPOSAL_NUM);

  Bytes odd;
  Proposal bits = a;
  bits.transforms[0].keyBits = 129;
  writeSa(odd, {bits});
  // 129 bits is well formed but no AES key size, so the result is a proposal that cannot be chosen
  // and not a malformed attribute.
  EXPECT_EQ(readSa(odd.data(), odd.size(), back), ERR_IKE_NO_PROPOSAL_CHOSEN);

  Bytes tlv;
  writeSa(tlv, {a});
  // The attribute starts after the 8-octet proposal header, which has no SPI behind it here, and
  // the 8-octet transform header. Clearing its top bit turns the short fixed form into type,
  // length, value.
  tlv[8 + 8] = 0x00;  // KEY_LENGTH in TLV form
  EXPECT_EQ(readSa(tlv.data(), tlv.size(), back), ERR_IKE_BAD_ATTR);

  // The two proposals take 44 and 32 octets, so the cuts run 1, 4, 7 up to 73 and never reach the
  // full 76.
  for (size_t cut = 1; cut < b.size(); cut += 3)
    EXPECT_LT(readSa(b.data(), cut, back), 0) << cut;
}

TEST(Ike2Payloads, ChainSplitting) {
  Writer w;
  w.add(NP_NONCE, Bytes(16, 1));
  // The temporary lives only until the end of this statement, so notify has to copy the data
  // during the call.
  w.notify(N_NAT_D_SRC, Bytes(20, 2).data(), 20);
  std::vector<Payload> pl;
  ASSERT_EQ(splitPayloads(w.first, w.buf.data(), w.buf.size(), pl), 0);
  ASSERT_EQ(pl.size(), 2u);
  EXPECT_EQ(pl[0].type, NP_NONCE);
  EXPECT_EQ(pl[1].type, NP_NOTIFY);
  Bytes bad = w.buf;
  // Octet 3 is the low half of the first payload's length, 20 before the change. A length under 4
  // would not even cover the payload's own header.
  bad[3] = 3;  // length below the header
  EXPECT_EQ(splitPayloads(w.first, bad.data(), bad.size(), pl), ERR_IKE_BAD_EXCHANGE);
  // One octet short, the last payload's length runs past the buffer, which is reported differently
  // from a length that is itself impossible.
  EXPECT_EQ(splitPayloads(w.first, w.buf.data(), w.buf.size() - 1, pl), ERR_IKE_BAD_LENGTH);
}

}  // namespace

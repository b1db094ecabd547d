// Digests, HMAC and AES-XCBC against NIST CAVP files, RFC 1321/2202/4231 and RFC 3566/4434.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/crypto/hash.h"
#include "kit/crypto/hmac.h"
#include "kit/crypto/xcbc.h"
#include "vectors.h"

using namespace kittest;

namespace {

// Checks digests, HMAC and AES-XCBC by computing published answers, many of them along two or more
// routes, and comparing hex strings. A table row ties a vector file to a streaming suite and the
// matching one-shot function, so both interfaces face the same expected digest. The HMAC vectors
// go through a one-call form and through a reusable context, which has to be created, keyed,
// updated and finished in that order. The XCBC test carries its vectors in the code and reads no
// files.
struct HashCase {
  const char *file;
  const BulkHashAlgo *suite;
  MSTATUS (*oneShot)(const ubyte *, ubyte4, ubyte *);
};

// Both function columns of a row must belong to the algorithm of its file, because one MD value
// judges the two.
const HashCase kHashFiles[] = {
    {"hashes/SHA1/SHA1ShortMsg.rsp", &CRYPTO_SHA1Suite, SHA1_completeDigest},
    {"hashes/SHA1/SHA1LongMsg.rsp", &CRYPTO_SHA1Suite, SHA1_completeDigest},
    {"hashes/SHA2/SHA224ShortMsg.rsp", &CRYPTO_SHA224Suite, SHA224_completeDigest},
    {"hashes/SHA2/SHA256ShortMsg.rsp", &CRYPTO_SHA256Suite, SHA256_completeDigest},
    {"hashes/SHA2/SHA256LongMsg.rsp", &CRYPTO_SHA256Suite, SHA256_completeDigest},
    {"hashes/SHA2/SHA384ShortMsg.rsp", &CRYPTO_SHA384Suite, SHA384_completeDigest},
    {"hashes/SHA2/SHA512ShortMsg.rsp", &CRYPTO_SHA512Suite, SHA512_completeDigest},
    {"hashes/SHA2/SHA512LongMsg.rsp", &CRYPTO_SHA512Suite, SHA512_completeDigest},
    {"hashes/SHA2/SHA512_224ShortMsg.rsp", &CRYPTO_SHA512_224Suite, SHA512_224_completeDigest},
    {"hashes/SHA2/SHA512_256ShortMsg.rsp", &CRYPTO_SHA512_256Suite, SHA512_256_completeDigest},
    {"hashes/MD5/rfc-1321.txt", &CRYPTO_MD5Suite, MD5_completeDigest},
};

} // namespace

TEST(KitHash, KnownAnswersOneShotAndStreaming) {
  for (const auto &hc : kHashFiles) {
    KIT_LOAD_OR_SKIP(hc.file, recs);
    int n = 0;
    for (const auto &r : recs) {
      if (!r.has("MD") || !r.has("Len")) continue;
      Bytes msg = r.bytes("Msg");
      // Len counts bits, so Len = 24 keeps 3 bytes. The resize also makes a Len = 0 record hash
      // nothing, even if its Msg field holds a placeholder byte.
      msg.resize(std::stoul(r.get("Len")) / 8);
      Bytes want = r.bytes("MD");
      // Stops on a size mismatch, because the comparisons below print want.size() bytes of out,
      // which has room for 64.
      ASSERT_EQ(want.size(), hc.suite->digestSize) << hc.file;
      ubyte out[64];
      ASSERT_EQ(OK, hc.oneShot(msg.data(), (ubyte4)msg.size(), out));
      EXPECT_EQ(toHex(want), toHex(out, want.size())) << hc.file << " Len=" << r.get("Len");
      // Streaming in uneven pieces gives the same digest.
      BulkCtx ctx = nullptr;
      ASSERT_EQ(OK, hc.suite->allocFunc(&ctx));
      ASSERT_EQ(OK, hc.suite->initFunc(ctx));
      // An empty message makes no pass here, so finalFunc then runs directly after initFunc.
      for (size_t off = 0; off < msg.size();) {
        // The piece size follows from the offset: offsets 0, 1, 3, 7, 8 and 10 give pieces of 1,
        // 2, 4, 1, 2 and 4 bytes, the last one cut to what is left. The piece that starts at 127
        // runs over byte 128, so a block edge is crossed in mid-piece.
        size_t take = std::min<size_t>(msg.size() - off, 1 + off % 7);
        ASSERT_EQ(OK, hc.suite->updateFunc(ctx, msg.data() + off, (ubyte4)take));
        off += take;
      }
      ASSERT_EQ(OK, hc.suite->finalFunc(ctx, out));
      EXPECT_EQ(toHex(want), toHex(out, want.size()));
      hc.suite->freeFunc(&ctx);
      EXPECT_EQ(nullptr, ctx);
      n++;
    }
    // Without the count, a file whose records lack MD or Len would pass with nothing checked.
    EXPECT_GT(n, 0) << hc.file;
  }
}

TEST(KitHmac, Rfc2202And4231) {
  struct F {
    const char *file;
    const BulkHashAlgo *suite;
  } files[] = {{"HMAC/rfc-2202-md5.txt", &CRYPTO_MD5Suite},
               {"HMAC/rfc-2202-sha1.txt", &CRYPTO_SHA1Suite},
               {"HMAC/rfc-4231-sha224.txt", &CRYPTO_SHA224Suite},
               {"HMAC/rfc-4231-sha256.txt", &CRYPTO_SHA256Suite},
               {"HMAC/rfc-4231-sha384.txt", &CRYPTO_SHA384Suite},
               {"HMAC/rfc-4231-sha512.txt", &CRYPTO_SHA512Suite}};
  for (const auto &f : files) {
    KIT_LOAD_OR_SKIP(f.file, recs);
    int n = 0;
    for (const auto &r : recs) {
      if (!r.has("Key") || !r.has("MD")) continue;
      Bytes key = r.bytes("Key"), msg = r.bytes("Msg"), md = r.bytes("MD");
      ubyte out[64];
      ASSERT_EQ(OK, HmacQuick(key.data(), (sbyte4)key.size(), msg.data(), (sbyte4)msg.size(), out, f.suite));
      // Truncated-output cases compare their prefix.
      EXPECT_EQ(toHex(md), toHex(out, md.size())) << f.file;

      // Context API: split message, then reset and reuse the same key.
      HMAC_CTX_KIT *ctx = nullptr;
      ASSERT_EQ(OK, HmacCreate(&ctx, f.suite));
      ASSERT_EQ(OK, HmacKey(ctx, key.data(), (ubyte4)key.size()));
      // The second round has no HmacKey or HmacReset before it, so HmacFinal itself must leave the
      // context keyed and ready for a new message.
      for (int round = 0; round < 2; round++) {
        size_t half = msg.size() / 2;
        ASSERT_EQ(OK, HmacUpdate(ctx, msg.data(), (ubyte4)half));
        ASSERT_EQ(OK, HmacUpdate(ctx, msg.data() + half, (ubyte4)(msg.size() - half)));
        ASSERT_EQ(OK, HmacFinal(ctx, out));
        EXPECT_EQ(toHex(md), toHex(out, md.size())) << f.file << " round " << round;
      }
      // Puts four stray bytes into the running hash. The MD below matches only if HmacReset drops
      // them and keeps the key.
      ASSERT_EQ(OK, HmacUpdate(ctx, (const ubyte *)"junk", 4));
      ASSERT_EQ(OK, HmacReset(ctx));
      ASSERT_EQ(OK, HmacUpdate(ctx, msg.data(), (ubyte4)msg.size()));
      ASSERT_EQ(OK, HmacFinal(ctx, out));
      EXPECT_EQ(toHex(md), toHex(out, md.size()));
      ASSERT_EQ(OK, HmacDelete(&ctx));
      EXPECT_EQ(nullptr, ctx);

      // Two-part text equals the concatenation.
      if (msg.size() > 3) {
        ASSERT_EQ(OK, HmacQuickEx(key.data(), (sbyte4)key.size(), msg.data(), 3, msg.data() + 3,
                                  (sbyte4)msg.size() - 3, out, f.suite));
        EXPECT_EQ(toHex(md), toHex(out, md.size()));
      }
      n++;
    }
    EXPECT_GE(n, 6) << f.file;
  }
}

TEST(KitHmac, QuickWrappersAndEmptyKey) {
  // HMAC-SHA256 with an empty key and empty message (well-known value).
  ubyte out[64];
  // Null pointers are accepted when their length is 0, whereas the null key of length 4 further
  // down must be refused.
  ASSERT_EQ(OK, HmacQuick(nullptr, 0, nullptr, 0, out, &CRYPTO_SHA256Suite));
  EXPECT_EQ("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", toHex(out, 32));
  const ubyte key[] = "key";
  const ubyte msg[] = "The quick brown fox jumps over the lazy dog";
  // Lengths 3 and 43 leave out the terminating NUL of the literals, which would change the MAC.
  ASSERT_EQ(OK, HMAC_MD5_quick(key, 3, msg, 43, out));
  EXPECT_EQ("80070713463e7749b90c2dc24911e275", toHex(out, 16));
  ASSERT_EQ(OK, HMAC_SHA1_quick(key, 3, msg, 43, out));
  EXPECT_EQ("de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9", toHex(out, 20));
  EXPECT_EQ(ERR_NULL_POINTER, HmacQuick(nullptr, 4, msg, 43, out, &CRYPTO_SHA1Suite));
  HMAC_CTX_KIT *ctx = nullptr;
  ASSERT_EQ(OK, HmacCreate(&ctx, &CRYPTO_SHA1Suite));
  EXPECT_EQ(ERR_CIPHER_BAD_STATE, HmacUpdate(ctx, msg, 1)) << "update before a key";
  HmacDelete(&ctx);
}

// RFC 3566 section 4 (key 000102..0f, message 00 01 02 ... of the given length).
TEST(KitXcbc, Rfc3566MacAndRfc4434Prf) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  // The lengths cover whole final blocks (16 and 32) as well as empty and partial ones (0, 3, 20
  // and 34). XCBC masks a whole final block with a different subkey than a padded one, so both
  // kinds are needed.
  struct C {
    size_t len;
    const char *mac;
  } cases[] = {
      {0, "75f0251d528ac01c4573dfd584d79f29"},  {3, "5b376580ae2f19afe7219ceef172756f"},
      {16, "d2a246fa349b68a79998a4394ff7a263"}, {20, "47f51b4564966215b8985c63055ed308"},
      {32, "f54f0ec8d2b9f3d36807734bd5283fd4"}, {34, "becbb3bccdb518a30677d5481fb6b4d8"},
  };
  for (const auto &c : cases) {
    Bytes msg(c.len);
    for (size_t i = 0; i < c.len; i++) msg[i] = (ubyte)i;
    ubyte full[16], mac96[12];
    ASSERT_EQ(OK, AES_XCBC_MAC_quick(key.data(), msg.data(), (sbyte4)msg.size(), full));
    EXPECT_EQ(c.mac, toHex(full, 16)) << "len " << c.len;
    // Streaming, byte by byte, through the MAC-96 context.
    AES_XCBC_CTX_KIT ctx{};
    ASSERT_EQ(OK, AES_XCBC_MAC_96_init(key.data(), &ctx));
    // With single-byte updates the context must hold back a full 16-byte block until it knows
    // whether more input follows.
    for (size_t i = 0; i < msg.size(); i++) ASSERT_EQ(OK, AES_XCBC_MAC_96_update(&msg[i], 1, &ctx));
    ASSERT_EQ(OK, AES_XCBC_MAC_96_final(mac96, &ctx));
    // MAC-96 is the leading 12 bytes of the full tag, hence 24 hex digits.
    EXPECT_EQ(std::string(c.mac).substr(0, 24), toHex(mac96, 12));
  }
  // 1000 zero bytes.
  Bytes zeros(1000, 0);
  ubyte full[16];
  ASSERT_EQ(OK, AES_XCBC_MAC_quick(key.data(), zeros.data(), 1000, full));
  EXPECT_EQ("f0dafee895db30253761103b5d84528f", toHex(full, 16));

  // RFC 4434: key lengths 16, 10 and 18 over the 20-byte message 00..13.
  Bytes msg(20);
  for (int i = 0; i < 20; i++) msg[i] = (ubyte)i;
  // The 16-byte key is used as it is, so its output equals the length 20 tag above. The 10-byte
  // key is padded with zeros, and the 18-byte key is first condensed to 16 bytes by a MAC.
  struct P {
    const char *key;
    const char *out;
  } prf[] = {{"000102030405060708090a0b0c0d0e0f", "47f51b4564966215b8985c63055ed308"},
             {"00010203040506070809", "0fa087af7d866e7653434e602fdde835"},
             {"000102030405060708090a0b0c0d0e0fedcb", "8cd3c93ae598a9803006ffb67c40e9e4"}};
  for (const auto &p : prf) {
    Bytes k = hex(p.key);
    ubyte out[16];
    ASSERT_EQ(OK, AES_XCBC_PRF_128_quick(k.data(), (sbyte4)k.size(), msg.data(), 20, out));
    EXPECT_EQ(p.out, toHex(out, 16)) << "key length " << k.size();
  }
}

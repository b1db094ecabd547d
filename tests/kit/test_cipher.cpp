// Block ciphers against NIST CAVP files: AES ECB/CBC/GCM/CCM, RFC 3686 CTR, TDES CBC.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/crypto/cipher.h"
#include "kit/crypto/fips_status.h"
#include "vectors.h"

using namespace kittest;

namespace {

// The direction comes from the section a record stands under, not from a field of the record
// itself.
bool isDecrypt(const Record &r) { return r.sec("mode") == "DECRYPT"; }

// Runs the records of one AES file through CBC or ECB. The data is processed in place, starting
// from the ciphertext or the plaintext depending on the section, and is then compared with the
// other one.
void runBlockFile(const std::string &file, bool cbc) {
  KIT_LOAD_OR_SKIP(file, recs);
  int n = 0;
  for (const auto &r : recs) {
    // Records without a key or a ciphertext have nothing to run and are passed over. The count n
    // then makes sure that a file yielding no usable record fails instead of passing silently.
    if (!r.has("KEY") || !r.has("CIPHERTEXT")) continue;
    Bytes key = r.bytes("KEY"), iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
    bool dec = isDecrypt(r);
    Bytes data = dec ? ct : pt;
    BulkCtx ctx = cbc ? CreateAESCtx(key.data(), (sbyte4)key.size(), dec ? 0 : 1)
                      : CreateAESECBCtx(key.data(), (sbyte4)key.size(), dec ? 0 : 1);
    ASSERT_NE(nullptr, ctx) << file;
    if (cbc) {
      // Two calls chain through the iv exactly like one.
      size_t first = (data.size() / 16 / 2) * 16;
      // The split falls on a block boundary: ten blocks divide into 80 and 80 bytes, three into 16
      // and 32. A single block gives first = 0, so an empty call must succeed and leave the iv
      // alone. Each call updates the iv, which is how the second one continues the chain.
      ASSERT_EQ(OK, DoAES(ctx, data.data(), (sbyte4)first, dec ? 0 : 1, iv.data()));
      ASSERT_EQ(OK, DoAES(ctx, data.data() + first, (sbyte4)(data.size() - first), dec ? 0 : 1, iv.data()));
      EXPECT_EQ(toHex(dec ? ct : ct).substr(toHex(ct).size() - 32), toHex(iv)) << "iv holds the last ciphertext block";
      DeleteAESCtx(&ctx);
    } else {
      ASSERT_EQ(OK, DoAESECB(ctx, data.data(), (sbyte4)data.size(), dec ? 0 : 1));
      DeleteAESECBCtx(&ctx);
    }
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(toHex(dec ? pt : ct), toHex(data)) << file << " COUNT " << r.get("COUNT");
    n++;
  }
  EXPECT_GT(n, 0) << file;
}

} // namespace

TEST(KitAes, CbcAndEcbKnownAnswers) {
  // Five kinds, three key sizes and two modes make 30 files.
  for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
    for (int bits : {128, 192, 256}) {
      std::string k = std::string(kind) + std::to_string(bits) + ".rsp";
      runBlockFile("ciphers/AES/CBC/CBC" + k, true);
      runBlockFile("ciphers/AES/ECB/ECB" + k, false);
    }
}

TEST(KitAes, CbcRejectsBadInput) {
  ubyte key[16] = {}, iv[16] = {}, data[32] = {};
  // AES keys are 16, 24 or 32 bytes long, so 20 must give no context.
  EXPECT_EQ(nullptr, CreateAESCtx(key, 20, 1));
  BulkCtx ctx = CreateAESCtx(key, 16, 1);
  ASSERT_NE(nullptr, ctx);
  // CBC without padding works on whole 16-byte blocks, which 17 bytes are not.
  EXPECT_EQ(ERR_AES_BAD_LENGTH, DoAES(ctx, data, 17, 1, iv));
  EXPECT_EQ(ERR_NULL_POINTER, DoAES(ctx, data, 16, 1, nullptr));
  // A context made for encryption also decrypts (it rekeys for the other direction).
  ubyte copy[32];
  std::memcpy(copy, data, 32);
  // Encrypting moves iv on to the last ciphertext block, so decryption needs a fresh copy of the
  // starting value.
  ubyte iv2[16] = {};
  ASSERT_EQ(OK, DoAES(ctx, data, 32, 1, iv));
  ASSERT_EQ(OK, DoAES(ctx, data, 32, 0, iv2));
  EXPECT_EQ(0, std::memcmp(copy, data, 32));
  DeleteAESCtx(&ctx);
  // The first call sets ctx to null, so the second one receives a null context and must still
  // return OK.
  EXPECT_EQ(OK, DeleteAESCtx(&ctx)) << "deleting twice is harmless";
}

TEST(KitAes, CtrRfc3686AndPartialBlocks) {
  for (const char *f : {"ciphers/AES/CTR/aes-128-ctr.txt", "ciphers/AES/CTR/aes-192-ctr.txt",
                        "ciphers/AES/CTR/aes-256-ctr.txt"}) {
    KIT_LOAD_OR_SKIP(f, recs);
    for (const auto &r : recs) {
      if (!r.has("KEY")) continue;
      Bytes km = r.bytes("KEY"), iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
      // The CTR context takes its key material as the AES key followed directly by the initial
      // counter block.
      km.insert(km.end(), iv.begin(), iv.end());
      BulkCtx ctx = CreateAESCTRCtx(km.data(), (sbyte4)km.size(), 1);
      ASSERT_NE(nullptr, ctx);
      // Odd-sized pieces keep the key stream position.
      Bytes data = pt;
      for (size_t off = 0; off < data.size();) {
        // Five does not divide 16, so the pieces cross block boundaries: the fourth covers bytes
        // 15 to 19, one from the first block and four from the second. A null iv tells the call to
        // carry on from the context's own position.
        size_t take = std::min<size_t>(data.size() - off, 5);
        ASSERT_EQ(OK, DoAESCTR(ctx, data.data() + off, (sbyte4)take, 1, nullptr));
        off += take;
      }
      EXPECT_EQ(toHex(ct), toHex(data)) << f;
      // Restarting with the iv decrypts.
      ASSERT_EQ(OK, DoAESCTR(ctx, data.data(), (sbyte4)data.size(), 0, iv.data()));
      EXPECT_EQ(toHex(pt), toHex(data));
      DeleteAESCTRCtx(&ctx);
    }
  }
  // The counter is one 128-bit big-endian number: it carries across all 16 bytes.
  ubyte km[32] = {};
  // The last 16 bytes are the counter, so the first block is made from FF..FF and the second from
  // the value after it.
  std::memset(km + 16, 0xFF, 16);
  BulkCtx ctx = CreateAESCTRCtx(km, 32, 1);
  ASSERT_NE(nullptr, ctx);
  // Encrypting zeros exposes the raw key stream, so the second block can be compared directly with
  // a stream that starts at counter zero.
  ubyte two[32] = {};
  ASSERT_EQ(OK, DoAESCTR(ctx, two, 32, 1, nullptr));
  ubyte zeroCtr[16] = {}, ref[16] = {};
  ASSERT_EQ(OK, DoAESCTR(ctx, ref, 16, 1, zeroCtr));
  EXPECT_EQ(toHex(ref, 16), toHex(two + 16, 16)) << "FF..FF + 1 wraps to 00..00";
  DeleteAESCTRCtx(&ctx);
}

TEST(KitAes, GcmCavpEncryptAndDecrypt) {
  for (int bits : {128, 192, 256}) {
    {
      // The braces around each half give the two loads their own scope, so both can use the name
      // recs.
      KIT_LOAD_OR_SKIP("ciphers/AES/GCM/gcmEncryptExtIV" + std::to_string(bits) + ".rsp", recs);
      int n = 0;
      for (const auto &r : recs) {
        if (!r.has("Key") || !r.has("Tag")) continue;
        Bytes key = r.bytes("Key"), iv = r.bytes("IV"), pt = r.bytes("PT"), aad = r.bytes("AAD"), ct = r.bytes("CT"),
              tag = r.bytes("Tag");
        BulkCtx ctx = GCM_createCtx_256b(key.data(), (ubyte4)key.size(), 1);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(OK, GCM_init_256b(ctx, iv.data(), (ubyte4)iv.size(), aad.data(), (ubyte4)aad.size()));
        // Encryption happens in place, so pt holds the ciphertext from here on and is compared
        // with CT below.
        ASSERT_EQ(OK, GCM_update_encrypt_256b(ctx, pt.data(), (ubyte4)pt.size()));
        ubyte t[16];
        ASSERT_EQ(OK, GCM_final_256b(ctx, t));
        EXPECT_EQ(toHex(ct), toHex(pt));
        // Some vectors use shortened tags. A shorter GCM tag is the front part of the full 16
        // bytes, so only that many are compared.
        EXPECT_EQ(toHex(tag), toHex(t, tag.size()));
        GCM_deleteCtx_256b(&ctx);
        n++;
      }
      EXPECT_GT(n, 100);
    }
    {
      KIT_LOAD_OR_SKIP("ciphers/AES/GCM/gcmDecrypt" + std::to_string(bits) + ".rsp", recs);
      int pass = 0, fail = 0;
      for (const auto &r : recs) {
        if (!r.has("Key") || !r.has("Tag")) continue;
        Bytes key = r.bytes("Key"), iv = r.bytes("IV"), ct = r.bytes("CT"), aad = r.bytes("AAD"), tag = r.bytes("Tag");
        BulkCtx ctx = GCM_createCtx_256b(key.data(), (ubyte4)key.size(), 0);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(OK, GCM_init_256b(ctx, iv.data(), (ubyte4)iv.size(), aad.data(), (ubyte4)aad.size()));
        Bytes data = ct;
        ASSERT_EQ(OK, GCM_update_decrypt_256b(ctx, data.data(), (ubyte4)data.size()));
        // The data has already been decrypted when the tag is checked. A caller must not use the
        // output until this returns OK, and the test compares the plaintext only in that case.
        MSTATUS s = GCM_checkTag_256b(ctx, tag.data(), (ubyte4)tag.size());
        if (r.has("FAIL")) {
          EXPECT_EQ(ERR_AEAD_AUTH_FAILED, s);
          fail++;
        } else {
          EXPECT_EQ(OK, s);
          EXPECT_EQ(r.get("PT"), toHex(data));
          pass++;
        }
        GCM_deleteCtx_256b(&ctx);
      }
      // The lower bounds make sure that both outcomes were exercised in quantity and that the loop
      // did not skip nearly everything.
      EXPECT_GT(pass, 50);
      EXPECT_GT(fail, 50);
    }
  }
}

TEST(KitAes, GcmDecryptContextReportsComputedTag) {
  // The computed tag of a decryption equals the tag of the matching encryption.
  ubyte key[16] = {1, 2, 3}, iv[12] = {9}, aad[5] = {7, 7, 7, 7, 7};
  Bytes pt(100, 0x42);
  BulkCtx e = GCM_createCtx_256b(key, 16, 1);
  ASSERT_EQ(OK, GCM_init_256b(e, iv, 12, aad, 5));
  ASSERT_EQ(OK, GCM_update_encrypt_256b(e, pt.data(), 100));
  ubyte t1[16], t2[16];
  ASSERT_EQ(OK, GCM_final_256b(e, t1));
  BulkCtx d = GCM_createCtx_256b(key, 16, 0);
  ASSERT_EQ(OK, GCM_init_256b(d, iv, 12, aad, 5));
  // The split at 60 is three blocks and 12 bytes, so the second call has to resume in the middle
  // of a block, for the key stream and the hash alike.
  ASSERT_EQ(OK, GCM_update_decrypt_256b(d, pt.data(), 60));
  ASSERT_EQ(OK, GCM_update_decrypt_256b(d, pt.data() + 60, 40));
  ASSERT_EQ(OK, GCM_final_256b(d, t2));
  EXPECT_EQ(toHex(t1, 16), toHex(t2, 16));
  // The buffer was encrypted in place and decrypted in place, so it must be back at its starting
  // value.
  EXPECT_EQ(Bytes(100, 0x42), pt);
  EXPECT_EQ(ERR_CIPHER_BAD_STATE, GCM_update_encrypt_256b(d, pt.data(), 1)) << "wrong direction / not started";
  GCM_deleteCtx_256b(&e);
  GCM_deleteCtx_256b(&d);
}

TEST(KitAes, CcmDecryptionVerification) {
  for (int bits : {128, 192, 256}) {
    KIT_LOAD_OR_SKIP("ciphers/AES/CCM/DVPT" + std::to_string(bits) + ".rsp", recs);
    Bytes key;
    int n = 0;
    for (const auto &r : recs) {
      // The key is kept across iterations, because a record without its own Key uses the one last
      // seen.
      if (r.has("Key")) key = r.bytes("Key");
      if (!r.has("CT") || !r.has("Result")) continue;
      size_t alen = std::stoul(r.sec("Alen")), plen = std::stoul(r.sec("Plen")), tlen = std::stoul(r.sec("Tlen"));
      Bytes nonce = r.bytes("Nonce"), adata = r.bytes("Adata"), ct = r.bytes("CT");
      // The section states the true length. With Alen = 0 the resize drops whatever the field
      // contained, and the payload is treated the same way below.
      adata.resize(alen);
      ASSERT_EQ(plen + tlen, ct.size());
      // The CT field is the ciphertext followed by the tag, so it is cut at plen.
      Bytes data(ct.begin(), ct.begin() + (long)plen), tag(ct.begin() + (long)plen, ct.end());
      // In CCM the nonce and the length field share 15 bytes: a 13-byte nonce leaves L = 2 and a
      // 7-byte nonce leaves L = 8.
      ubyte L = (ubyte)(15 - nonce.size());
      MSTATUS s = AESCCM_decrypt((ubyte)tlen, L, key.data(), (sbyte4)key.size(), nonce.data(), data.data(),
                                 (ubyte4)data.size(), adata.data(), (ubyte4)adata.size(), tag.data());
      if (r.get("Result") == "Pass") {
        ASSERT_EQ(OK, s) << "count " << r.get("Count");
        Bytes payload = r.bytes("Payload");
        payload.resize(plen);
        EXPECT_EQ(toHex(payload), toHex(data));
        // And encryption reproduces the ciphertext and tag.
        ubyte t[16];
        // data now holds the decrypted payload, and encrypting it in place with the same inputs
        // must lead back to CT once the tag is appended.
        ASSERT_EQ(OK, AESCCM_encrypt((ubyte)tlen, L, key.data(), (sbyte4)key.size(), nonce.data(), data.data(),
                                     (ubyte4)data.size(), adata.data(), (ubyte4)adata.size(), t));
        Bytes again = data;
        again.insert(again.end(), t, t + tlen);
        EXPECT_EQ(toHex(ct), toHex(again));
      } else {
        EXPECT_EQ(ERR_AEAD_AUTH_FAILED, s);
        EXPECT_EQ(Bytes(plen, 0), data) << "a failed decryption releases nothing";
      }
      n++;
    }
    EXPECT_GT(n, 100);
  }
  ubyte key[16] = {}, nonce[13] = {}, tag[16];
  // CCM tags have an even length from 4 to 16 bytes, so 5 is refused. The next call fails on L =
  // 1, since L has to be between 2 and 8.
  EXPECT_EQ(ERR_AEAD_BAD_TAG_LENGTH, AESCCM_encrypt(5, 2, key, 16, nonce, nullptr, 0, nullptr, 0, tag));
  EXPECT_EQ(ERR_AEAD_BAD_IV, AESCCM_encrypt(16, 1, key, 16, nonce, nullptr, 0, nullptr, 0, tag));
}

TEST(KitTdes, CbcMmtAndKnownAnswers) {
  for (const char *f : {"ciphers/3DES/CBC/TCBCMMT2.rsp", "ciphers/3DES/CBC/TCBCMMT3.rsp",
                        "ciphers/3DES/CBC/TCBCvarkey.rsp", "ciphers/3DES/CBC/TCBCinvperm.rsp"}) {
    KIT_LOAD_OR_SKIP(f, recs);
    int n = 0;
    for (const auto &r : recs) {
      if (!r.has("CIPHERTEXT")) continue;
      Bytes key = r.has("KEYs") ? r.bytes("KEYs") : r.bytes("KEY1");
      // A KEYs entry is one 8-byte key used for all three DES steps, so it is repeated to fill 24
      // bytes. Otherwise the three parts are joined in order.
      if (r.has("KEYs")) {
        Bytes k = key;
        key.insert(key.end(), k.begin(), k.end());
        key.insert(key.end(), k.begin(), k.end());
      } else {
        Bytes k2 = r.bytes("KEY2"), k3 = r.bytes("KEY3");
        key.insert(key.end(), k2.begin(), k2.end());
        key.insert(key.end(), k3.begin(), k3.end());
      }
      bool dec = isDecrypt(r);
      Bytes iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
      Bytes data = dec ? ct : pt;
      BulkCtx ctx = Create3DESCtx(key.data(), 24, dec ? 0 : 1);
      ASSERT_NE(nullptr, ctx);
      ASSERT_EQ(OK, Do3DES(ctx, data.data(), (sbyte4)data.size(), dec ? 0 : 1, iv.data()));
      EXPECT_EQ(toHex(dec ? pt : ct), toHex(data)) << f;
      // Sixteen hex digits are one 8-byte block. As with AES, the iv is left at the last
      // ciphertext block in both directions.
      EXPECT_EQ(toHex(ct).substr(toHex(ct).size() - 16), toHex(iv));
      Delete3DESCtx(&ctx);
      n++;
    }
    EXPECT_GT(n, 0) << f;
  }
  ubyte key[24] = {}, data[12] = {}, iv[8] = {};
  // A 16-byte two-key form is not accepted, so a caller has to expand it to 24 bytes first.
  EXPECT_EQ(nullptr, Create3DESCtx(key, 16, 1));
  BulkCtx ctx = Create3DESCtx(key, 24, 1);
  EXPECT_EQ(ERR_DES_BAD_LENGTH, Do3DES(ctx, data, 12, 1, iv));
  Delete3DESCtx(&ctx);
}

TEST(KitSuites, TablesCallTheCiphers) {
  EXPECT_EQ(16u, CRYPTO_AESSuite.blockSize);
  EXPECT_EQ(8u, CRYPTO_TripleDESSuite.blockSize);
  ubyte key[24] = {5}, iv[8] = {}, data[16] = {};
  // The calls go through the function pointers of the table, so a wrong entry or a mismatched
  // signature shows up here. The 16 bytes of data are two blocks of 8.
  BulkCtx c = CRYPTO_TripleDESSuite.createFunc(key, 24, 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(OK, CRYPTO_TripleDESSuite.cipherFunc(c, data, 16, 1, iv));
  EXPECT_EQ(OK, CRYPTO_TripleDESSuite.deleteFunc(&c));
}

TEST(KitGate, NonZeroModuleStatusRefusesWork) {
  ubyte key[32] = {}, data[16] = {}, iv[16] = {}, out[64];
  // Created while the status is still 0, so that the test can also show an existing context being
  // refused.
  BulkCtx ctx = CreateAESCtx(key, 16, 1);
  ASSERT_NE(nullptr, ctx);
  // The status applies to the whole module. Functions that create contexts then answer null, while
  // those that return a status pass this value through unchanged.
  FIPS_setModuleStatus(-1234);
  EXPECT_EQ(nullptr, CreateAESCtx(key, 16, 1));
  EXPECT_EQ(nullptr, Create3DESCtx(key, 24, 1));
  EXPECT_EQ(nullptr, GCM_createCtx_256b(key, 16, 1));
  EXPECT_EQ(-1234, DoAES(ctx, data, 16, 1, iv));
  EXPECT_EQ(-1234, SHA256_completeDigest(data, 16, out));
  EXPECT_EQ(-1234, AESCCM_encrypt(16, 2, key, 16, iv, data, 16, nullptr, 0, out));
  // The status must go back to 0 or later tests in the process would fail too. Only EXPECT checks
  // stand in between, so a failure there cannot leave the test before this line.
  FIPS_setModuleStatus(0);
  // The old context works again, so the refusal did not damage it.
  EXPECT_EQ(OK, DoAES(ctx, data, 16, 1, iv));
  DeleteAESCtx(&ctx);
}

// Single DES (FIPS 81 examples), available only through OpenSSL's legacy provider.
TEST(KitDes, Fips81CbcExample) {
  Bytes key = hex("0123456789abcdef"), iv = hex("1234567890abcdef");
  BulkCtx ctx = CreateDESCtx(key.data(), 8, 1);
  if (!ctx) GTEST_SKIP() << "legacy provider not available";
  // The text is 24 bytes long, including the space at the end, which makes exactly three DES
  // blocks without padding.
  Bytes data = hex("4e6f77206973207468652074696d6520666f7220616c6c20");  // "Now is the time for all "
  ASSERT_EQ(OK, DoDES(ctx, data.data(), (sbyte4)data.size(), 1, iv.data()));
  EXPECT_EQ("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", toHex(data));
  // The first call advanced iv, so decryption starts from a new copy of the original value.
  Bytes iv2 = hex("1234567890abcdef");
  ASSERT_EQ(OK, DoDES(ctx, data.data(), (sbyte4)data.size(), 0, iv2.data()));
  EXPECT_EQ("4e6f77206973207468652074696d6520666f7220616c6c20", toHex(data));
  DeleteDESCtx(&ctx);
  // DES keys are 8 bytes including the parity bits, so 7 must be refused.
  EXPECT_EQ(nullptr, CreateDESCtx(key.data(), 7, 1));
}

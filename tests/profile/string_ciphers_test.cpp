// The triple-DES string cipher, checked against `openssl enc -des-ede3-cbc` as an
// independent implementation, plus its length rules and refusals.
#include <QDir>
#include <QProcess>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "profile/model/string_ciphers.h"
#include "profile_test_support.h"

namespace kova::profile::test {
namespace {

// openssl takes this key as hexadecimal on its command line, and the key files written below hold
// the same digits. Both sides must use one key or no comparison here can succeed.
constexpr const char *kKeyHex = kTestStringCipherKey;

class StringCipherTest : public ProfileTest {
protected:
  // Switches the cipher to a key file in the test folder. Write the file before calling this,
  // since the reload takes the key as it is then; a name without a file tests the missing key.
  void useKeyFile(const QString &name) {
    qputenv(kStringCipherKeyEnv, (tmp.path() + "/" + name).toUtf8());
    reloadStringCipherKey();
  }

  // openssl enc over raw bytes, no padding (the cipher zero-pads itself).
  static QByteArray opensslEnc(bool decrypt, const QByteArray &ivHex, const QByteArray &input) {
    QProcess p;
    QStringList args = {"enc", decrypt ? "-d" : "-e", "-des-ede3-cbc", "-nopad", "-K", kKeyHex, "-iv",
                        QString::fromLatin1(ivHex)};
    p.start("openssl", args);
    p.write(input);
    // openssl reads its input until the end, so without closing the channel it would keep waiting
    // and the call would run into the 30 second limit.
    p.closeWriteChannel();
    // On failure the error text is returned in place of the bytes, so the caller's comparison
    // fails and prints the reason.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
      return "openssl failed: " + p.readAllStandardError();
    return p.readAllStandardOutput();
  }
};

TEST_F(StringCipherTest, OpensslDecryptsWhatWeEncrypt) {
  for (const QString &text : {QStringLiteral("gw.example.com"), QStringLiteral("12345678"),
                             QStringLiteral("ünïcødé ✓ 10.0.0.1")}) {
    const auto hex = encryptedString(text);
    ASSERT_TRUE(hex);
    // The first 16 digits are the 8-byte initialisation vector, and the cipher text follows.
    const QByteArray h = hex->toLatin1();
    // The plain text ends with one zero byte and is then filled up with zeros to a multiple of 8.
    // "12345678" becomes 9 bytes and gets 7 more, 16 in all; the outer remainder keeps a text that
    // already fits from gaining a whole block.
    QByteArray expected = text.toUtf8() + '\0';
    expected.append((8 - expected.size() % 8) % 8, '\0');
    EXPECT_EQ(opensslEnc(true, h.left(16), QByteArray::fromHex(h.mid(16))), expected) << text.toStdString();
  }
}

TEST_F(StringCipherTest, WeDecryptWhatOpensslEncrypts) {
  const QByteArray iv = "a1b2c3d4e5f60718";
  QByteArray plain = "10.20.30.40";
  plain.append('\0');
  // 11 characters and the zero byte make 12, so 4 more zeros fill the second block.
  plain.append((8 - plain.size() % 8) % 8, '\0');
  const QByteArray cipher = opensslEnc(false, iv, plain);
  // With -nopad the sizes must match. If they do not, the printed value is openssl's error text.
  ASSERT_EQ(cipher.size(), plain.size()) << cipher.constData();
  const QString hex = QString::fromLatin1(iv + cipher.toHex());
  EXPECT_EQ(plainString(hex).value_or("none"), "10.20.30.40");
  EXPECT_EQ(decryptUsing3DES(hex.toUpper()).value_or("none"), "10.20.30.40"); // upper-case hex too
}

TEST_F(StringCipherTest, LengthsAndFreshVectors) {
  struct {
    const char *text;
    // Two digits for each byte of vector and padded text. "abcdefg" needs 8 bytes with its zero
    // byte, so 8 + 8 = 16 bytes or 32 digits; "abcdefgh" needs 9, padded to 16, so 24 bytes or 48
    // digits.
    qsizetype hexLength;
  } cases[] = {{"a", 32}, {"abcde", 32}, {"abcdefg", 32}, {"abcdefgh", 48}, {"abcdefghijklmno", 48},
               {"abcdefghijklmnop", 64}};
  for (const auto &c : cases) {
    const auto hex = encryptedString(c.text);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), c.hexLength) << c.text;
    EXPECT_EQ(*hex, hex->toLower());
    EXPECT_EQ(plainString(*hex).value_or("none"), c.text);
  }
  // Equal texts must give different results because each call uses a new vector. The vector
  // travels with the text, so both can still be read.
  const auto a = encryptedString("same"), b = encryptedString("same");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*plainString(*a), "same");
  EXPECT_EQ(*plainString(*b), "same");
}

TEST_F(StringCipherTest, Refusals) {
  EXPECT_FALSE(encryptedString(""));
  EXPECT_FALSE(plainString(""));
  // "hello" gives 32 digits: the vector and one block. Each case below breaks just one rule of
  // that form.
  const QString good = *encryptedString("hello");
  struct {
    const char *why;
    QString hex;
  } cases[] = {{"30 characters", good.left(30)},
               {"40 characters: 20 bytes, not a multiple of 8", good + QString(8, u'0')},
               {"odd length", good + u'0'},
               {"not hexadecimal", good.left(30) + "zz"},
               {"blank inside", good.left(16) + " " + good.mid(17)}};
  for (const auto &c : cases)
    EXPECT_FALSE(plainString(c.hex)) << c.why;

  // The buffer is split in two: the first half receives the cipher text, and the second half the
  // decrypted bytes, so input and output never overlap.
  unsigned char out[64];
  const unsigned char in[16] = {1};
  EXPECT_EQ(zarvoDES3Encrypt(in, 0, out, sizeof out), -1);
  EXPECT_EQ(zarvoDES3Encrypt(in, 9, out, 23), -1); // needs 16 + 8
  EXPECT_EQ(zarvoDES3Encrypt(in, 9, out, 24), 0);
  // 8 bytes hold the vector alone, with no block to decrypt.
  EXPECT_EQ(zarvoDES3Decrypt(out, 8, out + 32, 32), -1);
  EXPECT_EQ(zarvoDES3Decrypt(out, 20, out + 32, 32), -1);
  // The 24 bytes carry 16 bytes of text, so room for 15 is refused and 16 is just enough.
  EXPECT_EQ(zarvoDES3Decrypt(out, 24, out + 32, 15), -1);
  EXPECT_EQ(zarvoDES3Decrypt(out, 24, out + 32, 16), 0);
  EXPECT_EQ(out[32], 1);
}

TEST_F(StringCipherTest, KeyIsASetting) {
  const QString hex = *encryptedString("secret");
  // Another key: the text no longer comes back (or comes back as other bytes).
  writePrivateFile("other.key", "00112233445566778899aabbccddeeff0011223344556677");
  useKeyFile("other.key");
  // A wrong key may give no text or a wrong one, so the test only rules out the original.
  EXPECT_NE(plainString(hex).value_or("none"), "secret");
  // A missing or malformed key file: nothing is encrypted.
  for (const QByteArray &bad : {QByteArray("0011"), QByteArray("zz112233445566778899aabbccddeeff0011223344556677")}) {
    writePrivateFile("bad.key", bad);
    useKeyFile("bad.key");
    EXPECT_FALSE(encryptedString("x"));
  }
  useKeyFile("missing.key");
  EXPECT_FALSE(encryptedString("x"));
  EXPECT_FALSE(plainString(hex));
  // Without the variable only the settings folders count: never a copy in the tree.
  qunsetenv(kStringCipherKeyEnv);
  EXPECT_FALSE(stringCipherKeyPath().contains("/src/")) << stringCipherKeyPath().toStdString();
  // An empty path is accepted, since a machine need not have a key installed.
  if (!stringCipherKeyPath().isEmpty()) {
    EXPECT_TRUE(stringCipherKeyPath().startsWith("/etc/Tarvena/") ||
                stringCipherKeyPath().endsWith("/share/kova/string_cipher.key"));
  }
}

TEST_F(StringCipherTest, KeyFileIsReadOnlyWhenPrivate) {
  // The line end shows that a key file saved as an ordinary text line is accepted.
  const QByteArray key = QByteArray(kKeyHex) + "\n";
  // Encrypted with the key already in force. It can be read back in each round only because the
  // files below hold that same key.
  const QString good = *encryptedString("secret");
  struct Case {
    const char *name;
    std::function<void(const QString &path)> spoil;
  } cases[] = {
      {"readable by the group", [](const QString &p) { ::chmod(QFile::encodeName(p), 0640); }},
      {"readable by everyone", [](const QString &p) { ::chmod(QFile::encodeName(p), 0644); }},
      {"writable by everyone", [](const QString &p) { ::chmod(QFile::encodeName(p), 0602); }},
      {"a symbolic link to a private key",
       [this](const QString &p) {
         // The target keeps its private mode, so it is the link itself that must cause the
         // refusal.
         QFile::rename(p, tmp.path() + "/real.key");
         ::symlink(QFile::encodeName(tmp.path() + "/real.key"), QFile::encodeName(p));
       }},
      {"not a file", [](const QString &p) { QFile::remove(p); QDir().mkdir(p); }},
      {"too large to be a key", [key](const QString &p) {
         // The key digits stay intact at the start, and the added blanks only make the file
         // larger.
         QFile f(p);
         f.open(QIODevice::Append);
         f.write(QByteArray(300, ' '));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = tmp.path() + "/spoilt.key";
    // The round before may have left a file, a link or a folder at this path, so both ways of
    // removing are needed. real.key must go too, because QFile::rename does not replace an
    // existing file.
    QFile::remove(path);
    QDir(path).removeRecursively();
    QFile::remove(tmp.path() + "/real.key");
    writePrivateFile("spoilt.key", key);
    useKeyFile("spoilt.key");
    // Shows that the key is accepted before it is spoilt, so the refusals below come from the
    // change made by the case.
    EXPECT_EQ(plainString(good).value_or("none"), "secret"); // private: taken
    c.spoil(path);
    // Makes the cipher look at the file again; otherwise the key loaded a moment ago could still
    // be in use.
    reloadStringCipherKey();
    EXPECT_FALSE(encryptedString("x"));
    EXPECT_FALSE(plainString(good));
  }
  // Owned by another user (root may hand it over; others cannot make one).
  if (::geteuid() == 0) {
    writePrivateFile("theirs.key", key);
    ASSERT_EQ(::chown(QFile::encodeName(tmp.path() + "/theirs.key"), 65534, 65534), 0);
    useKeyFile("theirs.key");
    // root's own files pass, another user's do not
    EXPECT_FALSE(encryptedString("x"));
  }
}

TEST_F(StringCipherTest, AesAdaptersUseTheSupportCipher) {
  EXPECT_EQ(AESEncryptedString("pw").value_or("none"), *fakeAesEncrypt("pw"));
  EXPECT_EQ(AESDecryptedString(*fakeAesEncrypt("pw")).value_or("none"), "pw");
  EXPECT_FALSE(AESEncryptedString(""));
  EXPECT_FALSE(AESDecryptedString(""));
  EXPECT_FALSE(decryptUsingAES("abcd")); // no preshared-key decryption wired
  // Unwired, the support library's password protection is used: it round-trips.
  ProfileServices defaults;
  // Only the folder is set, so installing these services removes the test's own cipher functions
  // and leaves the built-in behaviour.
  defaults.appSupportDirectory = tmp.path();
  installProfileServices(defaults);
  const auto hex = AESEncryptedString("pw");
  ASSERT_TRUE(hex) << "support AES unavailable";
  // 32 digits are 16 bytes, a single AES block for this short text.
  EXPECT_EQ(hex->size(), 32);
  EXPECT_EQ(AESDecryptedString(*hex).value_or("none"), "pw");
  EXPECT_FALSE(decryptUsingAES("zz"));
}

} // namespace
} // namespace kova::profile::test

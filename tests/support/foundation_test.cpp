/*
 * Exercises the helpers for times, strings, name patterns, files, masking and object formatting by
 * comparing the text or the disk state that results. The file cases share a small log tree built
 * in a temporary home. Masking is checked in layers: first the test of a key, then the description
 * of a dictionary, then vendor data and formatted messages read back from the log, where the
 * question is whether a value gets written at all.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include <filesystem>

#include "platform/core/app_group.h"
#include "platform/temp_home.h"
#include "support/log_fixture.h"
#include "support/foundation/foundation_extensions.h"
#include "support/foundation/masked_dump.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/log/secret_mask.h"

namespace fs = std::filesystem;
using kova::test::TempHome;
using namespace kova::foundation;

namespace {

QString q(const fs::path &p) { return QString::fromStdString(p.string()); }

// Whole seconds are split by 3600 and 60 with the fraction dropped: 3725.9 gives 1h, and the 125
// left give 2m 5s. Leading units that are zero are left out, lower ones are kept, as in 1m 0s, and
// hours run on past 24.
TEST(FoundationTime, ConnectionTimeTexts) {
  struct Case {
    double seconds;
    const char *shortText;
    const char *spoken;
  } cases[] = {
      {3725.9, "1h 2m 5s", "1hrs 2mins 5secs"},
      {59, "59s", "59secs"},
      {60, "1m 0s", "1mins 0secs"},
      {0.7, "0s", "0secs"},
      {90000, "25h 0m 0s", "25hrs 0mins 0secs"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stringByFormattingVPNConnectionTime(c.seconds), c.shortText) << c.seconds;
    // This call takes no argument and speaks the time last formatted, so it must follow the line
    // above.
    EXPECT_EQ(accessiblityFormatedTime(), QString(c.spoken)) << c.seconds;
  }
}

TEST(FoundationTime, ElapsedAndLogNameTexts) {
  QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ(vpnConnectionTimeFormatString(now.addSecs(-26 * 3600), now), "26h:00m:00s");
  EXPECT_EQ(vpnConnectionTimeFormatString(now.addSecs(-(3600 + 61)), now), "01h:01m:01s");
  // A start 30 seconds in the future reads as zero, not as a negative time.
  EXPECT_EQ(vpnConnectionTimeFormatString(now.addSecs(30), now), "00h:00m:00s");
  QDateTime local(QDate(2024, 3, 2), QTime(14, 5, 9));
  EXPECT_EQ(logNameFormatString(local), "14_05_09");
  DateComponents c = dateComponents(local);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.weekday, 7); // a Saturday
  EXPECT_FALSE(stringWithDateFormattingStyle(local, DateFormatterStyle::Short, DateFormatterStyle::None).isEmpty());
}

TEST(FoundationStrings, EscapingAndDigest) {
  // The text is escaped byte by byte as UTF-8 with lowercase hex, so one accented letter becomes
  // %c3%a9. The slash is escaped too, which suits a single path component but not a whole path.
  EXPECT_EQ(stringByEscapingCharacters(QString::fromUtf8("a b/\xc3\xa9")), "a%20b%2f%c3%a9");
  EXPECT_EQ(stringByEscapingCharacters("Az09"), "Az09");
  EXPECT_EQ(stringByEscapingCharacters("%"), "%25");
  EXPECT_EQ(sha1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FoundationDictionaries, ValueForLabel) {
  QVariantMap row{{"label", "Serial"}, {"value", 42}};
  EXPECT_EQ(valueForLabel(row, "Serial"), QVariant(42));
  EXPECT_FALSE(valueForLabel(row, "Issuer"));
  // A row without a label matches nothing, not even an empty label.
  EXPECT_FALSE(valueForLabel(QVariantMap{{"value", 1}}, ""));
}

TEST(FoundationPatterns, NamesAreMatchedLiterally) {
  EXPECT_EQ(namePattern("KovaUI_", "log"), "^KovaUI_.*log$");
  EXPECT_EQ(namePattern("a.b", ""), "^a\\.b*$");
  QRegularExpression re(namePattern("a.b", "log"), QRegularExpression::CaseInsensitiveOption);
  EXPECT_TRUE(re.match("a.b_1.LOG").hasMatch());
  EXPECT_FALSE(re.match("axb_1.log").hasMatch()); // '.' in a name is not "any character"
  // An unescaped bracket would open a group that is not closed and make the pattern invalid.
  QRegularExpression paren(namePattern("(x", "log"));
  EXPECT_TRUE(paren.isValid());
}

// Builds a log tree with two names that differ in case, another log, an empty file and a file in a
// subfolder, so that a rule has something to hit and something to spare.
class FoundationFiles : public ::testing::Test {
protected:
  TempHome home_;
  fs::path dir() const { return home_.root() / "logs"; }
  void SetUp() override {
    fs::create_directories(dir() / "sub");
    TempHome::writeFile(dir() / "KovaUI_0.log", "zero");
    TempHome::writeFile(dir() / "kovaui_1.LOG", "one");
    TempHome::writeFile(dir() / "KovaPacketTunnel_0.log", "tunnel");
    TempHome::writeFile(dir() / "empty.log", "");
    TempHome::writeFile(dir() / "sub" / "nested.txt", "nested");
  }
};

TEST_F(FoundationFiles, RemoveByNameIgnoresCase) {
  EXPECT_TRUE(removeFilesMatchingName(q(dir()), "KovaUI_", "log"));
  EXPECT_FALSE(fs::exists(dir() / "KovaUI_0.log"));
  EXPECT_FALSE(fs::exists(dir() / "kovaui_1.LOG"));
  EXPECT_TRUE(fs::exists(dir() / "KovaPacketTunnel_0.log"));
  // An empty name is refused; as a pattern it would match each name that ends in log.
  EXPECT_FALSE(removeFilesMatchingName(q(dir()), "", "log"));
  EXPECT_FALSE(removeFilesMatchingName(q(dir() / "KovaPacketTunnel_0.log"), "K", "log"));
}

TEST_F(FoundationFiles, RemoveByExtensionWalksSubfolders) {
  EXPECT_TRUE(removeFilesMatchingExtension(q(dir()), "txt"));
  EXPECT_FALSE(fs::exists(dir() / "sub" / "nested.txt"));
  EXPECT_TRUE(fs::exists(dir() / "KovaUI_0.log"));
  EXPECT_FALSE(removeFilesMatchingExtension(q(dir()), ""));
}

TEST_F(FoundationFiles, CopyHelpers) {
  const fs::path out = home_.root() / "out";
  fs::create_directories(out);
  kova::Error err;
  // An empty source counts as a failure and leaves no file behind at the target.
  EXPECT_FALSE(copyFileToDir(q(dir() / "empty.log"), q(out), &err));
  EXPECT_FALSE(fs::exists(out / "empty.log"));
  EXPECT_TRUE(copyFileToDir(q(dir() / "KovaUI_0.log"), q(out)));
  EXPECT_EQ(TempHome::readFile(out / "KovaUI_0.log"), "zero");

  // A link planted among the logs is never followed into the copy.
  TempHome::writeFile(home_.root() / "private", "secret");
  fs::create_symlink(home_.root() / "private", dir() / "KovaPacketTunnel_9.log");
  const fs::path flat = home_.root() / "flat";
  fs::create_directories(flat);
  // A skipped link does not make the copy fail: the call still returns true.
  EXPECT_TRUE(copyFilesMatchingName(q(dir()), "KovaPacketTunnel_", "log", q(flat)));
  EXPECT_TRUE(fs::exists(flat / "KovaPacketTunnel_0.log"));
  EXPECT_FALSE(fs::exists(flat / "KovaPacketTunnel_9.log"));

  const fs::path tree = home_.root() / "tree";
  fs::create_directories(tree);
  EXPECT_TRUE(copyAllFilesToDirectory(q(dir()), q(tree)));
  EXPECT_EQ(TempHome::readFile(tree / "sub" / "nested.txt"), "nested");
  EXPECT_FALSE(fs::exists(tree / "KovaPacketTunnel_9.log"));
  // The target folder has to exist beforehand; the copy does not create it.
  EXPECT_FALSE(copyAllFilesToDirectory(q(dir()), q(tree / "missing")));

  auto names = contentsOfDirectory(q(dir()));
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->contains("sub"));
  EXPECT_FALSE(contentsOfDirectory(q(dir() / "KovaUI_0.log")));

  EXPECT_TRUE(createDirectory(q(home_.root() / "a" / "b")));
  EXPECT_TRUE(isDirectory(q(home_.root() / "a" / "b")));
  EXPECT_TRUE(removeDirectory(q(home_.root() / "a")));
  EXPECT_FALSE(fileExists(q(home_.root() / "a")));
  // Removing what is already gone is a failure with a message, so a caller that does not mind has
  // to ignore it.
  EXPECT_FALSE(removeFile(q(home_.root() / "a"), &err));
  EXPECT_FALSE(err.localizedDescription().isEmpty());
}

TEST(SecretMask, OneListCatchesEverySecretKey) {
  for (const char *key : {"PPK_VAL", "xauthpassword", "psk_encrypted", "ak_psk_encrypted", "password", "Password",
                          "psk", "PasswordParameter", "ppkValue", "encryptedPassword", "pin", "PIN", "m_psk",
                          "m_xauth_password", "userPIN", "smartcard_pin", "clientSecret", "m_ppkValue"}) {
    EXPECT_TRUE(kova::secrets::isSecretKey(key)) << key;
  }
  // Near misses: m_ping_retries and DPDPingRetryCount hold the letters pin inside ping, so a plain
  // substring search would mask too much.
  for (const char *key : {"PPK_ID", "username", "isPinBasedAuth", "m_ping_retries", "gateway", "pinServiceNameKey",
                          "DPDPingRetryCount", "LogLevel"}) {
    EXPECT_FALSE(kova::secrets::isSecretKey(key)) << key;
  }
  // The seven characters become four stars, so the mask does not give the length away.
  EXPECT_EQ(kova::secrets::loggable("psk", "hunter2"), "****");
  EXPECT_EQ(kova::secrets::loggable("user", "alice"), "alice");
}

TEST(SecretMask, NestedValuesMaskedFlagsKept) {
  // The password lies in a map inside a list inside a map, so masking has to go down through both
  // kinds of container.
  QVariantMap inner{{"password", "p@ss"}, {"name", "n"}};
  QVariantMap dict{{"gateways", QVariantList{inner}},
                   {"nested", QVariantMap{{"PPK_VAL", "ppk"}}},
                   {"isSavePasswordEnabled", true},
                   {"user", "alice"}};
  QString text = maskedDescription(dict);
  EXPECT_FALSE(text.contains("p@ss"));
  EXPECT_FALSE(text.contains("ppk\""));
  EXPECT_TRUE(text.contains("password = \"****\";") || text.contains("password = ****;")) << text.toStdString();
  // A true flag stays readable although its key contains the word password; the value prints as 1.
  EXPECT_TRUE(text.contains("isSavePasswordEnabled = 1;"));
  EXPECT_TRUE(text.contains("user = alice;"));
}

// Gives the log tests below a fixture name of their own; provider0 comes from the base and hands
// back the logged text.
class VendorDataLog : public kova::test::ProviderLogTest {};

TEST_F(VendorDataLog, SecretsNeverReachTheFile) {
  // The secret values share the marker secret- and the visible ones lack it, so a single search of
  // the log covers them all.
  QVariantMap vendor{{"PPK_VAL", "ppk-secret-1"},
                     {"xauthpassword", "xauth-secret-2"},
                     {"psk_encrypted", "a1b2c3-secret-3"},
                     {"ak_psk_encrypted", "d4e5f6-secret-4"},
                     {"PPK_ID", "ppk-id-visible"},
                     {"gateways", QVariantList{QVariantMap{{"password", "secret-5"}}}},
                     {"LogLevel", 5}};
  logVendorData(vendor);
  std::string text = provider0();
  EXPECT_NE(text.find("[INFO] -> foundation_extensions:logVendorData:"), std::string::npos) << text;
  EXPECT_NE(text.find("Vendor Data - {"), std::string::npos);
  EXPECT_NE(text.find("ppk-id-visible"), std::string::npos);
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  EXPECT_NE(text.find("****"), std::string::npos);
}

TEST_F(VendorDataLog, DictionaryWithoutSecretsLoggedUnchanged) {
  QVariantMap vendor{{"gateway", "192.0.2.1"}, {"LogLevel", 5}};
  logVendorData(vendor);
  EXPECT_NE(provider0().find("Vendor Data - " + describe(vendor).toStdString()), std::string::npos);
}

} // namespace

#include "support/foundation/log_format.h"

namespace {

TEST(LogFormat, ObjectPlaceholders) {
  QVariantMap dict{{"user", "alice"}, {"password", "pw-123"}};
  // Only %@ and %% are handled here; other placeholders such as %d stay in the text as they are.
  EXPECT_EQ(formatObjects("plain %d %s", {}), "plain %d %s");
  EXPECT_EQ(formatObjects("100%% of %@", {"x"}), "100% of x");
  EXPECT_EQ(formatObjects("%@ and %@", {"one"}), "one and (null)");
  // objectArgs wraps the list so that it fills one placeholder as a whole, instead of its items
  // being spread over several.
  EXPECT_EQ(formatObjects("list %@", objectArgs(QVariantList{1, "b"})), "list (\n    1,\n    b\n)");
  QString d = formatObjects("dict %@", {dict});
  EXPECT_TRUE(d.startsWith("dict {\n"));
  EXPECT_FALSE(d.contains("pw-123"));
}

TEST_F(VendorDataLog, ObjectFormatLogsMaskedDescription) {
  QVariantMap dict{{"user", "alice"}, {"psk", "psk-secret-9"}};
  // The %d passes through untouched and %% becomes one percent sign, hence the expected ending at
  // %d%.
  QVLOG_OBJ(kLogDebug, kLogModuleProduct, "config %@ at %d%%", dict);
  std::string text = provider0();
  EXPECT_NE(text.find("[DEBUG] -> foundation_test:TestBody:"), std::string::npos) << text;
  EXPECT_NE(text.find("user = alice;"), std::string::npos);
  EXPECT_NE(text.find("at %d%\n"), std::string::npos);
  EXPECT_EQ(text.find("psk-secret-9"), std::string::npos);
  // Level 4 shuts out debug messages, so this one must not reach the file.
  set_log_level(4);
  QVLOG_OBJ(kLogDebug, kLogModuleProduct, "dropped %@", dict);
  EXPECT_EQ(provider0().find("dropped"), std::string::npos);
}

} // namespace

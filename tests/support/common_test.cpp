/*
 * Pins the outward behaviour of the common helpers: dictionary comparison, fixed names, interface
 * addresses, the bridge log print, string conversions and the shared defaults. Cases that write
 * files first create a TempHome and then go through the log or defaults code itself. The
 * conversions report success through a bool that the caller passes in, because an empty result
 * alone is ambiguous.
 */
#include <gtest/gtest.h>

#include "platform/core/app_group.h"
#include "platform/temp_home.h"
#include "support/common/qv_common_utils.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

using kova::test::TempHome;

namespace {

TEST(QVCommonUtils, DictionaryComparison) {
  QVariantMap a{{"k", 1}, {"s", "x"}};
  QVariantMap b = a;
  EXPECT_FALSE(QVCommonUtils::compareIfTwoDictsAreDifferent(a, b));
  b["k"] = 2;
  EXPECT_TRUE(QVCommonUtils::compareIfTwoDictsAreDifferent(a, b));
  b = a;
  b["extra"] = true;
  EXPECT_TRUE(QVCommonUtils::compareIfTwoDictsAreDifferent(a, b));
  // False is also the answer when one side is not a dictionary or both are null, so false is no
  // proof that the two are equal.
  EXPECT_FALSE(QVCommonUtils::compareIfTwoDictsAreDifferent(a, QVariant(QStringLiteral("text"))));
  EXPECT_FALSE(QVCommonUtils::compareIfTwoDictsAreDifferent(QVariant(), QVariant()));
}

TEST(QVCommonUtils, FixedNames) {
  EXPECT_EQ(QVCommonUtils::appGroupIdentifier(), kova::platform::kAppGroupIdentifier);
  EXPECT_STREQ(QVCommonUtils::kKovaAuthPassword, "xauthpassword");
  EXPECT_STREQ(KeychainConfiguration::serviceName, "ZarvoKova");
  EXPECT_STREQ(KeychainConfiguration::pinServiceName, "ZarvoKovaPIN");
  auto user = QVCommonUtils::currentLoggedInUserName();
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->isEmpty());
}

// An empty list is the one answer for loopback, an unknown name and an empty name, so a caller
// cannot tell these apart.
TEST(QVCommonUtils, LoopbackAndUnknownInterfacesHaveNoAddresses) {
  EXPECT_TRUE(QVCommonUtils::getIFAddresses("lo").isEmpty());
  EXPECT_TRUE(QVCommonUtils::getIFAddresses("no-such-if0").isEmpty());
  EXPECT_TRUE(QVCommonUtils::getIFAddresses("").isEmpty());
}

TEST(QVCommonUtils, BridgePrintWritesFirstTextOnly) {
  TempHome home;
  // Logger state outlives a test, so it is reset before the component is chosen and again at the
  // end, while the temporary home still exists.
  Logger::resetForTesting();
  set_log_component(1);
  QVCommonUtils::KovaBridgeDebugPrint(4, 0x100, {"first 100%", "second"});
  QVCommonUtils::KovaBridgeDebugPrint(4, 0x100, {});
  auto dir = QVCommonUtils::appGroupContainerURLForLogs();
  ASSERT_TRUE(dir);
  std::string text = TempHome::readFile(dir->toStdString() + "/KovaUI_0.log");
  EXPECT_NE(text.find("ConstantUtils:QVDebugPrintForBridge:26 first 100%\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos);
  Logger::resetForTesting();
}

TEST(C_STLCFAdapter, Conversions) {
  bool ok = false;
  EXPECT_EQ(C_STLCFAdapter::stringToCFString("caf\xc3\xa9", &ok), QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(C_STLCFAdapter::stringToCFString("bad\xff", &ok).isEmpty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(C_STLCFAdapter::wstringToCFString(L"\U0001F600x", &ok), QString::fromUtf8("\xf0\x9f\x98\x80x"));
  EXPECT_TRUE(ok);
  // 0x110000 is one past U+10FFFF, the last Unicode code point, so it has no encoding.
  std::wstring bad(1, static_cast<wchar_t>(0x110000));
  C_STLCFAdapter::wstringToCFString(bad, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(C_STLCFAdapter::CFStringTostring(QString::fromUtf8("\xe2\x82\xac"), &ok), "\xe2\x82\xac");
  EXPECT_TRUE(ok);
  // An empty string converts to an empty string, successfully.
  EXPECT_EQ(C_STLCFAdapter::CFStringTostring(QString(), &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(C_STLCFAdapter::CFStringTowstring(QString::fromUtf8("\xf0\x9f\x98\x80"), &ok), std::wstring(L"\U0001F600"));
  EXPECT_TRUE(ok);
  // 0xD800 is half of a surrogate pair; alone it has no UTF-8 form, so the result is empty and the
  // flag is false.
  EXPECT_EQ(C_STLCFAdapter::CFStringTostring(QString(QChar(0xD800)), &ok), "");
  EXPECT_FALSE(ok);
}

} // namespace

#include "support/common/shared_defaults_qt.h"

namespace {

TEST(SharedDefaultsQt, VariantsRoundTripThroughTheSharedFile) {
  TempHome home;
  using namespace kova::support;
  EXPECT_TRUE(setSharedDefaultsValue("LogStatus", QStringLiteral("0")));
  EXPECT_TRUE(setSharedDefaultsValue("lastErrorCode", -14983));
  EXPECT_TRUE(setSharedDefaultsValue("doXAuthPrompt", true));
  EXPECT_FALSE(setSharedDefaultsValue("list", QVariantList{1}));
  EXPECT_EQ(sharedDefaultsValue("LogStatus"), QVariant(QStringLiteral("0")));
  // The stored type survives too: the text 0 comes back as a string, not as a number.
  EXPECT_EQ(sharedDefaultsValue("LogStatus").typeId(), QMetaType::QString);
  EXPECT_EQ(sharedDefaultsValue("lastErrorCode").toLongLong(), -14983);
  EXPECT_EQ(sharedDefaultsValue("doXAuthPrompt"), QVariant(true));
  EXPECT_FALSE(sharedDefaultsValue("missing").isValid());
  EXPECT_TRUE(removeSharedDefaultsValue("doXAuthPrompt"));
  EXPECT_FALSE(sharedDefaultsValue("doXAuthPrompt").isValid());
}

} // namespace

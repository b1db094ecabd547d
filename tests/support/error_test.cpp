/*
 * Holds the lookups that turn numeric codes into errors and screen texts to an expected set of
 * answers. Engine codes are mapped to product codes, a product code selects a row of texts, and
 * the resulting error carries those words in its userInfo. The connection texts start from a state
 * and take an optional code, cause and captive portal flag. Results that may be missing are
 * asserted before they are read, since going on would dereference nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/errors/connection_texts.h"
#include "support/errors/product_error_codes.h"
#include "support/errors/qv_error.h"

namespace {

using kova::Error;

// One expected row: after the domain come the description, the recovery advice and the connection
// log text. An empty recovery string means that the lookup must give an empty text.
struct TextCase {
  int32_t code;
  const char *domain;
  const char *description;
  const char *recovery;
  const char *log;
};

// A spread of rows, including the odd spellings and trailing blanks the texts carry.
const TextCase kTexts[] = {
    {-1, "KovaErrorDomainGeneral", "Unknown error occured.", "Contact your network administrator.", "Unknown error occured"},
    {-2, "KovaErrorDomainConfig", "User authentication failed.", "Verify username/password.", "User authentication failed"},
    {-11, "KovaErrorDomainVPN", "There is no certificate in keychain.", "Contact your network administrator.", "No certificate found in key chain"},
    {-13, "KovaErrorDomainUI", "Invalid server address.", "Contact to network administrator.", "Server address is invalid"},
    {-17, "KovaErrorDomainNetwork", "Captive portal network detected.", "Login to captive portal and connect to VPN.", "Captive Portal Network detected"},
    {-19, "KovaErrorDomainUI", "User declined login agreement.", "", "User declined login agreement"},
    {-22, "KovaErrorDomainGeneral", "System memory low.", "", "Failed to allocate memory"},
    {-29, "KovaErrorDomainLogs", "Failed to send logs.", "Attach generated logs manually and send to network administrator.", "Failed to send generated log file"},
    {-32, "KovaErrorDomainConfig", "Profile download failed", "Invalid configuration,CC Compliance not met", "Invalid configuration"},
    {-34, "KovaMessageDomainConnectionLog", "Error in clearing logs", "Could not clear the log files. Please try again.", "Error in clearing logs"},
    {-36, "KovaErrorDomainVPN", "Conflicting VPN route detected", "Reconnect VPN ", "Conflicting VPN route detected"},
    {1, "KovaMessageDomainConnectionLog", "VPN configuration downloaded successfully", "", "VPN configuration downloaded successfully"},
    {2, "KovaMessageDomainConnectionLog", "VPN connection established succesfully", "VPN connection established succesfully", "VPN connection established succesfully"},
    {10, "KovaMessageDomainConnectionLog", "VPN disconnected- Session timed out", "Connect manually.", "VPN disconnected- Session timed out."},
    {12, "KovaErrorDomainVPN", "VPN configuration changed.", "", "VPN configuration changed internally"},
    {16, "KovaMessageDomainConnectionLog", "Logs generated successfully.", "Check default mail client for logs.", "Logs generated successfully"},
    {20, "KovaMessageDomainConnectionLog", "Reauth in Rekey done", "Reauth in Rekey done", "Reauth in Rekey done"},
};

TEST(QVError, TextsForATableOfCodes) {
  for (const auto &c : kTexts) {
    auto e = QVError::errorWithCode(c.code);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->domain, c.domain) << c.code;
    EXPECT_EQ(e->code, c.code);
    // The four entries are description, recovery, log text and status code; an added key fails
    // here and needs its own check.
    EXPECT_EQ(e->userInfo.size(), 4);
    EXPECT_EQ(e->userInfo.value(kova::kLocalizedDescriptionKey).toString(), c.description) << c.code;
    EXPECT_EQ(e->userInfo.value(kova::kLocalizedRecoverySuggestionErrorKey).toString(), c.recovery) << c.code;
    EXPECT_EQ(e->userInfo.value(kova::kConnectionLogStringKey).toString(), c.log) << c.code;
    EXPECT_EQ(e->userInfo.value(kova::kStatusCodeKey).toInt(), c.code);
    EXPECT_EQ(e->localizedDescription(), c.description);
  }
}

// Every product code the provider can publish reads as an error with words a person meets.
TEST(QVError, EveryProductCodeHasTexts) {
  // The range is half open: kErrMaxError is the end mark and is not looked up.
  for (int32_t code = kErrRTOS; code < kErrMaxError; ++code) {
    SCOPED_TRACE(code);
    const std::optional<kova::Error> e = QVError::errorWithIKECode(code);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->localizedDescription().trimmed().isEmpty());
  }
}

// Codes run from -36 to 20 without 0, so 56 rows are looked up. Comparing the row's own code
// catches a row inserted or moved out of place, which would give its neighbours the wrong texts.
TEST(QVError, EveryRowHasItsOwnCode) {
  for (int32_t code = -36; code <= 20; ++code) {
    if (code == 0) continue;
    const ZarvoCodeDescription *row = QVError::getCodeDescription(code);
    ASSERT_NE(row, nullptr) << code;
    EXPECT_EQ(row->code, code);
    EXPECT_NE(row->description, nullptr);
    EXPECT_NE(row->connectionLog, nullptr);
  }
}

TEST(QVError, CodeZeroReadsAsTheUnknownError) {
  auto zero = QVError::errorWithCode(0);
  auto one = QVError::errorWithCode(-1);
  ASSERT_TRUE(zero && one);
  EXPECT_EQ(zero->domain, one->domain);
  // The error's code becomes -1 while the status code entry keeps the 0 that was asked for, so the
  // two can differ.
  EXPECT_EQ(zero->code, -1);
  EXPECT_EQ(zero->localizedDescription(), one->localizedDescription());
  EXPECT_EQ(zero->userInfo.value(kova::kStatusCodeKey).toInt(), 0);
  EXPECT_EQ(one->userInfo.value(kova::kStatusCodeKey).toInt(), -1);

  // The status lookup does have a row for 0, with a domain but no description; a caller must test
  // the pointer before using the text.
  const ZarvoCodeDescription *status0 = QVError::getStatusDescription(0);
  ASSERT_NE(status0, nullptr);
  EXPECT_STREQ(status0->domain, "KovaErrorDomainGeneral");
  EXPECT_EQ(status0->description, nullptr);
}

TEST(QVError, TableBounds) {
  EXPECT_TRUE(QVError::errorWithCode(-36));
  EXPECT_FALSE(QVError::errorWithCode(-37));
  EXPECT_TRUE(QVError::errorWithCode(20));
  EXPECT_FALSE(QVError::errorWithCode(21));
  // The extremes matter because negating INT32_MIN overflows; the range has to be checked before a
  // code is turned into an index.
  EXPECT_FALSE(QVError::errorWithCode(INT32_MIN));
  EXPECT_FALSE(QVError::errorWithCode(INT32_MAX));
  // Row n holds code -(n + 1): index 5 gives -6, index 35 would give -36, and 36 is past the end.
  EXPECT_EQ(QVError::getErrorDescription(5)->code, -6); // a non-negative code is a row index
  EXPECT_EQ(QVError::getErrorDescription(36), nullptr);
  EXPECT_EQ(QVError::getStatusDescription(-1), nullptr);
  EXPECT_TRUE(QVError::isErrorStatusCode(0));
  EXPECT_FALSE(QVError::isErrorStatusCode(1));
  // A status past the last row gives an empty dictionary, so looking up a key in it yields an
  // invalid value.
  EXPECT_TRUE(QVError::getMessageInfoDictionaryForStatus(21).isEmpty());
  EXPECT_EQ(QVError::getMessageInfoDictionaryForStatus(3).value(kova::kConnectionLogStringKey).toString(),
            "VPN connection disconnected");
}

// Several engine codes share one product code: -14996, -14995 and -14993 all become -23. The
// result can also be a positive status, as -14970 becomes 10, whose text says that the session
// timed out.
TEST(QVError, EngineCodesMapToProductCodes) {
  const std::pair<int32_t, int32_t> cases[] = {
      {-14999, -1}, {-14998, -1}, {-14997, -22}, {-14996, -23}, {-14995, -23}, {-14994, -9},
      {-14993, -23}, {-14984, -23}, {-14983, -18}, {-14982, -8}, {-14981, -23}, {-14976, -23},
      {-14975, -24}, {-14974, -27}, {-14973, -19}, {-14972, -27}, {-14971, -1}, {-14970, 10},
      {-14969, -23}, {-14968, -30}, {-14967, -1}, {-14964, -1}, {-14963, -33}, {-14962, -30},
  };
  for (const auto &[engine, product] : cases) {
    auto e = QVError::errorWithIKECode(engine);
    ASSERT_TRUE(e) << engine;
    EXPECT_EQ(e->code, product) << engine;
  }
  auto timeout = QVError::errorWithIKECode(-14970);
  EXPECT_EQ(timeout->localizedDescription(), "VPN disconnected- Session timed out");
  // -14961 and -15000 lie just outside the mapped range. 0 and -1 are accepted by errorWithCode
  // but not here, so the two kinds of code must not be mixed.
  for (int32_t outside : {-14961, -15000, 0, -1}) {
    EXPECT_FALSE(QVError::errorWithIKECode(outside)) << outside;
  }
}

// System codes keep their number, with no mapping to product codes. The OS status error has an
// empty userInfo, whereas the POSIX one has to offer a description.
TEST(QVError, SystemErrors) {
  Error os = QVError::errorWithOSStatus(-25300);
  EXPECT_EQ(os.domain, "NSOSStatusErrorDomain");
  EXPECT_EQ(os.code, -25300);
  EXPECT_TRUE(os.userInfo.isEmpty());
  Error px = QVError::errorWithPosixCode(ENOENT);
  EXPECT_EQ(px.code, ENOENT);
  EXPECT_FALSE(px.localizedDescription().isEmpty());
}

// Every state has each of its texts, and every product error code a banner title, a detail line
// and advice; the provider's cause, when given, is the detail and the code's text stays the
// title, its advice the advice.
TEST(ConnectionTexts, EveryStateAndEveryProductCodeHasItsWords) {
  for (kova::VpnState state : kova::kAllVpnStates) {
    SCOPED_TRACE(kova::vpnStateName(state).toStdString());
    const kova::ConnectionTexts t = kova::connectionTexts(state);
    // Null is checked on its own because EXPECT_STRNE treats a null pointer and an empty string as
    // different and would let null pass.
    for (const char *text : {t.status, t.hint, t.buttonHelp, t.announcement, t.notification}) {
      ASSERT_NE(text, nullptr);
      EXPECT_STRNE(text, "");
    }
    EXPECT_TRUE(t.bannerTitle.isEmpty()); // no reason, no banner
  }
  for (int32_t code = kErrRTOS; code < kErrMaxError; ++code) {
    SCOPED_TRACE(code);
    const kova::ConnectionTexts t = kova::connectionTexts(kova::VpnState::Disconnected, code);
    EXPECT_FALSE(t.bannerTitle.trimmed().isEmpty());
    EXPECT_FALSE(t.bannerDetail.trimmed().isEmpty());
    EXPECT_FALSE(t.bannerAdvice.trimmed().isEmpty());
    EXPECT_EQ(t.bannerDetail, t.bannerAdvice); // without a cause the detail says what to do
    // The same state and code with a cause added: only the detail may change, so title and advice
    // are compared with the first result.
    const kova::ConnectionTexts told =
        kova::connectionTexts(kova::VpnState::Disconnected, code, QStringLiteral("No answer from 192.0.2.1"));
    EXPECT_EQ(told.bannerTitle, t.bannerTitle);
    EXPECT_EQ(told.bannerDetail, QStringLiteral("No answer from 192.0.2.1"));
    EXPECT_EQ(told.bannerAdvice, t.bannerAdvice);
  }
}

// Behind a captive portal only a tunnel that is not there yet is told to sign in to the network.
TEST(ConnectionTexts, TheCaptivePortalHintOnlyWhileNoTunnelIsUnderWay) {
  for (kova::VpnState state : kova::kAllVpnStates) {
    const bool idle = state == kova::VpnState::Invalid || state == kova::VpnState::Disconnected;
    // Comparing with idle tests both directions at once: Invalid and Disconnected must show this
    // hint and the other states must not. QString makes it a comparison of text, not of pointers.
    EXPECT_EQ(QString::fromLatin1(kova::connectionTexts(state, 0, {}, true).hint) ==
                  QLatin1String("SIGN IN TO NETWORK FIRST"),
              idle)
        << kova::vpnStateName(state).toStdString();
  }
}

} // namespace

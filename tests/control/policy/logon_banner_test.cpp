// The logon banner's setting and decision over a fake clock and in-memory user defaults.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "control/policy/logon_banner_setting.h"
#include "control/vpn/control_test_support.h"

using namespace kova::control;
using kova::control::test::MemorySettings;
using kova::profile::KovaProfile;

namespace {

// Checks when the logon banner is due, with time and stored settings both in the test's hands. A
// profile built here goes first to initializeWithKovaProfile, which takes over the reappear
// interval, and then to decide, which gives either an answer code or the message to show. The last
// acceptance travels between setting and test as text under one key in the in-memory defaults, so
// a test can plant it, read it back or see it removed. Moving the clock member moves the setting's
// time as well.
KovaProfile profileWith(const QString &banner, const QString &reappear) {
  QVariantMap attributes{{"name", "Lab"}};
  // A null string leaves the attribute out, while an empty one is stored, so the "no text" and
  // "empty text" rows cover a missing and a blank attribute.
  if (!banner.isNull())
    attributes.insert(kBannerMessageAttribute, banner);
  if (!reappear.isNull())
    attributes.insert(kBannerReappearAttribute, reappear);
  return KovaProfile({kova::profile::Controller("192.0.2.1", "10.20.0.1", "Lab")},
                     {kova::profile::AuthProfile("staff", "Staff")}, attributes);
}

struct Banner : ::testing::Test {
  MemorySettings defaults;
  QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, QTimeZone::utc());
  // The lambda reads the clock member at each call, so assigning to it is enough to move time.
  // Defaults and clock are declared first because the setting refers to both.
  LogonBannerSetting setting{&defaults, [this] { return clock; }};
  // Writes seconds since the epoch with six decimals, the form the setting itself stores: 300
  // seconds ago gives "1799999700.000000".
  void acceptedSecondsAgo(double s) {
    defaults.values[kLastUserAcceptedLogonBannerTimeKey] =
        QString::asprintf("%f", double(clock.toSecsSinceEpoch()) - s);
  }
};

TEST_F(Banner, DecisionTable) {
  struct Case {
    const char *name;
    QString banner, reappear;
    std::optional<double> acceptedAgo; // none: never accepted
    QString stored;                    // a raw stored value instead
    std::optional<unsigned> answer;    // none: the page is shown
  } cases[] = {
      {"no text", QString(), "5", 10.0, {}, kLogonBannerNoText},
      {"empty text", "", "5", std::nullopt, {}, kLogonBannerNoText},
      {"never accepted: due", "<b>Hi</b>", "5", std::nullopt, {}, std::nullopt},
      {"accepted 300 s ago, 5 minutes: not due", "<b>Hi</b>", "5", 300.0, {}, kLogonBannerNotDue},
      {"accepted 301 s ago, 5 minutes: due", "<b>Hi</b>", "5", 301.0, {}, std::nullopt},
      {"reappear 0: due at every connection", "<b>Hi</b>", "0", 1.0, {}, std::nullopt},
      {"reappear not a number counts as 0", "<b>Hi</b>", "soon", 1.0, {}, std::nullopt},
      {"stored 0.000000 counts as never", "<b>Hi</b>", "5", std::nullopt, "0.000000", std::nullopt},
      {"stored negative counts as never", "<b>Hi</b>", "5", std::nullopt, "-12.5", std::nullopt},
      {"stored garbage counts as never", "<b>Hi</b>", "5", std::nullopt, "yesterday", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the rows, so an acceptance left by one row would make the next
    // "never accepted" row fail.
    defaults.values.clear();
    if (c.acceptedAgo)
      acceptedSecondsAgo(*c.acceptedAgo);
    if (!c.stored.isEmpty())
      defaults.values[kLastUserAcceptedLogonBannerTimeKey] = c.stored;
    const KovaProfile p = profileWith(c.banner, c.reappear);
    setting.initializeWithKovaProfile(p);
    const auto d = setting.decide(p);
    EXPECT_EQ(d.answer, c.answer);
    if (!d.answer) {
      EXPECT_EQ(d.message, c.banner);
    }
  }
}

TEST_F(Banner, AgreeingStoresTheTimeAndResetForgetsIt) {
  const KovaProfile p = profileWith("<p>Authorised use only</p>", "60");
  setting.initializeWithKovaProfile(p);
  EXPECT_DOUBLE_EQ(setting.reappearMinutes(), 60.0);
  EXPECT_FALSE(setting.decide(p).answer); // due: never accepted
  setting.updateUserAgreement();
  EXPECT_EQ(defaults.values.value(kLastUserAcceptedLogonBannerTimeKey).toString(), "1800000000.000000");
  EXPECT_EQ(setting.lastUserAcceptedTime(), clock);
  // 60 minutes are 3600 seconds. At exactly that age the banner is not yet due; the one second
  // added below makes it due.
  clock = clock.addSecs(3600);
  EXPECT_EQ(setting.decide(p).answer, kLogonBannerNotDue);
  clock = clock.addSecs(1);
  EXPECT_FALSE(setting.decide(p).answer);
  setting.resetSettings();
  EXPECT_FALSE(defaults.values.contains(kLastUserAcceptedLogonBannerTimeKey));
  EXPECT_FALSE(setting.lastUserAcceptedTime());
}

TEST_F(Banner, AProfileWithoutTextKeepsTheBannerAwayAfterAnAcceptance) {
  setting.initializeWithKovaProfile(profileWith(QString(), QString()));
  EXPECT_DOUBLE_EQ(setting.reappearMinutes(), LogonBannerSetting::kNoBannerReappearMinutes);
  EXPECT_TRUE(setting.canDisplayLogonBanner()); // never accepted
  setting.updateUserAgreement();
  // Thirty years are about 15.8 million minutes, so the interval used without a text has to be
  // longer than that.
  clock = clock.addYears(30);
  EXPECT_FALSE(setting.canDisplayLogonBanner());
}

} // namespace

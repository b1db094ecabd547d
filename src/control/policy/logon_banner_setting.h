// The logon banner's setting: whether the banner is due before a connection (it reappears only
// after the profile's number of minutes) and when the user last accepted it. The acceptance
// time is kept in the user defaults under "LastUserAcceptedLogonBannerTime" as "%f" seconds
// since 1970; the reappearance time lives in this object and is read from the profile at each
// connection start.
//
// Threads: one thread (the main thread). The settings store is borrowed and outlives this
// object; the clock is injected so the decision can be tested.
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

#include "profile/model/kova_profile.h"
#include "profile/model/profile_services.h"

namespace kova::control {

// Answers of the banner page and of the decision before it.
enum LogonBannerAnswer : unsigned {
  kLogonBannerNoText = 2,   // the profile has no banner text
  kLogonBannerAgreed = 28,  // the user agreed
  kLogonBannerDeclined = 44, // the user declined
  kLogonBannerNotDue = 64,  // accepted recently enough
};

inline constexpr const char *kLastUserAcceptedLogonBannerTimeKey = "LastUserAcceptedLogonBannerTime";
inline constexpr const char *kBannerMessageAttribute = "kova_banner_message";
inline constexpr const char *kBannerReappearAttribute = "kova_banner_message_reappear_timeout";

class LogonBannerSetting {
public:
  // The reappearance time of a profile without banner text: never due again once accepted.
  static constexpr double kNoBannerReappearMinutes = 2147483647.0;

  explicit LogonBannerSetting(kova::profile::SettingsStore *userDefaults,
                              std::function<QDateTime()> clock = {});

  void initializeWithKovaProfile(const kova::profile::KovaProfile &profile);
  double reappearMinutes() const { return reappearMinutes_; }

  // None when nothing is stored or the stored value is not a positive number.
  std::optional<QDateTime> lastUserAcceptedTime() const;
  void updateUserAgreement();
  void saveLastUserAcceptedTimeToUserDefaults(const std::optional<QDateTime> &time);
  bool canDisplayLogonBanner() const;
  void resetSettings();

  // The decision before a connection: the banner text of the profile, or the answer that
  // lets the connection go on at once (kLogonBannerNoText, kLogonBannerNotDue).
  struct Decision {
    std::optional<unsigned> answer; // set: no page; none: show `message`
    QString message;
  };
  Decision decide(const kova::profile::KovaProfile &profile) const;

  // The profile's banner text ("" when none).
  static QString bannerMessage(const kova::profile::KovaProfile &profile);

private:
  QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTimeUtc(); }

  kova::profile::SettingsStore *userDefaults_;
  std::function<QDateTime()> clock_;
  double reappearMinutes_ = 0;
};

} // namespace kova::control

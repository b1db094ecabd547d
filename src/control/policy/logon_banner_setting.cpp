/*
 * Decides whether the logon banner must be shown before a connection, by comparing the time since
 * the stored acceptance with the profile's reappearance time. initializeWithKovaProfile has to run
 * before decide for the same profile: decide takes the text from its argument but the minutes from
 * the last initialization, and they start at 0. Accepting or resetting only changes the stored
 * time, which the next decision reads back.
 */
#include "control/policy/logon_banner_setting.h"

#include <QLocale>
#include <QTimeZone>

#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"

namespace kova::control {

namespace {

constexpr int32_t kModule = 0x2000000;

void log(int level, const QString &text) { QVCommonUtils::KovaBridgeDebugPrint(level, kModule, {text}); }

QString longText(const QDateTime &t) { return QLocale::c().toString(t.toLocalTime(), QLocale::LongFormat); }

// The numeric value of a leading number in the text (0 when there is none), as the profile's
// texts are read elsewhere: "15", " 2.5min" and "abc" give 15, 2.5 and 0.
double leadingNumber(const QString &text) {
  const QString t = text.trimmed();
  qsizetype end = 0;
  bool digits = false;
  if (end < t.size() && (t[end] == u'+' || t[end] == u'-'))
    ++end;
  while (end < t.size() && t[end].isDigit()) {
    ++end;
    digits = true;
  }
  if (end < t.size() && t[end] == u'.') {
    ++end;
    while (end < t.size() && t[end].isDigit()) {
      ++end;
      digits = true;
    }
  }
  // A lone sign or point has no digits and gives 0, while ".5" gives 0.5. Exponents are not
  // consumed, so "1e3" reads as 1.
  if (!digits)
    return 0;
  bool ok = false;
  const double v = t.left(end).toDouble(&ok);
  return ok ? v : 0;
}

} // namespace

LogonBannerSetting::LogonBannerSetting(kova::profile::SettingsStore *userDefaults, std::function<QDateTime()> clock)
    : userDefaults_(userDefaults), clock_(std::move(clock)) {}

QString LogonBannerSetting::bannerMessage(const kova::profile::KovaProfile &profile) {
  return profile.getAttributeForKey(QString::fromLatin1(kBannerMessageAttribute)).toString();
}

void LogonBannerSetting::initializeWithKovaProfile(const kova::profile::KovaProfile &profile) {
  // The text decides first: without it, any reappearance time in the profile is ignored.
  if (bannerMessage(profile).isEmpty()) {
    reappearMinutes_ = kNoBannerReappearMinutes;
    return;
  }
  reappearMinutes_ =
      leadingNumber(profile.getAttributeForKey(QString::fromLatin1(kBannerReappearAttribute)).toString());
}

std::optional<QDateTime> LogonBannerSetting::lastUserAcceptedTime() const {
  if (!userDefaults_)
    return std::nullopt;
  const QString text = userDefaults_->value(QString::fromLatin1(kLastUserAcceptedLogonBannerTimeKey)).toString();
  if (text.isEmpty())
    return std::nullopt;
  const double seconds = leadingNumber(text);
  // Zero, negative or non-numeric text counts as never accepted, which makes the banner due. A
  // stored "1700000000.250000" becomes 1700000000250 ms.
  if (!(seconds > 0))
    return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0), QTimeZone::utc());
}

void LogonBannerSetting::saveLastUserAcceptedTimeToUserDefaults(const std::optional<QDateTime> &time) {
  if (!userDefaults_)
    return;
  const QString k = QString::fromLatin1(kLastUserAcceptedLogonBannerTimeKey);
  if (time) {
    const double seconds = double(time->toMSecsSinceEpoch()) / 1000.0;
    log(kLogInfo, QStringLiteral("Saving logon banner user accepted time(%1) - %2")
                      .arg(seconds, 0, 'f', 6)
                      .arg(longText(*time)));
    // The decimal point is written whatever the user's locale, as leadingNumber needs it to keep
    // the fraction.
    userDefaults_->setValue(k, QString::asprintf("%f", seconds));
  } else {
    log(kLogInfo, QStringLiteral("Removing last user accepted time"));
    // With the key gone, lastUserAcceptedTime gives none and the banner is due at the next
    // decision.
    userDefaults_->remove(k);
  }
  userDefaults_->sync();
}

void LogonBannerSetting::updateUserAgreement() { saveLastUserAcceptedTimeToUserDefaults(now()); }

void LogonBannerSetting::resetSettings() { saveLastUserAcceptedTimeToUserDefaults(std::nullopt); }

bool LogonBannerSetting::canDisplayLogonBanner() const {
  const auto last = lastUserAcceptedTime();
  if (!last) {
    log(kLogInfo, QStringLiteral("Displaying logon banner. User has not accepted logon banner before"));
    return true;
  }
  const QDateTime current = now();
  const double elapsed = double(last->msecsTo(current)) / 1000.0;
  // Strictly greater: with 15 minutes the limit is 900 seconds, so exactly 900.000 is not yet due
  // and 900.001 is. A clock set back behind the acceptance gives a negative difference, which is
  // not due for a reappearance time of 0 or more.
  const bool due = elapsed > 60.0 * reappearMinutes_;
  log(kLogInfo, QStringLiteral("%1 logon banner. Reappear time - %2 minutes, last accepted - %3, now - %4, "
                               "difference - %5 seconds")
                    .arg(due ? QStringLiteral("Displaying") : QStringLiteral("Not displaying"))
                    .arg(reappearMinutes_, 0, 'f', 2)
                    .arg(longText(*last), longText(current))
                    .arg(elapsed, 0, 'f', 3));
  return due;
}

LogonBannerSetting::Decision LogonBannerSetting::decide(const kova::profile::KovaProfile &profile) const {
  const QString message = bannerMessage(profile);
  // Checked before the stored time, so a profile without text never reaches the due test or its
  // log lines.
  if (message.isEmpty())
    return {kLogonBannerNoText, {}};
  if (!canDisplayLogonBanner())
    return {kLogonBannerNotDue, {}};
  return {std::nullopt, message};
}

} // namespace kova::control

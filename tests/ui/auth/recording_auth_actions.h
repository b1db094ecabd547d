// A recording AuthenticationActions for the sign-in page tests: every call is written to
// `calls`; the PIN step answers `pinStep`.
#pragma once

#include "ui/auth/authentication_actions.h"

#include <QStringList>

namespace kova::ui::test {

// Turns each non-const sign-in action into one line of text, so a test can compare `calls` with an
// expected list, order included. The two const queries leave no line: one returns
// `defaultProfile_`, the other reads the summary out of the certificate map it is given. A test
// sets `pinStep` and `defaultProfile_` before it drives the page, because both are handed back
// exactly as they stand.
class RecordingAuthenticationActions : public AuthenticationActions {
public:
  void stopVPNConnection() override { calls << QStringLiteral("stopVPNConnection"); }
  void handleNewXAuthUserCredentials(const QString &user, const QString &password) override {
    // The two-argument `arg` fills both places in one pass, so a `%2` inside the user name stays
    // plain text.
    calls << QStringLiteral("credentials %1 %2").arg(user, password);
  }
  void handleNewXAuthCertificate(const QVariantMap &certificate) override {
    // A map without `certificateRef` yields an empty byte array, so the line then ends after the
    // space.
    calls << QStringLiteral("certificate %1").arg(QString::fromLatin1(certificate.value("certificateRef").toByteArray()));
  }
  void clearAcceptedCertifcates() override { calls << QStringLiteral("clearAcceptedCertifcates"); }
  profile::KovaProfilePtr defaultProfile() const override { return defaultProfile_; }
  void handleDefaultAuthProfileChange(const profile::AuthProfile &auth) override {
    calls << QStringLiteral("defaultAuthProfile %1").arg(auth.name);
  }
  void handleKovaProfileDeleted(const profile::KovaProfilePtr &) override { calls << QStringLiteral("profileDeleted"); }
  void handleDefaultKovaProfileChange(const profile::KovaProfilePtr &) override {
    calls << QStringLiteral("defaultProfileChanged");
  }
  void updateVPNConfigurationCertificate(const QVariantMap &certificate) override {
    calls << QStringLiteral("certificateUpdate %1")
                 .arg(QString::fromLatin1(certificate.value("certificateRef").toByteArray()));
  }
  PinStep pinStepForCertificate(const QVariantMap &) override {
    calls << QStringLiteral("pinStep");
    return pinStep;
  }
  QString certificateSubjectSummary(const QVariantMap &certificate) const override {
    return certificate.value("subjectSummary").toString();
  }

  QStringList calls;
  PinStep pinStep = PinStep::notNeeded;
  profile::KovaProfilePtr defaultProfile_;
};

} // namespace kova::ui::test

/*
 * Puts a support mail in front of the user by one of two routes. sendMailTo first runs the
 * external mail command, which can attach a file and takes every usable recipient; if that is
 * absent or fails, it opens a mailto: address, which carries one recipient and no file. Both
 * routes filter addresses through usableRecipients. The command path, URL opener and time limit
 * come from MailEnvironment, and no state is kept between calls.
 */
#include "app/diagnostics/mail_utils.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "support/config/app_configuration_info.h"
#include "support/foundation/foundation_extensions.h"
#include "support/log/logger.h"
#include "support/tools/command_runner.h"

namespace kova::app {
namespace {

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define MU_LOG(level, ...) QVPrintLogMsgA((level), kLogModuleProduct, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Returns a temporary: constData() on it is valid only until the end of the full expression, so
// use it directly inside the log call.
QByteArray u8(const QString &s) { return s.toUtf8(); }

QString escapeAddress(const QString &address) {
  QStringList parts = address.split('@');
  for (QString &p : parts) p = foundation::stringByEscapingCharacters(p);
  return parts.join('@');
}

} // namespace

MailEnvironment MailEnvironment::desktop() {
  MailEnvironment env;
  // findExecutable returns an empty string when the program is not installed, which the senders
  // take as having no mail command.
  env.mailCommand = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
  env.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
  return env;
}

bool MailUtils::revealInFolder(const QString &path, const MailEnvironment &env) {
  const QFileInfo file(path);
  if (!env.openUrl || path.isEmpty() || !file.exists()) return false;
  // absolutePath() leaves out the file name, so for "/docs/x.tar.bz2" the folder "/docs" is
  // opened, not the archive.
  return env.openUrl(QUrl::fromLocalFile(file.absolutePath()));
}

QStringList MailUtils::usableRecipients(const QStringList &recipients) {
  static const QRegularExpression bad(QStringLiteral(R"([\s\x00-\x1f\x7f])"));
  QStringList out;
  for (const QString &r : recipients) {
    const QString a = r.trimmed();
    if (a.isEmpty() || a.startsWith('-') || bad.match(a).hasMatch()) {
      if (!a.isEmpty()) MU_LOG(kLogError, "Ignoring unusable mail recipient - %s", u8(a).constData());
      continue;
    }
    out << a;
  }
  return out;
}

QString MailUtils::defaultSendLogBodyMessage() {
  return QStringLiteral("%1\n%2\n%3\n%4")
      .arg(QStringLiteral("<<PLEASE PROVIDE A BRIEF DESCRIPTION OF THE ISSUE HERE>>\n\n"),
           QStringLiteral("The attached log files will be sent to Support for troubleshooting your connectivity and "
                          "Kova issues."),
           QStringLiteral("Please note that We do not collect user privacy information and all the information that "
                          "are captured in the log file are strictly used for troubleshooting purposes."),
           QStringLiteral("We will not share or sell any user information with third party sources."));
}

QString MailUtils::logMailSubject() {
  return QStringLiteral("%1 %2 Logs").arg(AppConfigurationInfo::GetProductName(), AppConfigurationInfo::GetAppVersion());
}

QUrl MailUtils::mailtoUrl(const QStringList &recipients, const QString &subject, const QString &body) {
  const QStringList usable = usableRecipients(recipients);
  // Only the first usable recipient is put in the address. With none the result starts
  // "mailto:?subject=", leaving the user to fill it in.
  const QString to = usable.isEmpty() ? QString() : escapeAddress(usable.first());
  // "\r\n" stands before the character class so that the pair counts as one break: "a\r\nb\nc"
  // splits into a, b and c and becomes a%0D%0Ab%0D%0Ac. The other order would add an empty line.
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|[\n\r\x0b\x0c\x85\u2028\u2029]"));
  QStringList lines = body.split(lineBreak);
  for (QString &l : lines) l = foundation::stringByEscapingCharacters(l);
  // All three values go into one arg() call, which replaces the markers in a single pass. Chained
  // calls could take a percent sequence inside the escaped text for a marker.
  const QString text = QStringLiteral("mailto:%1?subject=%2&body=%3")
                           .arg(to, foundation::stringByEscapingCharacters(subject), lines.join(QStringLiteral("%0D%0A")));
  // The text is already percent-encoded, hence fromEncoded. Strict mode yields an invalid URL on
  // malformed input, which sendMailUsingMailToCommand checks before opening.
  return QUrl::fromEncoded(text.toLatin1(), QUrl::StrictMode);
}

bool MailUtils::sendMailUsingMailCommand(const QStringList &recipients, const QString &subject, const QString &body,
                                         const QString &attachment, const MailEnvironment &env) {
  if (env.mailCommand.isEmpty()) return false;
  std::vector<std::string> args{"--utf8", "--subject", subject.toStdString(), "--body", body.toStdString()};
  // A missing file is left out rather than failing the mail, so true does not mean that the file
  // was attached.
  if (!attachment.isEmpty() && QFileInfo(attachment).isFile()) {
    args.insert(args.end(), {"--attach", attachment.toStdString()});
  }
  for (const QString &r : usableRecipients(recipients)) args.push_back(r.toStdString());
  tools::CommandError error;
  tools::executeCommandAtLaunchPath(env.mailCommand.toStdString(), &args, &error, env.commandTimeoutMs);
  // The error code alone decides; the output of the command is ignored. Returning false lets the
  // caller try the mailto: route.
  if (error.code != 0) {
    MU_LOG(kLogError, "SendMail failed. Error - %s", error.description.c_str());
    return false;
  }
  return true;
}

bool MailUtils::sendMailUsingMailToCommand(const QStringList &recipients, const QString &subject,
                                           const QString &body, const MailEnvironment &env) {
  const QUrl url = mailtoUrl(recipients, subject, body);
  // The order matters: an invalid URL is never opened, and an empty openUrl is tested first
  // because calling it would throw.
  const bool opened = url.isValid() && env.openUrl && env.openUrl(url);
  MU_LOG(kLogInfo, "Mailto command - %s. NSWorkspace open result - %s", url.toEncoded().constData(),
         opened ? "Success" : "Failed");
  return opened;
}

MailResult MailUtils::sendMailTo(const QStringList &recipients, const QString &subject, const QString &body,
                                 const QString &attachment, const MailEnvironment &env, kova::Error *errorOut) {
  MU_LOG(kLogInfo, "Sending mail to \n recipients - %s\n subject - %s\n body - %s\n attachment - %s",
         u8(recipients.join(QStringLiteral(", "))).constData(), u8(subject).constData(), u8(body).constData(),
         u8(attachment).constData());
  MailResult result;
  if (sendMailUsingMailCommand(recipients, subject, body, attachment, env)) {
    // Opened means that the command reported no error, not that the user sent the mail.
    result.opened = true;
    result.attached = !attachment.isEmpty() && QFileInfo(attachment).isFile();
    return result;
  }
  MU_LOG(kLogInfo, "No mail composer took the message. Sending mail using mailto command");
  result.opened = sendMailUsingMailToCommand(recipients, subject, body, env);
  // Reached with opened false only when both routes failed. The error text names the attachment's
  // path so that the user can add the file by hand; on success errorOut is left untouched.
  if (!result.opened && errorOut) {
    *errorOut = kova::Error{QString::fromLatin1(kova::kKovaErrorDomainGeneral), kMailPreparationErrorCode,
                            {{kova::kLocalizedDescriptionKey, QStringLiteral("Failed to send mail")},
                             {QStringLiteral("NSLocalizedRecoveryOptions"),
                              QStringLiteral("Please add attachment manually. Attachment is placed at %1").arg(attachment)}}};
  }
  return result;
}

} // namespace kova::app

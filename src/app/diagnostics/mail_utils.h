// MailUtils: puts a mail with the log bundle in front of the user, to send to support. It never
// sends mail itself. The desktop's mail composer is asked through `xdg-email` (arguments as a
// list, never a shell, with a time limit) with the archive attached; without it, or when it
// fails, a `mailto:` URL (every part percent-encoded) goes to the desktop's URL handler, which
// cannot carry an attachment.
//
// Threads: the caller's; the mail command blocks it for at most its time limit.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "support/errors/qv_error.h"

namespace kova::app {

inline constexpr int kMailPreparationErrorCode = 1005;

// What the mail flow may use of the desktop; tests pass their own.
struct MailEnvironment {
  QString mailCommand;                         // full path of xdg-email; empty: none
  std::function<bool(const QUrl &)> openUrl;   // the desktop's URL handler; null: none
  int commandTimeoutMs = 30000;

  // xdg-email from PATH and QDesktopServices::openUrl (needs a QGuiApplication).
  static MailEnvironment desktop();
};

struct MailResult {
  bool opened = false;    // a message was put in front of the user
  bool attached = false;  // ... with the archive attached
};

class MailUtils {
public:
  // Tries the mail command, then the mailto: URL. When neither opens a message: errorOut gets
  // "KovaErrorDomainGeneral" 1005, "Failed to send mail", with the recovery text naming the
  // attachment.
  static MailResult sendMailTo(const QStringList &recipients, const QString &subject, const QString &body,
                               const QString &attachment, const MailEnvironment &env,
                               kova::Error *errorOut = nullptr);
  // The mail command alone; true when it ended with status 0.
  static bool sendMailUsingMailCommand(const QStringList &recipients, const QString &subject, const QString &body,
                                       const QString &attachment, const MailEnvironment &env);
  // The mailto: way; true when the URL handler took the URL.
  static bool sendMailUsingMailToCommand(const QStringList &recipients, const QString &subject,
                                         const QString &body, const MailEnvironment &env);

  // "mailto:<first recipient>?subject=<subject>&body=<lines joined by %0D%0A>", every part
  // percent-encoded (letters, digits and the address's "@" stay).
  static QUrl mailtoUrl(const QStringList &recipients, const QString &subject, const QString &body);
  // The addresses a mail may go to: trimmed, non-empty, no blanks or controls, not starting
  // with "-" (it would read as an option).
  static QStringList usableRecipients(const QStringList &recipients);

  // Opens the folder that holds `path` (a local file) with the URL handler, so the user finds
  // the bundle; false when there is no handler or it refused.
  static bool revealInFolder(const QString &path, const MailEnvironment &env);

  static QString defaultSendLogBodyMessage();
  // "<product> <version> Logs".
  static QString logMailSubject();
};

} // namespace kova::app

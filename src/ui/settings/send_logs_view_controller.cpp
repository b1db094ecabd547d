/*
 * Fills a mail form from the page's input attributes and passes the edited values to the settings
 * actions. The button and the navigation bar's Send item both enter sendLogsButtonAction, which
 * starts one asynchronous composeMail call at a time. Its answer comes back through mailComposed,
 * which unlocks sending, records the result and either keeps the page open or closes it.
 */
#include "ui/settings/send_logs_view_controller.h"

#include "ui/controls/flat_button.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/pages/input_keys.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTextEdit>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
constexpr int kStatusLogsSent = 16;
constexpr int kErrorLogSend = -29;
QString latin(const char *text) { return QString::fromLatin1(text); }
} // namespace

SendLogsViewController::SendLogsViewController(const PageContext &context, SettingsActions &actions, QWidget *parent)
    : BaseViewController(context, parent), actions_(actions) {
  // Makes a line edit with its object name and the name that assistive technologies read out.
  auto field = [this](const char *objectName, const char *spoken) {
    auto *edit = new QLineEdit(this);
    edit->setObjectName(latin(objectName));
    edit->setAccessibleName(latin(spoken));
    return edit;
  };
  toLabel_ = new QLabel(localized("To:"), this);
  subjectLabel_ = new QLabel(localized("Subject:"), this);
  attachmentLabel_ = new QLabel(localized("Attachment:"), this);
  toTextField_ = field("toTextField", "To");
  subjectTextField_ = field("subjectTextField", "Subject");
  attachmentTextField_ = field("attachmentTextField", "Attachment");
  bodyTextView_ = new QTextEdit(this);
  bodyTextView_->setObjectName(QStringLiteral("bodyTextView"));
  bodyTextView_->setAccessibleName(QStringLiteral("Message"));
  sendLogsButton_ = new FlatButton(localized("Send"), this);
  sendLogsButton_->setObjectName(QStringLiteral("sendLogsButton"));
  sendLogsButton_->setAccessibleName(QStringLiteral("Send"));
  sendLogsButton_->setMinimumHeight(30);
  connect(sendLogsButton_, &QAbstractButton::clicked, this, &SendLogsViewController::sendLogsButtonAction);

  auto *column = new QVBoxLayout(this);
  auto *form = new QFormLayout;
  form->addRow(toLabel_, toTextField_);
  form->addRow(subjectLabel_, subjectTextField_);
  form->addRow(attachmentLabel_, attachmentTextField_);
  column->addLayout(form);
  // The stretch of 1 gives the spare height to the message body; the form and the button keep
  // their own.
  column->addWidget(bodyTextView_, 1);
  column->addWidget(sendLogsButton_);
  setAccessibleName(QStringLiteral("Send Logs"));
}

void SendLogsViewController::awakeFromNib() {
  for (QLabel *caption : {toLabel_, subjectLabel_, attachmentLabel_}) caption->setFont(fontWithControlTextStyle(5));
  decorateControl(sendLogsButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(),
                  0);
}

// Loads the fields afresh whenever the page is added to the window, so edits from an earlier
// showing are replaced. A missing attribute gives an empty field.
void SendLogsViewController::didAddToWindowController() {
  BaseViewController::didAddToWindowController();
  const QVariantMap &input = inputAttributes();
  // Recipients A and B are shown as "A;B"; sendLogsButtonAction splits at the same character, so
  // the two must change together.
  toTextField_->setText(input.value(latin(keyInputAttributeSupportEmailAddresses)).toStringList().join(u';'));
  subjectTextField_->setText(input.value(latin(keyInputAttributeEmailSubject)).toString());
  attachmentTextField_->setText(input.value(latin(keyInputAttributeEmailAttachment)).toString());
  // insertHtml adds to the text already there, so without clearing first a second showing would
  // hold the body twice.
  bodyTextView_->clear();
  const QString body = input.value(latin(keyInputAttributeEmailBody)).toString();
  if (!body.isEmpty()) bodyTextView_->insertHtml(body);
}

NavigationItemRef SendLogsViewController::leftNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] { defaultCancelDismissAction(); });
}

NavigationItemRef SendLogsViewController::rightNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(localized("Send"), QPixmap(), this, [this] { sendLogsButtonAction(); });
}

void SendLogsViewController::sendLogsButtonAction() {
  if (!validateUI()) return;
  // The recipients are taken as written between the semicolons; the composer drops unusable ones.
  const QStringList recipients = toTextField_->text().split(u';');
  // The mail tool may take a while: the page stays live, and one mail is prepared at a time.
  if (mailPending_) return;
  // The flag is needed besides the disabled button, because the navigation bar's Send item also
  // calls this method. It is set before composeMail, so an answer that arrives during the call
  // still leaves it cleared.
  mailPending_ = true;
  sendLogsButton_->setEnabled(false);
  // The page can be destroyed before the answer comes; the QPointer is then null and the answer is
  // dropped.
  QPointer<SendLogsViewController> self(this);
  // The body goes out as plain text, so formatting from the rich text input is not passed on.
  actions_.composeMail(recipients, subjectTextField_->text(), bodyTextView_->toPlainText(), attachmentTextField_->text(),
                       [self](bool opened, const kova::Error &error) {
                         if (self) self->mailComposed(opened, error);
                       });
}

void SendLogsViewController::mailComposed(bool opened, const kova::Error &error) {
  // Sending is unlocked before the result is looked at, so the user can try again after a failure
  // with the edits still in place.
  mailPending_ = false;
  sendLogsButton_->setEnabled(true);
  if (!opened) {
    actions_.addConnectionLogStatus(kErrorLogSend);
    host().showMessageWithType(1, localized("Failed to send logs"), error.userInfo);
    return;
  }
  actions_.addConnectionLogStatus(kStatusLogsSent);
  host().showMessageWithType(4, localized("Logs generated successfully"),
                             {{latin(NSLocalizedDescriptionKey), localized("Check default mail client for logs.")}});
  // Closing comes last, after the status entry and the banner, so nothing here uses the page once
  // its dismissal has begun.
  defaultSuccessDismissAction();
}

} // namespace kova::ui

// The send-logs page: a compose page for mailing a log bundle. It shows the recipients, subject,
// attachment path and body it is given as input, lets the user edit them, and hands the mail to
// the desktop's mail composer through the settings actions. A mail that cannot be put in front of
// the user records entry -29 and shows "Failed to send logs", and the page stays; otherwise entry
// 16, the success banner, and the page closes. Input keys: keyInputAttributeSupportEmailAddresses
// (list), keyInputAttributeEmailSubject, keyInputAttributeEmailAttachment,
// keyInputAttributeEmailBody (rich text). Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"
#include "ui/settings/settings_actions.h"

class QLabel;
class QLineEdit;
class QTextEdit;

namespace kova::ui {

class FlatButton;

class SendLogsViewController : public BaseViewController {
  Q_OBJECT
public:
  SendLogsViewController(const PageContext &context, SettingsActions &actions, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void didAddToWindowController() override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;
  // No field is checked.
  bool validateUI() const { return true; }
  void sendLogsButtonAction();

  QLineEdit *toTextField() const { return toTextField_; }
  QLineEdit *subjectTextField() const { return subjectTextField_; }
  QLineEdit *attachmentTextField() const { return attachmentTextField_; }
  QTextEdit *bodyTextView() const { return bodyTextView_; }
  FlatButton *sendLogsButton() const { return sendLogsButton_; }

private:
  SettingsActions &actions_;
  QLabel *toLabel_;
  QLabel *subjectLabel_;
  QLabel *attachmentLabel_;
  QLineEdit *toTextField_;
  QLineEdit *subjectTextField_;
  QLineEdit *attachmentTextField_;
  QTextEdit *bodyTextView_;
  FlatButton *sendLogsButton_;
  bool mailPending_ = false;

  void mailComposed(bool opened, const kova::Error &error);
};

} // namespace kova::ui

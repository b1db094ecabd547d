// The privacy-policy page, presented before the first tunnel configuration is saved. It shows a
// fixed statement and an Accept button; Accept runs the input's "acceptBlock" with true (nothing
// when the input holds none) and closes the page; the close glyph "J" closes it without running
// the block. The text is set anew on every layout, so it shows once. Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

class QTextBrowser;

namespace kova::ui {

class FlatButton;

class PrivacyPolicyViewController : public BaseViewController {
  Q_OBJECT
public:
  explicit PrivacyPolicyViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  NavigationItemRef rightNavigationItemInfo() override;
  void buttonAcceptTapped();
  static QString policyHtml(const QColor &textColor);

  QTextBrowser *privacyTextView() const { return privacyTextView_; }
  FlatButton *buttonAccept() const { return buttonAccept_; }

protected:
  void viewWillAppear() override;
  void viewWillLayout() override;

private:
  QTextBrowser *privacyTextView_;
  FlatButton *buttonAccept_;
};

} // namespace kova::ui

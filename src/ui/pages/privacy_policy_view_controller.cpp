/*
 * Presents a fixed statement and closes on either of two controls. policyHtml builds the text with
 * its fonts and colour written into the HTML, and viewWillLayout puts it into the browser, first
 * called directly from awakeFromNib and then at layout time. Accept and the close item share
 * defaultCancelDismissAction; only buttonAcceptTapped looks for a block in the input first.
 */
#include "ui/pages/privacy_policy_view_controller.h"

#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/styled_text.h"

#include <QTextBrowser>
#include <QVBoxLayout>

namespace kova::ui {

PrivacyPolicyViewController::PrivacyPolicyViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  privacyTextView_ = new QTextBrowser(this);
  privacyTextView_->setObjectName(QStringLiteral("privacyTextView"));
  privacyTextView_->setOpenLinks(false);
  privacyTextView_->setFrameShape(QFrame::NoFrame);
  privacyTextView_->setAccessibleName(QStringLiteral("Privacy policy"));
  // Neither the browser nor its viewport fills its background, so the page's own colour can show
  // behind the text.
  privacyTextView_->viewport()->setAutoFillBackground(false);
  privacyTextView_->setAutoFillBackground(false);
  showFocusRing(privacyTextView_); // Tab stops on the text to scroll it: the stop is seen
  buttonAccept_ = new FlatButton(QStringLiteral("Accept"), this);
  buttonAccept_->setObjectName(QStringLiteral("buttonAccept"));
  buttonAccept_->setMinimumHeight(34);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->setSpacing(12);
  // The stretch of 1 gives the text all spare height, while the button keeps its own, at least 34
  // pixels.
  layout->addWidget(privacyTextView_, 1);
  layout->addWidget(buttonAccept_);
  connect(buttonAccept_, &QAbstractButton::clicked, this, &PrivacyPolicyViewController::buttonAcceptTapped);
}

void PrivacyPolicyViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateControl(buttonAccept_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  buttonAccept_->setEnabled(true);
  viewWillLayout(); // the text is there before the first layout too
}

void PrivacyPolicyViewController::viewWillAppear() {
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Privacy policy window"));
  }
}

// Needs no page object, only the colour. Spacing comes from the newlines at the start of each
// piece, so the order of the append calls is the layout of the text. Headings are fixed at 14
// pixels; the body keeps the size of its text style.
QString PrivacyPolicyViewController::policyHtml(const QColor &textColor) {
  QFont heading = fontWithControlTextStyle(5);
  heading.setPixelSize(14);
  const QFont body = fontWithControlTextStyle(4);
  StyledText text;
  text.append(QStringLiteral("\nPrivacy policy"), heading, textColor);
  text.append(QStringLiteral("\n\n\nData Usage:"), heading, textColor);
  text.append(QStringLiteral(
                  "\n\nTarvena does not collect user data in general. The authentication information it sends to "
                  "enterprise servers over network is for the very purpose of establishing a VPN Connection as and "
                  "when requested by the user. The application may ( set by user\u2019s administrator)  store this "
                  "information within the user\u2019s profile with the help of OS functions to improve user "
                  "experience.\n\nThe application may collect some device and network specific information for "
                  "diagnostic and analysis purposes when \u201cSend Logs\u201d is selected by the user. The collected "
                  "data is sent to the Administrator managing the VPN service in the enterprise. The collected data "
                  "will never include sensitive information like user\u2019s password or certificate keys."),
              body, textColor);
  text.append(QStringLiteral("\n\nAdvertising/Promotional content:"), heading, textColor);
  text.append(QStringLiteral("\n\nThis application does not have any Advertising or promotional content."), body,
              textColor);
  return text.toHtml();
}

// Colours are read from look() each time. The text colour is part of the HTML, so a changed look
// reaches the text only by building the document again; recolouring the view alone would not be
// enough.
void PrivacyPolicyViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 1, QColor(), 0);
  decorateScroller(privacyTextView_, look());
  privacyTextView_->setHtml(policyHtml(look().kovaTitleColor()));
}

NavigationItemRef PrivacyPolicyViewController::rightNavigationItemInfo() {
  auto item = NavigationItemInfo::itemWithTitle(QStringLiteral("J"), QPixmap(), this, [this] { defaultCancelDismissAction(); });
  // The visible title is a single glyph letter, so the accessible name below is what tells a
  // screen reader user what the item does.
  item->bEnabled = true;
  // The window's own Close (it hides the window) stands above it.
  item->accessibleName = QStringLiteral("Close privacy policy");
  return item;
}

// Two tests guard the call: canConvert rejects a missing or differently typed value, and the inner
// one rejects an empty block. The block is held in a local copy and runs before the page is
// dismissed, so it still finds the page open. The dismissal follows in every case where the block
// returns normally.
void PrivacyPolicyViewController::buttonAcceptTapped() {
  const QVariant block = inputAttributes().value(QString::fromLatin1(kAcceptBlockKey));
  if (block.canConvert<AcceptBlock>()) {
    if (AcceptBlock accept = block.value<AcceptBlock>()) {
      accept(true);
    }
  }
  defaultCancelDismissAction();
}

} // namespace kova::ui

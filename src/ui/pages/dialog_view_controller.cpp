/*
 * Builds and runs a modal message box that lies as a child widget over the page it covers. The Qt
 * parent is the state: showing sets it, closing removes it, and preparing or showing is refused
 * while it is set. prepareDialogWithTitle() turns the message map into titles, rich text and a
 * stored callback, and showDialogForParentView() then attaches the box. Both call placeBox(),
 * which stacks the parts from top to bottom and leaves the row of buttons to doLayout(). Closing
 * undoes the focus changes made to the covered widgets and gives the focus back before a button's
 * callback runs.
 */
#include "ui/pages/dialog_view_controller.h"

#include "support/log/logger.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/no_event_view.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/look/scheduler.h"
#include "ui/look/styled_text.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

namespace kova::ui {

namespace {

constexpr int kBoxWidth = 284;
constexpr int kButtonHeight = 32;
constexpr int kButtonWidth = 102;

// How one dialog type looks and sounds. defaultTitle is used, localized, only when the caller
// gives no title; glyph is a letter drawn in the icon font; typeWord opens the spoken message and
// is not localized.
struct TypeLook {
  const char *defaultTitle;
  const char *glyph;
  QColor color;
  const char *typeWord;
};

// An unknown number such as 0 or 5 gives nullopt, which prepareDialogWithTitle() reports; the
// dialog is still prepared, without a glyph or type word.
std::optional<TypeLook> typeLook(unsigned type) {
  switch (type) {
  case DialogTypeError:
    return TypeLook{"Error", "M", colors::systemRedColor(), "Error"};
  case DialogTypeWarning:
    return TypeLook{"Warning", "O", colors::warningYellowColor(), "Warning"};
  case DialogTypeConfirmation:
    return TypeLook{"Confirmation", "O", colors::warningYellowColor(), "Warning"};
  case DialogTypeSuccess:
    return TypeLook{"Success", "N", colors::vpnGreeColor(), "Success"};
  default:
    return std::nullopt;
  }
}

// A missing key gives an empty string, so callers test for emptiness and need no separate check
// that the key exists.
QString messageText(const QVariantMap &message, const char *key) {
  return message.value(QString::fromLatin1(key)).toString();
}

// Dynamic property in which disableUI() leaves a widget's own focus policy for enableUI() to put
// back.
const char *kSavedFocusPolicy = "kovaDialogSavedFocusPolicy";

} // namespace

DialogViewController::DialogViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  // Lets the overlay itself hold the keyboard focus, so that Escape and Return still reach
  // keyPressEvent() when neither button has it.
  setFocusPolicy(Qt::StrongFocus);
  dialogView_ = new QWidget(this);
  dialogView_->setObjectName(QStringLiteral("dialogView"));
  dialogImageView_ = new QLabel(dialogView_);
  dialogImageView_->setObjectName(QStringLiteral("dialogImageView"));
  dialogImageView_->setAlignment(Qt::AlignCenter);
  titleLabel_ = new QLabel(dialogView_);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setAlignment(Qt::AlignCenter);
  titleLabel_->setWordWrap(true);
  descriptionLabel_ = new QLabel(dialogView_);
  descriptionLabel_->setObjectName(QStringLiteral("descriptionLabel"));
  descriptionLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  descriptionLabel_->setWordWrap(true);
  // The text comes from StyledText::toHtml(), so the format is fixed instead of being guessed from
  // the content.
  descriptionLabel_->setTextFormat(Qt::RichText);
  button1_ = new FlatButton(QString(), dialogView_);
  button1_->setObjectName(QStringLiteral("button1"));
  button2_ = new FlatButton(QString(), dialogView_);
  button2_->setObjectName(QStringLiteral("button2"));
  focusButton_ = new QLabel(dialogView_);
  focusButton_->setObjectName(QStringLiteral("focusButton"));
  // Holds the spoken message for a reader that asks after the announcement; the focus goes to
  // the default button, which a person sees.
  focusButton_->setFocusPolicy(Qt::NoFocus);
  focusButton_->resize(1, 1);
  focusButton_->move(0, 0);
}

// Must run once for each dialog: a second run would connect the clicks again, and one click would
// then run its action twice.
void DialogViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateButtons();
  connect(button1_, &QAbstractButton::clicked, this, &DialogViewController::button1Action);
  connect(button2_, &QAbstractButton::clicked, this, &DialogViewController::button2Action);
  setAccessibleRole(dialogView_, QAccessible::Dialog);
  resetViewControllerDataModels();
  focusButton_->setAccessibleName(QString());
  viewWillLayout();
}

// Geometry is redone along with the colours, since the title font set here decides how high the
// title wraps.
void DialogViewController::viewWillLayout() {
  decorateView(this, QColor(0, 0, 0, qRound(0.7 * 255)), 0, QColor(), 0);
  decorateView(dialogView_, look().grayBackgroundColor(), 4, QColor(), 0);
  decorateControl(titleLabel_, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(5), 0, QColor(), 0);
  decorateControl(descriptionLabel_, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(5), 0, QColor(),
                  0);
  placeBox();
}

void DialogViewController::resetViewControllerDataModels() {
  button1Title_.clear();
  button2Title_.clear();
  dialogCloseCallback_ = nullptr;
  dialogType_ = 0;
  defaultButton_ = 1;
  setTitleEx(button1_, QString());
  setTitleEx(button2_, QString());
}

// Depends on defaultButton(), which reads defaultButton_ and button 2's text. Both have to be set
// first, or the emphasis and the Tab order would be those of the previous dialog.
void DialogViewController::decorateButtons() {
  FlatButton *emphasised = defaultButton();
  FlatButton *other = emphasised == button1_ ? button2_ : button1_;
  decorateControl(emphasised, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2.0, QColor(), 0);
  decorateControl(other, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2.0, QColor(), 0);
  setTabOrder(emphasised, other);
}

// A dialog constructed with a parent counts as showing from the start, until closeDialog() takes
// the parent away.
bool DialogViewController::isShowing() const { return parentWidget() != nullptr; }

// Button 2 wins only if it was asked for and its text is more than blanks; asking for 2 while
// button 2 is titled " " gives button 1.
FlatButton *DialogViewController::defaultButton() const {
  if (defaultButton_ == 2 && !button2_->text().trimmed().isEmpty())
    return button2_;
  return button1_;
}

void DialogViewController::prepareDialogWithTitle(const QString &title, unsigned type, const QVariantMap &message,
                                                  DialogCallback callback) {
  // A dialog refused while another shows leaves the shown one's buttons as they are.
  if (isShowing()) {
    QVLOG(kLogError, kLogModuleProduct, "Can't prepare dialog. Dialog is already presented to user. Message - %s",
          messageText(message, NSLocalizedDescriptionKey).toUtf8().constData());
    return;
  }
  QVLOG(kLogInfo, kLogModuleProduct, "Preparing dialog with title - %s message - %s", title.toUtf8().constData(),
        messageText(message, NSLocalizedDescriptionKey).toUtf8().constData());
  QString b1 = messageText(message, keyInputAttributeDialogButton1String);
  QString b2 = messageText(message, keyInputAttributeDialogButton2String);
  // This test catches missing titles; the trimmed one further down catches titles made of blanks.
  // With " " and "" the first lets them through and the second puts OK on button 1.
  if (b1.isEmpty() && b2.isEmpty()) {
    reportProgrammingError(QStringLiteral("Both dialog buttons string are null"));
    b1 = localized("OK");
  }
  setTitleEx(button1_, b1);
  setTitleEx(button2_, b2);
  button1_->setEnabled(message.value(QString::fromLatin1(keyInputAttributeDialogButton1Enabled), true).toBool());
  // Anything but 2 means button 1: a missing key, 0 or 3 all give 1.
  defaultButton_ = message.value(QString::fromLatin1(keyInputAttributeDialogDefaultButton), 1).toInt() == 2 ? 2 : 1;
  if (button1_->text().trimmed().isEmpty() && button2_->text().trimmed().isEmpty()) {
    reportProgrammingError(QStringLiteral("Atleast one button should have title"));
    setTitleEx(button1_, localized("OK"));
  }
  decorateButtons();
  QString shownTitle = title;
  QString typeWord;
  if (auto row = typeLook(type)) {
    if (shownTitle.isEmpty()) {
      shownTitle = localized(row->defaultTitle);
    }
    decorateControl(dialogImageView_, Qt::transparent, row->color, fontIconWithCustomSize(50.0), 0, QColor(), 0);
    setStringWithAccessibilty(dialogImageView_, QString::fromLatin1(row->glyph));
    typeWord = QString::fromLatin1(row->typeWord);
  } else {
    reportProgrammingError(QStringLiteral("Dialog type is invalid"));
    // Removes the glyph an earlier dialog may have left. An empty title stays empty in this
    // branch, as there is no row to take a default from.
    setStringWithAccessibilty(dialogImageView_, QString(QLatin1String("")));
  }
  dialogType_ = type;
  titleLabel_->setText(shownTitle);
  // One StyledText feeds both the HTML for the label and the plain text for assistive technology,
  // so the two carry the same words.
  StyledText text;
  text.append(messageText(message, NSLocalizedDescriptionKey), fontWithControlTextStyle(6), look().kovaTitleColor());
  text.append(QStringLiteral("\n\n"), fontWithControlTextStyle(6), look().kovaTitleColor());
  if (const QString details = messageText(message, keyInputAttributeDialogDetails); !details.isEmpty()) {
    text.append(details, fontWithControlTextStyle(4), look().kovaTitleColor());
    text.append(QStringLiteral("\n\n"), fontWithControlTextStyle(6), look().kovaTitleColor());
  }
  text.append(messageText(message, NSLocalizedRecoverySuggestionErrorKey), fontWithControlTextStyle(4),
              look().kovaTitleColor());
  // Kept as a member because placeBox() measures this HTML, and runs again when the dialog gets
  // its parent.
  descriptionHtml_ = text.toHtml();
  descriptionLabel_->setText(descriptionHtml_);
  // Both values go into one arg() call, so a "%1" or "%2" inside the message text is left as it
  // is.
  accessibilityDialogMsg_ = QStringLiteral("%1 %2").arg(typeWord, text.plainText());
  // Read by its title, as a window is; the message is its description.
  dialogView_->setAccessibleName(shownTitle);
  // simplified() turns the blank lines between the parts into single spaces.
  dialogView_->setAccessibleDescription(text.plainText().simplified());
  dialogCloseCallback_ = std::move(callback);
  button1Title_ = button1_->text();
  button2Title_ = button2_->text();
  placeBox();
}

// Works down from y = 18, each part adding its height and a gap. With a title 20 high and a text
// measured at 40.2, the title is at 78, the text at 106 with a height of 41 + 2 = 43, the buttons
// at 167, and the box is 219 high. Buttons get only their y here; doLayout() sets their x.
void DialogViewController::placeBox() {
  // Keeps 12 pixels free on each side of a narrow parent: a width of 300 gives a box of 276, while
  // 400 gives the full 284. Without a parent the full width is assumed.
  const int boxWidth = parentWidget() ? std::min(kBoxWidth, parentWidget()->width() - 24) : kBoxWidth;
  const int labelWidth = boxWidth - 32;
  int y = 18;
  dialogImageView_->setGeometry(0, y, boxWidth, 56);
  y += 60;
  // A long title wraps rather than running out of the box.
  titleLabel_->setGeometry(16, y, labelWidth, titleLabel_->heightForWidth(labelWidth));
  y += titleLabel_->height() + 8;
  const QSizeF textSize = textDrawingSize(descriptionHtml_, labelWidth);
  descriptionLabel_->setGeometry(16, y, labelWidth, qCeil(textSize.height()) + 2);
  y += descriptionLabel_->height() + 18;
  button1_->resize(kButtonWidth, kButtonHeight);
  button2_->resize(kButtonWidth, kButtonHeight);
  button1_->move(button1_->x(), y);
  button2_->move(button2_->x(), y);
  y += kButtonHeight + 20;
  dialogView_->resize(boxWidth, y);
  // Centred both ways, but not nearer than 12 to the top: a box 219 high in a page 200 high is
  // placed at 12 instead of -9.
  dialogView_->move((width() - boxWidth) / 2, std::max(12, (height() - y) / 2));
  doLayout();
}

// Reads the box width and button sizes that placeBox() has set, so it has to come after them. In a
// box of 284, two buttons stand at 32 and 32 + 102 + 16 = 150, which leaves 32 on the right; a
// single one stands at (284 - 102) / 2 = 91.
void DialogViewController::doLayout() {
  const bool two = !button1_->text().trimmed().isEmpty() && !button2_->text().trimmed().isEmpty();
  const int boxWidth = dialogView_->width();
  if (two) {
    button1Centred_ = false;
    button1_->show();
    button2_->show();
    // The box is as wide as 32 + two buttons + 16 + 32, so the pair sits centred; the default
    // button comes first.
    FlatButton *first = defaultButton();
    FlatButton *second = first == button1_ ? button2_ : button1_;
    first->move(32, first->y());
    second->move(first->x() + first->width() + 16, second->y());
  } else {
    button1_->show();
    button2_->hide();
    button1Centred_ = true;
    button1_->move((boxWidth - button1_->width()) / 2, button1_->y());
  }
}

void DialogViewController::showDialogForParentView(QWidget *parent) {
  if (isShowing()) {
    QVLOG(kLogError, kLogModuleProduct, "Can't show dialog message. Dialog is already presented to user");
    return;
  }
  if (!parent) {
    QVLOG(kLogError, kLogModuleProduct, "Can't display dialog. Parent view is null");
    return;
  }
  QVLOG(kLogInfo, kLogModuleProduct, "Showing dialog for parent view - %p frame - %dx%d", static_cast<void *>(parent),
        parent->width(), parent->height());
  // From here isShowing() is true, and the parent owns the dialog and would delete it along with
  // its other children. Qt hides a widget whose parent changes, hence the show() below.
  setParent(parent);
  setGeometry(parent->rect());
  backgroundView_ = parent;
  // Has to be read before show(), as appearing moves the focus to one of the dialog's buttons.
  focusBefore_ = QApplication::focusWidget();
  // Placed again because the width and the centring depend on the parent, which the dialog did not
  // have while it was being prepared.
  placeBox();
  show();
  raise();
}

void DialogViewController::viewWillAppear() {
  focusDefaultButton();
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Dialog window"));
  }
}

void DialogViewController::viewDidAppear() {
  if (QAccessible::isActive() && backgroundView_) {
    // What the dialog covers is neither reached by Tab nor read.
    disableUI(backgroundView_);
    coverForAccessibility(backgroundView_, this);
  }
  focusDefaultButton();
  focusButton_->setAccessibleName(accessibilityDialogMsg_);
  if (context_.scheduler) {
    // The dialog may be destroyed or closed during the wait: the QPointer covers the first case,
    // the isShowing() test in delayedFocus() the second.
    QPointer<DialogViewController> self(this);
    context_.scheduler->schedule(3000, [self] {
      if (self) {
        self->delayedFocus();
      }
    });
  }
}

void DialogViewController::delayedFocus() {
  if (isShowing()) {
    focusDefaultButton();
  }
}

void DialogViewController::focusDefaultButton() {
  FlatButton *button = defaultButton();
  // isVisibleTo(this) tells whether the button would show along with the dialog, so the choice
  // also works while the dialog itself is not yet visible.
  if (!button || !button->isVisibleTo(this)) {
    button = button1_->isVisibleTo(this) ? button1_ : button2_;
  }
  button->setFocus(Qt::OtherFocusReason);
}

void DialogViewController::disableUI(QWidget *view) {
  if (!view || view == this) {
    return; // the dialog's own controls stay reachable
  }
  // Saved only the first time: on a second walk the policy is already NoFocus, and saving that
  // would lose the real one.
  if (!view->property(kSavedFocusPolicy).isValid()) {
    view->setProperty(kSavedFocusPolicy, static_cast<int>(view->focusPolicy()));
  }
  view->setFocusPolicy(Qt::NoFocus);
  // The view's own policy is changed but its children are left alone. enableUI() stops at the same
  // place, and the two walks have to keep covering the same widgets.
  if (qobject_cast<NoEventView *>(view)) {
    return;
  }
  for (QWidget *child : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
    disableUI(child);
  }
}

// Touches only widgets that carry a saved policy, so closeDialog() can call it even when no
// assistive technology was active and disableUI() never ran.
void DialogViewController::enableUI(QWidget *view) {
  if (!view || view == this) {
    return;
  }
  const QVariant saved = view->property(kSavedFocusPolicy);
  if (saved.isValid()) {
    view->setFocusPolicy(static_cast<Qt::FocusPolicy>(saved.toInt()));
    // Setting an invalid QVariant removes the dynamic property, so the next dialog saves the
    // policy afresh.
    view->setProperty(kSavedFocusPolicy, QVariant());
  }
  if (qobject_cast<NoEventView *>(view)) {
    return;
  }
  for (QWidget *child : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
    enableUI(child);
  }
}

void DialogViewController::closeDialog() {
  if (!isShowing()) {
    reportProgrammingError(QStringLiteral("Close dialog is called, but it's not showing"));
    return;
  }
  hide();
  // Makes isShowing() false, so a callback run afterwards can prepare and show a new dialog. It
  // also leaves the dialog without a Qt parent to delete it.
  setParent(nullptr);
  if (backgroundView_) {
    enableUI(backgroundView_);
    coverForAccessibility(backgroundView_, nullptr);
    // Back where the person was; else on the first control of what the dialog covered.
    QWidget *back = focusBefore_ && focusBefore_->isVisible() && focusBefore_->isEnabled() && hasAccessibleName(focusBefore_)
                        ? focusBefore_.data()
                        : firstNamedControl(backgroundView_);
    (back ? back : backgroundView_.data())->setFocus(Qt::OtherFocusReason);
  }
}

void DialogViewController::button1Action() {
  closeDialog();
  if (dialogCloseCallback_) {
    DialogCallback callback = dialogCloseCallback_; // a callback may prepare a new dialog
    callback(1, QVariant());
  }
}

void DialogViewController::button2Action() {
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Dialog closed"));
  }
  closeDialog();
  if (dialogCloseCallback_) {
    // The copy keeps the running function alive if the callback prepares a new dialog, which
    // assigns dialogCloseCallback_.
    DialogCallback callback = dialogCloseCallback_;
    callback(2, QVariant());
  }
}

// Ends without telling the caller, because the reset drops the stored callback uncalled. The
// isShowing() test is needed since closeDialog() reports a programming error when nothing shows.
void DialogViewController::cancelOperation() {
  if (isShowing()) {
    closeDialog();
  }
  resetViewControllerDataModels();
}

void DialogViewController::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    cancelOperation();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // A focused button answers for itself; otherwise Return presses the default button.
    event->accept();
    FlatButton *focused = button1_->hasFocus() ? button1_ : button2_->hasFocus() ? button2_ : nullptr;
    FlatButton *pressed = focused ? focused : defaultButton();
    // The event is already accepted, so Return does not travel on to the page beneath even when
    // nothing can be pressed. click() ignores a disabled button but not a hidden one, so
    // visibility has to be tested here.
    if (pressed && pressed->isVisible() && pressed->isEnabled())
      pressed->click();
    return;
  }
  BaseViewController::keyPressEvent(event);
}

// An ignored mouse event would go on to the parent widget; accepting it keeps clicks on the
// overlay away from the page below.
void DialogViewController::mousePressEvent(QMouseEvent *event) { event->accept(); }
void DialogViewController::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }

} // namespace kova::ui

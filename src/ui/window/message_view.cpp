/*
 * Builds a message banner from a title and a map of error texts, fits its height to the text, and
 * slides it into and out of a host widget. The order of steps matters: the text is set before it
 * is measured, and the new timer starts after showing, which cancels the old one. Being visible
 * means having a Qt parent, so the banner is attached as a slide in starts and detached when a
 * slide out ends. In between, removing_ marks a leaving banner, which a new message can turn
 * round.
 */
#include "ui/window/message_view.h"

#include "support/log/logger.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/look/styled_text.h"
#include "ui/pages/input_keys.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>

namespace kova::ui {

namespace {
constexpr int kBannerHeight = 112;
}

MessageView::MessageView(const Look &look, Announcer *announcer, Scheduler &scheduler, QWidget *parent)
    : NoEventView(parent), look_(look), announcer_(announcer), scheduler_(scheduler) {
  setObjectName(QStringLiteral("messageView"));
  setAccessibleName(QStringLiteral("Message"));
  setAccessibleRole(this, QAccessible::AlertMessage);
  imageView_ = new QLabel(this);
  imageView_->setObjectName(QStringLiteral("imageView"));
  imageView_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  imageView_->setFixedWidth(40);
  messageTF_ = new QLabel(this);
  messageTF_->setObjectName(QStringLiteral("messageTF"));
  messageTF_->setTextFormat(Qt::RichText);
  messageTF_->setWordWrap(true);
  messageTF_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  closButton_ = new FlatButton(QString(), this);
  closButton_->setObjectName(QStringLiteral("closButton"));
  closButton_->setFixedSize(28, 28);
  closButton_->setFocusPolicy(Qt::StrongFocus); // Tab reaches it while the banner shows
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 12, 8, 10);
  layout->setSpacing(8);
  layout->addWidget(imageView_);
  layout->addWidget(messageTF_, 1);
  layout->addWidget(closButton_, 0, Qt::AlignTop);
  // Nib look: a pale strip with a grey border.
  decorateView(this, QColor(255, 254, 244), 0, QColor(214, 214, 214), 1.0);
  restyleCloseButton();
  setTitleEx(closButton_, QStringLiteral("J"));
  closButton_->setAccessibleName(QStringLiteral("Close message"));
  connect(closButton_, &QAbstractButton::clicked, this, &MessageView::closeButtonAction);
  resize(320, kBannerHeight);
  hide();
}

// Stores the host without reparenting, unlike the QWidget method it hides. showLastMessage does
// the real attach through NoEventView::setParent, so setting a host does not by itself make
// isMessageVisible() true.
void MessageView::setParent(QWidget *parentView) { parentView_ = parentView; }

void MessageView::restyleCloseButton() {
  // The action blue, or the link blue on a dark background where the action blue would vanish.
  const QColor glyph = look_.appearance() == Appearance::Dark ? look_.linkColor() : colors::actionButtonBlueColor();
  decorateControl(closButton_, Qt::transparent, glyph, fontIconWithStyle(0), 0, QColor(), 0);
}

void MessageView::restyle() {
  restyleCloseButton();
  // A detached strip is left alone; showMessageWithType sets the background again with the next
  // message.
  if (isMessageVisible()) {
    decorateView(this, look_.infoMessageViewColor(), 0, QColor(), 0);
  }
}

// A host of 800 by 600 and a strip of 800 by 112 give (0, 490). The point has meaning only with a
// host, as a default QSize is -1 by -1.
QPoint MessageView::shownPosition() const {
  const QSize p = parentView_ ? parentView_->size() : QSize();
  // Qt's y points down: the strip rests on the bottom edge with 2 points of it below the edge.
  return QPoint((p.width() - width()) / 2, p.height() - height() + 2);
}

QPoint MessageView::hiddenPosition() const {
  const QSize p = parentView_ ? parentView_->size() : QSize();
  return QPoint((p.width() - width()) / 2, p.height());
}

// A finished animation stays in slide_ until the next slideTo, so the pointer alone does not tell.
bool MessageView::isSliding() const { return slide_ && slide_->state() == QAbstractAnimation::Running; }

void MessageView::showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) {
  if (title.isEmpty()) {
    reportProgrammingError(QStringLiteral("Invalid title"));
  }
  type_ = type;
  StyledText text;
  text.append(title, fontWithControlTextStyle(5), look_.kovaTitleColor());
  text.append(QStringLiteral("\n\n"), fontWithControlTextStyle(4), look_.kovaTitleColor());
  text.append(message.value(QString::fromLatin1(NSLocalizedDescriptionKey)).toString(), fontWithControlTextStyle(4),
              look_.kovaTitleColor());
  text.append(QStringLiteral("\n"), fontWithControlTextStyle(4), look_.kovaTitleColor());
  // The detail line: what exactly failed, when the sender knows it more closely than the
  // description (the provider's cause, the name that did not resolve).
  const QString detail = message.value(QString::fromLatin1(NSLocalizedFailureReasonKey)).toString();
  if (!detail.isEmpty()) {
    text.append(detail, fontWithControlTextStyle(4), look_.kovaTitleColor());
    text.append(QStringLiteral("\n"), fontWithControlTextStyle(4), look_.kovaTitleColor());
  }
  text.append(message.value(QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey)).toString(),
              fontWithControlTextStyle(4), look_.elephantGrayColor());
  decorateView(this, look_.infoMessageViewColor(), 0, QColor(), 0);
  // Both are set before showLastMessage, which measures the text and may copy the accessible name
  // into the tool tip.
  messageTF_->setText(text.toHtml());
  messageTF_->setAccessibleName(text.plainText());
  // A type above 4 leaves these empty, so the announcement then begins with a space instead of a
  // word.
  QString glyph;
  QColor color;
  QString typeWord;
  if (type <= 1) {
    glyph = QStringLiteral("M"), color = colors::systemRedColor(), typeWord = QStringLiteral("Error");
  } else if (type <= 3) {
    glyph = QStringLiteral("O"), color = colors::warningYellowColor(), typeWord = QStringLiteral("Warning");
  } else if (type == 4) {
    glyph = QStringLiteral("N"), color = colors::vpnGreeColor(), typeWord = QStringLiteral("Success");
  }
  decorateControl(imageView_, Qt::transparent, color, fontIconWithStyle(6), 0, QColor(), 0);
  setStringWithAccessibilty(imageView_, glyph);
  accessibilityMsg_ = QStringLiteral("%1 %2").arg(typeWord, text.plainText());
  if (announcer_) {
    announcer_->postAccessibilityNotification(accessibilityMsg_);
  }
  showLastMessage();
  QAccessibleEvent alert(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  QPointer<MessageView> self(this);
  // Scheduled after showLastMessage, which cancels a pending timer; the other way round, the new
  // message would lose its own. The task holds a QPointer because the view may be destroyed within
  // the 6 seconds.
  hideMessageTimer_ = scheduler_.schedule(6000, [self] {
    if (self) {
      self->hideMessage();
    }
  });
}

void MessageView::showLastMessage() {
  if (parentView_) {
    // As tall as the text needs (at least the strip's own height, at most half the window); a
    // text longer still keeps the whole of it in the tool tip.
    const QMargins m = layout()->contentsMargins();
    resize(parentView_->width(), height());
    layout()->activate(); // the text's own width, as the strip lays it out
    // With margins of 12 and 10, a text 150 high needs 172 and gets it in a host 600 high, where
    // tallest is 300. A text 400 high needs 422, is held at 300 and gets the tool tip.
    const int needed = messageTF_->heightForWidth(std::max(1, messageTF_->width())) + m.top() + m.bottom();
    // std::clamp requires its upper bound not to be below the lower: a host 200 high gives 112
    // here, not 100.
    const int tallest = std::max(kBannerHeight, parentView_->height() / 2);
    resize(parentView_->width(), std::clamp(needed, kBannerHeight, tallest));
    messageTF_->setToolTip(needed > tallest ? messageTF_->accessibleName() : QString());
  }
  if (!isMessageVisible() && parentView_) {
    move(hiddenPosition());
    NoEventView::setParent(parentView_);
    show();
    raise();
    slideTo(shownPosition(), false);
  } else if (isMessageVisible() && removing_) {
    slideTo(shownPosition(), false); // back in: a message arrived while it was leaving
  }
  // Sent also when the banner was already up, as its height may have changed. removing_ is false
  // by now, so a receiver that asks takesRoom() gets true.
  if (isMessageVisible())
    emit shownChanged(true);
  if (scheduler_.isPending(hideMessageTimer_)) {
    scheduler_.cancel(hideMessageTimer_);
  }
}

void MessageView::hideMessage() {
  if (hiding_) {
    return; // already inside a hide
  }
  hiding_ = true;
  if (scheduler_.isPending(hideMessageTimer_)) {
    scheduler_.cancel(hideMessageTimer_);
  }
  // A banner sliding out still has its parent, so a second hide starts the rest of the way again
  // with a full second.
  if (isMessageVisible()) {
    slideTo(hiddenPosition(), true);
  }
  hiding_ = false;
}

void MessageView::hideErrorMessage() {
  // type_ starts at 0, so this passes before the first message too; hideMessage then finds no
  // attached banner to slide.
  if (type_ <= 1)
    hideMessage();
}

void MessageView::slideTo(const QPoint &to, bool removeWhenDone) {
  // Stopping midway does not emit finished, so an interrupted slide out never reaches the detach
  // below. The new slide starts from the current position, without a jump.
  if (slide_) {
    slide_->stop();
    slide_->deleteLater();
  }
  removing_ = removeWhenDone;
  auto *animation = new QPropertyAnimation(this, "pos", this);
  animation->setDuration(1000);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(pos());
  animation->setEndValue(to);
  connect(animation, &QAbstractAnimation::finished, this, [this, removeWhenDone] {
    // The detach and the flag come before the signal, so a receiver finds isMessageVisible()
    // false. From here the banner has no Qt parent that would delete it.
    if (removeWhenDone && removing_) {
      hide();
      NoEventView::setParent(nullptr);
      removing_ = false;
      emit shownChanged(false);
    }
  });
  slide_ = animation;
  animation->start();
}

QPixmap MessageView::imageForDialogType(const Look &look, unsigned type) {
  static const char *names[] = {"error", "warning", "information", "success"};
  // Accepted types map to names[type - 1], so 3 gives "information", though the banner shows 3 as
  // a warning. Type 0 must be refused, as the unsigned index would wrap.
  if (type < 1 || type > 4) {
    reportProgrammingError(QStringLiteral("Dialog type is invalid"));
    return QPixmap();
  }
  return look.imageWithName(QString::fromLatin1(names[type - 1]));
}

} // namespace kova::ui

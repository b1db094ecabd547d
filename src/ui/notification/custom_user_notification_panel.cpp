/*
 * Builds small notification windows, stacks them down the right side of the primary screen and
 * closes each after its lifetime. Creating a panel takes a slot from the shared stack and
 * schedules the close; showing it is a separate call. Timed and explicit closing both go through
 * hidePanel, which gives the slot back. The scheduler must outlive the panels, as their destructor
 * may still cancel a task.
 */
#include "ui/notification/custom_user_notification_panel.h"

#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace kova::ui {

// Slots are offsets from the screen's top. With panels 80 high on a screen 1080 high they run 30,
// 140, 250 and so on to 910; at 1020 the panel would end at 1100, so the stack starts again at 30,
// over whatever is still shown there.
QPoint getNewLocation(NotificationStack &stack, int &slot, const QSize &panel, const QRect &screen) {
  if (stack.nextFreeSlot + panel.height() > screen.height()) {
    stack.nextFreeSlot = 30;
  }
  const QPoint origin(screen.x() + screen.width() - stack.distanceFromRightEdge, screen.y() + stack.nextFreeSlot);
  slot = stack.nextFreeSlot;
  stack.nextFreeSlot = stack.nextFreeSlot + panel.height() + 30;
  return origin;
}

CustomUserNotificationPanel::CustomUserNotificationPanel(NotificationStack &stack, Scheduler &scheduler)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      stack_(stack), scheduler_(scheduler) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("CustomUserNotificationPanel"));
  // A notification to assistive technologies, read by its title and then its text.
  installAccessibleRoles();
  setAccessibleRole(this, QAccessible::Notification);
  decorateView(this, QColor(250, 250, 250), 8, QColor(200, 200, 200), 1);
  imageView_ = new QLabel(this);
  imageView_->setFixedSize(48, 48);
  imageView_->setAlignment(Qt::AlignCenter);
  titleLabel_ = new QLabel(this);
  titleLabel_->setFont(fontWithControlTextStyle(4));
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);
  informativeTextLabel_ = new QLabel(this);
  informativeTextLabel_->setWordWrap(true);
  informativeTextLabel_->setFont(fontWithControlTextStyle(2));
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(titleLabel_);
  texts->addWidget(informativeTextLabel_, 1);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->addWidget(imageView_);
  row->addLayout(texts, 1);
}

CustomUserNotificationPanel::~CustomUserNotificationPanel() {
  // Still set when the panel goes away by another route than hidePanel.
  if (closeTask_) {
    scheduler_.cancel(*closeTask_);
  }
}

CustomUserNotificationPanel *CustomUserNotificationPanel::createPanel(NotificationStack &stack, Scheduler &scheduler,
                                                                      const QPixmap &image, const QString &title,
                                                                      const QString &informativeText,
                                                                      const QVariantMap &userInfo) {
  auto *panel = new CustomUserNotificationPanel(stack, scheduler);
  panel->userInfo_ = userInfo;
  QPixmap shown = image;
  if (shown.isNull()) {
    shown = QApplication::windowIcon().pixmap(48, 48);
  }
  // Fits the picture inside 48 by 48 with its proportions kept: 96 by 48 becomes 48 by 24.
  panel->imageView_->setPixmap(shown.isNull() ? QPixmap() : shown.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  panel->titleLabel_->setText(title);
  panel->informativeTextLabel_->setText(informativeText);
  panel->setAccessibleName(title);
  panel->setAccessibleDescription(informativeText);
  const QSize size(kWidth, kHeight);
  QScreen *screen = QGuiApplication::primaryScreen();
  const QRect screenRect = screen ? screen->geometry() : QRect();
  int slot = 0;
  const QPoint origin = getNewLocation(stack, slot, size, screenRect);
  panel->setGeometry(QRect(origin, size));
  // The slot, not the screen position, because hidePanel compares it with nextFreeSlot.
  panel->panelY_ = slot;
  // Becomes null when the panel is destroyed, so the task never touches a deleted one.
  QPointer<CustomUserNotificationPanel> guard(panel);
  panel->closeTask_ = scheduler.schedule(kLifetimeMs, [guard] {
    if (guard) {
      // This task has already fired, so its id is dropped before hidePanel would cancel it.
      guard->closeTask_.reset();
      guard->hidePanel();
    }
  });
  return panel;
}

void CustomUserNotificationPanel::showPanel() {
  show();
  raise();
}

void CustomUserNotificationPanel::hidePanel() {
  // A second call must not move the free slot again, as a newer panel may have taken it.
  if (closed_) {
    return;
  }
  closed_ = true;
  if (closeTask_) {
    scheduler_.cancel(*closeTask_);
    closeTask_.reset();
  }
  // The next slot only ever moves up here: with 250 free next, closing the panel at 140 makes 140
  // free. After a restart at the top, closing an old panel at 910 leaves a next slot of 140 alone.
  if (stack_.nextFreeSlot >= panelY_) {
    stack_.nextFreeSlot = panelY_;
  }
  // WA_DeleteOnClose makes this delete the panel, so callers must not keep using the pointer.
  close();
}

} // namespace kova::ui

// The application's own notification, for desktops without a notification service: a small
// borderless panel near the top-right corner of the primary screen with an image (the
// application's icon by default), a title and a text. It closes itself after 4 s; panels shown
// in a row stack downwards, 30 points apart, and start at the top again when the screen is full.
// The stacking state is a NotificationStack shared by the panels that made it (no global);
// the scheduler is borrowed and outlives the panels. Main thread only.
#pragma once

#include "ui/look/scheduler.h"

#include <QPixmap>
#include <QRect>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QLabel;

namespace kova::ui {

struct NotificationStack {
  int nextFreeSlot = 30;          // distance from the screen's top to the next panel's top
  int distanceFromRightEdge = 350; // from the screen's right edge to a panel's left edge
};

// The origin (Qt coordinates, y down) of a new panel of that size on that screen; writes the
// slot it takes and moves the stack on.
QPoint getNewLocation(NotificationStack &stack, int &slot, const QSize &panel, const QRect &screen);

class CustomUserNotificationPanel : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 70;
  static constexpr int kLifetimeMs = 4000;

  // A positioned panel, not yet on screen, with its close already scheduled.
  static CustomUserNotificationPanel *createPanel(NotificationStack &stack, Scheduler &scheduler,
                                                  const QPixmap &image, const QString &title,
                                                  const QString &informativeText, const QVariantMap &userInfo);
  ~CustomUserNotificationPanel() override;

  void showPanel();
  // Closes the panel (once) and frees its slot; the panel deletes itself later.
  void hidePanel();

  int panelY() const { return panelY_; }
  bool isClosed() const { return closed_; }
  const QVariantMap &userInfo() const { return userInfo_; }
  QLabel *imageView() const { return imageView_; }
  QLabel *titleLabel() const { return titleLabel_; }
  QLabel *informativeTextLabel() const { return informativeTextLabel_; }

private:
  CustomUserNotificationPanel(NotificationStack &stack, Scheduler &scheduler);

  NotificationStack &stack_;
  Scheduler &scheduler_;
  std::optional<Scheduler::TaskId> closeTask_;
  int panelY_ = 0;
  bool closed_ = false;
  QVariantMap userInfo_;
  QLabel *imageView_;
  QLabel *titleLabel_;
  QLabel *informativeTextLabel_;
};

} // namespace kova::ui

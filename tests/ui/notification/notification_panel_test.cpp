// The notification panel's stacking and its 4-second life.
#include "../qt_environment.h"
#include "../ui_test_support.h"

#include "ui/notification/custom_user_notification_panel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

namespace kova::ui::test {
namespace {

// Positions follow from the sizes: x is 1280 - 340 - 10 = 930, and y starts at 30 and grows by
// 100, the 70 height plus a 30 gap. The slot argument is an output that receives the chosen y.
TEST(NotificationPanel, StacksDownwardsAndWrapsToTheTop) {
  NotificationStack stack;
  const QRect screen(0, 0, 1280, 900);
  const QSize size(340, 70);
  int slot = 0;
  EXPECT_EQ(getNewLocation(stack, slot, size, screen), QPoint(930, 30));
  EXPECT_EQ(slot, 30);
  EXPECT_EQ(getNewLocation(stack, slot, size, screen), QPoint(930, 130));
  EXPECT_EQ(getNewLocation(stack, slot, size, screen), QPoint(930, 230));
  // A 70-high panel at 850 would end at 920, beyond the 900-high screen, so placement restarts at
  // 30 and the next slot becomes 130.
  stack.nextFreeSlot = 850; // the next would run past the bottom
  EXPECT_EQ(getNewLocation(stack, slot, size, screen), QPoint(930, 30));
  EXPECT_EQ(stack.nextFreeSlot, 130);
}

TEST(NotificationPanel, ClosesAfterFourSecondsAndFreesItsSlot) {
  NotificationStack stack;
  FakeScheduler scheduler;
  QPointer<CustomUserNotificationPanel> first =
      CustomUserNotificationPanel::createPanel(stack, scheduler, QPixmap(), "Kova", "VPN connected", {});
  QPointer<CustomUserNotificationPanel> second =
      CustomUserNotificationPanel::createPanel(stack, scheduler, QPixmap(), "Kova", "VPN disconnected", {});
  EXPECT_EQ(first->titleLabel()->text(), "Kova");
  EXPECT_EQ(second->informativeTextLabel()->text(), "VPN disconnected");
  EXPECT_EQ(first->panelY(), 30);
  EXPECT_EQ(second->panelY(), 130);
  first->showPanel();
  second->showPanel();
  // Without this early close the next free slot would lie below the second panel, which sits at
  // 130.
  first->hidePanel(); // early: its slot is the next free one
  EXPECT_EQ(stack.nextFreeSlot, 30);
  scheduler.advance(3999);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isClosed());
  // This completes 4000 ms on the fake clock; the guard is needed because a QPointer turns null
  // once its panel is destroyed.
  scheduler.advance(1);
  if (second) {
    EXPECT_TRUE(second->isClosed());
  }
  // The second panel's closing must not move the free slot down to its own 130.
  EXPECT_EQ(stack.nextFreeSlot, 30);
  // No event loop runs here, so deferred deletions must be delivered by hand before the pointers
  // can be expected null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

} // namespace
} // namespace kova::ui::test

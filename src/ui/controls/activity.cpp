/*
 * Each spinner or overlay is remembered as a dynamic property on the widget it was started for, so
 * start and stop need only that widget to find it again. A start deletes what the property still
 * holds before storing a new indicator, and a stop deletes it and clears the property. The class
 * at the end instead owns its spinner as a child and re-centres it on resize.
 */
#include "ui/controls/activity.h"

#include "support/log/logger.h"
#include "ui/controls/circular_spinner.h"
#include "ui/controls/no_event_view.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QPointer>
#include <QWidget>

namespace kova::ui {

namespace {
const char *kActivityProperty = "kovaActivityView";
const char *kOverlayProperty = "kovaActivityOverlay";

// Null if the property was never set. The QPointer also turns null when Qt destroys the widget
// with its parent, so callers can delete the result without freeing it twice.
QWidget *held(const QWidget *owner, const char *name) {
  return owner->property(name).value<QPointer<QWidget>>().data();
}

CircularSpinner *makeSpinner(unsigned radius, QWidget *parent) {
  return new CircularSpinner(QRect(0, 0, 80, 80), radius, 300, 3, colors::appActivityIndicatorColor(), parent);
}
} // namespace

void startActivity(QWidget *control, unsigned radius) {
  if (!control) {
    return;
  }
  if (control->isHidden()) {
    QVLOG(kLogError, kLogModuleProduct, "Activity already in progress. Ignoring");
    return;
  }
  delete held(control, kActivityProperty);
  CircularSpinner *spinner = makeSpinner(radius, control->parentWidget());
  control->setProperty(kActivityProperty, QVariant::fromValue(QPointer<QWidget>(spinner)));
  // The + 1 makes up for QRect::center rounding down: a control 100 wide at x 0 has its centre at
  // 49, and an 80-wide spinner goes to 49 - 40 + 1 = 10.
  const QPoint centre = control->geometry().center();
  spinner->move(centre.x() - spinner->width() / 2 + 1, centre.y() - spinner->height() / 2 + 1);
  spinner->show();
  spinner->raise();
  control->hide();
}

void stopActivity(QWidget *control) {
  if (!control) {
    return;
  }
  delete held(control, kActivityProperty);
  control->setProperty(kActivityProperty, QVariant::fromValue(QPointer<QWidget>()));
  // Runs even if no activity was started, so a control hidden for another reason appears too.
  control->show();
}

CircularSpinner *activitySpinnerOf(const QWidget *control) {
  return control ? qobject_cast<CircularSpinner *>(held(control, kActivityProperty)) : nullptr;
}

void startActivityOverlay(QWidget *view, unsigned radius) {
  if (!view) {
    return;
  }
  delete held(view, kOverlayProperty);
  auto *overlay = new NoEventView(view);
  overlay->setObjectName(QStringLiteral("activityOverlay"));
  overlay->setGeometry(view->rect());
  decorateView(overlay, QColor(0, 0, 0, 128), 0, QColor(), 0);
  CircularSpinner *spinner = makeSpinner(radius, overlay);
  // 40 is half the 80-point frame in makeSpinner, so the two change together.
  spinner->move(view->width() / 2 - 40, view->height() / 2 - 40);
  view->setProperty(kOverlayProperty, QVariant::fromValue(QPointer<QWidget>(overlay)));
  overlay->show();
  overlay->raise();
}

void stopActivityOverlay(QWidget *view) {
  if (!view) {
    return;
  }
  delete held(view, kOverlayProperty);
  view->setProperty(kOverlayProperty, QVariant::fromValue(QPointer<QWidget>()));
}

QWidget *activityOverlayOf(const QWidget *view) { return view ? held(view, kOverlayProperty) : nullptr; }

CustomActivityIndicator::CustomActivityIndicator(const QRect &frame, qreal radius, qreal rotationAngle, qreal thickness,
                                                 const QColor &color, QWidget *parent)
    : QWidget(parent) {
  setGeometry(frame);
  spinner_ = new CircularSpinner(QRect(QPoint(0, 0), frame.size()), radius, rotationAngle, thickness, color, this);
  setAccessibleName(QStringLiteral("Progress"));
}

// The constructor calls setGeometry before spinner_ is set; Qt holds the resize event back until
// the widget is shown.
void CustomActivityIndicator::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

} // namespace kova::ui

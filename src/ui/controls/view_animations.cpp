/*
 * Moves, fades, shakes and turns widgets with Qt animations that go on running from the event loop
 * after the call returns. Slide, fade and shake set a flag on the view through begin; finish
 * clears it and runs the completion once the animation reaches its end. Fade and rotation both
 * draw through a graphics effect, and a widget holds just one, so starting a fade on a turning
 * view ends the turn. The rotation has no completion and does not touch the flag.
 */
#include "ui/controls/view_animations.h"

#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <algorithm>

#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <QWidget>

namespace kova::ui {

namespace {
const char *kInProgress = "kovaAnimationInProgress";

void begin(QWidget *view) { view->setProperty(kInProgress, true); }
// The flag is cleared before the completion runs, so a completion that starts another animation on
// the view does not have its own begin undone.
void finish(QWidget *view, const std::function<void()> &completion) {
  view->setProperty(kInProgress, false);
  if (completion) {
    completion();
  }
}
} // namespace

const char *transitionName(Transition transition) {
  switch (transition) {
  case Transition::FromLeft:
    return "fromLeft";
  case Transition::FromRight:
    return "fromRight";
  case Transition::FromTop:
    return "fromTop";
  case Transition::FromBottom:
    return "fromBottom";
  case Transition::None:
    break;
  }
  return "";
}

// Compares with the output of transitionName, so the spelling lives in one place. A new direction
// has to be added to this list as well.
Transition transitionFromName(const QString &name) {
  for (Transition t : {Transition::FromLeft, Transition::FromRight, Transition::FromTop, Transition::FromBottom}) {
    if (name == QLatin1String(transitionName(t))) {
      return t;
    }
  }
  return Transition::None;
}

QAbstractAnimation *performSlideAnimation(QWidget *view, Transition direction, std::function<void()> completion) {
  if (!view) {
    return nullptr;
  }
  // The end point is fixed from the position at the call: a view 300 wide at x = 0 ends at x = 300
  // for FromLeft and at x = -300 for FromRight.
  QPoint to = view->pos();
  switch (direction) {
  case Transition::FromLeft:
    to.rx() += view->width();
    break;
  case Transition::FromRight:
    to.rx() -= view->width();
    break;
  case Transition::FromTop:
    to.ry() -= view->height();
    break;
  case Transition::FromBottom:
    to.ry() += view->height();
    break;
  case Transition::None:
    reportProgrammingError(QStringLiteral("Invalid direction"));
    return nullptr;
  }
  auto *animation = new QPropertyAnimation(view, "pos", view);
  animation->setDuration(500);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(view->pos());
  animation->setEndValue(to);
  begin(view);
  // Qt emits finished when the end is reached, not when the animation is stopped early. The view
  // is the context object, so the connection goes away with it.
  QObject::connect(animation, &QAbstractAnimation::finished, view,
                   [view, completion = std::move(completion)] { finish(view, completion); });
  // The animation deletes itself once stopped, so a caller must not use the returned pointer past
  // that point.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
  return animation;
}

void performFadeoutAnimation(QWidget *view, double opacity, double seconds, std::function<void()> completion) {
  if (!view) {
    return;
  }
  // From the opacity the view shows now (a fade already under way, or full).
  const auto *shown = qobject_cast<QGraphicsOpacityEffect *>(view->graphicsEffect());
  // Read before setGraphicsEffect, which deletes the effect in place. A fade caught at 0.4 carries
  // on from 0.4 instead of jumping to 1.
  const qreal from = shown ? shown->opacity() : 1.0;
  auto *effect = new QGraphicsOpacityEffect(view);
  effect->setOpacity(from);
  view->setGraphicsEffect(effect);
  // Owned by the view and not by the effect, because the finished handler deletes the effect while
  // this animation is still emitting.
  auto *animation = new QPropertyAnimation(effect, "opacity", view);
  animation->setDuration(static_cast<int>(seconds * 1000));
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(from);
  animation->setEndValue(opacity);
  begin(view);
  QObject::connect(animation, &QAbstractAnimation::finished, view, [view, completion = std::move(completion)] {
    view->setGraphicsEffect(nullptr); // back to its own opacity
    finish(view, completion);
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void performShakeAnimation(QWidget *view, unsigned axis, std::function<void()> completion) {
  if (!view) {
    return;
  }
  const QPoint origin = view->pos();
  const bool horizontal = axis == 7;
  auto *shake = new QVariantAnimation(view);
  shake->setDuration(400);
  // Key times are fractions of the 400 ms: +10 at about 67 ms, -10 at 200 ms, +10 at about 333 ms.
  // Each is an offset from the fixed origin, so rounding does not add up.
  shake->setStartValue(0.0);
  shake->setKeyValueAt(1.0 / 6, 10.0);
  shake->setKeyValueAt(0.5, -10.0);
  shake->setKeyValueAt(5.0 / 6, 10.0);
  shake->setEndValue(0.0);
  QObject::connect(shake, &QVariantAnimation::valueChanged, view, [view, origin, horizontal](const QVariant &v) {
    int d = qRound(v.toDouble());
    view->move(horizontal ? origin + QPoint(d, 0) : origin + QPoint(0, d));
  });
  // Taken before the border animation starts, since its steps overwrite the border; the end
  // handler restores colour and width from this copy.
  const ViewDecoration before = viewDecoration(view);
  // The red border outlasts the shake: its width goes 0, 1, 3, 1, 0 while the red fades to clear
  // over the group's 5 s.
  auto *border = new QVariantAnimation(view);
  border->setDuration(5000);
  border->setStartValue(0.0);
  border->setEndValue(1.0);
  QObject::connect(border, &QVariantAnimation::valueChanged, view, [view, before](const QVariant &v) {
    const double t = v.toDouble();
    static const double widths[] = {0, 1, 3, 1, 0};
    const double at = t * 4;
    // At t = 0.375, at is 1.5 and i is 1, so the width is 1 + 2 * 0.5 = 2. At t = 1, at is 4; the
    // cap of 3 keeps widths[i + 1] inside the table and gives width 0.
    const int i = std::min(3, static_cast<int>(at));
    const double width = widths[i] + (widths[i + 1] - widths[i]) * (at - i);
    QColor red = colors::systemRedColor();
    red.setAlphaF(static_cast<float>(1.0 - t));
    decorateView(view, QColor(), before.cornerRadius, red, width);
  });
  begin(view);
  QObject::connect(shake, &QAbstractAnimation::finished, view, [view, origin] { view->move(origin); });
  // Flag and completion hang on the border, the longer of the two, so they wait 5 s although the
  // movement ends after 0.4 s.
  QObject::connect(border, &QAbstractAnimation::finished, view, [view, before, completion] {
    decorateView(view, QColor(), before.cornerRadius, before.borderColor, before.borderWidth);
    finish(view, completion);
  });
  border->start(QAbstractAnimation::DeleteWhenStopped);
  shake->start(QAbstractAnimation::DeleteWhenStopped);
}

bool isAnimationInProgress(const QWidget *view) { return view && view->property(kInProgress).toBool(); }

QPoint getCenter(const QWidget *view) {
  const QRect g = view->geometry();
  return QPoint(g.x() + g.width() / 2, g.y() + g.height() / 2);
}

// Halves with the same integer division as getCenter, so passing its result back leaves the view
// in place: x = 10 and width 5 give 12, and 12 - 2 is 10 again.
void setCenter(QWidget *view, const QPoint &centre) {
  view->move(centre.x() - view->width() / 2, centre.y() - view->height() / 2);
}

namespace {

// Draws the source turned about its centre.
class RotationEffect : public QGraphicsEffect {
public:
  explicit RotationEffect(QObject *parent) : QGraphicsEffect(parent) {}
  void setAngle(qreal angle) {
    angle_ = angle;
    update();
  }
  qreal angle() const { return angle_; }

protected:
  void draw(QPainter *painter) override {
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset);
    // The offset is in logical coordinates, so the size must be too; raw pixels would misplace the
    // centre on a high-density screen.
    const QPointF centre = QRectF(offset, source.deviceIndependentSize()).center();
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(centre);
    painter->rotate(angle_);
    painter->translate(-centre);
    painter->drawPixmap(offset, source);
    painter->restore();
  }

private:
  qreal angle_ = 0;
};

// Uses dynamic_cast because RotationEffect has no Q_OBJECT, which qobject_cast needs. Also null
// when the view carries another effect, such as a fade's.
RotationEffect *rotationOf(const QWidget *view) {
  return view ? dynamic_cast<RotationEffect *>(view->graphicsEffect()) : nullptr;
}

} // namespace

void startRotationAnimationWithDirection(QWidget *view, unsigned direction) {
  if (!view || rotationOf(view)) {
    return;
  }
  auto *effect = new RotationEffect(view);
  view->setGraphicsEffect(effect);
  // A child of the effect, so removing or replacing the effect also ends this endless animation.
  auto *turn = new QVariantAnimation(effect);
  const qreal sign = direction == 9 ? 1.0 : -1.0;
  // 0 and 360 degrees look alike, so each loop restarts without a jump. With direction 9 the angle
  // is 90 after 250 ms.
  turn->setStartValue(0.0);
  turn->setEndValue(360.0 * sign);
  turn->setDuration(1000); // half a turn every 0.5 s
  turn->setLoopCount(-1);
  QObject::connect(turn, &QVariantAnimation::valueChanged, effect,
                   [effect](const QVariant &value) { effect->setAngle(value.toDouble()); });
  turn->start();
}

void stopRotationAnimation(QWidget *view) {
  // The check leaves an effect of another kind, such as a running fade, in place.
  if (rotationOf(view)) {
    view->setGraphicsEffect(nullptr);
  }
}

qreal rotationAngleOf(const QWidget *view) {
  const RotationEffect *effect = rotationOf(view);
  return effect ? effect->angle() : 0;
}

} // namespace kova::ui

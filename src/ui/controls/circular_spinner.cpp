/*
 * Draws arcs of rising opacity around the centre and turns the whole picture with a looping
 * animation. paintEvent reads the shape fields, draws the arcs and, on the first paint, starts the
 * animation; each of its steps then stores a new rotation and asks for a repaint.
 */
#include "ui/controls/circular_spinner.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace kova::ui {

CircularSpinner::CircularSpinner(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(QStringLiteral("Activity indicator"));
}

CircularSpinner::CircularSpinner(const QRect &frame, qreal radius, qreal rotationAngle, qreal thickness,
                                 const QColor &color, QWidget *parent)
    : CircularSpinner(parent) {
  setGeometry(frame);
  radius_ = radius;
  rotationAngle_ = rotationAngle;
  thickness_ = thickness;
  color_ = color;
}

void CircularSpinner::StartAnimating() {
  show();
  animating_ = true;
  angle_ = 180;
}

void CircularSpinner::StopAnimating() {
  animating_ = false;
  angle_ = 180;
}

void CircularSpinner::UpdateTimer() {
  angle_ += rotationAngle_;
  if (angle_ > 360) {
    angle_ = 0;
  }
  update();
}

void CircularSpinner::AddRotationAnimation() {
  if (rotation_) {
    return;
  }
  rotation_ = new QVariantAnimation(this);
  rotation_->setStartValue(0.0);
  rotation_->setEndValue(-180.0); // half a turn, negative direction, every 0.5 s
  rotation_->setDuration(500);
  rotation_->setLoopCount(-1);
  connect(rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
    // The value falls from 0 to -180 in each loop, so odd loops add another -180 to go on where
    // the last one ended: -90 in loop 1 gives -270.
    rotation_deg_ = std::fmod(value.toDouble() + (rotation_->currentLoop() % 2) * -180.0, 360.0);
    update();
  });
  rotation_->start();
}

void CircularSpinner::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  painter.translate(centre);
  painter.rotate(rotation_deg_);
  // The pen straddles its path, so radius 12 and thickness 6 give a path at 15 and a band from 12
  // to 18.
  const qreal r = radius_ + thickness_ / 2;
  const QRectF box(-r, -r, 2 * r, 2 * r);
  const float n = static_cast<float>(360.0 / rotationAngle_);
  QColor color = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
  qreal a = angle_;
  float alpha = 0;
  lastSegments_ = 0;
  lastRoundCaps_ = 0;
  // With 300 degrees n is 1.2 and the loop runs twice: the first arc has alpha 0.83, the second
  // passes 1, falls back to 0 and can't be seen.
  for (float i = 0; i < n; i += 1.0f) {
    alpha += 1.0f / n;
    if (alpha > 1) {
      alpha = 0;
    }
    QColor c = color;
    c.setAlphaF(alpha * color.alphaF());
    QPen pen(c, thickness_);
    const bool last = i == n - 1;
    pen.setCapStyle(last ? Qt::RoundCap : Qt::FlatCap);
    painter.setPen(pen);
    // Qt's angles run counter-clockwise with y down; the arc's own direction is the layout's.
    painter.drawArc(box, qRound(-a * 16), qRound(-rotationAngle_ * 16));
    ++lastSegments_;
    lastRoundCaps_ += last ? 1 : 0;
    a += rotationAngle_;
  }
  AddRotationAnimation();
}

} // namespace kova::ui

/*
 * Paints a round button whose ring shows the VPN state and runs the ring's animation. The setters
 * store the state and ask for a repaint, and the animation stores its angle and does the same, so
 * paintEvent alone turns the stored values into pixels. The face and ring insets fix the inner
 * radius that the connection screen uses to fit its texts.
 */
#include "ui/connection/vpn_connect_button.h"

#include "ui/controls/flat_button.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <cmath>

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace kova::ui {

VPNConnectButton::VPNConnectButton(QWidget *parent) : QAbstractButton(parent) {
  // Reached by Tab and pressed with Space or Enter like any button.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // One turn takes 2000 ms, so 500 ms in the angle is 90; a loop count of -1 repeats until stop.
  rotation_.setStartValue(0.0);
  rotation_.setEndValue(360.0);
  rotation_.setDuration(2000);
  rotation_.setLoopCount(-1);
  connect(&rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
    angle_ = value.toReal();
    update();
  });
}

void VPNConnectButton::setVpnConnectionStatus(VpnState status) {
  vpnStatus_ = status;
  switch (status) {
  case VpnState::Connecting:
  case VpnState::Disconnecting:
    startRotationAnimation();
    break;
  case VpnState::Invalid:
  case VpnState::Disconnected:
  case VpnState::Connected:
    stopRotationAnimation();
    break;
  }
  update();
}

void VPNConnectButton::setProfileUsable(bool usable) {
  if (profileUsable_ != usable) {
    profileUsable_ = usable;
    update();
  }
}

void VPNConnectButton::startRotationAnimation() {
  if (!isRotating()) { // a running rotation is not restarted by every refresh
    rotation_.start();
  }
}

// The angle goes back to 0 so the next turn starts from the same place; the caller repaints.
void VPNConnectButton::stopRotationAnimation() {
  rotation_.stop();
  angle_ = 0;
}

void VPNConnectButton::keyPressEvent(QKeyEvent *event) {
  // A key that pressOnEnter does not take goes on to the base class, which presses the button on
  // Space.
  if (!pressOnEnter(*this, event))
    QAbstractButton::keyPressEvent(event);
}

void VPNConnectButton::focusInEvent(QFocusEvent *event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void VPNConnectButton::focusOutEvent(QFocusEvent *event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

// The circle fills the whole widget, not just the face: at 200 by 200 a click at (5, 5) lies about
// 134 px from the centre, beyond the radius of 100, and misses.
bool VPNConnectButton::hitButton(const QPoint &pos) const {
  QPainterPath circle;
  circle.addEllipse(QRectF(rect()));
  return circle.contains(QPointF(pos));
}

void VPNConnectButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  if (isDown()) {
    // Moving the origin to the centre first makes the drawing shrink in place instead of towards
    // the top left corner.
    p.translate(bounds.center());
    p.scale(0.98, 0.98);
    p.translate(-bounds.center());
  }
  // Shadow disc: visible only while enabled; green while connecting or connected.
  const bool green = vpnStateActive(vpnStatus_);
  const QColor shadowColour = green ? colors::darkerColor(colors::darkerColor(colors::systemGreenColor())) : QColor(Qt::black);
  if (isEnabled()) {
    QColor shadow = shadowColour;
    shadow.setAlphaF(isDown() ? 0.3 : 1.0);
    const QRectF disc = bounds.adjusted(16, 16, -16, -16);
    for (int i = 6; i >= 1; --i) { // a soft blur of a few rings
      QColor c = shadow;
      c.setAlphaF(shadow.alphaF() * 0.08);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      // For i = 6 the disc grows by 12 px on each side and moves 1 px right and down; the
      // overlapping rings make the shadow densest near the face.
      p.drawEllipse(disc.adjusted(-i * 2 + 1, -i * 2 + 1, i * 2 + 1, i * 2 + 1));
    }
  }
  // Gradient disc.
  const QRectF face = bounds.adjusted(kFaceInset, kFaceInset, -kFaceInset, -kFaceInset);
  p.setPen(Qt::NoPen);
  if (isEnabled()) {
    QLinearGradient gradient(face.topLeft(), face.bottomLeft());
    gradient.setColorAt(0.0, Qt::white);
    gradient.setColorAt(0.5, QColor(234, 236, 240));
    gradient.setColorAt(1.0, QColor(214, 216, 219));
    p.setBrush(gradient);
  } else {
    p.setBrush(disabledFace_);
  }
  p.drawEllipse(face);
  // Ring.
  const qreal halfRing = kRingWidth / 2;
  // A pen paints half its width on each side of the path, so the path lies 7.5 px inside the face:
  // at 200 px the ring covers radius 85 down to 70, where innerDiscRadius ends.
  const QRectF ring = face.adjusted(halfRing, halfRing, -halfRing, -halfRing);
  QPen pen;
  pen.setWidthF(kRingWidth);
  pen.setCapStyle(Qt::FlatCap);
  p.setBrush(Qt::NoBrush);
  switch (vpnStatus_) {
  case VpnState::Connected:
    pen.setColor(colors::vpnGreeColor());
    p.setPen(pen);
    p.drawEllipse(ring);
    break;
  case VpnState::Connecting:
  case VpnState::Disconnecting: {
    pen.setColor(vpnStatus_ == VpnState::Connecting ? QColor(Qt::white) : QColor(Qt::lightGray));
    p.setPen(pen);
    // The full ring goes first as the track; the 240 degree arc is then drawn over it.
    p.drawEllipse(ring);
    pen.setColor(vpnStatus_ == VpnState::Connecting ? colors::vpnGreeColor() : QColor(60, 66, 78));
    p.setPen(pen);
    // Qt's angles run counter-clockwise in 1/16 degree; the arc turns clockwise with the rotation.
    p.drawArc(ring, static_cast<int>(-angle_ * 16), 240 * 16);
    break;
  }
  case VpnState::Invalid:
  case VpnState::Disconnected: {
    QColor c = profileUsable_ ? QColor(Qt::lightGray) : QColor(Qt::black);
    c.setAlphaF(0.5);
    pen.setColor(c);
    p.setPen(pen);
    p.drawEllipse(ring);
    break;
  }
  }
  if (hasFocus()) {
    // The keyboard focus: a ring just outside the face, where three to six of the shadow's
    // layers lie over the window, in a colour that reads on all of them.
    const QColor window = palette().color(QPalette::Window);
    QList<QColor> behind{window};
    for (int layers : {3, 6}) {
      if (!isEnabled()) {
        break;
      }
      // Each layer lets 92 % of what is below through, so three layers cover 1 - 0.92^3, about
      // 0.22, and six about 0.39; pressed, a layer's share drops to 0.024.
      const double cover = 1 - std::pow(1 - 0.08 * (isDown() ? 0.3 : 1.0), layers);
      behind << QColor::fromRgbF(static_cast<float>(shadowColour.redF() * cover + window.redF() * (1 - cover)),
                                 static_cast<float>(shadowColour.greenF() * cover + window.greenF() * (1 - cover)),
                                 static_cast<float>(shadowColour.blueF() * cover + window.blueF() * (1 - cover)));
    }
    p.setPen(QPen(focusRingColor(palette().color(QPalette::Highlight), behind), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(face.adjusted(-5, -5, 5, 5));
  }
  if (!text().isEmpty()) {
    p.setPen(Qt::white);
    p.drawText(bounds, Qt::AlignCenter | Qt::TextWordWrap, text());
  }
}

} // namespace kova::ui

// The large round button of the connection screen. It draws itself: a shadowed dark disc, a
// light gradient disc over it and a thick ring whose colours follow the VPN state (0 invalid,
// 1 disconnected, 2 connecting, 3 connected, 4 disconnecting); while connecting or
// disconnecting the ring carries an arc that turns once every 2 s. Pressed, the drawing shrinks
// to 98 %; only clicks inside the circle count. The connection screen owns it. Main thread.
#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

#include "support/common/vpn_state.h"

namespace kova::ui {

class VPNConnectButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit VPNConnectButton(QWidget *parent = nullptr);

  // Stores the state, turns the rotation on while connecting or disconnecting, then redraws.
  void setVpnConnectionStatus(VpnState status);
  VpnState vpnStatus() const { return vpnStatus_; }
  // The ring's colour in the disconnected states follows whether a usable profile exists.
  void setProfileUsable(bool usable);
  // The face of the disabled button (the colour catalogue's, which follows the appearance).
  void setDisabledFaceColor(const QColor &color) {
    disabledFace_ = color;
    update();
  }
  bool isRotating() const { return rotation_.state() == QAbstractAnimation::Running; }
  qreal rotationDegrees() const { return angle_; }
  QSize sizeHint() const override { return {200, 200}; }
  // The light disc inside the ring, where the texts laid over the button stay readable: its
  // radius, around the button's centre.
  qreal innerDiscRadius() const { return qMin(width(), height()) / 2.0 - kFaceInset - kRingWidth; }

  static constexpr qreal kFaceInset = 15; // the gradient face inside the shadow
  static constexpr qreal kRingWidth = 15; // the state ring, drawn on the face's edge

protected:
  void paintEvent(QPaintEvent *event) override;
  bool hitButton(const QPoint &pos) const override;
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;

private:
  void startRotationAnimation();
  void stopRotationAnimation();

  VpnState vpnStatus_ = VpnState::Invalid;
  bool profileUsable_ = false;
  QColor disabledFace_{200, 200, 200};
  qreal angle_ = 0;
  QVariantAnimation rotation_;
};

} // namespace kova::ui

// The window's spinner: arcs of a circle around the widget's centre, turned without end by a
// repeating rotation (half a turn every 0.5 s, negative direction). With a rotation angle of 3
// degrees it draws 120 segments whose opacity rises to 1 (a comet tail); with 300 degrees one
// arc at 5/6 opacity. The drawing radius is radius + thickness / 2. Main thread.
#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace kova::ui {

class CircularSpinner : public QWidget {
  Q_OBJECT
public:
  // Defaults: radius 12, rotation angle 3, thickness 6, no colour (palette text colour).
  explicit CircularSpinner(QWidget *parent = nullptr);
  CircularSpinner(const QRect &frame, qreal radius, qreal rotationAngle, qreal thickness, const QColor &color,
                  QWidget *parent = nullptr);

  qreal radius() const { return radius_; }
  qreal thickness() const { return thickness_; }
  qreal rotationAngle() const { return rotationAngle_; }
  qreal startAngle() const { return angle_; }
  QColor color() const { return color_; }
  bool isAnimating() const { return animating_; }
  bool hasRotationAnimation() const { return rotation_ != nullptr; }
  // Number of segments the last paint drew and how many had a round cap (for tests).
  int lastSegmentCount() const { return lastSegments_; }
  int lastRoundCapCount() const { return lastRoundCaps_; }

  void StartAnimating();
  void StopAnimating();
  void UpdateTimer(); // one manual step of the arcs

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  void AddRotationAnimation();

  qreal radius_ = 12;
  qreal rotationAngle_ = 3;
  qreal thickness_ = 6;
  qreal angle_ = 180;
  QColor color_;
  bool animating_ = false;
  qreal rotation_deg_ = 0;
  QVariantAnimation *rotation_ = nullptr;
  int lastSegments_ = 0;
  int lastRoundCaps_ = 0;
};

} // namespace kova::ui

// Showing work in progress with the spinner.
//
// On a control: startActivity hides the control and puts a spinner of that radius (300-degree
// arc, 3 points thick, the activity colour) centred on the control's centre in its parent;
// stopActivity removes it and shows the control again. A hidden control counts as one already
// showing an activity, so a second start is ignored (logged).
// On any view: startActivityOverlay covers it with a half-transparent black view that swallows
// clicks, with a spinner in the middle; a second start replaces the overlay. Main thread.
#pragma once

#include <QColor>
#include <QRect>
#include <QWidget>


namespace kova::ui {

class CircularSpinner;

void startActivity(QWidget *control, unsigned radius);
void stopActivity(QWidget *control);
CircularSpinner *activitySpinnerOf(const QWidget *control);

void startActivityOverlay(QWidget *view, unsigned radius);
void stopActivityOverlay(QWidget *view);
QWidget *activityOverlayOf(const QWidget *view);

// A view that hosts one spinner and keeps it centred whatever its own size.
class CustomActivityIndicator : public QWidget {
  Q_OBJECT
public:
  CustomActivityIndicator(const QRect &frame, qreal radius, qreal rotationAngle, qreal thickness, const QColor &color,
                          QWidget *parent = nullptr);
  CircularSpinner *spinner() const { return spinner_; }

protected:
  void resizeEvent(QResizeEvent *event) override;

private:
  CircularSpinner *spinner_;
};

} // namespace kova::ui

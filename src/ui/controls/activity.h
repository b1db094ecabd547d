// Showing work in progress with the spinner.
//
// On a control: startActivity hides the control and puts a spinner of that radius (300-degree
// arc, 3 points thick, the activity colour) centred on the control's centre in its parent;
// stopActivity removes it and shows the control again. A hidden control counts as one already
// showing an activity, so a second start is ignored (logged).
// On any view: startActivityOverlay covers it with a half-transparent black view that swallows
// clicks, with a spinner in the middle; a second start replaces the overlay. Main thread.
#pragma once

class QWidget;

namespace kova::ui {

class CircularSpinner;

void startActivity(QWidget *control, unsigned radius);
void stopActivity(QWidget *control);
CircularSpinner *activitySpinnerOf(const QWidget *control);

void startActivityOverlay(QWidget *view, unsigned radius);
void stopActivityOverlay(QWidget *view);
QWidget *activityOverlayOf(const QWidget *view);

} // namespace kova::ui

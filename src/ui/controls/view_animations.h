// Canned view animations (Qt y axis: down is positive).
//
// Directions name where the movement comes from, as in the page transitions: FromLeft slides a
// view to the right by its width, FromRight to the left, FromTop upward by its height (so a page
// presented from the top leaves upward), FromBottom downward. Every animation runs 0.5 s with
// ease-in-out unless said otherwise; the completion runs on the main thread when it ends. A view
// keeps an "animation in progress" flag while one of these runs. Main thread.
#pragma once

#include <QPoint>
#include <QString>

#include <functional>

class QAbstractAnimation;
class QWidget;

namespace kova::ui {

enum class Transition { None, FromLeft, FromRight, FromTop, FromBottom };

// "fromLeft", "fromRight", "fromTop", "fromBottom" or "" (the application manager's names).
const char *transitionName(Transition transition);
// The transition of such a name; None for "" and any other text.
Transition transitionFromName(const QString &name);

// Slides the view by one length in the direction; its geometry ends there. Returns the running
// slide (null for None), which stops early when another movement of the view takes over; the
// completion runs only when the slide reaches its end.
QAbstractAnimation *performSlideAnimation(QWidget *view, Transition direction, std::function<void()> completion = {});
// Fades to `opacity` over `seconds`, then returns to full opacity (the completion may hide it).
void performFadeoutAnimation(QWidget *view, double opacity, double seconds, std::function<void()> completion = {});
// Shakes by +10, -10, +10 points and back within 0.4 s (axis 7 horizontal, else vertical) while
// a red border fades over the shake.
void performShakeAnimation(QWidget *view, unsigned axis, std::function<void()> completion = {});
bool isAnimationInProgress(const QWidget *view);
// Turns the view's drawing about its centre without end, half a turn every 0.5 s (direction 9
// positive, any other value negative); a second start keeps the running turn. Stopping draws
// the view upright again. The turn is drawn through a graphics effect on the view.
void startRotationAnimationWithDirection(QWidget *view, unsigned direction);
void stopRotationAnimation(QWidget *view);
// The angle drawn now in degrees (0 when the view does not turn).
qreal rotationAngleOf(const QWidget *view);

// Centre of the view's frame in its parent's coordinates, and moving it there.
QPoint getCenter(const QWidget *view);
void setCenter(QWidget *view, const QPoint &centre);

} // namespace kova::ui

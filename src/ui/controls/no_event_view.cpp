/*
 * Accepts press, release, move and double-click events without acting on them, so Qt doesn't pass
 * them to the parent widget.
 */
#include "ui/controls/no_event_view.h"

#include <QMouseEvent>

namespace kova::ui {

void NoEventView::mousePressEvent(QMouseEvent *event) { event->accept(); }
void NoEventView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
void NoEventView::mouseMoveEvent(QMouseEvent *event) { event->accept(); }
void NoEventView::mouseDoubleClickEvent(QMouseEvent *event) { event->accept(); }

} // namespace kova::ui

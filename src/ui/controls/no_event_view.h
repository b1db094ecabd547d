// A view that swallows mouse presses, releases and drags: clicks on it go no further. The
// dialog's overlay, the banner and the activity overlay are such views.
#pragma once

#include <QWidget>

namespace kova::ui {

class NoEventView : public QWidget {
  Q_OBJECT
public:
  explicit NoEventView(QWidget *parent = nullptr) : QWidget(parent) {}

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
};

} // namespace kova::ui

// Taking a picture of a top-level window on a real X server for a person to look at: the window
// with its frame from the screen, else the widget's own drawing.
#pragma once

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

#include <cstdio>

namespace kova::ui::test {

// Writes <dir>/<name>.png after the window settled; false when the picture was not written.
inline bool shootWindow(QWidget *window, const QString &dir, const QString &name) {
  QTest::qWait(150);
  QApplication::processEvents();
  QScreen *screen = window->screen();
  const QRect frame = window->frameGeometry();
  QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (shot.isNull()) {
    shot = window->grab();
  }
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  const bool ok = shot.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  return ok;
}

} // namespace kova::ui::test

// A spinner with a status text beside it, hidden while no activity runs. Starting it shows both
// and announces the text; stopping hides it and empties the text. Main thread.
#pragma once

#include <QWidget>

class QLabel;

namespace kova::ui {

class Announcer;
class CircularSpinner;

class StatusActivityView : public QWidget {
  Q_OBJECT
public:
  explicit StatusActivityView(Announcer *announcer, QWidget *parent = nullptr);

  // style: the spinner's radius in points.
  void startActivityWithStyle(unsigned style, const QString &status);
  void stopActivity();
  bool isActive() const { return active_; }
  QLabel *statusLabel() const { return label_; }

private:
  Announcer *announcer_;
  CircularSpinner *spinner_;
  QLabel *label_;
  bool active_ = false;
};

} // namespace kova::ui

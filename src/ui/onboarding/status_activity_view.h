// A spinner with a status text beside it, hidden while no activity runs. Starting it shows both
// (the spinner of the style's radius in the progress label's place, room made for it) and
// announces the text; stopping hides it and empties the text. Main thread.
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
  QLabel *progressLabel() const { return progressLabel_; }
  // The running spinner; null while idle.
  CircularSpinner *spinner() const;

private:
  Announcer *announcer_;
  QLabel *progressLabel_;
  QLabel *label_;
  bool active_ = false;
};

} // namespace kova::ui

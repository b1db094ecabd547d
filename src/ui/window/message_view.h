// The message banner: a strip that slides up from the bottom edge of the window's root view with
// a glyph for its type, the title, the message with its detail line (the failure reason, when
// the sender knows it), and a close button. It hides itself 6 seconds
// after a message (each new message gets a full 6 seconds) or when closed; showLastMessage
// brings the last message back without a time limit. Types: 0 or 1 error ("M", red), 2 or 3
// warning ("O", yellow), 4 success ("N", green); an empty title is a programming error. Slides
// take 1 second. A message that arrives while the banner slides out brings it back in (the
// message is not lost). Clicks on the strip go no further. Main thread.
#pragma once

#include "ui/controls/no_event_view.h"
#include "ui/look/scheduler.h"

#include <QPointer>
#include <QVariantMap>

class QLabel;
class QPropertyAnimation;

namespace kova::ui {

class Look;
class Announcer;
class FlatButton;

class MessageView : public NoEventView {
  Q_OBJECT
public:
  MessageView(const Look &look, Announcer *announcer, Scheduler &scheduler, QWidget *parent = nullptr);

  void setParent(QWidget *parentView);
  QWidget *parentView() const { return parentView_; }
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message);
  void showLastMessage();
  void hideMessage();
  // Hides the banner when it shows an error (type 0 or 1); a warning or success stays.
  void hideErrorMessage();
  bool isMessageVisible() const { return parentWidget() != nullptr; }
  bool isHideTimerPending() const { return scheduler_.isPending(hideMessageTimer_); }
  bool isSliding() const;
  void closeButtonAction() { hideMessage(); }
  // Restyles for the current appearance (theme change).
  void restyle();

  QLabel *imageView() const { return imageView_; }
  QLabel *messageTF() const { return messageTF_; }
  FlatButton *closButton() const { return closButton_; }
  QString accessibilityMsg() const { return accessibilityMsg_; }
  // Where the banner rests when shown and where it slides from, in the parent's coordinates.
  QPoint shownPosition() const;
  QPoint hiddenPosition() const;

  // An image drawn for a message type (1 error, 2 warning, 3 information, 4 success).
  static QPixmap imageForDialogType(const Look &look, unsigned type);

  // The strip takes room at the bottom of its parent (shown) or gives it back (gone).
signals:
  void shownChanged(bool shown);
public:
  // True from the start of its slide in until it has slid out.
  bool takesRoom() const { return isMessageVisible() && !removing_; }

private:
  void slideTo(const QPoint &to, bool removeWhenDone);
  void restyleCloseButton();

  const Look &look_;
  Announcer *announcer_;
  Scheduler &scheduler_;
  QPointer<QWidget> parentView_;
  QLabel *imageView_;
  QLabel *messageTF_;
  FlatButton *closButton_;
  QString accessibilityMsg_;
  Scheduler::TaskId hideMessageTimer_ = 0;
  QPointer<QPropertyAnimation> slide_;
  bool removing_ = false;
  bool hiding_ = false;
  unsigned type_ = 0;  // of the message shown last
};

} // namespace kova::ui

// The application's flat button: a filled, optionally rounded rectangle in its decorated
// background colour with the title in its decorated text colour. Pressed: the fill at alpha 0.8;
// disabled: no fill, black title (or the text colour it was decorated with while disabled: a page's
// own disabled look, readable on the dark window too) and a grey outline 2 points wide with the
// corner radius. It takes keyboard focus (shown by a ring) and is pressed with Space or Enter.
// Style it with decorateControl (look/decoration.h), which stores the colours
// here. A one-character title drawn in the icon font is named by its spoken label.
#pragma once

#include <QAbstractButton>
#include <QColor>

class QKeyEvent;

namespace kova::ui {

// Enter presses a focused, enabled button as Space does; true when it did (the event is then
// accepted). The window's buttons all take their keys through it.
bool pressOnEnter(QAbstractButton &button, QKeyEvent *event);

class FlatButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit FlatButton(const QString &title = QString(), QWidget *parent = nullptr);

  QColor decoratedBackgroundColor() const { return decoratedBackground_; }
  QColor decoratedTextColor() const { return decoratedText_; }
  Q_INVOKABLE void setDecoratedColors(const QColor &background, const QColor &text);
  // Recolours the title (an invalid colour keeps the current one).
  void setTextColorEx(const QColor &color);
  // The fill shown now (invalid when none): what a pixel probe of the button's middle sees.
  QColor currentFill() const;

  // Names the button for assistive technologies: a glyph title by its spoken label, any other
  // title by itself. setTitleEx calls it; a change of font keeps a name given by someone else.
  Q_INVOKABLE void updateAccessibleName();

  QSize sizeHint() const override;
  // The title's colour while disabled (invalid: black).
  void setDisabledTitleColor(const QColor &color);
  // The colour the title is drawn in now.
  QColor titleColor() const { return titleColor_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  QColor disabledTitle() const;
  QColor decoratedBackground_;
  QColor decoratedText_;
  QColor disabledText_; // decorated while disabled; invalid: black
  QColor titleColor_;
  QString ownName_; // the name updateAccessibleName gave last
};

} // namespace kova::ui

// The window's input fields. Ctrl+V (Ctrl alone, no other modifier) pastes the clipboard's plain
// text and Ctrl+A selects all, whatever menus exist; every other key goes to the platform. The
// text sits vertically centred with an 8-point side inset; the plain field drops the inset when
// its text would not fit (text width >= field width - 16), the secure field always keeps it.
#pragma once

#include <QLineEdit>

class QKeyEvent;

namespace kova::ui {

// The key handling both fields share; answers whether the event was taken.
bool handleKeyEquivalent(QLineEdit *field, QKeyEvent *event, Qt::KeyboardModifiers modifier = Qt::ControlModifier);

class EditTextBox : public QLineEdit {
  Q_OBJECT
public:
  explicit EditTextBox(QWidget *parent = nullptr);
  int sideInset() const { return textMargins().left(); }

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void updateInset();
};

class SecureEditTextBox : public QLineEdit {
  Q_OBJECT
public:
  explicit SecureEditTextBox(QWidget *parent = nullptr);
  int sideInset() const { return textMargins().left(); }

protected:
  void keyPressEvent(QKeyEvent *event) override;
};

} // namespace kova::ui

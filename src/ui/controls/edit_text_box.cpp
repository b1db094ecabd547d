/*
 * Adds paste and select-all handling to two line edits and sets their side margins. Both fields
 * offer each key press to handleKeyEquivalent first and pass on what it refuses; the plain field
 * also measures its text again on each text change and resize.
 */
#include "ui/controls/edit_text_box.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

namespace kova::ui {

bool handleKeyEquivalent(QLineEdit *field, QKeyEvent *event, Qt::KeyboardModifiers modifier) {
  // The keypad flag is masked out so that it can't spoil the exact match.
  if ((event->modifiers() & ~Qt::KeypadModifier) != modifier) {
    return false;
  }
  if (event->key() == Qt::Key_V) {
    if (field->isReadOnly()) {
      return false;
    }
    field->insert(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    return true;
  }
  if (event->key() == Qt::Key_A) {
    field->selectAll();
    return true;
  }
  return false;
}

EditTextBox::EditTextBox(QWidget *parent) : QLineEdit(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(this, &QLineEdit::textChanged, this, &EditTextBox::updateInset);
  updateInset();
}

void EditTextBox::keyPressEvent(QKeyEvent *event) {
  if (handleKeyEquivalent(this, event)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void EditTextBox::resizeEvent(QResizeEvent *event) {
  QLineEdit::resizeEvent(event);
  updateInset();
}

void EditTextBox::updateInset() {
  // Text 84 wide in a field of 100 reaches the limit (84 + 16) and gets no inset; at 83 it gets 8
  // a side.
  const int textWidth = fontMetrics().horizontalAdvance(text());
  const int inset = width() <= textWidth + 16 ? 0 : 8;
  setTextMargins(inset, 0, inset, 0);
}

SecureEditTextBox::SecureEditTextBox(QWidget *parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setTextMargins(8, 0, 8, 0);
}

void SecureEditTextBox::keyPressEvent(QKeyEvent *event) {
  if (handleKeyEquivalent(this, event)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

} // namespace kova::ui

/*
 * Shows the full text cut to the label's present width. full_ holds the whole text, and fit()
 * derives the shown form from it again after a new text, a resize, a font or style change and on
 * show.
 */
#include "ui/controls/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace kova::ui {

ElidingLabel::ElidingLabel(QWidget *parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString &text) {
  full_ = text;
  setToolTip(text);
  setAccessibleName(text);
  fit();
  updateGeometry();
}

QSize ElidingLabel::minimumSizeHint() const { return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")), QLabel::minimumSizeHint().height()); }

// Measured on the whole text, since the base's width would follow the elided form.
QSize ElidingLabel::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(full_) + 2 * margin(), QLabel::sizeHint().height());
}

void ElidingLabel::resizeEvent(QResizeEvent *event) {
  QLabel::resizeEvent(event);
  fit();
}

void ElidingLabel::changeEvent(QEvent *event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit();
}

void ElidingLabel::showEvent(QShowEvent *event) {
  QLabel::showEvent(event);
  fit();
}

void ElidingLabel::fit() {
  // Until shown the label has no width of its layout's: it holds the whole text.
  const QString shown =
      isVisible() ? fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()) : full_;
  // Setting an unchanged text is skipped, which avoids needless layout work on each resize.
  if (shown != text()) QLabel::setText(shown);
}

} // namespace kova::ui

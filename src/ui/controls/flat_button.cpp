#include "ui/controls/flat_button.h"

#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QEvent>

#include <algorithm>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace kova::ui {

FlatButton::FlatButton(const QString &title, QWidget *parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setTitleEx(this, title);
  updateAccessibleName();
  connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

void FlatButton::setDecoratedColors(const QColor &background, const QColor &text) {
  decoratedBackground_ = background;
  if (isEnabled())
    decoratedText_ = text;
  else
    disabledText_ = text;
  titleColor_ = isEnabled() ? decoratedText_ : disabledTitle();
  update();
}

void FlatButton::setDisabledTitleColor(const QColor &color) {
  disabledText_ = color;
  if (!isEnabled())
    titleColor_ = disabledTitle();
  update();
}

QColor FlatButton::disabledTitle() const { return disabledText_.isValid() ? disabledText_ : QColor(Qt::black); }

void FlatButton::setTextColorEx(const QColor &color) {
  if (color.isValid()) {
    titleColor_ = color;
  }
  update();
}

QColor FlatButton::currentFill() const {
  if (!isEnabled() || !decoratedBackground_.isValid() || decoratedBackground_.alpha() == 0) {
    return QColor();
  }
  QColor fill = decoratedBackground_;
  if (isDown()) {
    fill.setAlphaF(0.8f);
  }
  return fill;
}

QSize FlatButton::sizeHint() const {
  QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()) + 24, metrics.height() + 12);
}

void FlatButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange) {
    // Enabled: the decorated colours; disabled: no fill, black title (colours kept for later).
    titleColor_ = isEnabled() ? decoratedText_ : disabledTitle();
    update();
  } else if (event->type() == QEvent::FontChange && (accessibleName().isEmpty() || accessibleName() == ownName_)) {
    updateAccessibleName();
  }
  QAbstractButton::changeEvent(event);
}

void FlatButton::updateAccessibleName() {
  const bool glyph = text().size() == 1 && font().family() == QLatin1String(kIconFontFamily);
  if (glyph) {
    nameGlyph(this, text());
  } else {
    setAccessibleName(text().trimmed());
  }
  ownName_ = accessibleName();
  updateGeometry();
}

bool pressOnEnter(QAbstractButton &button, QKeyEvent *event) {
  if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || event->modifiers() != Qt::NoModifier ||
      !button.isEnabled())
    return false;
  button.animateClick();
  event->accept();
  return true;
}

void FlatButton::keyPressEvent(QKeyEvent *event) {
  if (!pressOnEnter(*this, event))
    QAbstractButton::keyPressEvent(event);
}

void FlatButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal radius = viewDecoration(this).cornerRadius;
  const QRectF bounds = QRectF(rect());
  if (QColor fill = currentFill(); fill.isValid()) {
    QPainterPath path;
    path.addRoundedRect(bounds, radius, radius);
    painter.fillPath(path, fill);
  }
  // A button with a shape of its own (a fill when on) is drawn as a grey ring when off; a bare
  // glyph or word (the bar's gear) is off by its grey title alone, with no box round it.
  if (!isEnabled() && decoratedBackground_.isValid() && decoratedBackground_.alpha() > 0) {
    painter.setPen(QPen(colors::systemGrayColor(), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), radius, radius);
  }
  if (hasFocus() && focusPolicy() != Qt::NoFocus && isEnabled()) {
    // Seen on any fill (the red Cancel, the dark blue buttons) in both appearances: on a filled
    // button a ring inside the fill in a colour that reads on it; on a bare glyph or word one
    // at its edge that reads on the window's background.
    const QColor fill = currentFill();
    const QColor ring = focusRingColor(palette().color(QPalette::Highlight),
                                       fill.isValid() ? fill : palette().color(QPalette::Window));
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = fill.isValid() ? 4 : 1;
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius - inset + 1),
                            std::max<qreal>(0, radius - inset + 1));
  }
  QColor title = titleColor_.isValid() ? titleColor_ : palette().color(QPalette::ButtonText);
  painter.setPen(title);
  painter.setFont(font());
  if (!icon().isNull()) {
    icon().paint(&painter, rect());
  }
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

} // namespace kova::ui

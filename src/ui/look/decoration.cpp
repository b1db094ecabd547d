/*
 * Paints backgrounds, borders and focus rings on plain Qt widgets, styles their text and scroll
 * bars, and sets or translates the texts they show. A widget's decoration lives in a helper object
 * that is its direct child, found again by object name; decorateView creates or updates it, and
 * the helper's event filter draws it at the next paint. decorateControl builds on that and adds
 * font and palette. The text setters also refresh the accessible name through nameGlyph or the
 * button's own method, and localizeView walks a widget tree, sending button titles through the
 * same path.
 */
#include "ui/look/decoration.h"

#include "ui/look/accessibility.h"
#include "ui/look/look.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWidget>

namespace kova::ui {

namespace {

// Paints the decoration before the widget paints itself.
class ViewDecorator : public QObject {
public:
  // The view is both parent and filtered object, so the decorator is deleted with it and view_
  // needs no separate cleanup.
  explicit ViewDecorator(QWidget *view) : QObject(view), view_(view) {
    setObjectName(QStringLiteral("kovaViewDecorator"));
    view->installEventFilter(this);
  }
  // Written by decorateView and read at each paint, so a change shows only once the view is
  // updated.
  ViewDecoration decoration;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == view_ && event->type() == QEvent::Paint) {
      paint();
    }
    // The event must go on to the view: returning true would stop the widget from drawing its own
    // content over the decoration.
    return false;
  }

private:
  void paint() {
    const bool hasFill = decoration.background.isValid() && decoration.background.alpha() > 0;
    const bool hasBorder = decoration.borderWidth > 0 && decoration.borderColor.isValid();
    if (!hasFill && !hasBorder) {
      return;
    }
    // Painting on the view from outside its paintEvent works only because a paint event is being
    // delivered to it. The painter ends with this function, before the widget opens its own.
    QPainter painter(view_);
    painter.setRenderHint(QPainter::Antialiasing, decoration.cornerRadius > 0);
    QRectF r = QRectF(view_->rect());
    if (hasFill) {
      QPainterPath path;
      path.addRoundedRect(r, decoration.cornerRadius, decoration.cornerRadius);
      painter.fillPath(path, decoration.background);
    }
    if (hasBorder) {
      qreal w = decoration.borderWidth;
      QPen pen(decoration.borderColor, w);
      pen.setJoinStyle(Qt::MiterJoin);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      // A pen is centred on its path, so the rectangle shrinks by half the width: a border of 2 is
      // inset by 1 and covers the outer 2 points instead of being half clipped.
      painter.drawRoundedRect(r.adjusted(w / 2, w / 2, -w / 2, -w / 2), decoration.cornerRadius,
                              decoration.cornerRadius);
    }
  }
  QWidget *view_;
};

// The ring round a view that draws no focus of its own, on top of the view's own drawing.
class FocusRing : public QWidget {
public:
  // The ring is a child laid over the whole view, so it must let mouse events through and never
  // take the focus it is there to show. The first follow() covers a view that already has the
  // focus.
  explicit FocusRing(QWidget *view) : QWidget(view), view_(view) {
    setObjectName(QStringLiteral("kovaFocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    view->installEventFilter(this);
    follow();
  }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == view_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut ||
                             event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
      follow();
    }
    return false;
  }
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(focusRingColor(palette().color(QPalette::Highlight), palette().color(QPalette::Window)), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
  }

private:
  // Matches the view's size and focus, and goes back above children added since the last call.
  void follow() {
    setGeometry(view_->rect());
    setVisible(view_->hasFocus());
    raise();
    update();
  }
  QWidget *view_;
};

// Neither helper class declares Q_OBJECT, so findChild cannot tell it from other objects by type;
// the name does that. No other direct child may use this name.
ViewDecorator *decoratorOf(const QWidget *view) {
  return view->findChild<ViewDecorator *>(QStringLiteral("kovaViewDecorator"), Qt::FindDirectChildrenOnly);
}

} // namespace

// Invalid colours keep the earlier ones, while radius and border width are always replaced. To
// drop a border pass width 0; to drop a fill pass a valid colour with alpha 0.
void decorateView(QWidget *view, const QColor &background, qreal cornerRadius, const QColor &borderColor,
                  qreal borderWidth) {
  if (!view) {
    return;
  }
  ViewDecorator *decorator = decoratorOf(view);
  if (!decorator) {
    decorator = new ViewDecorator(view);
  }
  if (background.isValid()) {
    decorator->decoration.background = background;
  }
  decorator->decoration.cornerRadius = cornerRadius;
  if (borderColor.isValid()) {
    decorator->decoration.borderColor = borderColor;
  }
  decorator->decoration.borderWidth = borderWidth;
  view->update();
}

QColor focusRingColor(const QColor &highlight, const QColor &behind) {
  return focusRingColor(highlight, QList<QColor>{behind});
}

// Keeps the highlight if it reaches a contrast of 3 against each valid colour behind it. Otherwise
// white or black is taken, whichever has the better worst case: with 1.5 for white and 14 for
// black, black wins; a tie gives white.
QColor focusRingColor(const QColor &highlight, const QList<QColor> &behind) {
  const auto worst = [&behind](const QColor &ring) {
    // 21 is the highest contrast ratio there is, so an empty list, or one of invalid colours,
    // keeps the highlight.
    double least = 21;
    for (const QColor &b : behind) {
      if (b.isValid()) {
        least = std::min(least, colors::contrastRatio(ring, b));
      }
    }
    return least;
  };
  if (worst(highlight) >= 3.0) {
    return highlight;
  }
  const QColor white(Qt::white), black(Qt::black);
  return worst(white) >= worst(black) ? white : black;
}

// Safe to repeat: a view that already has a ring gets no second one. The view owns the ring.
void showFocusRing(QWidget *view) {
  if (view && !view->findChild<FocusRing *>(QStringLiteral("kovaFocusRing"), Qt::FindDirectChildrenOnly)) {
    new FocusRing(view);
  }
}

// Returns a copy, so changing it does not alter the view. A null or undecorated view gives a
// default ViewDecoration.
ViewDecoration viewDecoration(const QWidget *view) {
  ViewDecorator *decorator = view ? decoratorOf(view) : nullptr;
  return decorator ? decorator->decoration : ViewDecoration{};
}

void decorateControl(QWidget *control, const QColor &background, const QColor &textColor,
                     const std::optional<QFont> &font, qreal cornerRadius, const QColor &borderColor,
                     qreal borderWidth) {
  if (!control) {
    return;
  }
  // A control that draws its own fill (the flat button) keeps the colours itself, so that it can
  // switch between its enabled, pressed and disabled looks.
  const bool drawsOwnFill = control->metaObject()->indexOfMethod("setDecoratedColors(QColor,QColor)") >= 0;
  if (drawsOwnFill) {
    // Found by name at run time, so the control must expose the method to Qt's meta-object system
    // with exactly these parameter types. The decorator then gets an invalid background, which
    // leaves its stored fill as it was.
    QMetaObject::invokeMethod(control, "setDecoratedColors", Q_ARG(QColor, background), Q_ARG(QColor, textColor));
    decorateView(control, QColor(), cornerRadius, borderColor, borderWidth);
  } else {
    decorateView(control, background, cornerRadius, borderColor, borderWidth);
  }
  if (font) {
    control->setFont(*font);
  }
  if (textColor.isValid()) {
    // Labels draw with WindowText, buttons with ButtonText and input fields with Text, so all
    // three are set to suit whichever kind the control is.
    QPalette palette = control->palette();
    palette.setColor(QPalette::WindowText, textColor);
    palette.setColor(QPalette::ButtonText, textColor);
    palette.setColor(QPalette::Text, textColor);
    control->setPalette(palette);
  }
  if (auto *button = qobject_cast<QAbstractButton *>(control)) {
    if (button->text().isEmpty()) {
      button->setText(QStringLiteral(" "));
    }
  }
  control->update();
}

void decorateScroller(QAbstractScrollArea *area, const Look &look) {
  if (!area) {
    return;
  }
  auto rgba = [](const QColor &c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
  };
  // One grey serves both states: alpha 140 of 255 (about 55%) at rest, 210 (about 82%) when
  // hovered or pressed.
  QColor knob = look.elephantGrayColor();
  knob.setAlpha(140);
  QColor pressed = knob;
  pressed.setAlpha(210);
  // The bar is 10px thick and the handle has a 2px margin on each side, leaving 6px; the radius of
  // 3px is half of that, which rounds the ends fully. Change these numbers together.
  const QString sheet =
      QStringLiteral("QScrollBar:vertical { background: %1; width: 10px; margin: 0; border: none; }"
                     "QScrollBar:horizontal { background: %1; height: 10px; margin: 0; border: none; }"
                     "QScrollBar::handle { background: %2; border: none; border-radius: 3px; margin: 2px; }"
                     "QScrollBar::handle:vertical { min-height: 24px; }"
                     "QScrollBar::handle:horizontal { min-width: 24px; }"
                     "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
                     "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
          .arg(rgba(look.grayBackgroundColor()), rgba(knob), rgba(pressed));
  for (QScrollBar *bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
    // A new sheet re-polishes the bar: only when the colours changed (this runs on every layout).
    if (bar && bar->styleSheet() != sheet) {
      bar->setStyleSheet(sheet);
    }
  }
}

void setStringValueEx(QLabel *label, const QString &text) {
  if (label) {
    label->setText(text.isNull() ? QString(QLatin1String("")) : text);
  }
}

void setStringWithAccessibilty(QLabel *label, const QString &text) {
  if (!label) {
    return;
  }
  setStringValueEx(label, text);
  // A glyph is named by what it means, its label the description; a text by itself.
  nameGlyph(label, text.isNull() ? QString(QLatin1String("")) : text);
}

// An empty title is stored as a single space, so code reading the text back must expect that. The
// text is set before naming, because the name is taken from it; trimming keeps the placeholder
// space out of the name.
void setTitleEx(QAbstractButton *button, const QString &title) {
  if (button) {
    button->setText(title.isEmpty() ? QStringLiteral(" ") : title);
    if (button->metaObject()->indexOfMethod("updateAccessibleName()") >= 0) {
      QMetaObject::invokeMethod(button, "updateAccessibleName");
    } else {
      nameGlyph(button, button->text().trimmed());
    }
  }
}

// The English text is the lookup key in the "Kova" context, and comes back itself when no
// translation is found.
QString localized(const char *english) { return QCoreApplication::translate("Kova", english); }

namespace {
QString translate(const QString &text) {
  if (text.isEmpty()) {
    return text;
  }
  return QCoreApplication::translate("Kova", text.toUtf8().constData());
}
} // namespace

// Translates a widget and then its child widgets, depth first, using the text now shown as the
// key. Text without a translation stays as it is.
void localizeView(QWidget *view) {
  if (!view) {
    return;
  }
  if (!view->toolTip().isEmpty()) {
    view->setToolTip(translate(view->toolTip()));
  }
  if (auto *button = qobject_cast<QAbstractButton *>(view)) {
    // Goes through setTitleEx so that the accessible name follows the translated title.
    setTitleEx(button, translate(button->text()));
  } else if (auto *label = qobject_cast<QLabel *>(view)) {
    if (label->textInteractionFlags() & Qt::TextEditable) {
      // editable text is the user's
    } else if (label->textFormat() != Qt::RichText) {
      // Only labels explicitly set to RichText are skipped; one left on automatic format is
      // translated even if its text holds tags.
      label->setText(translate(label->text()));
    }
  } else if (auto *field = qobject_cast<QLineEdit *>(view)) {
    // Only the placeholder is translated; the field's content is left alone.
    field->setPlaceholderText(translate(field->placeholderText()));
  }
  for (QWidget *child : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
    localizeView(child);
  }
}

} // namespace kova::ui

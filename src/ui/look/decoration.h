// Styling of views and controls in one call, and the text operations every screen uses.
//
// decorateView paints a background, corner radius and border under the widget's own drawing
// (a child "decorator" object filters the widget's paint events); it keeps the last border
// colour when given none, like a layer does. decorateControl adds the text colour and font.
// Invalid QColor arguments stand for "no colour"; a nullopt font leaves the font. Main thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>

#include <optional>

class QWidget;
class QLabel;
class QAbstractButton;
class QAbstractScrollArea;

namespace kova::ui {

class Look;

struct ViewDecoration {
  QColor background; // invalid: none drawn
  qreal cornerRadius = 0;
  QColor borderColor; // kept from earlier calls when not given
  qreal borderWidth = 0;
};

void decorateView(QWidget *view, const QColor &background, qreal cornerRadius, const QColor &borderColor,
                  qreal borderWidth);
// The decoration in force (a default one for an undecorated view).
ViewDecoration viewDecoration(const QWidget *view);

void decorateControl(QWidget *control, const QColor &background, const QColor &textColor,
                     const std::optional<QFont> &font, qreal cornerRadius, const QColor &borderColor,
                     qreal borderWidth);

// Draws the area's scroll bars in the look's appearance: the track in the page background, the
// knob in the appearance's grey (a light knob on the dark page, a darker one on the light page),
// no arrows. Run again after the appearance changes; an unchanged look costs nothing.
void decorateScroller(QAbstractScrollArea *area, const Look &look);

// The colour of a keyboard-focus ring drawn over `behind`: the highlight where it reads there at
// 3:1 or more (what a focus indicator needs), else white or black, whichever reads better.
QColor focusRingColor(const QColor &highlight, const QColor &behind);
// The same over several colours (a ring that crosses a shadow and the window): the one that
// reads worst decides.
QColor focusRingColor(const QColor &highlight, const QList<QColor> &behind);
// Draws a focus ring round a view that shows none of its own (a text view) while it has the
// keyboard focus, over the window's background colour. A child overlay draws it.
void showFocusRing(QWidget *view);

// A null text becomes the empty text.
void setStringValueEx(QLabel *label, const QString &text);
// Sets the text, then names it for assistive technologies: a glyph gets its spoken label.
void setStringWithAccessibilty(QLabel *label, const QString &text);
// An empty or null title becomes " ", so a button never has an empty title.
void setTitleEx(QAbstractButton *button, const QString &title);

// Replaces tool tips, button titles, read-only label texts and placeholders with their
// translations (English text as the key) through the installed translators.
void localizeView(QWidget *view);
QString localized(const char *english);

} // namespace kova::ui

// A text made of runs, each with its own font and colour (the window's attributed strings),
// rendered as Qt rich text for labels and for measurement.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QVector>

#include <optional>

namespace kova::ui {

class StyledText {
public:
  StyledText &append(const QString &text, const QFont &font, const QColor &color = QColor());
  StyledText &append(const QString &text) { return append(text, QFont(), QColor()); }
  QString plainText() const;
  // HTML with every run escaped; line breaks kept.
  QString toHtml() const;
  bool isEmpty() const { return runs_.isEmpty(); }

private:
  struct Run {
    QString text;
    std::optional<QFont> font;
    QColor color;
  };
  QVector<Run> runs_;
};

} // namespace kova::ui

/*
 * Collects text runs and writes them out as plain text or as one HTML span per run, in the order
 * they were appended.
 */
#include "ui/look/styled_text.h"

namespace kova::ui {

StyledText &StyledText::append(const QString &text, const QFont &font, const QColor &color) {
  Run run{text, std::nullopt, color};
  // A font equal to the default one counts as not given, so the run takes the font of the label
  // that shows it.
  if (font != QFont()) {
    run.font = font;
  }
  runs_.push_back(run);
  return *this;
}

QString StyledText::plainText() const {
  QString out;
  for (const Run &run : runs_) {
    out += run.text;
  }
  return out;
}

QString StyledText::toHtml() const {
  QString html;
  for (const Run &run : runs_) {
    QString style;
    if (run.font) {
      style += QStringLiteral("font-family:'%1';").arg(run.font->family());
      // A font sized in points reports a pixel size of -1.
      if (run.font->pixelSize() > 0) {
        style += QStringLiteral("font-size:%1px;").arg(run.font->pixelSize());
      } else {
        style += QStringLiteral("font-size:%1pt;").arg(run.font->pointSizeF());
      }
      style += run.font->bold() ? QStringLiteral("font-weight:700;") : QStringLiteral("font-weight:400;");
    }
    if (run.color.isValid()) {
      style += QStringLiteral("color:rgba(%1,%2,%3,%4);")
                   .arg(run.color.red())
                   .arg(run.color.green())
                   .arg(run.color.blue())
                   .arg(run.color.alpha());
    }
    // Escaping comes first; done after the replacement, it would turn the line-break tags into
    // visible text.
    QString text = run.text.toHtmlEscaped();
    text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    html += QStringLiteral("<span style=\"%1\">%2</span>").arg(style, text);
  }
  return html;
}

} // namespace kova::ui

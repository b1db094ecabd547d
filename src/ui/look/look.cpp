/*
 * Loads the colour tables and the icon font, and answers colours, images, fonts and text sizes
 * from them. A Look resolves each catalogue colour by name against its current appearance, so a
 * switch of appearance needs no reload, but drawn widgets must ask again. The font functions are
 * free functions that depend on the icon font being registered, which constructing a Look
 * attempts. Missing colours and fonts end in a fallback, while a missing image gives a null
 * pixmap.
 */
#include "ui/look/look.h"

#include <algorithm>
#include <cmath>

#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"
#include "ui/look/programming_error.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QTextDocument>

#include <algorithm>
#include <array>

namespace kova::ui {

namespace {

QColor rgb(int r, int g, int b) { return QColor(r, g, b); }

// Fails only when the file can't be opened or its top level is no JSON object; *error is written
// only then. Single bad entries don't fail the table.
bool loadTable(const QString &path, QHash<QString, QColor> *table, QString *error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) {
      *error = QStringLiteral("cannot read %1").arg(path);
    }
    return false;
  }
  QJsonParseError parseError{};
  // At most 64 KiB are read; a longer table is cut there, and an object cut short doesn't parse,
  // so none of its colours load.
  QJsonDocument doc = QJsonDocument::fromJson(file.read(64 * 1024), &parseError);
  if (!doc.isObject()) {
    if (error) {
      *error = QStringLiteral("%1: %2").arg(path, parseError.errorString());
    }
    return false;
  }
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A value that is no string or names no colour is left out, so its lookup gives an invalid
    // colour and Look::catalogue uses the fallback.
    QColor color = QColor::fromString(it.value().toString());
    if (color.isValid()) {
      table->insert(it.key(), color);
    }
  }
  return true;
}

} // namespace

// The two tables load independently: when one fails, the colours of the other remain usable.
ColorCatalogue ColorCatalogue::load(const QString &colorsDir, QString *error) {
  ColorCatalogue catalogue;
  loadTable(colorsDir + QStringLiteral("/light.json"), &catalogue.light_, error);
  loadTable(colorsDir + QStringLiteral("/dark.json"), &catalogue.dark_, error);
  return catalogue;
}

QColor ColorCatalogue::color(const QString &name, Appearance appearance) const {
  const auto &table = appearance == Appearance::Dark ? dark_ : light_;
  return table.value(name);
}

Look::Look(const QString &resourceDir)
    : resourceDir_(resourceDir), appearance_(desktopAppearance()) {
  QString error;
  catalogue_ = ColorCatalogue::load(resourceDir_ + QStringLiteral("/colors"), &error);
  if (!error.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Colour catalogue: %s", error.toUtf8().constData());
  }
  // The font database belongs to the whole process, so a second Look finds the family here and
  // doesn't register the file again.
  if (iconFontInstalled()) {
    iconFontAvailable_ = true;
    return;
  }
  const QString fontPath = resourceDir_ + QStringLiteral("/Fonts/zarvokova.ttf");
  int id = QFontDatabase::addApplicationFont(fontPath);
  // A valid id only says that the file was accepted. The family is checked as well, because the
  // icon fonts are requested by that name.
  iconFontAvailable_ = id >= 0 && iconFontInstalled();
  if (!iconFontAvailable_) {
    QVLOG(kLogError, kLogModuleProduct, "Failed to load zarvokova font from %s", fontPath.toUtf8().constData());
  }
}

QString Look::defaultResourceDir() {
  QByteArray over = qgetenv("KOVA_RESOURCE_DIR");
  if (!over.isEmpty()) {
    return QString::fromLocal8Bit(over);
  }
  return AppConfigurationInfo::GetExecutablePath() + QStringLiteral("/share/kova");
}

Appearance Look::desktopAppearance() {
  const QByteArray over = qgetenv("KOVA_APPEARANCE").toLower();
  if (over == "dark") {
    return Appearance::Dark;
  }
  if (over == "light") {
    return Appearance::Light;
  }
  // The palette needs an application object; before there is one, the answer is light unless the
  // environment decided above.
  if (!qApp) {
    return Appearance::Light;
  }
  // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Appearance::Dark
                                                                                : Appearance::Light;
}

bool Look::followDesktopAppearance() {
  Appearance now = desktopAppearance();
  bool changed = now != appearance_;
  appearance_ = now;
  return changed;
}

// The appearance is read on each call, which is why setAppearance and followDesktopAppearance only
// have to change one field.
QColor Look::catalogue(const char *name, QColor fallback) const {
  QColor color = catalogue_.color(QString::fromLatin1(name), appearance_);
  return color.isValid() ? color : fallback;
}

QColor Look::kovaTitleColor() const { return catalogue("KovaTextColor", Qt::black); }
QColor Look::linkColor() const { return catalogue("linkColor", rgb(10, 100, 210)); }
QColor Look::infoMessageViewColor() const { return catalogue("MessageBackgroundColor", Qt::white); }
QColor Look::grayBackgroundColor() const { return catalogue("ViewBackgroundColor", rgb(242, 242, 242)); }
QColor Look::elephantGrayColor() const { return catalogue("elephantGrayColor", rgb(51, 51, 51)); }
QColor Look::tabSelectionColor() const { return catalogue("SelectionColor", Qt::white); }
// In the dark appearance the blue (0, 106, 159) starts at an HSL lightness of about 79 and rises
// in steps of 2, hue and saturation kept, until it reaches 4.5:1 on the bar. The limit of 255 ends
// the loop when the bar itself is too light for that ratio to be reached.
QColor Look::barItemColor() const {
  QColor blue = colors::applicationThemeColor();
  if (appearance_ != Appearance::Dark) return blue;
  const QColor bar = grayBackgroundColor();
  for (int lightness = blue.lightness(); lightness <= 255 && colors::contrastRatio(blue, bar) < 4.5; lightness += 2)
    blue = QColor::fromHslF(blue.hslHueF(), blue.hslSaturationF(), lightness / 255.0);
  return blue;
}

QColor Look::ConnectButtonDisabled() const { return catalogue("ConnectButton", rgb(200, 200, 200)); }

QPixmap Look::imageWithName(const QString &name) const {
  QPixmap pixmap;
  if (name.contains(QLatin1Char('/')) || name.isEmpty()) {
    return pixmap; // a name, never a path
  }
  // The dark appearance uses an image's "_dark" form where there is one.
  if (appearance_ == Appearance::Dark &&
      pixmap.load(resourceDir_ + QStringLiteral("/images/") + name + QStringLiteral("_dark.png"), "PNG"))
    return pixmap;
  // Reached in the light appearance, and in the dark one when no dark form loads. A failed load
  // leaves the pixmap null.
  pixmap.load(resourceDir_ + QStringLiteral("/images/") + name + QStringLiteral(".png"), "PNG");
  return pixmap;
}

namespace colors {
QColor grayLabelColor() { return rgb(153, 153, 153); }
QColor skyBlueColor() { return rgb(0, 179, 240); }
QColor actionButtonBlueColor() { return rgb(0, 72, 118); }
QColor otherButtonOrangeColor() { return systemRedColor(); }
QColor dropdownWidgetColor() { return rgb(228, 228, 228); }
QColor sectionTitleBackgroundColor() { return rgb(148, 148, 148); }
QColor inuseLabelBackgroundColor() { return rgb(28, 164, 28); }
QColor settingTabBackgroundColor() { return rgb(229, 229, 229); }
QColor applicationThemeColor() { return rgb(0, 106, 159); }

// Divides the lighter luminance by the darker, so the order of the arguments doesn't matter. Black
// against white gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1. Alpha is ignored, so
// a translucent colour must be blended before it is measured.
double contrastRatio(const QColor &a, const QColor &b) {
  const auto luminance = [](const QColor &c) {
    // Undoes the sRGB gamma; the luminance weights below hold only for linear channels.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
QColor appActivityIndicatorColor() { return systemOrangeColor(); }
QColor halfWhiteColor() { return rgb(247, 247, 247); }
QColor vpnGreeColor() { return rgb(27, 185, 48); }
QColor warningYellowColor() { return rgb(248, 147, 30); }
QColor systemRedColor() { return rgb(255, 59, 48); }
QColor systemOrangeColor() { return rgb(255, 149, 0); }
QColor systemGreenColor() { return rgb(40, 205, 65); }
QColor systemGrayColor() { return rgb(142, 142, 147); }

namespace {
constexpr double kShadeFactor = 1.2999999523162842; // 1.3 in single precision
}

// Grey 100 becomes 130, while grey 200 would pass 255 and is capped at white. A grey has no hue,
// which Qt reports as -1; 0 takes its place and the colour stays grey because its saturation is 0.
QColor lighterColor(const QColor &color) {
  QColor c = color.toHsv();
  double value = std::min(1.0, c.valueF() * kShadeFactor);
  return QColor::fromHsvF(c.hsvHueF() < 0 ? 0 : c.hsvHueF(), c.hsvSaturationF(), value, c.alphaF());
}

// Undoes lighterColor only where that wasn't capped: grey 100 goes to 130 and back, but grey 200
// goes to 255 and returns as 196.
QColor darkerColor(const QColor &color) {
  QColor c = color.toHsv();
  return QColor::fromHsvF(c.hsvHueF() < 0 ? 0 : c.hsvHueF(), c.hsvSaturationF(), c.valueF() / kShadeFactor,
                          c.alphaF());
}
} // namespace colors

namespace {

// Keeps the application font's family and replaces its size. A pixel size overrides a point size,
// so the text doesn't grow with the screen's DPI setting.
QFont systemFont(int pixels, bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

} // namespace

QFont fontWithControlTextStyle(unsigned style) {
  struct Entry {
    int pixels;
    bool bold;
  };
  // Indexed by the style number, so the order of the entries is fixed: style 4 is 13 px regular
  // and style 10 is 18 px bold.
  static const std::array<Entry, 13> table = {{{9, false},
                                               {9, true},
                                               {11, false},
                                               {11, true},
                                               {13, false},
                                               {13, true},
                                               {16, false},
                                               {16, true},
                                               {20, false},
                                               {20, true},
                                               {18, true},
                                               {17, true},
                                               {13, false}}};
  // Style 13 lies just past the table's last index, 12, and must be taken out before the range
  // check, which would report it as an error. It gives the icon font at 30 px.
  if (style == 13) {
    return fontIconWithStyle(4);
  }
  if (style < table.size()) {
    return systemFont(table[style].pixels, table[style].bold);
  }
  reportProgrammingError(QStringLiteral("ControlTextStyle %1 not implemeted. Returning default system font").arg(style));
  return QApplication::font();
}

bool iconFontInstalled() { return QFontDatabase::families().contains(QString::fromLatin1(kIconFontFamily)); }

std::optional<QFont> fontIconWithCustomSize(qreal points) {
  if (!iconFontInstalled()) {
    return std::nullopt;
  }
  QFont font(QString::fromLatin1(kIconFontFamily));
  // Qt takes no pixel size below 1, and 0.4 would round to 0.
  font.setPixelSize(std::max(1, qRound(points)));
  // Without merging, a glyph the icon font lacks isn't borrowed from some other font.
  font.setStyleStrategy(QFont::NoFontMerging);
  return font;
}

QFont fontIconWithStyle(unsigned style) {
  // Styles come in pairs of one size: 4 and 5 both give 30.
  static const std::array<int, 10> sizes = {16, 16, 22, 22, 30, 30, 34, 34, 38, 38};
  int pixels = 26;
  if (style < sizes.size()) {
    pixels = sizes[style];
  } else {
    reportProgrammingError(QStringLiteral("ControlTextStyle %1 not implemeted. Returning default system font").arg(style));
  }
  if (auto font = fontIconWithCustomSize(pixels)) {
    return *font;
  }
  reportProgrammingError(QStringLiteral("Failed to load zarvokova font"));
  QVLOG(1, kLogModuleProduct, "Failed to load zarvokova font");
  return systemFont(pixels, false);
}

QSizeF textDrawingSize(const QString &html, qreal width, const std::optional<QFont> &font) {
  QTextDocument doc;
  // Qt's default document margin would be added to the measured size on every side.
  doc.setDocumentMargin(0);
  if (font) {
    doc.setDefaultFont(*font);
  }
  QString text = html.isEmpty() ? QStringLiteral("X") : html;
  if (font) {
    // The given font replaces the runs' fonts: measure the plain text in it.
    QTextDocument probe;
    probe.setHtml(text);
    // Markup can be non-empty and still contain no text, which the check on the input doesn't
    // catch, so "X" stands in here too.
    doc.setPlainText(probe.toPlainText().isEmpty() ? QStringLiteral("X") : probe.toPlainText());
  } else {
    doc.setHtml(text);
  }
  // The text wraps at this width; a longer text makes the result taller.
  doc.setTextWidth(width);
  return doc.documentLayout()->documentSize();
}

} // namespace kova::ui

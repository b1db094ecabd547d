// The window's palette, text styles and icon font (the look every screen draws with).
//
// A Look is made once by the application (or a test) from the resource folder (the install
// prefix's share/kova) and passed by reference to every page and control that draws; nothing
// here is process-wide except the icon font registered with Qt's font database. Main thread only.
//
// Figures are in points as the layouts give them and map to device-independent pixels: text
// styles and icon styles set pixel sizes, so a 13-point style is 13 px tall at scale 1.
#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QSizeF>
#include <QString>

#include <optional>

namespace kova::ui {

enum class Appearance { Light, Dark };

// The named colours that follow the appearance (light.json and dark.json in share/kova/colors).
class ColorCatalogue {
public:
  // Reads both tables; a missing or malformed table leaves its colours unset (lookups give an
  // invalid colour, the "nil" of a missing catalogue entry) and sets *error.
  static ColorCatalogue load(const QString &colorsDir, QString *error = nullptr);
  QColor color(const QString &name, Appearance appearance) const;
  bool isEmpty() const { return light_.isEmpty() && dark_.isEmpty(); }

private:
  QHash<QString, QColor> light_;
  QHash<QString, QColor> dark_;
};

class Look {
public:
  // resourceDir: the folder holding Fonts/zarvokova.ttf, colors/ and images/. Registers the icon
  // font with the application's font database; iconFontAvailable() tells whether that worked.
  explicit Look(const QString &resourceDir);

  // $KOVA_RESOURCE_DIR, else <install prefix>/share/kova.
  static QString defaultResourceDir();
  // The desktop's colour scheme: $KOVA_APPEARANCE ("light" or "dark") wins; otherwise the
  // platform palette's window colour decides (dark when its lightness is below half).
  static Appearance desktopAppearance();

  const QString &resourceDir() const { return resourceDir_; }
  bool iconFontAvailable() const { return iconFontAvailable_; }
  Appearance appearance() const { return appearance_; }
  void setAppearance(Appearance appearance) { appearance_ = appearance; }
  // Re-reads the desktop's scheme (theme change); answers whether the appearance changed.
  bool followDesktopAppearance();

  // Catalogue colours, resolved for the current appearance on every call. A name missing from
  // the catalogue gives the fixed fallback of a platform without named colours.
  QColor kovaTitleColor() const;
  QColor linkColor() const;
  QColor infoMessageViewColor() const;
  QColor grayBackgroundColor() const;
  QColor elephantGrayColor() const;
  QColor tabSelectionColor() const;
  QColor ConnectButtonDisabled() const;
  QColor tableSeparatorColor() const { return grayBackgroundColor(); }
  // The bar's items (Cancel, Save, Done, the gear): the application's blue; in the dark
  // appearance a lighter tone of the same blue, as light as text needs on the bar (4.5:1).
  QColor barItemColor() const;

  // An image of images/<name>.png, drawn for the project; a null pixmap when there is none.
  QPixmap imageWithName(const QString &name) const;

private:
  QColor catalogue(const char *name, QColor fallback) const;

  QString resourceDir_;
  ColorCatalogue catalogue_;
  Appearance appearance_ = Appearance::Light;
  bool iconFontAvailable_ = false;
};

// Fixed colours of the palette (the same in both appearances).
namespace colors {
// The contrast ratio of two colours as text needs it read (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);
QColor grayLabelColor();
QColor skyBlueColor();
QColor actionButtonBlueColor();
QColor otherButtonOrangeColor(); // the system red (the secondary button colour)
QColor dropdownWidgetColor();
QColor sectionTitleBackgroundColor();
QColor inuseLabelBackgroundColor();
QColor settingTabBackgroundColor();
QColor applicationThemeColor();
QColor appActivityIndicatorColor(); // the system orange
QColor halfWhiteColor();
QColor vpnGreeColor();
QColor warningYellowColor();
QColor systemRedColor();
QColor systemOrangeColor();
QColor systemGreenColor();
QColor systemGrayColor();

// Brightness times 1.3 (capped at 1) or divided by 1.3, hue, saturation and alpha kept.
QColor lighterColor(const QColor &color);
QColor darkerColor(const QColor &color);
} // namespace colors

inline constexpr const char *kIconFontFamily = "zarvokova";

// Text styles 0..13 (ControlTextStyle); a larger number is a programming error and answers the
// system font at its default size.
QFont fontWithControlTextStyle(unsigned style);
// Icon styles 0..9 pick 16, 22, 30, 34 or 38 points; a larger one is a programming error and
// gives 26 points. Without the icon font: reported, and the system font of that size answers.
QFont fontIconWithStyle(unsigned style);
// The icon font at a free size, or nothing when the font is not available (no fallback).
std::optional<QFont> fontIconWithCustomSize(qreal points);
bool iconFontInstalled();

// The size a rich text takes laid out in a column of `width` (no side padding). An empty text
// measures as "X", so it still has one line's height; `font`, when given, replaces the text's
// fonts before layout.
QSizeF textDrawingSize(const QString &html, qreal width, const std::optional<QFont> &font = std::nullopt);

} // namespace kova::ui

// Draws the window's images into share/kova/images with the freshly built icon font: the
// product logo "kova_logo", the gateway logo placeholder "oem_logo", the message images
// "error", "warning", "information" and "success" and the tray pictures "no_profile_status",
// "profile_present_status" and "vpn_connected_status". With an icons folder it also draws the
// application's icon and the tray pictures into its hicolor theme, at each size a desktop asks
// for. Run by the build (offscreen platform).
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QFont iconFont(int pixels) {
  QFont font(QStringLiteral("zarvokova"));
  font.setPixelSize(pixels);
  font.setStyleStrategy(QFont::NoFontMerging);
  return font;
}

bool save(const QImage &image, const QString &dir, const char *name) {
  const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "draw_images: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

QImage glyphImage(const QString &glyph, const QColor &color, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(iconFont(size));
  p.setPen(color);
  p.drawText(image.rect(), Qt::AlignCenter, glyph);
  return image;
}

QImage logo(int height, const QString &word, const QColor &from, const QColor &to, const QColor &wordColor) {
  QFont text(QStringLiteral("DejaVu Sans"));
  text.setPixelSize(static_cast<int>(height * 0.52));
  text.setBold(true);
  text.setLetterSpacing(QFont::PercentageSpacing, 104);
  // As wide as the mark, a gap and the word: the picture has no empty side to pull it off centre.
  const int width = height + height / 5 + QFontMetrics(text).horizontalAdvance(word) + height / 10;
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const int mark = height;
  QLinearGradient gradient(0, 0, 0, mark);
  gradient.setColorAt(0, from);
  gradient.setColorAt(1, to);
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(QRectF(0, 0, mark, mark), mark * 0.22, mark * 0.22);
  p.setFont(iconFont(static_cast<int>(mark * 0.72)));
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, mark, mark), Qt::AlignCenter, QStringLiteral("1"));
  p.setFont(text);
  p.setPen(wordColor);
  p.drawText(QRect(mark + height / 5, 0, width - mark - height / 5, height), Qt::AlignVCenter | Qt::AlignLeft, word);
  return image;
}

// The application's mark: a dark blue rounded square holding a white shield with a K.
QImage applicationIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 128.0, size / 128.0);
  const QColor blue(0x1f, 0x4e, 0x79);
  p.setPen(Qt::NoPen);
  p.setBrush(blue);
  p.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
  QPainterPath shield;
  shield.moveTo(64, 22);
  shield.lineTo(100, 36);
  shield.lineTo(100, 62);
  shield.cubicTo(100, 86, 84, 100, 64, 108);
  shield.cubicTo(44, 100, 28, 86, 28, 62);
  shield.lineTo(28, 36);
  shield.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(shield);
  QPen pen(blue, 8, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.drawLine(QPointF(52, 44), QPointF(52, 84));
  p.drawLine(QPointF(52, 64), QPointF(76, 44));
  p.drawLine(QPointF(58, 60), QPointF(78, 84));
  return image;
}

// A tray picture: the connect button's ring, grey and open without a profile, grey and filled
// with one, green and filled while connected.
QImage trayImage(const char *name, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const bool connected = qstrcmp(name, "vpn_connected_status") == 0;
  const bool empty = qstrcmp(name, "no_profile_status") == 0;
  const QColor colour = connected ? QColor(27, 185, 48) : QColor(90, 96, 108);
  const qreal ring = qMax<qreal>(2.0, size / 8.0);
  p.setPen(QPen(colour, ring));
  p.setBrush(empty ? QBrush(Qt::NoBrush) : QBrush(colour.lighter(160)));
  p.drawEllipse(QRectF(ring, ring, size - 2 * ring, size - 2 * ring));
  return image;
}

constexpr const char *kTrayImages[] = {"no_profile_status", "profile_present_status", "vpn_connected_status"};

const char *trayThemeSuffix(const char *name) {
  if (qstrcmp(name, "no_profile_status") == 0) return "no-profile";
  if (qstrcmp(name, "profile_present_status") == 0) return "profile-present";
  return "connected";
}

bool saveThemed(const QImage &image, const QString &iconsDir, int size, const char *context, const QString &name) {
  const QString dir = QStringLiteral("%1/hicolor/%2x%2/%3").arg(iconsDir).arg(size).arg(QLatin1String(context));
  QDir().mkpath(dir);
  return save(image, dir, name.toLatin1().constData());
}

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: draw_images FONT.ttf OUTPUT_DIR [ICONS_DIR]\n");
    return 2;
  }
  if (QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[1])) < 0) {
    std::fprintf(stderr, "draw_images: cannot load %s\n", argv[1]);
    return 1;
  }
  const QString dir = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(dir);
  bool ok = true;
  ok &= save(logo(96, QStringLiteral("Kova"), QColor(0, 128, 190), QColor(0, 72, 118), QColor(0, 72, 118)), dir, "kova_logo");
  // The dark appearance's wordmark: light on the dark window.
  ok &= save(logo(96, QStringLiteral("Kova"), QColor(0, 128, 190), QColor(0, 72, 118), QColor(110, 190, 235)), dir,
             "kova_logo_dark");
  ok &= save(logo(96, QStringLiteral("Gateway"), QColor(150, 150, 150), QColor(90, 90, 90), QColor(90, 90, 90)), dir,
             "oem_logo");
  // The dark appearance's: its wordmark light on the dark tab.
  ok &= save(logo(96, QStringLiteral("Gateway"), QColor(150, 150, 150), QColor(90, 90, 90), QColor(205, 205, 205)), dir,
             "oem_logo_dark");
  ok &= save(glyphImage(QStringLiteral("M"), QColor(255, 59, 48), 64), dir, "error");
  ok &= save(glyphImage(QStringLiteral("O"), QColor(248, 147, 30), 64), dir, "warning");
  ok &= save(glyphImage(QStringLiteral("8"), QColor(0, 106, 159), 64), dir, "information");
  ok &= save(glyphImage(QStringLiteral("N"), QColor(27, 185, 48), 64), dir, "success");
  for (const char *name : kTrayImages) {
    ok &= save(trayImage(name, 64), dir, name);
  }
  if (argc == 4) {
    const QString icons = QString::fromLocal8Bit(argv[3]);
    const QString app = QStringLiteral("com.zarvo.kova.MacKova");
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      ok &= saveThemed(applicationIcon(size), icons, size, "apps", app);
    }
    for (int size : {16, 22, 24, 32, 48, 64}) {
      for (const char *name : kTrayImages) {
        ok &= saveThemed(trayImage(name, size), icons, size, "status",
                         app + QLatin1Char('-') + QLatin1String(trayThemeSuffix(name)));
      }
    }
  }
  return ok ? 0 : 1;
}

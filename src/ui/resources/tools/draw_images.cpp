// Draws the window's images into share/kova/images with the freshly built icon font: the
// product logo "kova_logo", the gateway logo placeholder "oem_logo" and the message images
// "error", "warning", "information" and "success". Run by the build (offscreen platform).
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

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_images FONT.ttf OUTPUT_DIR\n");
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
  ok &= save(glyphImage(QStringLiteral("M"), QColor(255, 59, 48), 64), dir, "error");
  ok &= save(glyphImage(QStringLiteral("O"), QColor(248, 147, 30), 64), dir, "warning");
  ok &= save(glyphImage(QStringLiteral("8"), QColor(0, 106, 159), 64), dir, "information");
  ok &= save(glyphImage(QStringLiteral("N"), QColor(27, 185, 48), 64), dir, "success");
  return ok ? 0 : 1;
}

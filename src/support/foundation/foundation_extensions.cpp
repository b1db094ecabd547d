/*
 * Formats dates and connection times, percent-escapes text, and handles files and folders by path
 * for the rest of the program. The bulk helpers take one complete listing from walk() and then
 * test each entry again before acting, so changes made along the way do not disturb the iteration.
 * Removals end in removeItem(), which reports its reason as text; removeFile() turns that text
 * into a log line and an optional error. The one piece of shared state is the spoken connection
 * time, written by the formatter and read back under a mutex. Dictionaries are masked before they
 * reach the log.
 */
#include "support/foundation/foundation_extensions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"

namespace kova::foundation {

namespace {

// Guards g_accessibilityTime, which one thread may write while another reads it; hold it for any
// access.
std::mutex g_accessibilityMutex;
// Spoken form of the most recently formatted duration; none until
// stringByFormattingVPNConnectionTime() has run once.
std::optional<QString> g_accessibilityTime;

// Has to be a macro: __func__ and __LINE__ then name the function that logs. The arguments are
// printf-style, so a QString must first pass through u8().
#define FX_LOG(level, ...) \
  QVPrintLogMsgA((level), kLogModuleProduct, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Returns a temporary, so a constData() pointer taken from it lives only until the end of the full
// expression. That suffices for a log call; do not store the pointer.
QByteArray u8(const QString &s) { return s.toUtf8(); }

kova::Error fileError(const QString &text, int code = EIO) {
  kova::Error e{QString::fromLatin1(kova::kPOSIXErrorDomain), code, {}};
  e.userInfo.insert(kova::kLocalizedDescriptionKey, text);
  return e;
}

// A null `out` means the caller does not want the error. Callers reach this on failure only, so
// after a success the caller's object keeps its former content.
void handOut(kova::Error *out, const kova::Error &e) {
  if (out != nullptr) {
    *out = e;
  }
}

// Removes a file, a link (never its target) or a whole folder.
bool removeItem(const QString &path, QString *why) {
  QFileInfo info(path);
  // exists() follows links and is false for a link whose target is gone, so the link test keeps
  // such links removable.
  if (!info.exists() && !info.isSymLink()) {
    *why = QStringLiteral("No such file or directory");
    return false;
  }
  // isDir() is also true for a link to a folder. Without the isSymLink() test the recursive
  // removal would be chosen for the link instead of a plain unlink.
  bool ok = (info.isDir() && !info.isSymLink()) ? QDir(path).removeRecursively() : QFile::remove(path);
  if (!ok) {
    *why = QStringLiteral("Permission denied or busy");
  }
  return ok;
}

// Every item under `directory` (files and folders, links not followed), as relative paths.
QStringList walk(const QString &directory) {
  QStringList out;
  QDir base(directory);
  // Hidden and System add dot files, broken links and special files, which the default listing
  // would leave out.
  QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  // The list is completed before it is returned, so callers can delete or create entries while
  // looping over it. The price is that an entry may be gone by the time they reach it.
  while (it.hasNext()) {
    out << base.relativeFilePath(it.next());
  }
  return out;
}

} // namespace

QString vpnConnectionTimeFormatString(const QDateTime &date, const QDateTime &now) {
  // A date in the future (clock moved back) reads as zero rather than as negative parts.
  qint64 secs = std::max<qint64>(0, date.secsTo(now));
  // Minutes and seconds wrap at 60 but hours keep growing: 90061 seconds give 25, 1 and 1, printed
  // as "25h:01m:01s".
  long h = static_cast<long>(secs / 3600), m = static_cast<long>((secs / 60) % 60), s = static_cast<long>(secs % 60);
  return QString::asprintf("%.2ldh:%.2ldm:%.2lds", h, m, s);
}

QString logNameFormatString(const QDateTime &date) {
  QTime t = date.toLocalTime().time();
  return QString::asprintf("%.2ld_%.2ld_%.2ld", static_cast<long>(t.hour()), static_cast<long>(t.minute()),
                           static_cast<long>(t.second()));
}

// Renders the date and the time separately in the system locale and joins the requested parts with
// ", ". With None for both, the result is an empty string.
QString stringWithDateFormattingStyle(const QDateTime &date, DateFormatterStyle dateStyle,
                                      DateFormatterStyle timeStyle) {
  const QLocale locale = QLocale::system();
  auto fmt = [](DateFormatterStyle s) {
    switch (s) {
    case DateFormatterStyle::Short:
      return QLocale::ShortFormat;
    case DateFormatterStyle::Long:
    case DateFormatterStyle::Full:
      return QLocale::LongFormat;
    // Medium ends up here. None does not, because both calls below test for it first.
    default:
      return QLocale::NarrowFormat;
    }
  };
  const QDateTime local = date.toLocalTime();
  QStringList parts;
  if (dateStyle != DateFormatterStyle::None) parts << locale.toString(local.date(), fmt(dateStyle));
  if (timeStyle != DateFormatterStyle::None) parts << locale.toString(local.time(), fmt(timeStyle));
  return parts.join(QStringLiteral(", "));
}

DateComponents dateComponents(const QDateTime &date) {
  const QDateTime l = date.toLocalTime();
  const QDate d = l.date();
  const QTime t = l.time();
  // Qt counts Monday as 1 and Sunday as 7, while the result counts from Sunday. Sunday gives 7 % 7
  // + 1 = 1, Monday 1 % 7 + 1 = 2 and Saturday 6 % 7 + 1 = 7.
  return DateComponents{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), d.dayOfWeek() % 7 + 1};
}

QString stringByFormattingVPNConnectionTime(double seconds) {
  // Infinity and NaN have no integer value and converting them would be undefined, so they count
  // as 0. 3725.9 becomes 3725, which splits into 1 h, 2 m and 5 s.
  long total = std::isfinite(seconds) ? static_cast<long>(std::trunc(seconds)) : 0;
  long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  QString shortText, spoken;
  if (h >= 1) {
    shortText = QString::asprintf("%ldh %ldm %lds", h, m, s);
    spoken = QString::asprintf("%ldhrs %ldmins %ldsecs", h, m, s);
  } else if (m >= 1) {
    shortText = QString::asprintf("%ldm %lds", m, s);
    spoken = QString::asprintf("%ldmins %ldsecs", m, s);
  } else {
    shortText = QString::asprintf("%lds", s);
    spoken = QString::asprintf("%ldsecs", s);
  }
  // The lock is taken only for the assignment, after both texts are built. The stored text belongs
  // to the latest call from any thread, not to a particular caller.
  std::lock_guard lock(g_accessibilityMutex);
  g_accessibilityTime = spoken;
  return shortText;
}

std::optional<QString> accessiblityFormatedTime() {
  // The copy for the caller is made while the lock is held, so a concurrent formatter cannot
  // change the string midway.
  std::lock_guard lock(g_accessibilityMutex);
  return g_accessibilityTime;
}

QString stringByEscapingCharacters(const QString &text) {
  const QByteArray bytes = text.toUtf8();
  QString out;
  // Worst case: each byte turns into three characters.
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and print as "ffffffc3". Through
    // unsigned char, "é" (bytes C3 A9) becomes "%c3%a9".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += QChar(c);
    } else {
      out += QString::asprintf("%%%02x", c);
    }
  }
  return out;
}

bool fileExists(const QString &path) {
  QFileInfo info(path);
  // A link counts as existing even when its target does not, in line with removeItem(), which can
  // remove such a link.
  return info.exists() || info.isSymLink();
}

// Follows links, so a link to a folder is a directory here. Callers that must not enter links test
// isSymLink() themselves.
bool isDirectory(const QString &path) { return QFileInfo(path).isDir(); }

bool createDirectory(const QString &path, kova::Error *error) {
  if (fileExists(path)) {
    return true;
  }
  // mkpath() also creates missing parent folders.
  if (QDir().mkpath(path)) {
    return true;
  }
  kova::Error e = fileError(QStringLiteral("Could not create the folder"));
  FX_LOG(kLogError, "Failed to create directory - %s. Error - %s", u8(path).constData(),
         u8(e.localizedDescription()).constData());
  handOut(error, e);
  return false;
}

bool removeFile(const QString &path, kova::Error *error) {
  QString why;
  if (removeItem(path, &why)) {
    return true;
  }
  kova::Error e = fileError(why);
  FX_LOG(kLogError, "Failed to remove file - %s. Error - %s", u8(path).constData(), u8(why).constData());
  handOut(error, e);
  return false;
}

// Needs no code of its own: removeItem() looks at what is at the path and removes a folder with
// its contents.
bool removeDirectory(const QString &path, kova::Error *error) { return removeFile(path, error); }

bool copyFileToDir(const QString &path, const QString &directory, kova::Error *error) {
  QFileInfo info(path);
  if (!info.exists() || info.size() == 0) {
    QString why = info.exists() ? QStringLiteral("File is empty") : QStringLiteral("No such file or directory");
    FX_LOG(kLogError, "Not copying file %s to directory - %s. as its empty. Error - %s", u8(path).constData(),
           u8(directory).constData(), u8(why).constData());
    return false;
  }
  const QString target = QDir(directory).filePath(info.fileName());
  QFile source(path);
  // QFile::copy() does not overwrite, so a file of the same name already in the folder makes the
  // copy fail.
  if (!source.copy(target)) {
    kova::Error e = fileError(source.errorString());
    FX_LOG(kLogError, "Failed to copy file %s to directory - %s. Error - %s", u8(path).constData(),
           u8(directory).constData(), u8(source.errorString()).constData());
    handOut(error, e);
    return false;
  }
  return true;
}

// Lists one level only, as bare names sorted by name. An empty folder gives an empty list; none is
// kept for a path that is missing or not a folder.
std::optional<QStringList> contentsOfDirectory(const QString &path, kova::Error *error) {
  if (!isDirectory(path)) {
    FX_LOG(kLogError, "Failed to get contents of directory. File is not directory - %s", u8(path).constData());
    handOut(error, fileError(QStringLiteral("Not a directory"), ENOTDIR));
    return std::nullopt;
  }
  return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

QString namePattern(const QString &name, const QString &extension) {
  if (extension.isEmpty()) {
    // The star applies to the last character of the name: "abc" gives "^abc*$", which matches
    // "ab", "abc" and "abccc".
    return "^" + QRegularExpression::escape(name) + "*$";
  }
  // "kova" with ".log" gives "^kova.*\.log$". The pattern is tied to the start of the relative
  // path, so "sub/kova.log" does not match, while "kova/sub/a.log" does because ".*" also spans
  // slashes.
  return "^" + QRegularExpression::escape(name) + ".*" + QRegularExpression::escape(extension) + "$";
}

// Compares with the text after the last dot, case-sensitively, so pass "log" and not ".log";
// "a.tar.gz" has the suffix "gz". Folders are tested too, and a matching one goes with all its
// contents.
bool removeFilesMatchingExtension(const QString &directory, const QString &extension) {
  if (!isDirectory(directory)) {
    FX_LOG(kLogError, "Failed to remove matching extension %s from - %s. It's not a drectory",
           u8(extension).constData(), u8(directory).constData());
    return false;
  }
  if (extension.isEmpty()) {
    FX_LOG(kLogError, "Failed to remove matching files from - %s. Empty matching extension provided",
           u8(directory).constData());
    return false;
  }
  bool result = true;
  for (const QString &rel : walk(directory)) {
    const QString full = QDir(directory).filePath(rel);
    if (!fileExists(full) || QFileInfo(rel).suffix() != extension) {
      continue; // gone with its folder, or not ours
    }
    QString why;
    result = removeItem(full, &why);
    if (!result) {
      FX_LOG(kLogError, "Failed to remove file - %s. Error - %s", u8(rel).constData(), u8(why).constData());
    }
  }
  return result;
}

bool removeFilesMatchingName(const QString &directory, const QString &name, const QString &extension) {
  if (!isDirectory(directory)) {
    FX_LOG(kLogError, "Failed to remove matching files %s from - %s. It's not a drectory", u8(name).constData(),
           u8(directory).constData());
    return false;
  }
  // An empty name with an extension would give "^.*<ext>$" and match on the extension alone, so it
  // is refused.
  if (name.isEmpty()) {
    FX_LOG(kLogError, "Failed to remove matching files %s from - %s. Empty matching pattern provided",
           u8(name).constData(), u8(directory).constData());
    return false;
  }
  QRegularExpression re(namePattern(name, extension), QRegularExpression::CaseInsensitiveOption);
  bool result = true;
  for (const QString &rel : walk(directory)) {
    const QString full = QDir(directory).filePath(rel);
    // A folder matched earlier takes its contents along, so the entries listed beneath it no
    // longer exist when their turn comes.
    if (!fileExists(full) || !re.match(rel).hasMatch()) {
      continue;
    }
    QString why;
    result = removeItem(full, &why);
    if (!result) {
      FX_LOG(kLogError, "Failed to remove file - %s. Error - %s", u8(rel).constData(), u8(why).constData());
    }
  }
  return result;
}

// Matches found in subfolders land directly in `destination`, because copyFileToDir() keeps just
// the file name. copyAllFilesToDirectory() is the one that preserves the layout.
bool copyFilesMatchingName(const QString &directory, const QString &name, const QString &extension,
                           const QString &destination) {
  if (!isDirectory(directory)) {
    return false;
  }
  if (!isDirectory(destination)) {
    FX_LOG(kLogError, "Failed to copy matching files. Destination file is not directory - %s",
           u8(destination).constData());
    return false;
  }
  QRegularExpression re(namePattern(name, extension), QRegularExpression::CaseInsensitiveOption);
  bool result = true;
  for (const QString &rel : walk(directory)) {
    const QString full = QDir(directory).filePath(rel);
    QFileInfo info(full);
    if (info.isSymLink() || info.isDir() || !re.match(rel).hasMatch()) {
      continue;
    }
    kova::Error e;
    result = copyFileToDir(full, destination, &e);
    if (!result) {
      FX_LOG(kLogError, "Failed to copy file - %s. Error - %s", u8(rel).constData(),
             u8(e.localizedDescription()).constData());
    }
  }
  return result;
}

// Rebuilds the relative layout under `destination`. Folders are created as files need them, so
// empty ones do not appear there; empty files are copied, unlike in copyFileToDir(). The first
// failure ends the run and leaves the earlier copies in place.
bool copyAllFilesToDirectory(const QString &directory, const QString &destination, kova::Error *error) {
  (void)error; // failures are logged; the out-parameter stays untouched
  if (!isDirectory(directory) || !isDirectory(destination)) {
    return false;
  }
  for (const QString &rel : walk(directory)) {
    const QString full = QDir(directory).filePath(rel);
    QFileInfo info(full);
    if (info.isSymLink() || info.isDir()) {
      continue;
    }
    const QString target = QDir(destination).filePath(rel);
    const QString parent = QFileInfo(target).absolutePath();
    if (!isDirectory(parent) && !QDir().mkpath(parent)) {
      FX_LOG(kLogError, "Failed to create directory %s. Error - %s", u8(parent).constData(), "mkpath failed");
      return false;
    }
    QFile source(full);
    if (!source.copy(target)) {
      FX_LOG(kLogError, "Failed to copy file %s. Error - %s", u8(rel).constData(),
             u8(source.errorString()).constData());
      return false;
    }
  }
  return true;
}

// None covers a missing label, a different label and a missing value alike. A "value" entry that
// is present but null is still returned as found.
std::optional<QVariant> valueForLabel(const QVariantMap &row, const QString &label) {
  auto it = row.constFind(QStringLiteral("label"));
  if (it == row.constEnd() || it->toString() != label) {
    return std::nullopt;
  }
  auto value = row.constFind(QStringLiteral("value"));
  if (value == row.constEnd()) {
    return std::nullopt;
  }
  return *value;
}

void logVendorData(const QVariantMap &vendorData) {
  FX_LOG(kLogInfo, "Vendor Data - %s", u8(maskedDescription(vendorData)).constData());
}

QString sha1Hash(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

} // namespace kova::foundation

// Small operations on strings, dates, dictionaries and bytes: connection-time texts, file and
// folder helpers on paths, percent-escaping, the keychain label lookup, the masked dump of the
// provider configuration and a SHA-1 digest. File failures are logged (level 2) and answered
// as false / none, with the error handed out when asked.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

#include "support/errors/qv_error.h"

namespace kova::foundation {

// --- Date and time texts ---
// Elapsed time from `date` to `now` as "%.2ldh:%.2ldm:%.2lds"; hours are not wrapped into days.
QString vpnConnectionTimeFormatString(const QDateTime &date, const QDateTime &now = QDateTime::currentDateTime());
// The date's own local hour, minute and second as "%.2ld_%.2ld_%.2ld".
QString logNameFormatString(const QDateTime &date);

enum class DateFormatterStyle { None, Short, Medium, Long, Full };
QString stringWithDateFormattingStyle(const QDateTime &date, DateFormatterStyle dateStyle,
                                      DateFormatterStyle timeStyle);

struct DateComponents {
  int year, month, day, hour, minute, second, weekday; // Gregorian, local time; weekday 1 = Sunday
};
DateComponents dateComponents(const QDateTime &date);

// "1h 2m 5s" / "2m 5s" / "5s" for a duration (truncated toward zero); the spoken form
// ("1hrs 2mins 5secs") is kept for accessiblityFormatedTime().
QString stringByFormattingVPNConnectionTime(double seconds);
std::optional<QString> accessiblityFormatedTime();

// --- Strings and paths ---
// ASCII letters and digits stay; every other UTF-8 byte becomes "%xx" (lower-case hex).
QString stringByEscapingCharacters(const QString &text);

bool fileExists(const QString &path);
bool isDirectory(const QString &path);
bool createDirectory(const QString &path, kova::Error *error = nullptr);
bool removeFile(const QString &path, kova::Error *error = nullptr);
bool removeDirectory(const QString &path, kova::Error *error = nullptr);
// Copies the file into `directory` under its own name; an empty file is not copied.
bool copyFileToDir(const QString &path, const QString &directory, kova::Error *error = nullptr);
std::optional<QStringList> contentsOfDirectory(const QString &path, kova::Error *error = nullptr);

// The walking helpers go through the folder and its subfolders without following symbolic
// links, and never copy a link's target.
bool removeFilesMatchingExtension(const QString &directory, const QString &extension);
// Name pattern, case-insensitive, against each relative path: "^<name>.*<ext>$", or with an
// empty extension "^<name>*$" (the last character of the name repeats). Name and extension
// are matched literally.
bool removeFilesMatchingName(const QString &directory, const QString &name, const QString &extension);
bool copyFilesMatchingName(const QString &directory, const QString &name, const QString &extension,
                           const QString &destination);
bool copyAllFilesToDirectory(const QString &directory, const QString &destination, kova::Error *error = nullptr);
// The pattern the two name-matching helpers use (exposed for tests).
QString namePattern(const QString &name, const QString &extension);

// --- Dictionaries and data ---
// For a keychain attribute row: its "value" when its "label" equals the label.
std::optional<QVariant> valueForLabel(const QVariantMap &row, const QString &label);
// Logs "Vendor Data - <description>" (level 4) with every secret masked.
void logVendorData(const QVariantMap &vendorData);
// 40 lower-case hex digits.
QString sha1Hash(const QByteArray &data);

} // namespace kova::foundation

/*
 * Reads loosely written profile texts as flags and integers without ever reporting an error:
 * unusable text becomes false or 0. Both readers share one helper that skips leading white space
 * and a single sign, then apply their own rule to what follows.
 */
#include "profile/model/profile_text.h"

#include <QDateTime>
#include <limits>

namespace kova::profile {

namespace {
// Returns the index after the sign. *negative is written only when a sign is present, so the
// caller must initialise it.
int skipSpaceAndSign(const QString &t, bool *negative) {
  int i = 0;
  while (i < t.size() && t[i].isSpace())
    ++i;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    if (negative)
      *negative = t[i] == u'-';
    ++i;
  }
  return i;
}
} // namespace

// "+007" and "yes" are true; "0", "no" and an empty text are false.
bool profileTextIsTrue(const QString &text) {
  int i = skipSpaceAndSign(text, nullptr);
  while (i < text.size() && text[i] == u'0')
    ++i;
  if (i >= text.size())
    return false;
  const QChar c = text[i];
  return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

bool profileValueIsTrue(const QVariant &value) {
  if (!value.isValid())
    return false;
  switch (value.typeId()) {
  case QMetaType::Bool:
    return value.toBool();
  case QMetaType::Int:
  case QMetaType::LongLong:
  case QMetaType::UInt:
  case QMetaType::ULongLong:
    return value.toLongLong() != 0;
  case QMetaType::Double:
    return value.toDouble() != 0.0;
  case QMetaType::QString:
    return profileTextIsTrue(value.toString());
  default:
    return false;
  }
}

long long profileTextInteger(const QString &text) {
  bool negative = false;
  int i = skipSpaceAndSign(text, &negative);
  long long v = 0;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int d = text[i].unicode() - u'0';
    // Tested before multiplying, so v * 10 + d cannot overflow. For 9223372036854775808, v is
    // 922337203685477580 and d is 8; the limit is 922337203685477579, so the result saturates. A
    // negative text stops at -kMax.
    if (v > (kMax - d) / 10) {
      v = kMax;
      break;
    }
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

QString profileTimestampNow() {
  const double secs = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  return QString::asprintf("%f", secs);
}

} // namespace kova::profile

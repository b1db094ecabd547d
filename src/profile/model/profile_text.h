// How profile texts are read as flags and numbers.
#pragma once

#include <QString>
#include <QVariant>

namespace kova::profile {

// True when, after leading white space, an optional sign and leading zeros, the text
// begins with Y, y, T, t or a digit 1 to 9.
bool profileTextIsTrue(const QString &text);
// The same for a stored value: numbers and flags by value, texts by the rule above.
bool profileValueIsTrue(const QVariant &value);

// Leading integer of a text: white space, optional sign, digits; 0 without digits.
// Saturates instead of overflowing.
long long profileTextInteger(const QString &text);

// Seconds since 1970 written with six decimals.
QString profileTimestampNow();

} // namespace kova::profile

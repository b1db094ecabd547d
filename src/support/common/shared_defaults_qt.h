// QVariant bridges for the shared defaults, for the Qt side of both processes.
#pragma once

#include <QVariant>

#include <optional>

#include "platform/core/shared_defaults.h"

namespace kova::support {

QVariant toVariant(const kova::platform::DefaultsValue &value);
// Texts, flags, whole and other numbers convert; any other kind gives none.
std::optional<kova::platform::DefaultsValue> fromVariant(const QVariant &value);

// Reads a key of the app group's shared defaults as a QVariant (invalid when absent).
QVariant sharedDefaultsValue(const QString &key);
// Writes a key; false when the value's kind cannot be stored or the write fails.
bool setSharedDefaultsValue(const QString &key, const QVariant &value);
bool removeSharedDefaultsValue(const QString &key);

} // namespace kova::support

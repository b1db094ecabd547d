/*
 * Converts between QVariant and the value type of the shared defaults, and uses that to read,
 * write and remove single keys. The store is opened anew for each call, and a store that cannot be
 * opened looks like an absent key or a failed write.
 */
#include "support/common/shared_defaults_qt.h"

#include <QString>

namespace kova::support {

using kova::platform::DefaultsValue;
using kova::platform::SharedDefaults;

QVariant toVariant(const DefaultsValue &value) {
  return std::visit(
      [](const auto &v) -> QVariant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return QString::fromStdString(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Fixes the Qt type to LongLong, so a number written as Int is read back as LongLong;
          // compare values, not type ids.
          return QVariant::fromValue<qlonglong>(v);
        } else {
          return QVariant(v);
        }
      },
      value);
}

std::optional<DefaultsValue> fromVariant(const QVariant &value) {
  switch (value.typeId()) {
  case QMetaType::QString:
    return DefaultsValue(value.toString().toStdString());
  case QMetaType::Bool:
    return DefaultsValue(value.toBool());
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::Long:
  case QMetaType::LongLong:
  case QMetaType::Short:
    // The integer kinds listed all widen to one signed 64-bit form. Unsigned 64-bit is not among
    // them and falls to the default.
    return DefaultsValue(static_cast<std::int64_t>(value.toLongLong()));
  case QMetaType::Double:
  case QMetaType::Float:
    return DefaultsValue(value.toDouble());
  default:
    return std::nullopt;
  }
}

QVariant sharedDefaultsValue(const QString &key) {
  auto defaults = SharedDefaults::open();
  if (!defaults) {
    return QVariant();
  }
  auto v = defaults->value(key.toStdString());
  return v ? toVariant(*v) : QVariant();
}

bool setSharedDefaultsValue(const QString &key, const QVariant &value) {
  auto v = fromVariant(value);
  auto defaults = SharedDefaults::open();
  // An unsupported kind stops the chain before setValue, leaving the stored value as it was.
  return v && defaults && defaults->setValue(key.toStdString(), *v);
}

bool removeSharedDefaultsValue(const QString &key) {
  auto defaults = SharedDefaults::open();
  return defaults && defaults->remove(key.toStdString());
}

} // namespace kova::support

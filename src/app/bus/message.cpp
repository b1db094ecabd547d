/*
 * A message keeps its type twice, in a field that matching reads and in the item dictionary that
 * the description prints; setMessageType() writes both. Secure items share that dictionary as
 * encrypted strings, so they pass through setItem() on the way in and are decrypted on each read.
 */
#include "app/bus/message.h"

#include "app/bus/message_types.h"
#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"
#include "support/secrets/aes256_crypter.h"

namespace kova::app {

Message Message::messageWithType(const QString &type) {
  Message m;
  m.setMessageType(type);
  return m;
}

void Message::setMessageType(const QString &type) {
  messageType_ = type;
  items_.insert(QString::fromLatin1(msg::kMessageType), type);
}

bool Message::setItem(const QString &key, const QVariant &item) {
  if (key.isEmpty() || !item.isValid()) {
    QVLOG(kLogError, kLogModuleProduct, "Can't add object to message dict. Error - NULL object or key");
    return false;
  }
  items_.insert(key, item);
  return true;
}

// Each failure returns before the insert, so an earlier item under the same key stays. An empty
// key is refused last, by setItem().
bool Message::setSecureItem(const QString &key, const QVariant &item) {
  if (item.typeId() != QMetaType::QString) {
    QVLOG(kLogError, kLogModuleProduct, "item should be of NSString type");
    return false;
  }
  const QString text = item.toString();
  if (text.isEmpty()) return false;
  const auto cipher = secrets::CryptoWrapper::AES256encrypted(text.toStdString());
  if (!cipher || cipher->empty()) return false;
  return setItem(key, QString::fromStdString(*cipher));
}

// A missing key gives an invalid QVariant, whose type is not QString, so one check covers both
// absent and non-text items.
std::optional<QString> Message::secureItem(const QString &key) const {
  const QVariant v = items_.value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  const auto clear = secrets::CryptoWrapper::AES25decrypted(v.toString().toStdString());
  if (!clear || clear->empty()) return std::nullopt;
  return QString::fromStdString(*clear);
}

// The null check matters because Qt treats null and empty strings as equal: without it, a message
// with no type would match "".
bool Message::isSameMessage(const QString &type) const {
  // An exact comparison: a collation could call differently written names equal.
  return !messageType_.isNull() && messageType_ == type;
}

QString Message::description() const {
  return QStringLiteral("Message => %1").arg(foundation::maskedDescription(items_));
}

} // namespace kova::app

// Message: what the application manager hands a service through Service::sendMsg and what the
// hub (ServiceDelegate) delivers: a type name plus a dictionary of items. A plain value:
// copying copies the type and the items. Built and consumed on one thread; not locked.
//
// The item dictionary alone describes the message: setting the type also stores it under
// "MessageType". A secure item is a text held only in protected form (the password
// protection of support/secrets) and read back in clear only through secureItem().
// description() masks secrets (support/log/secret_mask.h), so it may be logged.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace kova::app {

class Message {
public:
  Message() = default;
  static Message messageWithType(const QString &type);

  void setMessageType(const QString &type);
  QString messageType() const { return messageType_; }

  // Stores the item; false (logged, nothing stored) for an empty key or an invalid item.
  bool setItem(const QString &key, const QVariant &item);
  // The item under the key; an invalid QVariant when there is none.
  QVariant item(const QString &key) const { return items_.value(key); }
  bool hasItem(const QString &key) const { return items_.contains(key); }
  const QVariantMap &items() const { return items_; }

  // Protects a text item and stores the protected form. False, storing nothing, for an item
  // that is not a string, an empty text, or when protection fails (no key material).
  bool setSecureItem(const QString &key, const QVariant &item);
  // The clear text of a secure item; none when the key is absent, the item cannot be
  // read back, or the clear text is empty.
  std::optional<QString> secureItem(const QString &key) const;

  // True when the type name equals this message's type (case matters).
  bool isSameMessage(const QString &type) const;

  // "Message => { ... }" with secrets masked.
  QString description() const;

private:
  QString messageType_;
  QVariantMap items_;
};

} // namespace kova::app

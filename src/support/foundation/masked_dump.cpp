/*
 * Turns nested dictionaries and lists into indented text for the log, after replacing secret
 * values. The two maskSecrets() overloads call each other down the tree and build a copy, so the
 * caller's data stays unchanged. describeAt() then renders that copy recursively.
 */
#include "support/foundation/masked_dump.h"

#include <QStringList>

#include "support/log/secret_mask.h"

namespace kova::foundation {

namespace {
const QString kMasked = QStringLiteral("****");

QString quoteIfNeeded(const QString &s) {
  for (QChar c : s) {
    if (!(c.isLetterOrNumber() || c == '_' || c == '.' || c == '-' || c == '/' || c == ':')) {
      QString e = s;
      // Backslashes go first; otherwise those added for quotes and newlines would be doubled.
      e.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
      return '"' + e + '"';
    }
  }
  // An empty string is written as a pair of quotes so that it stays visible after "key = ".
  return s.isEmpty() ? QStringLiteral("\"\"") : s;
}

QString describeAt(const QVariant &v, int depth) {
  // Children are indented one step deeper than the closing bracket: at depth 1, 8 spaces against
  // 4. The opening bracket gets no padding because it follows "key = " or the list's own padding.
  const QString pad(4 * (depth + 1), ' ');
  const QString closePad(4 * depth, ' ');
  switch (v.typeId()) {
  case QMetaType::QVariantMap: {
    const QVariantMap m = v.toMap();
    QString out = "{\n";
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
      out += pad + quoteIfNeeded(it.key()) + " = " + describeAt(it.value(), depth + 1) + ";\n";
    }
    return out + closePad + "}";
  }
  case QMetaType::QVariantList:
  case QMetaType::QStringList: {
    const QVariantList l = v.toList();
    QString out = "(\n";
    for (int i = 0; i < l.size(); ++i) {
      out += pad + describeAt(l[i], depth + 1) + (i + 1 < l.size() ? ",\n" : "\n");
    }
    return out + closePad + ")";
  }
  case QMetaType::Bool:
    return v.toBool() ? "1" : "0";
  case QMetaType::QByteArray:
    // Shows the size only, so binary content stays out of the log.
    return '{' + QStringLiteral("length = %1").arg(v.toByteArray().size()) + '}';
  case QMetaType::UnknownType:
    return "(null)";
  default:
    return quoteIfNeeded(v.toString());
  }
}
} // namespace

QVariant maskSecrets(const QVariant &value) {
  switch (value.typeId()) {
  case QMetaType::QVariantMap:
    return maskSecrets(value.toMap());
  case QMetaType::QVariantList: {
    QVariantList l = value.toList();
    for (auto &item : l) item = maskSecrets(item);
    return l;
  }
  default:
    // Returned unchanged, string lists included: their items have no keys to judge by.
    return value;
  }
}

QVariantMap maskSecrets(const QVariantMap &dict) {
  QVariantMap out;
  for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
    const QByteArray key = it.key().toUtf8();
    // `key` has to be a named variable because the view points into it. A secret key hides its
    // whole value, even a dictionary or list, without descending into it.
    if (kova::secrets::isSecretKey(std::string_view(key.constData(), static_cast<size_t>(key.size()))) &&
        it.value().typeId() != QMetaType::Bool) {
      out.insert(it.key(), kMasked);
    } else {
      out.insert(it.key(), maskSecrets(it.value()));
    }
  }
  return out;
}

QString describe(const QVariant &value) { return describeAt(value, 0); }

QString maskedDescription(const QVariantMap &dict) { return describe(maskSecrets(dict)); }

} // namespace kova::foundation

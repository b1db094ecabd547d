// Dumps of dictionaries for the log: secrets masked by the one list in
// support/log/secret_mask.h, rendered in a stable, readable layout.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kova::foundation {

// A copy in which every value under a secret key (at any depth, in nested dictionaries and
// lists) reads "****". Flags (booleans) stay: they hold no secret.
QVariantMap maskSecrets(const QVariantMap &dict);
QVariant maskSecrets(const QVariant &value);

// "{\n    key = value;\n}" with nested dictionaries and lists indented; keys sorted. Does not
// mask: pass the result of maskSecrets.
QString describe(const QVariant &value);

// describe(maskSecrets(dict)): what any log line showing a dictionary should use.
QString maskedDescription(const QVariantMap &dict);

} // namespace kova::foundation

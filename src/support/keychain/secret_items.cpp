/*
 * Stores, finds and removes secret items through libsecret's synchronous password calls and turns
 * each outcome into a Keychain-style status. Every operation copies its attributes into a
 * temporary GLib table, makes one libsecret call under the shared schema and releases the table
 * before it looks at the result. A GError goes through fail, which picks the status and keeps the
 * text for secretLastError.
 */
#include "support/keychain/secret_items.h"

#include <libsecret/secret.h>

#include <cstring>

namespace kova::keychain {
namespace {

// Set only by fail, so a later success or a plain "not found" on the same thread leaves the
// earlier text in place.
thread_local std::string t_lastError;

// SECRET_SCHEMA_NONE makes the schema name part of the match, so items stored under another schema
// are not found. The null name ends the attribute list.
const SecretSchema *schema() {
  static const SecretSchema s = {
      "com.zarvo.kova.Item",
      SECRET_SCHEMA_NONE,
      {
          {"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"certSha256", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"label", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"certificate", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The table owns duplicates of every key and value and frees them with its last reference, so it
// does not depend on attrs staying alive.
GHashTable *toTable(const Attributes &attrs) {
  GHashTable *t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto &[k, v] : attrs)
    g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  return t;
}

// Takes ownership of err and frees it, so callers must not touch it afterwards; null is accepted
// and gives the generic text with kSecNotAvailable.
int32_t fail(GError *err) {
  t_lastError = err && err->message ? err->message : "unknown Secret Service failure";
  int32_t status = kSecNotAvailable;
  if (err && err->domain == SECRET_ERROR && err->code == SECRET_ERROR_NO_SUCH_OBJECT)
    status = kSecItemNotFound;
  if (err)
    g_error_free(err);
  return status;
}

// Copies by length, so zero bytes inside a secret survive. The buffer belongs to v, hence callers
// unref the value only after this returns.
std::vector<uint8_t> valueBytes(SecretValue *v) {
  gsize n = 0;
  const gchar *p = secret_value_get(v, &n);
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(p), reinterpret_cast<const uint8_t *>(p) + n);
}

} // namespace

std::string secretLastError() { return t_lastError; }

int32_t secretStore(const Attributes &attrs, const std::string &label, const std::vector<uint8_t> &secret) {
  GHashTable *t = toTable(attrs);
  SecretValue *v = secret_value_new(reinterpret_cast<const gchar *>(secret.data()),
                                    static_cast<gssize>(secret.size()), "application/octet-stream");
  GError *err = nullptr;
  gboolean ok = secret_password_storev_binary_sync(schema(), t, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                                    nullptr, &err);
  secret_value_unref(v);
  g_hash_table_unref(t);
  return ok ? kSecSuccess : fail(err);
}

int32_t secretLookup(const Attributes &attrs, std::vector<uint8_t> &secret) {
  GHashTable *t = toTable(attrs);
  GError *err = nullptr;
  SecretValue *v = secret_password_lookupv_binary_sync(schema(), t, nullptr, &err);
  g_hash_table_unref(t);
  if (err)
    return fail(err);
  // Null without an error is libsecret's answer for no match, so it must be told apart from a
  // failure after err is checked.
  if (!v)
    return kSecItemNotFound;
  secret = valueBytes(v);
  secret_value_unref(v);
  return kSecSuccess;
}

int32_t secretSearch(const Attributes &attrs, std::vector<SecretItem> &items) {
  items.clear();
  GHashTable *t = toTable(attrs);
  GError *err = nullptr;
  GList *found = secret_password_searchv_sync(
      schema(), t, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &err);
  g_hash_table_unref(t);
  if (err)
    return fail(err);
  for (GList *l = found; l; l = l->next) {
    auto *r = SECRET_RETRIEVABLE(l->data);
    SecretItem item;
    GHashTable *a = secret_retrievable_get_attributes(r);
    GHashTableIter it;
    gpointer k, val;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &val))
      item.attributes[static_cast<const char *>(k)] = static_cast<const char *>(val);
    g_hash_table_unref(a);
    // A secret that cannot be retrieved does not end the search: its error is dropped and the item
    // is still returned, with its attributes and an empty secret.
    GError *e2 = nullptr;
    SecretValue *v = secret_retrievable_retrieve_secret_sync(r, nullptr, &e2);
    if (v) {
      item.secret = valueBytes(v);
      secret_value_unref(v);
    }
    if (e2)
      g_error_free(e2);
    items.push_back(std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  return kSecSuccess;
}

int32_t secretClear(const Attributes &attrs) {
  GHashTable *t = toTable(attrs);
  GError *err = nullptr;
  gboolean removed = secret_password_clearv_sync(schema(), t, nullptr, &err);
  g_hash_table_unref(t);
  if (err)
    return fail(err);
  return removed ? kSecSuccess : kSecItemNotFound;
}

} // namespace kova::keychain

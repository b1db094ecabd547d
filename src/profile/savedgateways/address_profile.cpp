/*
 * Saves gateway entries as binary property lists in the NSKeyedArchiver layout and reads them
 * back. In that layout all objects sit in one flat "$objects" array and refer to each other by
 * UID, which is an index into it. The writer appends objects, collects their indexes and hands the
 * finished tree over once; the reader starts at "$top" and follows UIDs. Addresses are stored only
 * in triple-DES form, so both directions depend on the string cipher key.
 */
#include "profile/savedgateways/address_profile.h"

#include <QHash>
#include <cstdlib>
#include <plist/plist.h>

#include "profile/model/string_ciphers.h"
#include "support/log/logger.h"

namespace kova::profile {
namespace {

constexpr std::int32_t kModule = kLogModuleProduct;
// Besides limiting the work, this keeps the size within the uint32_t that libplist takes.
constexpr qsizetype kMaxArchiveBytes = 4 * 1024 * 1024;
const char *const kEntryClass = "AddressProfile";

// Builds the "$objects" array of a keyed archive; index 0 is "$null".
class ArchiveWriter {
public:
  // The placeholder makes index 0 mean "no object", so real objects start at 1. Nodes appended to
  // a list or set in a dictionary belong to it from then on and must not be freed separately.
  ArchiveWriter() : objects_(plist_new_array()) { plist_array_append_item(objects_, plist_new_string("$null")); }
  ~ArchiveWriter() {
    if (objects_)
      plist_free(objects_);
  }
  ArchiveWriter(const ArchiveWriter &) = delete;
  ArchiveWriter &operator=(const ArchiveWriter &) = delete;

  uint64_t add(plist_t node) {
    plist_array_append_item(objects_, node);
    return plist_array_get_size(objects_) - 1;
  }
  uint64_t addString(const QString &s) { return add(plist_new_string(s.toUtf8().constData())); }

  // Each class description is written once and then shared: a second entry gets the same index as
  // the first.
  uint64_t classRef(const char *name, std::initializer_list<const char *> chain) {
    const auto it = classes_.find(QString::fromLatin1(name));
    if (it != classes_.end())
      return *it;
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string(name));
    plist_t list = plist_new_array();
    for (const char *c : chain)
      plist_array_append_item(list, plist_new_string(c));
    plist_dict_set_item(cls, "$classes", list);
    const uint64_t ref = add(cls);
    classes_.insert(QString::fromLatin1(name), ref);
    return ref;
  }

  uint64_t addEntry(const AddressProfile &p) {
    // Reserve the entry's slot first so it precedes its strings, as archivers write it.
    const uint64_t self = add(plist_new_dict());
    // This borrowed pointer stays valid while strings are appended, since the array holds pointers
    // to separately allocated nodes.
    plist_t dict = plist_array_get_item(objects_, static_cast<uint32_t>(self));
    // With an empty address or a failed encryption the key is left out; entry() then reads an
    // empty address.
    if (const auto cipher = profile::encryptedString(p.strVpnAddress))
      plist_dict_set_item(dict, "vpnAddress", plist_new_uid(addString(*cipher)));
    // A null name becomes UID 0 while an empty one gets a string object, so the two stay distinct
    // when read back.
    plist_dict_set_item(dict, "vpnName", plist_new_uid(p.strVpnName.isNull() ? 0 : addString(p.strVpnName)));
    plist_dict_set_item(dict, "isExpanded", plist_new_bool(p.isExpanded ? 1 : 0));
    plist_dict_set_item(dict, "vpnId", plist_new_uint(static_cast<uint64_t>(p.vpnId)));
    plist_dict_set_item(dict, "$class", plist_new_uid(classRef(kEntryClass, {kEntryClass, "NSObject"})));
    QVLOG(kLogInfo, kModule, "AddressProfile Encode Done");
    return self;
  }

  // May be called once, as the last step. Returns an empty array when libplist produces nothing.
  QByteArray finish(uint64_t root) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_t archive = plist_new_dict();
    plist_dict_set_item(archive, "$version", plist_new_uint(100000));
    plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(archive, "$top", top);
    plist_dict_set_item(archive, "$objects", objects_);
    // The archive owns the array now; without this reset the destructor would free it a second
    // time.
    objects_ = nullptr;
    char *bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(archive, &bin, &len);
    plist_free(archive);
    QByteArray out = bin ? QByteArray(bin, static_cast<qsizetype>(len)) : QByteArray();
    if (bin)
      plist_to_bin_free(bin);
    return out;
  }

  plist_t objects_;
  QHash<QString, uint64_t> classes_;
};

// Reads a keyed archive's object graph; every reference is range- and type-checked.
class ArchiveReader {
public:
  // Input that is empty, too large or malformed leaves objects_ null, and each lookup then answers
  // null. objects_ points into root_ and is never freed itself.
  explicit ArchiveReader(const QByteArray &bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxArchiveBytes)
      return;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root_);
    if (!root_ || plist_get_node_type(root_) != PLIST_DICT)
      return;
    objects_ = plist_dict_get_item(root_, "$objects");
    if (objects_ && plist_get_node_type(objects_) != PLIST_ARRAY)
      objects_ = nullptr;
  }
  ~ArchiveReader() {
    if (root_)
      plist_free(root_);
  }
  ArchiveReader(const ArchiveReader &) = delete;
  ArchiveReader &operator=(const ArchiveReader &) = delete;

  plist_t topObject() const {
    // A non-null objects_ also proves that root_ is a dictionary, so the lookup below needs no
    // check of its own.
    if (!objects_)
      return nullptr;
    plist_t top = plist_dict_get_item(root_, "$top");
    if (!top || plist_get_node_type(top) != PLIST_DICT)
      return nullptr;
    return deref(plist_dict_get_item(top, "root"));
  }

  // The object a UID names; null for "$null", a bad index or a non-UID.
  plist_t deref(plist_t uid) const {
    if (!uid || !objects_ || plist_get_node_type(uid) != PLIST_UID)
      return nullptr;
    uint64_t index = 0;
    plist_get_uid_val(uid, &index);
    // The range is tested on the full 64-bit value, before the cast could cut a huge index down to
    // a valid one.
    if (index == 0 || index >= plist_array_get_size(objects_))
      return nullptr;
    return plist_array_get_item(objects_, static_cast<uint32_t>(index));
  }

  QString className(plist_t object) const {
    if (!object || plist_get_node_type(object) != PLIST_DICT)
      return {};
    plist_t cls = deref(plist_dict_get_item(object, "$class"));
    return cls && plist_get_node_type(cls) == PLIST_DICT ? stringOf(plist_dict_get_item(cls, "$classname")) : QString();
  }

  static QString stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
      return {};
    char *s = nullptr;
    plist_get_string_val(node, &s);
    QString out = s ? QString::fromUtf8(s) : QString();
    // libplist hands out an allocated copy, which the caller has to free.
    std::free(s);
    return out;
  }

  // Returns null only when the object is absent or of another class. Missing or mistyped fields do
  // not reject it: isExpanded and vpnId keep their initial values, and texts become empty.
  AddressProfilePtr entry(plist_t object) const {
    if (className(object) != QLatin1String(kEntryClass))
      return nullptr;
    auto p = std::make_shared<AddressProfile>();
    const QString stored = stringOf(deref(plist_dict_get_item(object, "vpnAddress")));
    if (stored.isEmpty()) {
      QVLOG(kLogInfo, kModule, "strVpnAddress not found");
    } else {
      // Text that cannot be decrypted gives an empty address, and the entry with its name is kept.
      p->strVpnAddress = profile::plainString(stored).value_or(QString());
    }
    p->strVpnName = stringOf(deref(plist_dict_get_item(object, "vpnName")));
    if (plist_t b = plist_dict_get_item(object, "isExpanded"); b && plist_get_node_type(b) == PLIST_BOOLEAN) {
      uint8_t v = 0;
      plist_get_bool_val(b, &v);
      p->isExpanded = v != 0;
    }
    if (plist_t n = plist_dict_get_item(object, "vpnId"); n && plist_get_node_type(n) == PLIST_UINT) {
      uint64_t v = 0;
      plist_get_uint_val(n, &v);
      // Reverses the cast made in addEntry, so a negative id comes back unchanged.
      p->vpnId = static_cast<qint64>(v);
    }
    QVLOG(kLogInfo, kModule, "AddressProfile Decode Done");
    return p;
  }

  // All or nothing: one unreadable element makes the whole result none. An archived empty array
  // gives an empty list, which callers can tell from a failure.
  std::optional<AddressProfileList> entries(plist_t array) const {
    const QString cls = className(array);
    if (cls != QLatin1String("NSArray") && cls != QLatin1String("NSMutableArray"))
      return std::nullopt;
    plist_t items = plist_dict_get_item(array, "NS.objects");
    if (!items || plist_get_node_type(items) != PLIST_ARRAY)
      return std::nullopt;
    AddressProfileList out;
    const uint32_t n = plist_array_get_size(items);
    for (uint32_t i = 0; i < n; ++i) {
      AddressProfilePtr p = entry(deref(plist_array_get_item(items, i)));
      if (!p)
        return std::nullopt;
      out.append(std::move(p));
    }
    return out;
  }

private:
  plist_t root_ = nullptr;
  plist_t objects_ = nullptr;
};

} // namespace

// One complete entry gives this order: 0 "$null", 1 the array, 2 the entry, 3 its address, 4 its
// name, 5 the entry class, 6 the array class. The pointers in profiles must not be null, as each
// is dereferenced.
QByteArray archiveAddressProfiles(const AddressProfileList &profiles) {
  ArchiveWriter w;
  const uint64_t array = w.add(plist_new_dict());
  plist_t items = plist_new_array();
  for (const auto &p : profiles)
    plist_array_append_item(items, plist_new_uid(w.addEntry(*p)));
  plist_t dict = plist_array_get_item(w.objects_, static_cast<uint32_t>(array));
  plist_dict_set_item(dict, "NS.objects", items);
  plist_dict_set_item(dict, "$class", plist_new_uid(w.classRef("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"})));
  return w.finish(array);
}

// The root is the entry itself, not an array, so the result is readable by unarchiveAddressProfile
// and not by the list version.
QByteArray archiveAddressProfile(const AddressProfile &profile) {
  ArchiveWriter w;
  const uint64_t self = w.addEntry(profile);
  return w.finish(self);
}

// The entries hold copies of their data, so they outlive the reader and its tree.
std::optional<AddressProfileList> unarchiveAddressProfiles(const QByteArray &bytes) {
  ArchiveReader r(bytes);
  return r.entries(r.topObject());
}

// Null for unreadable bytes and for an archived list, whose root has an array class.
AddressProfilePtr unarchiveAddressProfile(const QByteArray &bytes) {
  ArchiveReader r(bytes);
  return r.entry(r.topObject());
}

} // namespace kova::profile

// A saved gateway: the address the user typed, the name shown in the list, an identifier
// and whether its row is shown expanded. Entries are handed around by shared pointer and
// compared by identity only (two entries are the same only when they are the same object).
//
// The archive form is a keyed archive (binary property list, libplist) whose root object is
// an array of entries; the address is stored enciphered with the string cipher, the rest in
// clear. Plain Qt Core; any thread, no shared state.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace kova::profile {

struct AddressProfile {
  AddressProfile() = default;
  AddressProfile(QString address, QString name)
      : strVpnAddress(std::move(address)), strVpnName(std::move(name)) {}

  QString strVpnAddress;
  QString strVpnName;
  qint64 vpnId = 0;
  bool isExpanded = false;
};

using AddressProfilePtr = std::shared_ptr<AddressProfile>;
using AddressProfileList = QList<AddressProfilePtr>;

// Keyed archive of a list of entries (root: an array) or of one entry (root: the entry).
QByteArray archiveAddressProfiles(const AddressProfileList &profiles);
QByteArray archiveAddressProfile(const AddressProfile &profile);

// None when the bytes are not a keyed archive of that shape. An entry whose address is
// missing or cannot be deciphered is returned with an empty address (the caller decides).
std::optional<AddressProfileList> unarchiveAddressProfiles(const QByteArray &bytes);
AddressProfilePtr unarchiveAddressProfile(const QByteArray &bytes);

} // namespace kova::profile

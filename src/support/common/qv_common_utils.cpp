/*
 * Helpers that wrap system calls and Qt conversions and turn their failures into empty results or
 * a cleared flag. User and interface lookups copy the texts out of system-owned or local buffers
 * before those are released. The string conversions reject malformed UTF-8, invalid code points
 * and unpaired surrogates where they check for them, instead of passing on replacement characters.
 */
#include "support/common/qv_common_utils.h"

#include <QStringDecoder>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/core/app_group.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

QString QVCommonUtils::appGroupIdentifier() { return QString::fromLatin1(kova::platform::kAppGroupIdentifier); }

std::optional<QString> QVCommonUtils::appGroupContainerURLForLogs() {
  auto path = appGroupContainerPathForLogs();
  if (!path) {
    return std::nullopt;
  }
  return QString::fromStdString(*path);
}

std::optional<QString> QVCommonUtils::currentLoggedInUserName() {
  struct passwd pw {};
  struct passwd *result = nullptr;
  // The strings in pw point into this buffer, so it must outlive the conversion in the return
  // statement.
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_name == nullptr) {
    return std::nullopt;
  }
  return QString::fromLocal8Bit(result->pw_name);
}

void QVCommonUtils::KovaBridgeDebugPrint(int32_t level, int32_t module, const QStringList &texts) {
  if (texts.isEmpty()) {
    return;
  }
  // Kept in a named variable because p points into its bytes during the call below.
  QByteArray first = texts.first().toUtf8();
  const char *p = first.constData();
  QVDebugPrintForBridge(level, module, &p, 1);
}

bool QVCommonUtils::compareIfTwoDictsAreDifferent(const QVariant &dict1, const QVariant &dict2) {
  auto isMap = [](const QVariant &v) { return v.typeId() == QMetaType::QVariantMap; };
  if (!isMap(dict1) || !isMap(dict2)) {
    return false;
  }
  return dict1.toMap() != dict2.toMap();
}

QStringList QVCommonUtils::getIFAddresses(const QString &primaryInterface) {
  QStringList out;
  struct ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0 || list == nullptr) {
    return out;
  }
  const QByteArray wanted = primaryInterface.toLocal8Bit();
  for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const unsigned flags = ifa->ifa_flags;
    // Up and running must be set and loopback clear, all in one comparison. A loopback interface
    // that is up and running has the third bit too, so it differs from the expected value and is
    // skipped.
    if ((flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) != (IFF_UP | IFF_RUNNING)) {
      continue;
    }
    if (ifa->ifa_name == nullptr || wanted != ifa->ifa_name || ifa->ifa_addr == nullptr) {
      continue;
    }
    // getnameinfo needs the exact size of the address structure, which depends on the family;
    // families other than IPv4 and IPv6 are skipped.
    socklen_t len = 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      len = sizeof(struct sockaddr_in);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) {
        continue;
      }
      len = sizeof(struct sockaddr_in6);
    } else {
      continue;
    }
    char host[1025];
    if (::getnameinfo(ifa->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      out << QString::fromLatin1(host);
    }
  }
  ::freeifaddrs(list);
  return out;
}

QString C_STLCFAdapter::stringToCFString(const std::string &text, bool *ok) {
  if (ok) *ok = true;
  // Stateless makes a sequence cut off at the end an error instead of keeping it for a next call:
  // a text ending in the lone byte 0xC3 fails.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (decode.hasError()) {
    if (ok) *ok = false;
    return QString();
  }
  return out;
}

QString C_STLCFAdapter::wstringToCFString(const std::wstring &text, bool *ok) {
  if (ok) *ok = true;
  for (wchar_t c : text) {
    auto u = static_cast<std::uint32_t>(c);
    // Excludes values beyond the last Unicode code point and the surrogate range. 0x1F600 passes
    // and becomes two UTF-16 units; 0xD800 fails the whole text.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
      if (ok) *ok = false;
      return QString();
    }
  }
  return QString::fromStdWString(text);
}

std::string C_STLCFAdapter::CFStringTostring(const QString &text, bool *ok) {
  if (ok) *ok = true;
  QStringEncoder encode(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
  QByteArray bytes = encode(text);
  // UTF-16 with an unpaired surrogate has no UTF-8 form and ends up here; no partial text is
  // returned.
  if (encode.hasError()) {
    if (ok) *ok = false;
    return std::string();
  }
  return bytes.toStdString();
}

std::wstring C_STLCFAdapter::CFStringTowstring(const QString &text, bool *ok) {
  if (ok) *ok = true;
  return text.toStdWString();
}

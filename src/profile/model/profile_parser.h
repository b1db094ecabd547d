// Reads the gateway's profile XML (root `kova_profile`) with libxml2: tolerant of
// broken markup, no network, no external entities. Paths are XPath over the whole
// document; child lookups look at direct children only. Values are the untrimmed
// text below an element. Section readers throw ProfileReadError when the document
// contradicts its own counts.
//
// Cost is bounded: a document larger than kMaxProfileDocumentBytes or with more markup
// than kMaxProfileMarkup is refused before it is parsed, one with more entries in a
// section than its limit as soon as the parser meets the one too many (refusal() says
// why); reading is linear in its size.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <stdexcept>

#include "profile/model/gateway_records.h"

struct _xmlDoc;
struct _xmlNode;

namespace kova::profile {

using XmlNode = const struct _xmlNode *;

// Largest profile document read (also the largest profile the gateway client accepts).
inline constexpr qsizetype kMaxProfileDocumentBytes = 4 * 1024 * 1024;
// Most '<' and '&' in a document: bounds the number of nodes the reader builds.
inline constexpr qsizetype kMaxProfileMarkup = 200000;

// Most entries of each repeated section (elements present, whatever the counts say).
struct ProfileSectionLimits {
  static constexpr int kControllers = 256;
  static constexpr int kAuthProfiles = 256;
  static constexpr int kIke = 64;
  static constexpr int kIpsec = 64;
  static constexpr int kTransformSetsPerIpsec = 64;
  static constexpr int kRdns = 256;
  static constexpr int kSplitTunnels = 16384;
  static constexpr int kDstTrafficBlocks = 16384;
};

class ProfileReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class ProfileParser {
public:
  // initProfileData: a document that cannot be read leaves hasDocument() false.
  explicit ProfileParser(const QByteArray &bytes);
  ~ProfileParser();
  ProfileParser(const ProfileParser &) = delete;
  ProfileParser &operator=(const ProfileParser &) = delete;

  bool hasDocument() const { return doc_ != nullptr; }
  // Why the document was refused unread (size, markup or a section past its limit);
  // empty when it was not.
  const QString &refusal() const { return refusal_; }

  // First element matching the path; null when the query fails (error set) or nothing matches.
  XmlNode getNode(const QString &path, QString *outError = nullptr) const;
  // All matching elements in document order; empty when the query fails or nothing matches.
  QList<XmlNode> getSubNodes(const QString &path, QString *outError = nullptr) const;
  // Text of the first direct child element `child` of `parent`; the default (as text) when
  // there is none, the empty text without a default. A present empty child gives "".
  QString getSubNodeValue(const QString &child, XmlNode parent,
                          const QVariant &defaultValue = QVariant()) const;
  QString getNodeValueForPath(const QString &path, const QVariant &defaultValue = QVariant(),
                              QString *outError = nullptr) const;
  QString getNodeValue(XmlNode node, const QVariant &defaultValue = QVariant()) const;

  // One section each.
  QVariantMap getLoginAttributes() const;
  QVariantList getRdnsAttributes() const;
  QVariantList getIKEAttributes() const; // throws when there is no `ike` element
  QVariantList getIPSecAttributes() const;
  QList<AuthProfile> getAuthProfiles() const;
  QList<Controller> getControllers() const;
  QVariantList getSplitTunnels() const;
  QVariantMap getGeneralAttributes() const;
  QVariantList getDstBlockSelectors() const;

  // The version document (`/kova_versions/kova`): trimmed `version` of the first entry
  // whose `platform` is `platform`.
  std::optional<QString> getKovaVersion(const QString &platform = QStringLiteral("osx"),
                                        QString *outError = nullptr) const;

  // Concatenated text below a node (text and CDATA; entity references are not expanded).
  static QString textContent(XmlNode node);

private:
  // Elements of a counted section, at most `count` of them; throws when some but fewer
  // than `count` are present.
  QList<XmlNode> countedEntries(const QString &countElement, const QString &path,
                                long long *count) const;

  struct _xmlDoc *doc_ = nullptr;
  QString refusal_;
};

} // namespace kova::profile

/*
 * Turns the bytes of a profile into a libxml2 tree and reads that tree section by section into
 * maps, lists and records. The constructor checks size and markup first, then parses with its own
 * start and end handlers wrapped around the library's, so a section past its limit stops the parse
 * and leaves a refusal instead of a tree. Section readers find their elements by path, some
 * through countedEntries, which holds them against the count the document states, and take their
 * text through textContent. The parser object owns the tree, so an XmlNode is valid only as long
 * as that object lives.
 */
#include "profile/model/profile_parser.h"

#include <QHash>
#include <algorithm>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <cstring>
#include <string_view>
#include <limits>
#include <mutex>

#include "profile/model/profile_text.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr std::int32_t kModule = kLogModuleProduct;

// The type is checked first because children also include text and comment nodes. The comparison
// is exact, including case.
bool nameIs(const xmlNode *n, const char *name) {
  return n->type == XML_ELEMENT_NODE && n->name && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Defaults come back as text whatever their type: the number 1440 becomes "1440".
QString defaultText(const QVariant &def) {
  if (!def.isValid())
    return QString(QLatin1String(""));
  return def.toString();
}

void silentErrors(void *, const char *, ...) {}
void silentStructuredErrors(void *, xmlErrorPtr) {}

// Counts the entries of the repeated sections while the parser reads the document, as the
// section readers will find them: `ike` and `ipsec` children of the root, `entry`
// elements below each `group` child, `transform_set` below an ipsec's `transform_sets`.
struct SectionCounter {
  // The library's own handlers, which build the tree. The wrappers must call them, or the document
  // would stay empty.
  startElementNsSAX2Func start = nullptr;
  endElementNsSAX2Func end = nullptr;
  int depth = 0; // of the element being opened; the root is 0
  bool profileRoot = false;
  const char *group = nullptr; // the open child of the root, when it is a counted group
  bool inTransformSets = false;
  struct Section {
    const char *group;
    const char *entry;
    int limit;
    // Runs over the whole document and is never reset, so two `controllers` groups share one
    // limit.
    int found;
  } sections[5] = {{"controllers", "controller", ProfileSectionLimits::kControllers, 0},
                   {"auth_profiles", "auth_profile", ProfileSectionLimits::kAuthProfiles, 0},
                   {"rdns", "rdn", ProfileSectionLimits::kRdns, 0},
                   {"split_tunnels", "split_tunnel", ProfileSectionLimits::kSplitTunnels, 0},
                   {"dst_traffic_block", "dst_traffic", ProfileSectionLimits::kDstTrafficBlocks, 0}};
  // `ike` and `ipsec` count over the whole document, while `sets` starts again at each ipsec.
  int ike = 0, ipsec = 0, sets = 0;
  QString refusal;

  // Must run before depth is raised for the element. For a controller the calls come as
  // kova_profile at depth 0, controllers at 1 and controller at 2.
  void opened(const char *name) {
    if (depth == 0) {
      // Under another root, such as kova_versions, nothing is counted.
      profileRoot = std::strcmp(name, "kova_profile") == 0;
      return;
    }
    if (!profileRoot)
      return;
    if (depth == 1) {
      // A new child of the root ends the previous group. An `ike` leaves group null, since nothing
      // below it is counted.
      group = nullptr;
      inTransformSets = false;
      if (std::strcmp(name, "ike") == 0) {
        // The increment comes before the comparison, so the 64th ike passes and the 65th is
        // refused.
        if (++ike > ProfileSectionLimits::kIke)
          refusal = QStringLiteral("the profile has more than %1 ike sections").arg(ProfileSectionLimits::kIke);
      } else if (std::strcmp(name, "ipsec") == 0) {
        group = "ipsec";
        sets = 0;
        if (++ipsec > ProfileSectionLimits::kIpsec)
          refusal = QStringLiteral("the profile has more than %1 ipsec sections").arg(ProfileSectionLimits::kIpsec);
      } else {
        for (const Section &s : sections)
          if (std::strcmp(name, s.group) == 0)
            group = s.group;
      }
      return;
    }
    if (!group)
      return;
    if (depth == 2) {
      // Set again at each element on this level, so it drops back to false after transform_sets.
      // The group is compared by text here because equal literals need not share an address.
      inTransformSets = group == std::string_view("ipsec") && std::strcmp(name, "transform_sets") == 0;
      for (Section &s : sections) {
        // Comparing pointers is enough, as group was copied from this same table. The order of the
        // tests matters: found rises only when both group and entry name match.
        if (s.group == group && std::strcmp(name, s.entry) == 0 && ++s.found > s.limit)
          refusal = QStringLiteral("the profile has more than %1 %2 entries").arg(s.limit).arg(QLatin1String(s.entry));
      }
    } else if (depth == 3 && inTransformSets && std::strcmp(name, "transform_set") == 0 &&
               ++sets > ProfileSectionLimits::kTransformSetsPerIpsec) {
      refusal = QStringLiteral("ipsec section %1 has more than %2 transform sets")
                    .arg(ipsec)
                    .arg(ProfileSectionLimits::kTransformSetsPerIpsec);
    }
  }
};

void countingStart(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int nbNamespaces,
                   const xmlChar **namespaces, int nbAttributes, int nbDefaulted, const xmlChar **attributes) {
  // ctx is the parser context itself because the constructor leaves the library's user data at its
  // default. The counter travels in _private.
  auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
  auto *counter = static_cast<SectionCounter *>(parser->_private);
  counter->start(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
  // Once a refusal is set, no more elements are counted, so the first reason is the one reported.
  if (localname && counter->refusal.isEmpty())
    counter->opened(reinterpret_cast<const char *>(localname));
  ++counter->depth;
  // Parsing ends here, but a partial tree may already exist; the constructor throws it away.
  if (!counter->refusal.isEmpty())
    xmlStopParser(parser);
}

void countingEnd(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri) {
  auto *counter = static_cast<SectionCounter *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  counter->end(ctx, localname, prefix, uri);
  // Lowers the depth that countingStart raised, and keeps it from falling below 0.
  if (counter->depth > 0)
    --counter->depth;
}

} // namespace

ProfileParser::ProfileParser(const QByteArray &bytes) {
  // Empty input leaves neither a document nor a refusal, so an empty refusal() does not prove that
  // parsing worked.
  if (bytes.isEmpty())
    return;
  // Exactly the maximum still passes. The limit also keeps the later cast of the size to int in
  // range.
  if (bytes.size() > kMaxProfileDocumentBytes) {
    refusal_ = QStringLiteral("the profile document has %1 bytes, more than the %2 a profile may have")
                   .arg(bytes.size())
                   .arg(kMaxProfileDocumentBytes);
    return;
  }
  // Every element, text run and entity reference starts at one of these: their number
  // bounds what the tree costs, whatever the document's shape.
  qsizetype markup = 0;
  // Closing tags count too: <a>x</a> adds two, so 200000 allows about 100000 elements written with
  // both tags. Each comparison adds 0 or 1.
  for (const char c : bytes)
    markup += (c == '<') + (c == '&');
  if (markup > kMaxProfileMarkup) {
    refusal_ = QStringLiteral("the profile document has %1 markup characters, more than the %2 a profile may have")
                   .arg(markup)
                   .arg(kMaxProfileMarkup);
    return;
  }
  // Downloads are parsed on worker threads: set the library up once, before any of them.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // Keep the library quiet: a broken profile is reported by the build, not on stderr.
  xmlSetGenericErrorFunc(nullptr, silentErrors);
  // Thread-enabled libxml2 keeps these handlers per thread, so they are set for each parse and not
  // inside the call_once above.
  xmlSetStructuredErrorFunc(nullptr, silentStructuredErrors);
  // No NOENT/DTDLOAD: external entities are never fetched or read.
  // COMPACT keeps short texts inside their nodes: the tree is only read.
  const int options = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_COMPACT;
  // If no context can be made, the object stays without a document and without a refusal.
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt)
    return;
  // The section limits are counted as the elements arrive: past one, parsing stops there.
  SectionCounter counter;
  // The original handlers must be saved before they are replaced, or the wrappers would end up
  // calling themselves.
  counter.start = ctxt->sax->startElementNs;
  counter.end = ctxt->sax->endElementNs;
  // The counter is a local variable, so the context that points at it must be freed before this
  // constructor returns.
  ctxt->_private = &counter;
  ctxt->sax->startElementNs = countingStart;
  ctxt->sax->endElementNs = countingEnd;
  doc_ = xmlCtxtReadMemory(ctxt, bytes.constData(), static_cast<int>(bytes.size()), "profile.xml", nullptr,
                           options);
  // Frees the context only. The returned tree is separate and now belongs to doc_.
  xmlFreeParserCtxt(ctxt);
  // Recovery mode can hand back a tree even for a stopped parse. Dropping it keeps the section
  // readers from seeing a section cut off in the middle.
  if (!counter.refusal.isEmpty()) {
    refusal_ = counter.refusal;
    if (doc_)
      xmlFreeDoc(doc_);
    doc_ = nullptr;
    return;
  }
  // Recovery can also produce a document without a root element, which is treated as no document
  // at all.
  if (doc_ && !xmlDocGetRootElement(doc_)) {
    xmlFreeDoc(doc_);
    doc_ = nullptr;
  }
}

ProfileParser::~ProfileParser() {
  if (doc_)
    xmlFreeDoc(doc_);
}

namespace {

// "/a/b/c" with plain names only: such a path is a walk down the children, which
// touches the elements on the path alone (a general query visits the whole tree).
bool isChildPath(const QByteArray &p) {
  // A lone "/", a trailing slash or a "//" is not a plain walk and is left to XPath, as are
  // predicates, attributes and wildcards through the character check below.
  if (p.size() < 2 || p[0] != '/' || p.endsWith('/') || p.contains("//"))
    return false;
  for (const char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '/';
    if (!plain)
      return false;
  }
  return true;
}

// The elements a child path selects, in document order.
QList<XmlNode> walkChildPath(const xmlDoc *doc, const QByteArray &path) {
  QList<XmlNode> level;
  const xmlNode *root = xmlDocGetRootElement(const_cast<xmlDoc *>(doc));
  // Dropping the leading slash turns "/kova_profile/ike" into the steps "kova_profile" and "ike".
  // The first step has to name the root itself.
  const QList<QByteArray> steps = path.mid(1).split('/');
  if (!root || steps.isEmpty() || !nameIs(root, steps.first().constData()))
    return level;
  level.append(root);
  // Starts at 1 because the root has used up step 0. Each round replaces the level with the
  // matching children of all its nodes; taking parents in order keeps document order, and an empty
  // level ends the walk early.
  for (qsizetype i = 1; i < steps.size() && !level.isEmpty(); ++i) {
    QList<XmlNode> next;
    for (XmlNode parent : level)
      for (const xmlNode *n = parent->children; n; n = n->next)
        if (nameIs(n, steps[i].constData()))
          next.append(n);
    level = std::move(next);
  }
  return level;
}

} // namespace

QList<XmlNode> ProfileParser::getSubNodes(const QString &path, QString *outError) const {
  QList<XmlNode> nodes;
  if (!doc_)
    return nodes;
  // A plain path has no query that could fail, so outError is left untouched and no match is just
  // an empty list.
  if (const QByteArray simple = path.toUtf8(); isChildPath(simple))
    return walkChildPath(doc_, simple);
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
  if (!ctx) {
    if (outError)
      *outError = QStringLiteral("cannot create XPath context");
    return nodes;
  }
  const QByteArray expr = path.toUtf8();
  xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr.constData()), ctx);
  if (!res) {
    if (outError)
      *outError = QStringLiteral("XPath query failed: %1").arg(path);
  } else {
    // An expression that yields a number, a string or a boolean gives an empty list, not an error.
    if (res->type == XPATH_NODESET && res->nodesetval) {
      for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
        const xmlNode *n = res->nodesetval->nodeTab[i];
        // Attribute and text nodes are dropped, so callers can treat each result as an element.
        if (n && n->type == XML_ELEMENT_NODE)
          nodes.append(n);
      }
    }
    // Releases the result set but not the elements, which belong to the document, so the collected
    // pointers stay valid.
    xmlXPathFreeObject(res);
  }
  xmlXPathFreeContext(ctx);
  return nodes;
}

XmlNode ProfileParser::getNode(const QString &path, QString *outError) const {
  // Collects all matches and keeps the first, so it costs as much as getSubNodes.
  const QList<XmlNode> nodes = getSubNodes(path, outError);
  return nodes.isEmpty() ? nullptr : nodes.first();
}

QString ProfileParser::textContent(XmlNode node) {
  if (!node)
    return QString();
  // The common case, one text child: no gathering needed.
  const xmlNode *only = node->children;
  // libxml2 holds text as UTF-8, so it is decoded once here without an extra buffer.
  if (only && !only->next && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE))
    return only->content ? QString::fromUtf8(reinterpret_cast<const char *>(only->content)) : QString();
  // Iterative walk: depth is bounded by the parser, but recursion is not needed anyway.
  QByteArray out;
  const xmlNode *n = node->children;
  // For <a>x<b>y</b>z</a> the walk takes x, enters b for y, climbs back to b, moves on to z, then
  // climbs to a and returns "xyz". A node without children skips the loop and gives empty text.
  while (n) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content)
        out.append(reinterpret_cast<const char *>(n->content));
    }
    // Only elements are entered, so whatever hangs below an entity reference is passed over.
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    // Climbs to the nearest ancestor that has a next sibling. Reaching the starting node must end
    // the walk here, or it would run on into that node's own siblings.
    while (n && !n->next) {
      n = n->parent;
      if (n == node)
        return QString::fromUtf8(out);
    }
    if (n)
      n = n->next;
  }
  return QString::fromUtf8(out);
}

QString ProfileParser::getSubNodeValue(const QString &child, XmlNode parent,
                                       const QVariant &defaultValue) const {
  // A null parent acts like one without the child, so a reader can pass on a section it did not
  // find and still get defaults.
  if (parent) {
    const QByteArray name = child.toUtf8();
    for (const xmlNode *n = parent->children; n; n = n->next) {
      if (nameIs(n, name.constData()))
        return textContent(n);
    }
  }
  return defaultText(defaultValue);
}

QString ProfileParser::getNodeValue(XmlNode node, const QVariant &defaultValue) const {
  if (node)
    return textContent(node);
  return defaultText(defaultValue);
}

QString ProfileParser::getNodeValueForPath(const QString &path, const QVariant &defaultValue,
                                           QString *outError) const {
  // A failed query also ends in the default value; only outError tells it from a missing element.
  return getNodeValue(getNode(path, outError), defaultValue);
}

QList<XmlNode> ProfileParser::countedEntries(const QString &countElement, const QString &path,
                                             long long *countOut) const {
  const long long count =
      profileTextInteger(getNodeValueForPath(QStringLiteral("/kova_profile/") + countElement));
  if (countOut)
    *countOut = count;
  QList<XmlNode> found = getSubNodes(path);
  // A count of zero or less means no entries, even when elements are present.
  if (count <= 0)
    return {};
  // With a count of 5, three elements throw, but none at all gives an empty list. With a count of
  // 3 and five elements, the first three are kept.
  if (!found.isEmpty() && found.size() < count)
    throw ProfileReadError(QStringLiteral("%1 says %2 but the document holds %3 %4")
                               .arg(countElement)
                               .arg(count)
                               .arg(found.size())
                               .arg(path)
                               .toStdString());
  // Never more entries than elements present, whatever the count says.
  if (found.size() > count)
    found.resize(static_cast<qsizetype>(count));
  return found;
}

QVariantMap ProfileParser::getLoginAttributes() const {
  // May be null when the profile has no login element. The map then still holds all its keys, with
  // "0" and "1440" for the two that have defaults.
  const XmlNode login = getNode(QStringLiteral("/kova_profile/login"));
  QVariantMap m;
  m.insert(QStringLiteral("kova_max_reconnect_attempts"),
           getSubNodeValue(QStringLiteral("kova_max_reconnect_attempts"), login, 0));
  m.insert(QStringLiteral("kova_auto_login"), getSubNodeValue(QStringLiteral("kova_auto_login"), login));
  m.insert(QStringLiteral("kova_auto_upgrade"), getSubNodeValue(QStringLiteral("kova_auto_upgrade"), login));
  m.insert(QStringLiteral("kova_max_timeout"), getSubNodeValue(QStringLiteral("kova_max_timeout"), login, 1440));
  m.insert(QStringLiteral("kova_client_logging"),
           getSubNodeValue(QStringLiteral("kova_client_logging"), login));
  m.insert(QStringLiteral("kova_split_tunneling"),
           getSubNodeValue(QStringLiteral("kova_split_tunneling"), login));
  m.insert(QStringLiteral("kova_save_passwords"),
           getSubNodeValue(QStringLiteral("kova_save_passwords"), login));
  return m;
}

namespace {
QVariantMap readChildren(const ProfileParser &, XmlNode parent, std::initializer_list<const char *> keys) {
  // One walk over the children; each key takes its first matching child, "" without one.
  constexpr std::size_t kMaxKeys = 16;
  const char *const *names = keys.begin();
  // The cap keeps writes inside the fixed array. Keys past the 16th would be missing from the map,
  // so a longer list needs a larger kMaxKeys; the longest one here has ten.
  const std::size_t count = std::min(keys.size(), kMaxKeys);
  XmlNode found[kMaxKeys] = {};
  std::size_t left = count;
  for (const xmlNode *n = parent ? parent->children : nullptr; n && left > 0; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || !n->name)
      continue;
    for (std::size_t i = 0; i < count; ++i) {
      // A key already found is skipped, so the first of several equal children wins. Once `left`
      // reaches 0 the remaining children are not visited.
      if (!found[i] && nameIs(n, names[i])) {
        found[i] = n;
        --left;
        break;
      }
    }
  }
  // One shared text per key name (the names are literals): entries then share their keys.
  thread_local QHash<const char *, QString> keyTexts;
  QVariantMap m;
  for (std::size_t i = 0; i < count; ++i) {
    // The lookup goes by pointer, not by characters. A name in a reused buffer could therefore
    // return the text of another key.
    auto key = keyTexts.constFind(names[i]);
    if (key == keyTexts.constEnd())
      key = keyTexts.insert(names[i], QString::fromLatin1(names[i]));
    m.insert(*key,
             found[i] ? ProfileParser::textContent(found[i]) : QString(QLatin1String("")));
  }
  return m;
}
} // namespace

QVariantList ProfileParser::getRdnsAttributes() const {
  QVariantList list;
  // num_rdns decides how many entries are read, and a document with some but too few throws.
  for (XmlNode n : countedEntries(QStringLiteral("num_rdns"), QStringLiteral("/kova_profile/rdns/rdn"), nullptr))
    list.append(readChildren(*this, n, {"rdn_cn", "rdn_o", "rdn_ou", "rdn_c"}));
  return list;
}

QVariantList ProfileParser::getIKEAttributes() const {
  const QList<XmlNode> nodes = getSubNodes(QStringLiteral("/kova_profile/ike"));
  // The only section whose absence is an error, so a parser without a document throws here too.
  if (nodes.isEmpty())
    throw ProfileReadError("the profile has no ike element");
  QVariantList list;
  for (XmlNode n : nodes) {
    QVariantMap m = readChildren(*this, n,
                                 {"priority", "encryption", "hash", "authentication", "group",
                                  "lifetime_units", "lifetime", "keylen", "psk_encrypted",
                                  "ak_psk_encrypted"});
    // Read apart from the keys above because it needs a default: without the element the version
    // is "1".
    m.insert(QStringLiteral("ike_version"), getSubNodeValue(QStringLiteral("ike_version"), n, 1));
    const QString hex = getSubNodeValue(QStringLiteral("ishex_psk"), n, QStringLiteral("FALSE"));
    // Different spellings are reduced to "1" or "0", so later code has one form to test. A missing
    // element is read as FALSE.
    m.insert(QStringLiteral("ishex_psk"), profileTextIsTrue(hex) ? QStringLiteral("1") : QStringLiteral("0"));
    list.append(m);
  }
  return list;
}

QVariantList ProfileParser::getIPSecAttributes() const {
  const QList<XmlNode> nodes = getSubNodes(QStringLiteral("/kova_profile/ipsec"));
  QVariantList list;
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    const XmlNode n = nodes[i];
    QVariantMap m = readChildren(*this, n,
                                 {"mapname", "map_number", "group_type", "lifetime_units", "lifetime",
                                  "num_transforms"});
    // The transform_set elements of every transform_sets child, walked directly: a path
    // query per section would cost the number of sections each time.
    QList<XmlNode> sets;
    for (const xmlNode *g = n->children; g; g = g->next) {
      if (!nameIs(g, "transform_sets"))
        continue;
      for (const xmlNode *e = g->children; e; e = e->next)
        if (nameIs(e, "transform_set"))
          sets.append(e);
    }
    const long long wanted = profileTextInteger(m.value(QStringLiteral("num_transforms")).toString());
    // Stricter than countedEntries: the numbers must be equal, so a count of 2 throws with three
    // sets and also with none.
    if (wanted != sets.size())
      throw ProfileReadError(QStringLiteral("ipsec %1: num_transforms %2 but %3 transform sets")
                                 .arg(i + 1)
                                 .arg(wanted)
                                 .arg(sets.size())
                                 .toStdString());
    QVariantList transformSets;
    for (XmlNode s : sets)
      transformSets.append(readChildren(*this, s, {"name", "encryption", "hash"}));
    // Each ipsec map carries its sets as a nested list of maps, in document order.
    m.insert(QStringLiteral("transform_sets"), transformSets);
    list.append(m);
  }
  return list;
}

QList<AuthProfile> ProfileParser::getAuthProfiles() const {
  QList<AuthProfile> list;
  for (XmlNode n : countedEntries(QStringLiteral("num_auth_profiles"),
                                  QStringLiteral("/kova_profile/auth_profiles/auth_profile"), nullptr)) {
    // The arguments go by position: name, description, type. A missing child gives its default
    // text instead of dropping the profile.
    list.append(AuthProfile(getSubNodeValue(QStringLiteral("name"), n),
                            getSubNodeValue(QStringLiteral("description"), n),
                            getSubNodeValue(QStringLiteral("auth_type"), n)));
  }
  return list;
}

QList<Controller> ProfileParser::getControllers() const {
  QList<Controller> list;
  QHash<QString, int> seen;
  for (XmlNode n : countedEntries(QStringLiteral("num_controllers"),
                                  QStringLiteral("/kova_profile/controllers/controller"), nullptr)) {
    Controller c(getSubNodeValue(QStringLiteral("address"), n), getSubNodeValue(QStringLiteral("internal_ip"), n),
                 getSubNodeValue(QStringLiteral("description"), n));
    // Same description twice: the later ones are told apart by a number.
    const QString d = c.controller_description;
    // Counts by the description as written, copied before it is changed. Three controllers called
    // "HQ" become "HQ", "HQ 2" and "HQ 3".
    const int times = seen.value(d, 0) + 1;
    seen.insert(d, times);
    if (times > 1)
      c.controller_description = QStringLiteral("%1 %2").arg(d).arg(times);
    list.append(c);
  }
  return list;
}

QVariantList ProfileParser::getSplitTunnels() const {
  QVariantList list;
  // Stays in document order and is cut to num_split_tunnels when more elements are present.
  for (XmlNode n : countedEntries(QStringLiteral("num_split_tunnels"),
                                  QStringLiteral("/kova_profile/split_tunnels/split_tunnel"), nullptr))
    list.append(readChildren(*this, n, {"address", "netmask"}));
  return list;
}

QVariantList ProfileParser::getDstBlockSelectors() const {
  QVariantList list;
  // The section is dst_traffic_block and its entries are dst_traffic, while the count element has
  // a longer name of its own. These three names must stay in step with the document.
  for (XmlNode n : countedEntries(QStringLiteral("num_dst_traffic_block_selectors"),
                                  QStringLiteral("/kova_profile/dst_traffic_block/dst_traffic"), nullptr))
    list.append(readChildren(*this, n, {"block_address", "block_mask"}));
  return list;
}

QVariantMap ProfileParser::getGeneralAttributes() const {
  // Null when there is no document or the root has another name. The map is still complete then,
  // filled with defaults.
  const XmlNode root = getNode(QStringLiteral("/kova_profile"));
  // The first child of each name, found in one walk (a lookup per key would walk the
  // root's children once per key).
  QHash<QByteArray, XmlNode> firstChild;
  if (root) {
    for (const xmlNode *n = root->children; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && n->name) {
        const QByteArray name(reinterpret_cast<const char *>(n->name));
        // The check keeps the first of several equal names, as getSubNodeValue does; a plain
        // insert would keep the last.
        if (!firstChild.contains(name))
          firstChild.insert(name, n);
      }
    }
  }
  // These names are both the element names looked up and the keys of the result. An element not
  // listed here is not passed on.
  static const char *const kKeys[] = {
      "name", "user", "role", "num_wlan_profiles", "auth_user_idle_timeout", "allow_user_disconnect",
      "validate_server_cert", "block_traffic_till_connect", "enablefips", "num_whitelist_rules",
      "support_email_address", "ext_download_url", "dns_suffix_list", "client_netmask",
      "ssl_fallback_enable", "force_ssl_fallback", "minimized", "kova_enable_ikev2",
      "kova_enable_suiteb", "kova_ikev2_auth", "kova_lockdown_all_settings",
      "kova_controllers_load_balance", "kova_domain_pre_connect", "kova_auth_domain_suffix",
      "kova_banner_message_reappear_timeout", "kova_banner_message", "kova_enable_supplicant",
      "profile_download_time", "certificate_criteria", "kova_cc_log_enable", "enableocsp",
      "ocsp_fallback", "kova_mtu", "tos_dscp", "enable_route_montioring"};
  QVariantMap m;
  for (const char *k : kKeys) {
    const QString key = QString::fromLatin1(k);
    QVariant def;
    if (key == QLatin1String("minimized"))
      def = QStringLiteral("0");
    else if (key == QLatin1String("kova_banner_message_reappear_timeout"))
      def = QStringLiteral("60");
    else if (key == QLatin1String("profile_download_time"))
      def = profileTimestampNow();
    const XmlNode child = firstChild.value(QByteArray(k), nullptr);
    // The default applies only when the element is absent. One that is present but empty keeps its
    // empty text.
    m.insert(key, child ? textContent(child) : defaultText(def));
  }
  return m;
}

std::optional<QString> ProfileParser::getKovaVersion(const QString &platform, QString *outError) const {
  QString err;
  const QList<XmlNode> entries = getSubNodes(QStringLiteral("/kova_versions/kova"), &err);
  // outError is written only for a failed query, which lets the caller tell that from a platform
  // that was not found.
  if (!err.isEmpty()) {
    if (outError)
      *outError = err;
    return std::nullopt;
  }
  for (XmlNode n : entries) {
    // The platform must match exactly, without trimming, and the first match decides. If that
    // entry has no version element, the result is an empty text and not nullopt.
    if (getSubNodeValue(QStringLiteral("platform"), n) == platform)
      return getSubNodeValue(QStringLiteral("version"), n).trimmed();
  }
  return std::nullopt;
}

} // namespace kova::profile

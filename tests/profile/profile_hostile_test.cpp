// Broken and hostile profile documents: a refused update never costs the stored
// profile (the store file stays byte for byte the same), and documents past the
// reader's size and count limits are refused unread, with the limit named.
#include <QElapsedTimer>
#include <QFile>
#include <functional>

#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_parser.h"
#include "profile_test_support.h"

namespace kova::profile::test {
namespace {

// Feeds broken, oversized or rule-breaking documents to a stored profile's update and checks that
// neither the profile in memory nor the store file changes. The main test first writes a good
// profile and takes reference bytes, then for each case loads the store, tries the update, saves
// again and compares. The save is what would carry a half-applied update to disk, so the
// comparison covers memory as well. A good update at the end shows that the comparison can notice
// a change, and a second test reads documents filled exactly up to the section limits.
class ProfileHostileTest : public ProfileTest {
protected:
  QString storePath() const { return tmp.path() + QStringLiteral("/virazirezaduv.plist"); }
  // Gives an empty array when the file cannot be opened, so a caller has to make sure that its
  // reference is not empty before comparing.
  QByteArray storeBytes() const {
    QFile f(storePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QByteArray fullProfile() const { return readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml")); }
};

// The full profile with `extra` put in just before the root's end tag.
QByteArray withInside(QByteArray xml, const QByteArray &extra) {
  // The document must contain this end tag. It arrives by value, so the caller's copy, which the
  // cases share, stays as it was.
  const qsizetype end = xml.lastIndexOf("</kova_profile>");
  return xml.insert(end, extra);
}

QByteArray repeated(const QByteArray &piece, int times) {
  QByteArray out;
  // Some cases repeat a piece up to a limit of the reader; reserving the final size avoids growing
  // the array again and again.
  out.reserve(piece.size() * times);
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// A small profile with a gateway and an ike section unless told otherwise.
QByteArray small(const QByteArray &extra, bool withIke = true) {
  // The gateway count matches the single gateway listed, so a refusal comes from what extra adds
  // or from the ike section left out.
  return "<kova_profile><name>Hostile</name><num_controllers>1</num_controllers><controllers><controller>"
         "<address>evil.example.net</address></controller></controllers>" +
         QByteArray(withIke ? "<ike><hash>SHA</hash></ike>" : "") + extra + "</kova_profile>";
}

struct Hostile {
  const char *name;
  // Receives the full profile so that a case can damage or enlarge a document that would otherwise
  // be accepted; cases that build their own ignore it.
  std::function<QByteArray(const QByteArray &full)> make;
  int code;                 // the error the refused update reports
  const char *reasonPart;   // part of the failure reason, "" when none is given
};

TEST_F(ProfileHostileTest, RefusedUpdatesLeaveTheStoreByteForByte) {
  const QByteArray full = fullProfile();
  ASSERT_FALSE(full.isEmpty());
  {
    KovaProfileManager store(storePath());
    auto p = std::make_shared<KovaProfile>(KovaProfile::fromConfigData(full));
    ASSERT_TRUE(p->isInititalized());
    // Comes from the user and not from the document; the end of the test checks that it outlives
    // an accepted update.
    p->setUserName(QStringLiteral("alice"));
    store.setDefaultProfile(p);
    ASSERT_TRUE(store.saveProfilesToConfigStore());
  }
  // What a load and a save give without any update: the reference.
  {
    // The first save wrote a profile fresh from its document. Each case below saves a loaded one,
    // so the reference has to go through the same load and save to be comparable byte for byte.
    KovaProfileManager store(storePath());
    ASSERT_TRUE(store.loadProfilesFromConfigStore());
    ASSERT_TRUE(store.saveProfilesToConfigStore());
  }
  const QByteArray reference = storeBytes();
  // An unreadable store would give an empty reference, and the comparisons below could then match
  // without proving anything.
  ASSERT_TRUE(reference.contains("Corp HQ"));

  const std::vector<Hostile> cases = {
      {"empty", [](const QByteArray &) { return QByteArray(); }, -20, ""},
      {"not XML", [](const QByteArray &) { return QByteArray("garbage {]"); }, -20, ""},
      {"binary with NULs and bad UTF-8",
       [](const QByteArray &) { return QByteArray("\x00\xff\xfe<kova_profile>\xc3\x28\x00", 19); }, -20, ""},
      {"cut short after the name", [](const QByteArray &f) { return f.left(f.indexOf("</name>")); }, -20, ""},
      {"another root element",
       [](const QByteArray &f) { return QByteArray(f).replace("kova_profile>", "other_profile>"); }, -20, ""},
      {"gateway count missing",
       [](const QByteArray &f) { return QByteArray(f).replace("num_controllers", "num_gateways"); }, -20, ""},
      {"gateways fewer than counted",
       [](const QByteArray &) {
         // The count is too large for a 32-bit integer while only one gateway is listed.
         return QByteArray("<kova_profile><num_controllers>99999999999</num_controllers><controllers><controller>"
                           "<address>g</address></controller></controllers><ike/></kova_profile>");
       },
       -20, ""},
      {"no ike section", [](const QByteArray &) { return small("", false); }, -20, ""},
      {"transform sets fewer than counted",
       [](const QByteArray &) {
         // Three sets are announced and one is present.
         return small("<ipsec><num_transforms>3</num_transforms><transform_sets><transform_set/></transform_sets>"
                      "</ipsec>");
       },
       -20, ""},
      {"rdns fewer than counted",
       [](const QByteArray &) { return small("<num_rdns>3</num_rdns><rdns><rdn/></rdns>"); }, -20, ""},
      {"FIPS refusal",
       [](const QByteArray &) {
         // Well formed and with a matching gateway count, so it is refused for MD5 while
         // enablefips is on. This is the one case that reports a code other than -20.
         return QByteArray("<kova_profile><name>Hostile</name><num_controllers>1</num_controllers><controllers>"
                           "<controller><address>g</address></controller></controllers><enablefips>1</enablefips>"
                           "<ike><hash>MD5</hash></ike><ipsec><num_transforms>0</num_transforms></ipsec>"
                           "</kova_profile>");
       },
       -32, ""},
      {"Suite B refusal", [](const QByteArray &) { return small("<kova_enable_suiteb>1</kova_enable_suiteb>"); },
       -20, ""},
      {"larger than a profile may be",
       [](const QByteArray &f) {
         // The filler alone has the permitted size, so the surrounding profile pushes the total
         // over it. Being a comment, it adds no section that could cause a different refusal.
         return withInside(f, "<!--" + QByteArray(kMaxProfileDocumentBytes, 'x') + "-->");
       },
       -20, "bytes"},
      {"markup past the limit",
       [](const QByteArray &f) { return withInside(f, repeated("<x/>", kMaxProfileMarkup + 1)); }, -20,
       "markup"},
      {"entity references past the limit",
       [](const QByteArray &f) {
         // The expected reason names markup, so entity references count toward the same limit as
         // tags: the references alone reach it, and the tags around them go past it.
         return "<!DOCTYPE kova_profile [<!ENTITY e \"x\">]>" +
                withInside(f, "<user>" + repeated("&e;", kMaxProfileMarkup) + "</user>");
       },
       -20, "markup"},
      {"too many ipsec sections",
       [](const QByteArray &f) {
         // One section more than allowed, even before those the full profile already has. Each has
         // a zero transform count, so none is refused for missing sets.
         return withInside(f, repeated("<ipsec><num_transforms>0</num_transforms></ipsec>",
                                       ProfileSectionLimits::kIpsec + 1));
       },
       -20, "ipsec"},
      {"too many ike sections",
       [](const QByteArray &f) { return withInside(f, repeated("<ike/>", ProfileSectionLimits::kIke + 1)); }, -20,
       "ike"},
      {"too many transform sets in one section",
       [](const QByteArray &f) {
         // This limit holds per ipsec section, so the sets are all put into a single one.
         return withInside(f, "<ipsec><transform_sets>" +
                                  repeated("<transform_set/>", ProfileSectionLimits::kTransformSetsPerIpsec + 1) +
                                  "</transform_sets></ipsec>");
       },
       -20, "transform sets"},
      {"too many gateways",
       [](const QByteArray &f) {
         return withInside(f, "<controllers>" +
                                  repeated("<controller><address>x</address></controller>",
                                           ProfileSectionLimits::kControllers + 1) +
                                  "</controllers>");
       },
       -20, "controller"},
      {"too many split tunnels",
       [](const QByteArray &f) {
         return withInside(f, "<split_tunnels>" + repeated("<split_tunnel/>", ProfileSectionLimits::kSplitTunnels + 1) +
                                  "</split_tunnels>");
       },
       -20, "split_tunnel"},
      {"nested entity bomb without an ike section",
       [](const QByteArray &) {
         // Each level refers ten times to the one below, so a1 stands for 10 copies of a0, a2 for
         // 100, and a9 for 10^9. Full expansion would break the time limit checked below.
         QByteArray dtd = "<!DOCTYPE kova_profile [<!ENTITY a0 \"lollollollollollollollollollol\">";
         for (int i = 1; i < 10; ++i)
           dtd += QByteArray("<!ENTITY a") + QByteArray::number(i) + " \"" +
                  repeated("&a" + QByteArray::number(i - 1) + ";", 10) + "\">";
         return dtd + "]>" + small("<user>&a9;</user>", false);
       },
       -20, ""},
      {"external entity without an ike section",
       [](const QByteArray &) {
         // The missing ike section alone is enough for this refusal, as the plain case above
         // shows, so the expected code does not depend on what the file holds.
         return "<!DOCTYPE kova_profile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                small("<user>&x;</user>", false);
       },
       -20, ""},
      {"deep nesting in place of the sections",
       [](const QByteArray &) {
         // Closed correctly, so it is well-formed XML, but 20000 levels deep; a reader that
         // recurses per level would need a very deep stack.
         return "<kova_profile>" + repeated("<a>", 20000) + repeated("</a>", 20000) + "</kova_profile>";
       },
       -20, ""},
  };

  for (const Hostile &c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager per case reloads from disk, so an error or change left by the case before
    // cannot show up here.
    KovaProfileManager store(storePath());
    ASSERT_TRUE(store.loadProfilesFromConfigStore());
    KovaProfilePtr p = store.defaultProfile();
    ASSERT_TRUE(p);
    // Built before the timer starts, so that putting together the large documents is not counted.
    const QByteArray xml = c.make(full);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(p->updateKovaProfileWithConfigXMLData(xml));
    // Generous: every one of these is refused or read in well under a second.
    EXPECT_LT(timer.elapsed(), 20000);
    // A refused update records its error on the profile but leaves it usable, still under its old
    // name.
    EXPECT_TRUE(p->isInititalized());
    EXPECT_EQ(p->name(), "Corp HQ");
    EXPECT_EQ(p->error().code, c.code);
    EXPECT_EQ(p->error().domain, "KovaErrorDomainConfig");
    // An empty string starts with its terminating zero, so cases without a reason skip these
    // checks.
    if (*c.reasonPart) {
      EXPECT_TRUE(p->error().failureReason.contains(QLatin1String(c.reasonPart))) << p->error().failureReason.toStdString();
      EXPECT_EQ(p->error().toError().userInfo.value(kLocalizedFailureReasonKey).toString(), p->error().failureReason);
    }
    ASSERT_TRUE(store.saveProfilesToConfigStore());
    // The save has just rewritten the file, so anything the refused update had changed in the
    // profile would show here.
    EXPECT_EQ(storeBytes(), reference);
  }

  // The same document that is fine is taken, and the store changes.
  KovaProfileManager store(storePath());
  ASSERT_TRUE(store.loadProfilesFromConfigStore());
  // Changes a single role, so the different bytes afterwards can be put down to the accepted
  // update.
  EXPECT_TRUE(store.defaultProfile()->updateKovaProfileWithConfigXMLData(
      QByteArray(full).replace("<role>employee</role>", "<role>contractor</role>")));
  EXPECT_TRUE(store.defaultProfile()->error().isNull());
  EXPECT_EQ(store.defaultProfile()->profile().value("role").toString(), "contractor");
  ASSERT_TRUE(store.saveProfilesToConfigStore());
  EXPECT_NE(storeBytes(), reference);
  EXPECT_EQ(store.defaultProfile()->userName(), "alice");
}

TEST_F(ProfileHostileTest, SectionsUpToTheirLimitsAreRead) {
  const QByteArray ipsec = "<ipsec><num_transforms>1</num_transforms><transform_sets>"
                           "<transform_set><hash>esp-sha-hmac</hash></transform_set></transform_sets></ipsec>";
  // The full profile brings two ipsec sections of its own, so adding kIpsec - 2 lands exactly on
  // the limit, as the size check below confirms.
  QByteArray xml = withInside(fullProfile(), repeated(ipsec, ProfileSectionLimits::kIpsec - 2));
  KovaProfile p = KovaProfile::fromConfigData(xml);
  ASSERT_TRUE(p.isInititalized()) << p.error().failureReason.toStdString();
  ASSERT_EQ(p.ipsecAttributes().size(), ProfileSectionLimits::kIpsec);
  // Looks inside the last section to show that it was read with its content and not merely
  // counted.
  EXPECT_EQ(p.ipsecAttributes().last().toMap().value("transform_sets").toList().size(), 1);

  // The count is written as text while the number of elements follows kSplitTunnels; if that limit
  // changes, both need to change together.
  KovaProfile tunnels = KovaProfile::fromConfigData(
      small("<num_split_tunnels>16384</num_split_tunnels><split_tunnels>" +
            repeated("<split_tunnel><address>10.0.0.0</address></split_tunnel>", ProfileSectionLimits::kSplitTunnels) +
            "</split_tunnels>"));
  ASSERT_TRUE(tunnels.isInititalized()) << tunnels.error().failureReason.toStdString();
  EXPECT_EQ(tunnels.splitTunnels().size(), ProfileSectionLimits::kSplitTunnels);
}

} // namespace
} // namespace kova::profile::test

// Files dropped into the application-support folder: the post-quantum key and the
// profile refresh.
#include "profile/model/ppk_xml_helper.h"
#include "profile_test_support.h"

#include <QFileInfo>

namespace kova::profile::test {
namespace {

// Drops files into the test's temporary folder, lets the two helpers pick them up, and checks both
// what was kept and whether the file is still there. The post-quantum key is split on import: the
// identity goes to the user defaults and the value to the keychain, and the two getters read both
// back through one lookup by key. Kept values outlive the helper object that imported them, so
// tests must clear them between imports. The profile refresh file is instead handed back as bytes
// and removed.
class DroppedFilesTest : public ProfileTest {
protected:
  QString ppkId() const { return PPKXmlHelper::getPPKValueFromDefaultsWithPpkKey("PPK_ID"); }
  QString ppkVal() const { return PPKXmlHelper::getPPKValueFromDefaultsWithPpkKey("PPK_VAL"); }
};

TEST_F(DroppedFilesTest, PpkFileCases) {
  // Text counts toward the element opened last, even after its closing tag: in "ab", then a loose
  // "cd", the identity becomes "abcd". A new PPK_PROFILE starts afresh, so a/b followed by c/d
  // leaves c/d and not ac/bd.
  struct Case {
    const char *name;
    QByteArray xml;
    const char *id;      // kept identity afterwards ("" when nothing kept)
    const char *value;   // kept value afterwards
    bool fileRemains;
  } cases[] = {
      {"plain", "<PPK_PROFILE><PPK_ID>id-1</PPK_ID><PPK_VAL>v-1</PPK_VAL></PPK_PROFILE>", "id-1", "v-1", false},
      {"values trimmed", "<PPK_PROFILE><PPK_ID>\n   id-2 \t\n</PPK_ID><PPK_VAL>  v-2\n</PPK_VAL></PPK_PROFILE>",
       "id-2", "v-2", false},
      {"last profile wins",
       "<r><PPK_PROFILE><PPK_ID>a</PPK_ID><PPK_VAL>b</PPK_VAL></PPK_PROFILE>"
       "<PPK_PROFILE><PPK_ID>c</PPK_ID><PPK_VAL>d</PPK_VAL></PPK_PROFILE></r>",
       "c", "d", false},
      {"two identities concatenate",
       "<PPK_PROFILE><PPK_ID>ab</PPK_ID><PPK_ID>cd</PPK_ID><PPK_VAL>v</PPK_VAL></PPK_PROFILE>", "abcd", "v", false},
      {"text after a closing tag still counts",
       "<PPK_PROFILE><PPK_ID>ab</PPK_ID>cd<PPK_VAL>v</PPK_VAL></PPK_PROFILE>", "abcd", "v", false},
      {"no value stores nothing but deletes", "<PPK_PROFILE><PPK_ID>only</PPK_ID></PPK_PROFILE>", "", "", false},
      {"malformed stays for the next try", "<PPK_PROFILE><PPK_ID>x</PPK_ID><PPK_VAL>y</PPK_PROFILE>", "", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the last two cases, which expect empty strings, would still see the identity
    // and value kept by an earlier case.
    PPKXmlHelper::clearPPKValues();
    writeFile("PPK.xml", c.xml);
    PPKXmlHelper h;
    h.initializePPKXml();
    EXPECT_EQ(ppkId(), c.id);
    EXPECT_EQ(ppkVal(), c.value);
    EXPECT_EQ(fileExists("PPK.xml"), c.fileRemains);
  }
  // The value is kept in the keychain, never in the defaults.
  writeFile("PPK.xml", "<PPK_PROFILE><PPK_ID>i</PPK_ID><PPK_VAL>topsecret</PPK_VAL></PPK_PROFILE>");
  PPKXmlHelper().initializePPKXml();
  EXPECT_EQ(secrets->items.value("ZarvoKovaPPK").second, "topsecret");
  // Looks through the whole set of defaults instead of one key, so the value is found under
  // whatever name it was stored.
  for (const QVariant &v : userDefaults->values)
    EXPECT_NE(v.toString(), "topsecret");
  // A PPK import never touches the saved password.
  secrets->items["ZarvoKova"] = {"alice", "pw"};
  writeFile("PPK.xml", "<PPK_PROFILE><PPK_ID>j</PPK_ID><PPK_VAL>k</PPK_VAL></PPK_PROFILE>");
  PPKXmlHelper().initializePPKXml();
  EXPECT_EQ(secrets->items.value("ZarvoKova").second, "pw");

  PPKXmlHelper::clearPPKValues();
  EXPECT_EQ(ppkId(), "");
  EXPECT_EQ(ppkVal(), "");
  // The getter gives "" both for a missing key and for an empty one, so the key itself is checked
  // to be gone.
  EXPECT_FALSE(userDefaults->values.contains("PPK_ID"));
}

TEST_F(DroppedFilesTest, NothingImportedGivesEmptyValues) {
  EXPECT_EQ(ppkId(), "");
  EXPECT_EQ(ppkVal(), "");
  PPKXmlHelper().initializePPKXml(); // no file: nothing happens
  EXPECT_EQ(ppkId(), "");
  userDefaults->values["PPK_ID"] = 42; // not text
  // A number is not converted: the result is "" and not "42".
  EXPECT_EQ(ppkId(), "");
}

TEST_F(DroppedFilesTest, RefreshFile) {
  ProfileRefreshXMLHelper h;
  EXPECT_TRUE(h.initializeProfileRefreshXML().isEmpty()); // none there

  writeFile("RefreshProfile.xml", "<kova_profile/>");
  EXPECT_EQ(h.initializeProfileRefreshXML(), "<kova_profile/>");
  EXPECT_FALSE(fileExists("RefreshProfile.xml"));

  // An empty file gives the same empty result as no file at all; the difference is that it is
  // still consumed.
  writeFile("RefreshProfile.xml", "");
  EXPECT_TRUE(h.initializeProfileRefreshXML().isEmpty());
  EXPECT_FALSE(fileExists("RefreshProfile.xml"));

  writeFile("RefreshProfile.xml", "x");
  h.deleteProfileRefreshXML();
  EXPECT_FALSE(fileExists("RefreshProfile.xml"));
  h.deleteProfileRefreshXML(); // nothing there: only logged

  // A folder in its place cannot be read and stays.
  ASSERT_TRUE(QDir(tmp.path()).mkdir("RefreshProfile.xml"));
  EXPECT_TRUE(h.initializeProfileRefreshXML().isEmpty());
  EXPECT_TRUE(QFileInfo(tmp.path() + "/RefreshProfile.xml").isDir());
}

} // namespace
} // namespace kova::profile::test

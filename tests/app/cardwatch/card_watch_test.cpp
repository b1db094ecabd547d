// The smart-card slot watcher beside a private pcscd with the virtual reader and the PIV card
// emulator (run by tests/piv/run-with-pcscd, as root): inserting and removing the card reach
// the handlers once each; the saved PIN stays while the reader does and goes once no reader is
// left.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "app/cardwatch/smart_card_slot_manager.h"
#include "piv/card_service.h"
#include "support/wait_for.h"

using namespace kova::app;
using kova::test::waitFor;

namespace {

class CardWatch : public ::testing::Test {
protected:
  void SetUp() override {
    if (qEnvironmentVariable("KOVA_VPCD_PORT").isEmpty()) GTEST_SKIP() << "needs run-with-pcscd";
    // An earlier test (or this one's earlier run) may have ended the card service.
    ASSERT_TRUE(kova::test::ensureCardService()) << "no card service with the virtual reader";
    ASSERT_TRUE(tmp.isValid());
    const QString d = tmp.path();
    ASSERT_EQ(QProcess::execute("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-out", d + "/ec.key"}),
              0);
    ASSERT_EQ(QProcess::execute("openssl", {"req", "-x509", "-key", d + "/ec.key", "-out", d + "/ec.crt", "-subj",
                                            "/CN=piv-ec", "-days", "2"}),
              0);
  }
  void TearDown() override { removeCard(); }

  void insertCard() {
    card.setProcessChannelMode(QProcess::ForwardedChannels);
    card.start("python3", {qEnvironmentVariable("KOVA_SOURCE_DIR") + "/tests/piv/piv_card.py", "--port",
                           qEnvironmentVariable("KOVA_VPCD_PORT"), "--key", tmp.path() + "/ec.key", "--cert",
                           tmp.path() + "/ec.crt"});
    ASSERT_TRUE(card.waitForStarted(5000));
  }
  void removeCard() {
    if (card.state() == QProcess::NotRunning) return;
    card.terminate();
    card.waitForFinished(5000);
  }

  QTemporaryDir tmp;
  QProcess card;
};

TEST_F(CardWatch, InsertAndRemoveReachTheHandlersOnceEachAndThePinGoesWithTheLastReader) {
  int deletions = 0;
  KovaSmartCardSlotManager watcher([&](QString *) {
    ++deletions;
    return true;
  });
  QStringList names;
  QStringList events;
  QObject::connect(&watcher, &KovaSmartCardSlotManager::slotNamesChanged, [&](const QStringList &n) { names = n; });
  QObject::connect(&watcher, &KovaSmartCardSlotManager::cardInserted, [&](const QString &r) { events << "in " + r; });
  QObject::connect(&watcher, &KovaSmartCardSlotManager::cardRemoved, [&](const QString &r) { events << "out " + r; });

  watcher.observeSlot();
  ASSERT_TRUE(waitFor([&] { return !names.isEmpty(); })) << "no reader reported";
  const QStringList readers = names; // the virtual reader offers more than one slot
  EXPECT_TRUE(events.isEmpty());
  EXPECT_FALSE(watcher.smartCard().has_value());

  insertCard();
  ASSERT_TRUE(waitFor([&] { return !events.isEmpty(); }, 20000));
  ASSERT_TRUE(watcher.smartCard().has_value());
  const QString reader = watcher.smartCard()->reader;
  EXPECT_TRUE(readers.contains(reader));
  EXPECT_EQ(events, QStringList({"in " + reader}));
  EXPECT_FALSE(watcher.smartCard()->atr.isEmpty());
  EXPECT_EQ(deletions, 0);

  removeCard();
  ASSERT_TRUE(waitFor([&] { return events.size() >= 2; }, 20000));
  // Nothing more arrives: each edge was reported once. The reader stays, so the PIN stays; the
  // card is remembered as gone.
  waitFor([] { return false; }, 1500);
  EXPECT_EQ(events, QStringList({"in " + reader, "out " + reader}));
  EXPECT_EQ(deletions, 0);
  ASSERT_TRUE(watcher.smartCard().has_value());
  EXPECT_FALSE(watcher.smartCard()->valid);
  EXPECT_EQ(names, readers);

  // A new watch reports the current state once more (no card now: no events, no deletion).
  watcher.observeSlot();
  waitFor([] { return false; }, 1500);
  EXPECT_EQ(events.size(), 2);
  EXPECT_EQ(deletions, 0);

  // The card service ends, and with it every reader: the PIN of the card that left goes.
  ASSERT_TRUE(kova::test::endCardService()) << "the card service did not end";
  ASSERT_TRUE(waitFor([&] { return names.isEmpty(); }, 20000)) << "the readers did not go";
  ASSERT_TRUE(waitFor([&] { return deletions == 1; }, 5000));
  EXPECT_TRUE(watcher.smartCard().has_value()); // kept: a later change repeats the rule
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

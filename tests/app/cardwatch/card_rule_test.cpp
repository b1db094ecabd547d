// The card watcher's rule over sequences of reader reports (as its watcher thread posts
// them): the saved PIN goes only when no reader is left and the card last seen has left; a
// card taken out of a reader that stays changes nothing; the card is kept, so each later
// report without readers repeats the rule.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/cardwatch/smart_card_slot_manager.h"

using namespace kova::app;

namespace {

using Snapshot = KovaSmartCardSlotManager::Snapshot;

const Snapshot kNoReader{};
const Snapshot kEmptyReader{{"Reader 0", QByteArray()}};
const Snapshot kCardIn{{"Reader 0", QByteArray("\x3b\x8f", 2)}};
const Snapshot kTwoReadersCardInSecond{{"Reader 0", QByteArray()}, {"Reader 1", QByteArray("\x3b\x8f", 2)}};
const Snapshot kSecondReaderGone{{"Reader 0", QByteArray()}};

TEST(CardWatchRule, PinGoesOnlyWhenTheCardLeftAndNoReaderIsLeft) {
  struct Case {
    const char *name;
    std::vector<Snapshot> reports;
    int deletions;
    bool cardKept, cardValid;
  } cases[] = {
      {"reader with a card at the start", {kCardIn}, 0, true, true},
      {"card out, reader stays", {kCardIn, kEmptyReader}, 0, true, false},
      {"card out, then the last reader unplugged", {kCardIn, kEmptyReader, kNoReader}, 1, true, false},
      {"reader with the card unplugged at once", {kCardIn, kNoReader}, 1, true, false},
      {"last reader unplugged, no card ever seen", {kEmptyReader, kNoReader}, 0, false, false},
      {"the reader of the card goes, another stays", {kTwoReadersCardInSecond, kSecondReaderGone}, 0, true, false},
      {"then that one goes too", {kTwoReadersCardInSecond, kSecondReaderGone, kNoReader}, 1, true, false},
      {"card back in before the reader goes", {kCardIn, kEmptyReader, kCardIn, kNoReader}, 1, true, false},
      {"each later report without readers repeats the rule",
       {kCardIn, kNoReader, kEmptyReader, kNoReader}, 2, true, false},
      {"no reader at all from the start", {kNoReader}, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int deletions = 0;
    KovaSmartCardSlotManager watcher([&](QString *error) {
      // The store answers "not found" once the item is gone.
      if (deletions++ > 0 && error) *error = "item not found";
      return deletions == 1;
    });
    for (const Snapshot &s : c.reports) watcher.handleSlotSnapshot(s);
    EXPECT_EQ(deletions, c.deletions);
    EXPECT_EQ(watcher.smartCard().has_value(), c.cardKept);
    if (c.cardKept) {
      EXPECT_EQ(watcher.smartCard()->valid, c.cardValid);
    }
  }
}

TEST(CardWatchRule, ReaderNamesAreAnnouncedOnChangeOnly) {
  KovaSmartCardSlotManager watcher([](QString *) { return true; });
  QList<QStringList> announced;
  QObject::connect(&watcher, &KovaSmartCardSlotManager::slotNamesChanged,
                   [&](const QStringList &n) { announced << n; });
  watcher.handleSlotSnapshot(kEmptyReader); // the first report always
  watcher.handleSlotSnapshot(kCardIn);      // same reader, a card: no new names
  watcher.handleSlotSnapshot(kNoReader);
  EXPECT_EQ(announced, (QList<QStringList>{{"Reader 0"}, {}}));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

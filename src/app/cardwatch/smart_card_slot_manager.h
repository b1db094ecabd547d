// KovaSmartCardSlotManager: watches the smart-card readers (PC/SC), remembers the card last
// seen, and deletes the saved card PIN once that card is no longer valid (it left its reader)
// and no reader is left. A card taken out of a reader that stays attached keeps the PIN.
//
// Threads: a watcher thread waits on SCardGetStatusChange (each wait bounded, so stopping is
// prompt) and only posts snapshots to the object's thread; the handlers, the signals and the
// PIN rule run on the object's thread (the main thread).
// Ownership: owns its watcher thread (stopped in the destructor); the PIN deleter is a
// collaborator given at construction.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace kova::app {

class KovaSmartCardSlotManager : public QObject {
  Q_OBJECT
public:
  // Deletes the saved PIN: true when an item was deleted; false with the reason otherwise
  // (also when none was stored).
  using PinDeleter = std::function<bool(QString *error)>;

  struct SeenCard {
    QString reader;
    QByteArray atr;
    bool valid = true; // false once it left its reader
  };

  explicit KovaSmartCardSlotManager(PinDeleter deletePin, QObject *parent = nullptr);
  ~KovaSmartCardSlotManager() override;

  // Starts watching; the handler runs at once with the current readers. Calling it again
  // restarts the watch (and runs the handler again).
  void observeSlot();
  void stop();
  // The PIN rule: deletes the saved PIN when the card last seen is no longer valid.
  void deletePinIfSmartCardRemoved();

  // Reader name -> ATR of the card in it (empty: no card).
  using Snapshot = QMap<QString, QByteArray>;
  // One report of the readers, as the watcher thread posts it (object's thread): new and
  // departed cards, and on a change of the reader names the log line, the signal and, when
  // none are left, the PIN rule.
  void handleSlotSnapshot(const Snapshot &snapshot);

  QStringList slotNames() const { return slots_.keys(); }
  std::optional<SeenCard> smartCard() const { return smartCard_; }

  // The saved PIN in the Secret Service ("ZarvoKovaPIN" of the shared access group).
  static PinDeleter keychainPinDeleter();

Q_SIGNALS:
  void slotNamesChanged(const QStringList &names);
  void cardInserted(const QString &reader);
  void cardRemoved(const QString &reader);

private:
  void watch(unsigned generation);

  PinDeleter deletePin_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> context_{0};
  unsigned generation_ = 0;
  bool haveSnapshot_ = false;
  Snapshot slots_;
  std::optional<SeenCard> smartCard_;
};

} // namespace kova::app

#include "app/cardwatch/smart_card_slot_manager.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "support/keychain/qv_keychain_wrapper.h"
#include "support/log/logger.h"

namespace kova::app {

namespace {
constexpr DWORD kWaitMs = 1000;            // one status wait; the loop checks for stop between them
constexpr auto kRetryPause = std::chrono::milliseconds(1000); // no PC/SC service yet
const char *const kPnPReader = "\\\\?PnP?\\Notification";

std::vector<std::string> listReaders(SCARDCONTEXT ctx) {
  DWORD size = 0;
  if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) return {};
  std::vector<char> buf(size);
  if (SCardListReaders(ctx, nullptr, buf.data(), &size) != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  for (const char *p = buf.data(); p < buf.data() + size && *p; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}
} // namespace

KovaSmartCardSlotManager::KovaSmartCardSlotManager(PinDeleter deletePin, QObject *parent)
    : QObject(parent), deletePin_(std::move(deletePin)) {}

KovaSmartCardSlotManager::~KovaSmartCardSlotManager() { stop(); }

KovaSmartCardSlotManager::PinDeleter KovaSmartCardSlotManager::keychainPinDeleter() {
  return [](QString *error) {
    QVKeychainWrapper pin(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey());
    KeychainError e;
    const auto deleted = pin.deletePassword(&e);
    if (deleted && *deleted == 1) return true;
    if (error) *error = QString::fromStdString(deleted ? std::string("item not removed") : e.description());
    return false;
  };
}

void KovaSmartCardSlotManager::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  if (const long ctx = context_.load()) SCardCancel(static_cast<SCARDCONTEXT>(ctx));
  thread_.join();
  stopping_ = false;
}

void KovaSmartCardSlotManager::observeSlot() {
  stop();
  haveSnapshot_ = false; // the first snapshot of the new watch runs the handler at once
  const unsigned generation = ++generation_;
  thread_ = std::thread([this, generation] { watch(generation); });
}

void KovaSmartCardSlotManager::watch(unsigned generation) {
  auto post = [this, generation](Snapshot snapshot) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, snapshot] {
          if (generation == generation_) handleSlotSnapshot(snapshot);
        },
        Qt::QueuedConnection);
  };
  while (!stopping_) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
      post({}); // no service: no readers
      for (auto waited = std::chrono::milliseconds(0); waited < kRetryPause && !stopping_;
           waited += std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    context_ = static_cast<long>(ctx);
    bool restart = false;
    while (!stopping_ && !restart) {
      const std::vector<std::string> readers = listReaders(ctx);
      std::vector<SCARD_READERSTATE> states(readers.size() + 1);
      std::memset(states.data(), 0, states.size() * sizeof(SCARD_READERSTATE));
      for (size_t i = 0; i < readers.size(); ++i) {
        states[i].szReader = readers[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
      }
      states.back().szReader = kPnPReader;
      states.back().dwCurrentState = SCARD_STATE_UNAWARE;
      // Learn the current state without waiting, then report it.
      LONG rv = SCardGetStatusChange(ctx, 0, states.data(), static_cast<DWORD>(states.size()));
      if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
        restart = true;
        break;
      }
      auto report = [&] {
        Snapshot snapshot;
        for (size_t i = 0; i < readers.size(); ++i) {
          const bool present = (states[i].dwEventState & SCARD_STATE_PRESENT) && !(states[i].dwEventState & SCARD_STATE_MUTE);
          snapshot.insert(QString::fromStdString(readers[i]),
                          present ? QByteArray(reinterpret_cast<const char *>(states[i].rgbAtr),
                                               static_cast<int>(states[i].cbAtr))
                                  : QByteArray());
          if (present && snapshot.value(QString::fromStdString(readers[i])).isEmpty())
            snapshot[QString::fromStdString(readers[i])] = QByteArray(1, '\0'); // a card without an ATR yet
        }
        post(snapshot);
      };
      report();
      // Wait for the next change; a change of the reader list starts the outer loop again.
      bool readersChanged = false;
      while (!stopping_ && !readersChanged) {
        for (auto &s : states) s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
        rv = SCardGetStatusChange(ctx, kWaitMs, states.data(), static_cast<DWORD>(states.size()));
        if (rv == SCARD_E_TIMEOUT) continue;
        if (rv != SCARD_S_SUCCESS) {
          restart = true;
          break;
        }
        if (states.back().dwEventState & SCARD_STATE_CHANGED) {
          readersChanged = true;
          break;
        }
        report();
      }
    }
    context_ = 0;
    SCardReleaseContext(ctx);
  }
}

void KovaSmartCardSlotManager::handleSlotSnapshot(const Snapshot &snapshot) {
  const bool first = !haveSnapshot_;
  haveSnapshot_ = true;
  const Snapshot before = slots_;
  slots_ = snapshot;
  // A card that left its reader (emptied or gone) is no longer valid; it stays the card last
  // seen, so the rule below still knows it.
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it.value().isEmpty() || !snapshot.value(it.key()).isEmpty()) continue;
    if (smartCard_ && smartCard_->reader == it.key()) smartCard_->valid = false;
    QVLOG(kLogInfo, kLogModuleProduct, "Smart card removed from %s", qPrintable(it.key()));
    Q_EMIT cardRemoved(it.key());
  }
  // Cards that arrived (on the first report: every card present); the last one is kept.
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (it.value().isEmpty() || (!first && !before.value(it.key()).isEmpty())) continue;
    smartCard_ = SeenCard{it.key(), it.value(), true};
    QVLOG(kLogInfo, kLogModuleProduct, "Smart card inserted in %s", qPrintable(it.key()));
    Q_EMIT cardInserted(it.key());
  }
  if (!first && before.keys() == snapshot.keys()) return;
  QVLOG(kLogInfo, kLogModuleProduct, "(Re)Scanning Slots: %s", qPrintable(snapshot.keys().join(QStringLiteral(", "))));
  Q_EMIT slotNamesChanged(snapshot.keys());
  // The PIN goes only once no reader is left: a card taken out of a reader that stays
  // attached changes nothing.
  if (snapshot.isEmpty()) deletePinIfSmartCardRemoved();
}

void KovaSmartCardSlotManager::deletePinIfSmartCardRemoved() {
  if (!smartCard_ || smartCard_->valid) return;
  // The card is kept: each later change without readers repeats the rule, and once the item
  // is gone only the failure is logged.
  QString error;
  if (deletePin_ && deletePin_(&error))
    QVLOG(kLogError, kLogModuleProduct, "Successfully deleted PIN from keychain");
  else
    QVLOG(kLogError, kLogModuleProduct, "Error While Deleting the PIN from keychain: Error %s", qPrintable(error));
}

} // namespace kova::app

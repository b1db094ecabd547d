// The application's assembly: the one place where MacKova is put together. It makes every
// long-lived object of the application and fills every collaborator slot of the application
// delegate, the application manager, the VPN service, the connection policy, the configuration
// refresh, network detection, the window, the tray, the pages and the diagnostics, as one list
// in one order. Each slot is marked required or optional where it is filled; an optional one
// says why it may stay empty. A required slot left unset is logged by name and the start is
// refused: nothing is created.
//
// Network detection is joined in a second phase, once the manager has loaded its services: the
// VPN service and the configuration refresh are handed a link at fill time that the network
// detection service is joined to then.
//
// Threads: the main thread, after the QApplication exists. One assembly per process.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string_view>

namespace kova::app {

class MacKovaAppDelegate;

class ApplicationAssembly {
public:
  struct Options {
    QDBusConnection sessionBus = QDBusConnection(QString());
    QDBusConnection logindBus = QDBusConnection(QString());
    // A slot this answers true for stays empty (tests take the assembly apart with it).
    std::function<bool(std::string_view slot)> leaveUnset;
    // Where the window's look is read from; empty: the installed resources.
    QString resourceDir;
  };

  explicit ApplicationAssembly(Options options);
  ~ApplicationAssembly();
  ApplicationAssembly(const ApplicationAssembly &) = delete;
  ApplicationAssembly &operator=(const ApplicationAssembly &) = delete;

  // Fills every slot from the one list and checks the required ones. False, each missing slot
  // logged by name, when one is unset; the delegate is then not made.
  bool assemble();
  // The required slots left unset by the last assemble() or the second phase, in list order.
  const QStringList &missingSlots() const;
  // The names of the required slots, in list order (after assemble()).
  const QStringList &requiredSlots() const;
  // The class of the object a required pointer slot holds ("kova::control::ZarvoVPNManager");
  // empty for a function slot or an unknown name. Tests check the product's own objects fill it.
  QString heldClass(const QString &slotName) const;

  // The delegate made by a complete assemble(); null before or when it was refused.
  MacKovaAppDelegate *delegate() const;

  // The start: the delegate's nib step and its launch. False when the process must end now with
  // exitStatus() (0 after the second-instance or icon-font alert, 1 when the start was refused).
  bool start();
  int exitStatus() const;
  // Stops what must end before the manager goes (the route monitor, the card watcher); also
  // run at the application's quit.
  void shutdown();

  struct Parts;

private:
  std::unique_ptr<Parts> p_;
};

} // namespace kova::app

// A small stand-in for NetworkManager on a private session bus: the manager with its device
// list, an Ethernet device, and (unless --no-wifi) a Wi-Fi device with its bit rate and, unless
// --not-joined, an active access point. Prints "ready" once the name is owned.
//
//   kova_fake_network_manager [--no-wifi] [--not-joined] [--ssid S] [--flags N] [--wpa N]
//                             [--rsn N] [--bitrate KBITS] [--frequency MHZ]
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <cstdio>

// QtDBus finds an adaptor by looking through the children of the object that is registered, so the
// parent handed in here has to be the same QObject that main passes to registerObject. The
// interface name comes from the Q_CLASSINFO entry, and a client's property read ends in the READ
// getter.
class ManagerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
  Q_PROPERTY(QList<QDBusObjectPath> Devices READ devices)
public:
  // The list is taken once and has no setter, so it must hold each device path before the adaptor
  // is built.
  ManagerAdaptor(QObject *parent, QList<QDBusObjectPath> devices) : QDBusAbstractAdaptor(parent), devices_(std::move(devices)) {}
  QList<QDBusObjectPath> devices() const { return devices_; }

private:
  QList<QDBusObjectPath> devices_;
};

class DeviceAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Device")
  Q_PROPERTY(uint DeviceType READ deviceType)
public:
  // The number is reported as given: main passes 1 for the Ethernet device and 2 for the Wi-Fi
  // device.
  DeviceAdaptor(QObject *parent, uint type) : QDBusAbstractAdaptor(parent), type_(type) {}
  uint deviceType() const { return type_; }

private:
  uint type_;
};

class WirelessAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Device.Wireless")
  Q_PROPERTY(uint Bitrate READ bitrate)
  Q_PROPERTY(QDBusObjectPath ActiveAccessPoint READ activeAccessPoint)
public:
  WirelessAdaptor(QObject *parent, uint bitrate, QString ap) : QDBusAbstractAdaptor(parent), bitrate_(bitrate), ap_(std::move(ap)) {}
  uint bitrate() const { return bitrate_; }
  // The path is kept as a string and wrapped on each read. A D-Bus object path cannot be empty, so
  // "/" stands for having no access point.
  QDBusObjectPath activeAccessPoint() const { return QDBusObjectPath(ap_); }

private:
  uint bitrate_;
  QString ap_;
};

class AccessPointAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.AccessPoint")
  Q_PROPERTY(QByteArray Ssid READ ssid)
  Q_PROPERTY(uint Flags READ flags)
  Q_PROPERTY(uint WpaFlags READ wpaFlags)
  Q_PROPERTY(uint RsnFlags READ rsnFlags)
  Q_PROPERTY(uint Frequency READ frequency)
public:
  // The name is held as raw bytes, not as a QString, so the property goes out as a byte array,
  // which is how an SSID travels on the bus.
  AccessPointAdaptor(QObject *parent, QByteArray ssid, uint flags, uint wpa, uint rsn, uint frequency)
      : QDBusAbstractAdaptor(parent), ssid_(std::move(ssid)), flags_(flags), wpa_(wpa), rsn_(rsn), frequency_(frequency) {}
  QByteArray ssid() const { return ssid_; }
  uint flags() const { return flags_; }
  uint wpaFlags() const { return wpa_; }
  uint rsnFlags() const { return rsn_; }
  uint frequency() const { return frequency_; }

private:
  QByteArray ssid_;
  uint flags_, wpa_, rsn_, frequency_;
};

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // Tells QtDBus how to marshal the list type that the Devices property returns.
  qDBusRegisterMetaType<QList<QDBusObjectPath>>();
  QCommandLineParser p;
  p.addOption({"no-wifi", "no Wi-Fi device"});
  p.addOption({"not-joined", "Wi-Fi device without an access point"});
  p.addOption({"ssid", "network name", "ssid", "CorpNet"});
  p.addOption({"flags", "access point flags", "n", "1"});
  p.addOption({"wpa", "WPA flags", "n", "0"});
  p.addOption({"rsn", "RSN flags", "n", "0"});
  p.addOption({"bitrate", "kbit/s", "n", "0"});
  p.addOption({"frequency", "MHz", "n", "2412"});
  p.process(app);

  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString base = "/org/freedesktop/NetworkManager";
  QList<QDBusObjectPath> devices{QDBusObjectPath(base + "/Devices/1")};
  // Each exported object is a child of the application and each adaptor a child of its object, so
  // they live until main returns without a delete.
  auto *ethernet = new QObject(&app);
  new DeviceAdaptor(ethernet, 1);
  bus.registerObject(base + "/Devices/1", ethernet, QDBusConnection::ExportAdaptors);
  if (!p.isSet("no-wifi")) {
    devices << QDBusObjectPath(base + "/Devices/2");
    const QString ap = p.isSet("not-joined") ? "/" : base + "/AccessPoint/7";
    auto *wifi = new QObject(&app);
    new DeviceAdaptor(wifi, 2);
    // toUInt yields 0 for text that is not a number, so a mistyped option value acts like 0 and
    // does not stop the program.
    new WirelessAdaptor(wifi, p.value("bitrate").toUInt(), ap);
    bus.registerObject(base + "/Devices/2", wifi, QDBusConnection::ExportAdaptors);
    if (ap != "/") {
      auto *point = new QObject(&app);
      new AccessPointAdaptor(point, p.value("ssid").toUtf8(), p.value("flags").toUInt(), p.value("wpa").toUInt(),
                             p.value("rsn").toUInt(), p.value("frequency").toUInt());
      bus.registerObject(ap, point, QDBusConnection::ExportAdaptors);
    }
  }
  auto *manager = new QObject(&app);
  new ManagerAdaptor(manager, devices);
  bus.registerObject(base, manager, QDBusConnection::ExportAdaptors);
  // The name is requested last: a client that waits for it to appear finds the whole object tree
  // already registered. The request fails when the bus cannot be reached or another process holds
  // the name.
  if (!bus.registerService("org.freedesktop.NetworkManager")) {
    std::fprintf(stderr, "fake NetworkManager: cannot own the name\n");
    return 1;
  }
  std::printf("ready\n");
  // Standard output into a pipe is block buffered, so without the flush a parent process waiting
  // for "ready" would see nothing while the event loop runs.
  std::fflush(stdout);
  return app.exec();
}

#include "fake_network_manager.moc"

// The assembled application started in-process, as MacKova starts it (the real assembly, window
// and services, offscreen): a locked-down profile disables the window's saved-gateway button,
// any other leaves it usable; an untrusted logo download asks first; the log bundle names the
// network; the About tab's check comes back to the main thread; a session limit past what an int
// of milliseconds holds warns at its time, never at once; a missing string-cipher key is shown
// at once and the start goes on; behind a captive portal the automatic login waits until
// detection has settled; a tray Connect held during detection with the window hidden runs when
// detection ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QLabel>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/assembly/assembled_app_fixture.h"
#include "app/bus/message.h"
#include "app/bus/message_types.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "app/manager/application_manager.h"
#include "app/manager/page_names.h"
#include "app/private_session_bus.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "profile/model/string_ciphers.h"
#include "ui/settings/setting_view_controller.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/silent_listener.h"
#include "ui/window/main_window_controller.h"

namespace kova::app::test {
namespace {

QWidget *namedWidget(const QString &objectName) {
  for (QWidget *w : QApplication::allWidgets())
    if (w->objectName() == objectName) return w;
  return nullptr;
}

QByteArray profileXml(bool lockdown) {
  QFile f(QStringLiteral(KOVA_TEST_SOURCE_DIR "/tests/lab/app-walk/profile.xml.in"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray xml = f.readAll();
  xml.replace("@PSK@", "00");
  xml.replace("<name>Lab</name>", QByteArray("<name>") + (lockdown ? "Locked" : "Open") +
                                      "</name>\n  <kova_lockdown_all_settings>" + (lockdown ? "TRUE" : "FALSE") +
                                      "</kova_lockdown_all_settings>");
  return xml;
}

QAbstractButton *visibleButton(const QString &text) {
  for (QWidget *w : QApplication::allWidgets()) {
    auto *b = qobject_cast<QAbstractButton *>(w);
    if (b && b->isVisible() && b->isEnabled() && b->text() == text) return b;
  }
  return nullptr;
}

class AssembledStart : public AssembledAppTest {
protected:
  // The About tab's set-up: a stored profile, the application started, the VPN service holding
  // the profile (the update check asks about it), and the settings' About tab open with its
  // update-check button shown, which `check` is set to.
  void openAboutTab(QPushButton **check);
};

TEST_F(AssembledStart, ALockedDownProfileDisablesTheSavedGatewayButton) {
  for (bool lockdown : {true, false}) {
    SCOPED_TRACE(lockdown ? "locked down" : "not locked down");
    auto &store = profile::KovaProfileManager::sharedManager();
    auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(profileXml(lockdown)));
    ASSERT_TRUE(profile->isInititalized());
    ASSERT_EQ(profile->lockdownAllSettings(), lockdown);
    profile->setDefaultController(profile->controllers().value(0));
    profile->setDefaultAuthProfile(profile->authProfiles().value(0));
    store.addNewDefaultKovaProfile(profile);

    ASSERT_TRUE(startApplication());
    ApplicationManager *manager = this->manager();
    // The services have loaded and the VPN service has taken the default profile.
    ASSERT_TRUE(waitFor([&] {
      const auto current = manager->appState()->currentConnectionProfile();
      return current && current->name() == profile->name();
    }));
    manager->updateApplicationUI();
    QWidget *button = namedWidget(QStringLiteral("multiProfileMenuButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->isEnabled(), !lockdown);
    stopApplication();
  }
}

// A logo download from a gateway whose certificate is not trusted shows the server-certificate
// dialog on the connection screen; Continue accepts the certificate and downloads the logo.
// The stored profile's gateway serves the logo with a certificate of an authority nobody trusts;
// the application is started and asked for the logo. Fills `png` (the served image) and
// `served` (its file); the gateway runs while `gateway` lives.
#define KOVA_START_WITH_UNTRUSTED_LOGO(gateway, png, served)                                              \
  if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates"; \
  QFile logo(QStringLiteral(KOVA_TEST_SOURCE_DIR "/tests/gateway/data/logo.png"));                       \
  ASSERT_TRUE(logo.open(QIODevice::ReadOnly));                                                             \
  const QByteArray png = logo.readAll();                                                                   \
  QFile served(home.path() + "/served_logo");                                                              \
  ASSERT_TRUE(served.open(QIODevice::WriteOnly));                                                          \
  served.write(png);                                                                                       \
  served.close();                                                                                          \
  kova::test::TestGateway gateway;                                                                         \
  ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(), {"--logo", served.fileName()}));  \
  auto &session = profile::URLSessionManager::sharedInstance();                                            \
  session.acceptedCertificates().clear();                                                                  \
  QDir().mkpath(home.path() + "/trust");                                                                   \
  session.setTrustFolder(home.path() + "/trust");                                                          \
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(profileXml(false))); \
  ASSERT_TRUE(profile->isInititalized());                                                                  \
  profile->setDefaultController(profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"));     \
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));                                        \
  profile::KovaProfileManager::sharedManager().addNewDefaultKovaProfile(profile);                          \
  ASSERT_TRUE(startApplication());                                                                         \
  ApplicationManager *manager = this->manager();                                                           \
  const QString stored = AppConfigurationInfo::GetOEMImageFilePath();                                      \
  QFile::remove(stored);                                                                                   \
  manager->downloadAndSaveLogo()

TEST_F(AssembledStart, AnUntrustedLogoDownloadAsksAndContinueDownloadsIt) {
  KOVA_START_WITH_UNTRUSTED_LOGO(gateway, png, served);
  QAbstractButton *proceed = nullptr;
  ASSERT_TRUE(waitFor([&] { return (proceed = visibleButton(QStringLiteral("Continue"))) != nullptr; }))
      << appLog().toStdString();
  EXPECT_FALSE(QFile::exists(stored));
  // The dialog says what Continue would trust.
  bool detailsShown = false;
  auto *navigator = dynamic_cast<ui::MainWindowController *>(manager->uiNavigator());
  ASSERT_NE(navigator, nullptr);
  for (QLabel *label : navigator->window()->findChildren<QLabel *>())
    detailsShown = detailsShown || (label->isVisible() && label->text().contains(QStringLiteral("SHA-256: ")) &&
                                    label->text().contains(QStringLiteral("Issuer: ")));
  EXPECT_TRUE(detailsShown);
  // While it waits, a request in the background is refused by another host: Continue still
  // means the certificate the dialog was shown for.
  kova::test::TestGateway other;
  ASSERT_TRUE(other.start(kova::test::TestPki::instance().selfSignedB(), {"--logo", served.fileName()}));
  auto background = std::async(std::launch::async, [&other] {
    profile::QVDownloadConfig download(profile::Controller(other.address("127.0.0.1"), "127.0.0.1", "Other"),
                                       std::nullopt, {}, {});
    profile::GatewayError error;
    download.downloadLogo(false, &error);
    return error.code;
  });
  ASSERT_EQ(background.get(), profile::kServerUntrustedErrorCode);
  proceed->click();
  ASSERT_TRUE(waitFor([&] { return QFile::exists(stored) && manager->logoFetchesRunning() == 0; })) << appLog().toStdString();
  QFile got(stored);
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), png);  // (a pin of the other host's certificate would have asked again)
}

// Cancel on that dialog trusts nothing and, as the connection screen's Cancel does, clears the
// stored profiles; no logo is stored.
TEST_F(AssembledStart, AnUntrustedLogoDownloadsCancelTrustsNothingAndClearsTheProfiles) {
  KOVA_START_WITH_UNTRUSTED_LOGO(gateway, png, served);
  QAbstractButton *cancel = nullptr;
  ASSERT_TRUE(waitFor([&] { return visibleButton(QStringLiteral("Continue")) &&
                                   (cancel = visibleButton(QStringLiteral("Cancel"))) != nullptr; }))
      << appLog().toStdString();
  cancel->click();
  ASSERT_TRUE(waitFor([&] { return profile::KovaProfileManager::sharedManager().kovaProfiles().isEmpty(); }))
      << appLog().toStdString();
  EXPECT_FALSE(session.acceptedCertificates().hasAnyFor(QStringLiteral("localhost")));
  EXPECT_EQ(manager->logoFetchesRunning(), 0);
  EXPECT_FALSE(QFile::exists(stored));
}

// The launch's window comes up under the tray icon when the icon is first placed, even if it
// was hidden meanwhile; a later placement leaves a hidden window hidden. (Offscreen there is no
// tray icon: the placement is what the tray watch runs once the icon has a place.)
TEST_F(AssembledStart, TheLaunchsFirstPlacementUnderTheTrayShowsTheWindowOnce) {
  ASSERT_TRUE(startApplication());
  MacKovaAppDelegate *delegate = assembly->delegate();
  ApplicationManager *manager = this->manager();
  auto *navigator = dynamic_cast<ui::MainWindowController *>(manager->uiNavigator());
  ASSERT_NE(navigator, nullptr);
  QWidget *window = navigator->window();
  ASSERT_TRUE(waitFor([&] { return window->isVisible(); })) << "the start shows the window";
  EXPECT_TRUE(delegate->isFirstAppLaunch) << "no placement under a tray icon yet";

  manager->hideApplicationWindow();
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
  navigator->positionMainWindow(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(delegate->isFirstAppLaunch);

  manager->hideApplicationWindow();
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
  navigator->positionMainWindow(window);
  EXPECT_FALSE(window->isVisible());
}

// The log bundle's collection names the machine's network (the primary interface's values).
TEST_F(AssembledStart, TheLogBundleNamesTheNetwork) {
  logToFreshFiles();
  ASSERT_TRUE(startApplication());
  ApplicationManager *manager = this->manager();
  bool ended = false;
  manager->sendLogs(nullptr, [&](const kova::Error &) { ended = true; }, [&](const QString &) { ended = true; });
  ASSERT_TRUE(waitFor([&] { return ended; }, 60000));
  const QString log = appLog(1 << 20);
  const QRegularExpression line(QStringLiteral("Network Info - NetworkInfo: \\{[^}]+\\}"));
  EXPECT_TRUE(line.match(log).hasMatch()) << appLog().toStdString();
  set_log_status(0);
}

bool textShown(const QString &part) {
  for (QWidget *w : QApplication::allWidgets()) {
    auto *label = qobject_cast<QLabel *>(w);
    if (label && label->isVisible() && label->text().contains(part)) return true;
  }
  return false;
}

// A stored default profile from the lab's profile; its gateway refuses at once (a closed port).
profile::KovaProfilePtr storeProfile(const QByteArray &maxSessionMinutes = "0") {
  QByteArray xml = profileXml(false);
  xml.replace("<kova_max_timeout>0</kova_max_timeout>", "<kova_max_timeout>" + maxSessionMinutes + "</kova_max_timeout>");
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(xml));
  if (!profile->isInititalized()) return nullptr;
  profile->setDefaultController(profile::Controller(QStringLiteral("127.0.0.1:9"), QStringLiteral("127.0.0.1"),
                                                    QStringLiteral("Nowhere")));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  auto &store = profile::KovaProfileManager::sharedManager();
  store.deleteAllProfiles();
  store.addNewDefaultKovaProfile(profile);
  return profile;
}

void AssembledStart::openAboutTab(QPushButton **check) {
  const auto profile = storeProfile();
  ASSERT_NE(profile, nullptr);
  ASSERT_TRUE(startApplication());
  ASSERT_TRUE(waitFor([&] {
    const auto current = manager()->appState()->currentConnectionProfile();
    return current && current->name() == profile->name();
  }));
  manager()->showApplicationWindow();
  manager()->handleInputAction(pages::kInputActionSettings | ui::kInputActionSettingsAbout);
  ASSERT_TRUE(waitFor([&] {
    *check = qobject_cast<QPushButton *>(namedWidget(QStringLiteral("checkForUpdateButton")));
    return *check && (*check)->isVisible();
  })) << appLog().toStdString();
}

// Which threads showed or hid the About page's widgets: Qt sends a widget its show and hide
// events at once, in the thread that changes it.
class WidgetThreads : public QObject {
public:
  explicit WidgetThreads(QWidget *page) {
    page->installEventFilter(this);
    for (QWidget *w : page->findChildren<QWidget *>()) w->installEventFilter(this);
  }
  std::atomic<int> onMain{0};
  std::atomic<int> elsewhere{0};

protected:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
      ++(QThread::currentThread() == qApp->thread() ? onMain : elsewhere);
    return false;
  }
};

// The check's lookup runs on a worker, but what it asks about (the update service, the profile
// the VPN service holds) is read on the main thread, where it changes: while the main thread is
// busy the worker's lookup waits, and nothing of the page is shown or hidden from the worker.
TEST_F(AssembledStart, TheAboutTabsUpdateCheckEndsOnTheMainThread) {
  // The lookup server takes the connection (the kernel completes it unaccepted); the test
  // closes it once seen, so the check ends with its failure at once.
  const int lookup = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lookup, 0);
  const auto closeLookup = qScopeGuard([lookup] { close(lookup); });
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t atLen = sizeof at;
  ASSERT_EQ(bind(lookup, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lookup, 8), 0);
  ASSERT_EQ(getsockname(lookup, reinterpret_cast<sockaddr *>(&at), &atLen), 0);
  {
    QSettings defaults(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
    defaults.setValue("SoftwareUpdateLookupURL", QStringLiteral("https://127.0.0.1:%1").arg(ntohs(at.sin_port)));
    defaults.sync();
  }
  const auto lookupArrived = [lookup](int waitMs) {
    pollfd p{lookup, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
  };
  QPushButton *check = nullptr;
  ASSERT_NO_FATAL_FAILURE(openAboutTab(&check));
  QWidget *page = check->parentWidget();
  auto *activity = page->findChild<QLabel *>(QStringLiteral("waitActivity"));
  auto *result = page->findChild<QLabel *>(QStringLiteral("updatedVersionLabel"));
  ASSERT_NE(activity, nullptr);
  ASSERT_NE(result, nullptr);
  // The check the page started when it was shown is over before this one is watched.
  ASSERT_TRUE(waitFor([&] {
    if (lookupArrived(0)) close(accept(lookup, nullptr, nullptr));
    return !activity->isVisible();
  }, 60000)) << appLog().toStdString();

  WidgetThreads threads(page);
  check->click();
  EXPECT_TRUE(activity->isVisible());
  const int shownByTheClick = threads.onMain;
  // The main thread is busy for 3 s: a worker that read the state on its own would be at the
  // lookup server by then.
  EXPECT_FALSE(lookupArrived(3000)) << "the lookup went ahead while the main thread was busy";
  // Once the main thread answers, the lookup goes ahead; its result shows from the main thread.
  const bool ended = waitFor([&] {
    if (lookupArrived(0)) close(accept(lookup, nullptr, nullptr));
    return !activity->isVisible();
  }, 60000);
  ASSERT_TRUE(ended) << appLog().toStdString();
  EXPECT_GT(threads.onMain, shownByTheClick);
  EXPECT_EQ(threads.elsewhere, 0);
  EXPECT_TRUE(result->isVisible());
  EXPECT_FALSE(result->text().isEmpty());
}

// The settings' About tab and the tray's About window read one check: the window opened while
// the tab's check runs waits for that check and then tells the same result in the same colour.
TEST_F(AssembledStart, BothAboutViewsTellTheOneUpdateCheck) {
  // A lookup server that takes the connection and never answers: the tab's check is still
  // running (until its 15-second limit) when the tray's About window opens.
  kova::test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  {
    QSettings defaults(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
    defaults.setValue("SoftwareUpdateLookupURL", QStringLiteral("https://127.0.0.1:%1").arg(silent.port()));
    defaults.sync();
  }
  QPushButton *check = nullptr;
  ASSERT_NO_FATAL_FAILURE(openAboutTab(&check));
  check->click();
  QAction *about = nullptr;
  for (QWidget *w : QApplication::allWidgets())
    if (auto *menu = qobject_cast<QMenu *>(w))
      for (QAction *a : menu->actions())
        if (a->text() == QLatin1String("About")) about = a;
  ASSERT_NE(about, nullptr);
  about->trigger();
  QList<QLabel *> results;
  ASSERT_TRUE(waitFor([&] {
    results.clear();
    for (QWidget *w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String("updatedVersionLabel") && w->isVisible()) results << qobject_cast<QLabel *>(w);
    return results.size() == 2 && !results[0]->text().isEmpty() && !results[1]->text().isEmpty();
  }, 60000)) << appLog().toStdString();
  EXPECT_EQ(results[0]->text(), results[1]->text());
  EXPECT_EQ(results[0]->property("resultColor"), results[1]->property("resultColor"));
}

// A fake org.freedesktop.Notifications on a private session bus: what the desktop was shown.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  QStringList shown; // "summary|body"
public slots:
  uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body, const QStringList &,
              const QVariantMap &, int) {
    shown << summary + QLatin1Char('|') + body;
    return uint(shown.size());
  }
  void CloseNotification(uint) {}
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// What Qt itself warned about while a test step ran (a timer it refused, for one).
struct QtWarnings {
  static QStringList &seen() {
    static QStringList list;
    return list;
  }
  static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtWarningMsg && text.contains(QLatin1String("Timer"))) seen() << text;
    previous(type, context, text);
  }
  static inline QtMessageHandler previous = nullptr;
  QtWarnings() {
    seen().clear();
    previous = qInstallMessageHandler(&QtWarnings::handler);
  }
  ~QtWarnings() { qInstallMessageHandler(previous); }
};

// The warnings run on the application's own timers: a limit past about 35,800 minutes (more
// milliseconds than an int holds) must neither warn at once nor have its timer refused; a
// one-minute limit shows the same path working, its last-minute warning due at once.
TEST_F(AssembledStart, ASessionLimitPastAnIntOfMillisecondsNeverWarnsAtOnce) {
  // The private bus names itself the session bus; later tests get the old one back.
  const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  auto restore = qScopeGuard([&] {
    if (sessionBus.isNull())
      qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus);
  });
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "no dbus-daemon";
  NotificationServer server;
  QDBusConnection serverBus = bus.connect(QStringLiteral("notifications"));
  ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  const QString warning = QStringLiteral("VPN session will expire");

  struct Case {
    const char *minutes;
    bool warnsAtOnce;
  } cases[] = {{"1", true}, {"40000", false}, {"600000", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.minutes);
    server.shown.clear();
    const auto profile = storeProfile(c.minutes);
    ASSERT_NE(profile, nullptr);
    ApplicationAssembly::Options o;
    o.sessionBus = bus.connect(QStringLiteral("app-") + QLatin1String(c.minutes));
    ASSERT_TRUE(startApplication(std::move(o)));
    ASSERT_TRUE(waitFor([&] {
      const auto current = manager()->appState()->currentConnectionProfile();
      return current && current->name() == profile->name();
    }));
    // The VPN service's word that the tunnel is up.
    QtWarnings timers;
    manager()->vpnStateDidChange(QStringLiteral("VPNService"), kova::VpnState::Connected);
    if (c.warnsAtOnce) {
      EXPECT_TRUE(waitFor([&] { return !server.shown.filter(warning).isEmpty(); }, 10000)) << appLog().toStdString();
      EXPECT_EQ(server.shown.filter(warning), QStringList({warning + QStringLiteral("|Time left- 1 min")}));
    } else {
      waitFor([&] { return !server.shown.filter(warning).isEmpty(); }, 4000);
      EXPECT_TRUE(server.shown.filter(warning).isEmpty()) << server.shown.join(", ").toStdString();
    }
    EXPECT_TRUE(QtWarnings::seen().isEmpty()) << QtWarnings::seen().join("\n").toStdString();
    manager()->vpnStateDidChange(QStringLiteral("VPNService"), kova::VpnState::Disconnected);
    stopApplication();
  }
}

// Without the string-cipher key the saved gateways cannot be read: the user is told at once (the
// banner is up before the paced start is through) and the start goes on to its end.
TEST_F(AssembledStart, AMissingStringCipherKeyIsShownAtOnceAndTheStartGoesOn) {
  const QByteArray keyFile = qgetenv(profile::kStringCipherKeyEnv);
  qputenv(profile::kStringCipherKeyEnv, (home.path() + QStringLiteral("/no-such.key")).toUtf8());
  profile::reloadStringCipherKey();
  auto restore = qScopeGuard([&] {
    qputenv(profile::kStringCipherKeyEnv, keyFile);
    profile::reloadStringCipherKey();
  });
  ASSERT_TRUE(launchApplication());
  EXPECT_TRUE(waitFor([] { return textShown(QStringLiteral("Saved gateways unavailable")); })) << appLog().toStdString();
  EXPECT_NE(manager()->initializationState(), kInitFinished);
  EXPECT_TRUE(waitFor([this] { return manager()->initializationState() == kInitFinished; })) << appLog().toStdString();
}

// A loopback TCP port that was free a moment ago; and whether something accepts on one.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Probe pages on loopback for the captive-portal check: "portal.html" lacks the word the check
// looks for, "success.html" has it; under "/slow/" a page comes after 1.5 s, so the trust probe
// (nothing listens on the internal address) has long failed when the check answers.
class ProbePages {
public:
  bool start(const QString &dir) {
    QFile portal(dir + "/portal.html"), ok(dir + "/success.html");
    if (!portal.open(QIODevice::WriteOnly) || !ok.open(QIODevice::WriteOnly)) return false;
    portal.write("<html><body>Welcome to the lobby network. Accept the terms to get online.</body></html>");
    ok.write("<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>");
    portal.close();
    ok.close();
    port_ = freePort();
    if (port_ == 0) return false;
    process_.setWorkingDirectory(dir);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start("python3", {"-c", R"PY(
import http.server, sys, time
class Pages(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith("/slow/"):
            time.sleep(1.5)
            self.path = self.path[5:]
        return super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Pages).serve_forever()
)PY", QString::number(port_)});
    if (!process_.waitForStarted(5000)) return false;
    return waitFor([&] { return accepts(port_); }, 10000);
  }
  ~ProbePages() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const char *page) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(page); }

private:
  QProcess process_;
  uint16_t port_ = 0;
};

// Network detection probes `address` for the captive-portal check, with no port checks and a 3 s
// internal check.
void detectWith(const QString &address) {
  QSettings defaults(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
  defaults.setValue("CaptivePortalDetectionAddress", address);
  defaults.setValue("CaptivePortalUserAgent", "kova-test");
  defaults.setValue("DisablePortChecking", true);
  defaults.setValue("InternalHTTPCheckTimeout", "3");
  defaults.sync();
}

// Stores the profile `xml` as the default one, its gateway on loopback and its internal address
// at `internal` (host:port), with its first authentication.
::testing::AssertionResult addLoopbackProfile(const QByteArray &xml, const QString &internal) {
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(xml));
  if (!profile->isInititalized()) return ::testing::AssertionFailure() << "the profile did not load";
  profile->setDefaultController(profile::Controller("127.0.0.1", internal, "Loopback"));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  profile::KovaProfileManager::sharedManager().addNewDefaultKovaProfile(profile);
  return ::testing::AssertionSuccess();
}

// The log is one for the process: the reader returned gives only what was written after this call.
std::function<QString()> logFromHere() {
  const QString path = sharedContainer() + QStringLiteral("/Logs/Tarvena/KovaUI_0.log");
  const qsizetype before = QFile(path).size();
  return [path, before] {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray all = f.readAll();
    return QString::fromUtf8(all.size() >= before ? all.mid(before) : all);
  };
}

// Behind a captive portal a profile with automatic login connects once, on the first untrusted
// verdict of a network nobody knew (the portal's verdict then stops it); never again while the
// portal stays, even when detection runs again (here: after a wake); and again once the portal is
// gone. The connects wait at the privacy page, so no provider is started.
TEST_F(AssembledStart, AutomaticLoginWaitsBehindACaptivePortalUntilDetectionHasSettled) {
  const QTemporaryDir &tmp = home;
  logToFreshFiles();
  ProbePages pages;
  ASSERT_TRUE(pages.start(tmp.path()));
  const auto probeAt = [&](const char *page) { detectWith(pages.url(page)); };
  probeAt("slow/portal.html");

  QByteArray xml = profileXml(false);
  xml.replace("<login>", "<login>\n    <kova_auto_login>TRUE</kova_auto_login>");
  ASSERT_TRUE(addLoopbackProfile(xml, QStringLiteral("127.0.0.1:%1").arg(freePort())));

  const auto log = logFromHere();
  const auto count = [&](const QString &text) { return int(log().count(text)); };
  const QString captive = QStringLiteral("Handling network status - CaptivePortal");
  const QString untrusted = QStringLiteral("Handling network status - Untrusted");
  const QString starts = QStringLiteral("Starting vpn connection");

  ASSERT_TRUE(launchApplication());
  ApplicationManager *manager = this->manager();

  // A network nobody knew: untrusted, the automatic login, then the portal's verdict stops it.
  ASSERT_TRUE(waitFor([&] { return count(captive) == 1; })) << appLog().toStdString();
  EXPECT_EQ(count(untrusted), 1) << appLog().toStdString();
  EXPECT_EQ(count(starts), 1) << appLog().toStdString();

  // Detection again on the captive network: it settles on the portal, no untrusted on the way.
  manager->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
  ASSERT_TRUE(waitFor([&] { return count(captive) == 2; })) << appLog().toStdString();
  QTest::qWait(500);
  EXPECT_EQ(count(untrusted), 1) << appLog().toStdString();
  EXPECT_EQ(count(starts), 1) << appLog().toStdString();

  // The user signed in at the portal: the next detection is untrusted, and logs in.
  probeAt("slow/success.html");
  manager->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
  ASSERT_TRUE(waitFor([&] { return count(untrusted) == 2; })) << appLog().toStdString();
  EXPECT_TRUE(waitFor([&] { return count(starts) == 2; }, 5000)) << appLog().toStdString();
  EXPECT_EQ(count(captive), 2);
  set_log_status(0);
}

// The system names a PAC file whose server accepts and answers nothing (for 15 s here; a real
// one may never answer). An automatic login's connect asks for the gateway's proxies: the window
// stays live meanwhile (a timer keeps its pace), and after the bound the connect goes on direct,
// and the log says why.
TEST_F(AssembledStart, AConnectPastAStalledPacFileGoesOnDirectAfterTheBoundWhileTheWindowStaysLive) {
  logToFreshFiles();
  ProbePages pages;
  ASSERT_TRUE(pages.start(home.path()));
  kova::test::SilentListener pac(std::chrono::seconds(15));
  ASSERT_NE(pac.port(), 0);
  detectWith(pages.url("success.html"));
  // Past the privacy page: the connect goes on to its save.
  profile::profileServices().userDefaults->setValue(QStringLiteral("isFirstLaunch"), false);
  for (const char *desktop : {"DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "no_proxy"})
    qunsetenv(desktop);
  const QByteArray pacAddress = "pac+http://127.0.0.1:" + QByteArray::number(pac.port()) + "/proxy.pac";
  qputenv("http_proxy", pacAddress);
  qputenv("https_proxy", pacAddress);
  const auto unsetProxy = qScopeGuard([] {
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
  });

  QByteArray xml = profileXml(false);
  xml.replace("<login>", "<login>\n    <kova_auto_login>TRUE</kova_auto_login>");
  // The internal address takes the connection and never answers: each detection lasts until the
  // internal check's time-out.
  kova::test::SilentListener internal;
  ASSERT_NE(internal.port(), 0);
  ASSERT_TRUE(addLoopbackProfile(xml, QStringLiteral("127.0.0.1:%1").arg(internal.port())));

  const auto log = logFromHere();
  const QString gaveUp = QStringLiteral("gave no answer within 5 s");

  QElapsedTimer clock;
  qint64 last = 0, longestGap = 0;
  QTimer pulse;
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, clock.elapsed() - last);
    last = clock.elapsed();
  });
  ASSERT_TRUE(launchApplication());
  ASSERT_TRUE(waitFor([&] { return log().contains("Starting vpn connection"); }, 30000)) << appLog().toStdString();
  clock.start();
  pulse.start(50);
  ASSERT_TRUE(waitFor([&] { return log().contains(gaveUp); }, 30000)) << appLog().toStdString();
  const qint64 gaveUpAt = clock.elapsed();
  // The connect goes on to its saved configuration, with no proxy in it.
  ASSERT_TRUE(waitFor([&] { return log().indexOf("config Data - ", log().indexOf(gaveUp)) >= 0; }, 10000))
      << appLog().toStdString();
  EXPECT_FALSE(log().contains("Proxy Info: ")) << appLog().toStdString();
  pulse.stop();
  EXPECT_LT(gaveUpAt, 14000); // the bound, long before the server lets go
  EXPECT_LT(longestGap, 1000) << "the window's event loop stalled for " << longestGap << " ms";
  set_log_status(0);
}

// A Connect pressed from the tray while the network is being detected, with the window hidden
// (the tray's menu still offers Connect: it was drawn before detection began), starts the
// connection when detection ends, not when the window next shows.
TEST_F(AssembledStart, ATrayConnectHeldDuringDetectionWithTheWindowHiddenStartsWhenDetectionEnds) {
  logToFreshFiles();
  ProbePages pages;
  ASSERT_TRUE(pages.start(home.path()));
  detectWith(pages.url("slow/success.html"));
  // The internal address takes the connection and never answers: each detection lasts until the
  // internal check's time-out.
  kova::test::SilentListener internal;
  ASSERT_NE(internal.port(), 0);
  ASSERT_TRUE(addLoopbackProfile(profileXml(false), QStringLiteral("127.0.0.1:%1").arg(internal.port())));

  const auto log = logFromHere();
  const auto count = [&](const char *text) { return int(log().count(QLatin1String(text))); };
  ASSERT_TRUE(startApplication());
  ApplicationManager *manager = this->manager();
  auto *navigator = dynamic_cast<ui::MainWindowController *>(manager->uiNavigator());
  ASSERT_NE(navigator, nullptr);
  ASSERT_TRUE(waitFor([&] { return count("Handling network status - Untrusted") == 1; }, 30000)) << appLog().toStdString();
  ASSERT_TRUE(waitFor([&] { return !manager->appState()->isNetworksDetectionInProgress(); }));
  ASSERT_TRUE(waitFor([&] { return navigator->window()->isVisible(); })) << "the start shows the window";
  manager->hideApplicationWindow();
  ASSERT_TRUE(waitFor([&] { return !navigator->window()->isVisible(); }));

  QAction *connect = nullptr;
  for (QWidget *w : QApplication::allWidgets())
    if (auto *menu = qobject_cast<QMenu *>(w))
      for (QAction *a : menu->actions())
        if (a->text() == QLatin1String("Connect")) connect = a;
  ASSERT_NE(connect, nullptr);
  ASSERT_TRUE(connect->isEnabled());

  manager->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
  ASSERT_TRUE(waitFor([&] { return manager->appState()->isNetworksDetectionInProgress(); }, 10000)) << appLog().toStdString();
  connect->trigger();
  EXPECT_EQ(count("Network detection is in progress. Connecting once it has ended"), 1) << appLog().toStdString();
  // The manager is asked to connect (this profile's made-up gateway then fails the start).
  const char *requested = "User Event: Request to start vpn connection";
  EXPECT_EQ(count(requested), 0);
  ASSERT_TRUE(waitFor([&] { return count("Handling network status - Untrusted") == 2; }, 30000)) << appLog().toStdString();
  EXPECT_TRUE(waitFor([&] { return count(requested) == 1; }, 10000)) << log().toStdString();
  set_log_status(0);
}

} // namespace
} // namespace kova::app::test

int main(int argc, char **argv) { return kova::app::test::runAssembledTests(argc, argv); }

#include "assembled_start_test.moc"

// The application's side of the accessible-tree walk (atspi_pages_listener.py reads it from
// outside): the assembled application, started as MacKova starts it with a stored profile, shows
// its pages one by one (the connection screen, the settings, the privacy policy, a dialog, the
// certificates with one of the session keyring's own, the saved gateways, adding a gateway, the
// server set-up, the sign-in). Files in argv[1] hand the steps over: "ready" (the listener is registered), "step" (the number and the
// name of the page on the screen), "checked-N" (the listener has read page N). The listener
// switches the settings tabs itself, through their press action.
// Exits 0 when every page was read, 1 when a step waited too long; every wait is bounded.
#include "app/manager/application_manager.h"
#include "app/manager/page_names.h"
#include "app/manager/ui_navigator.h"
#include "assembly/app/application_assembly.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "profile/model/kova_profile_manager.h"
#include "support/log/logger.h"
#include "support/wait_for.h"
#include "ui/pages/input_keys.h"
#include "ui/window/main_window_controller.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string_view>

using namespace kova;

namespace {

// One turn of the event loop as exec() would run it: outside exec() the rows a table let go
// would never be deleted and would stay on the tree.
void turn() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

using kova::test::waitFor;

void settle(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    turn();
  }
}

int fail(const char *step) {
  std::fprintf(stderr, "atspi pages probe: %s\n", step);
  return 1;
}

// The lab's profile, its gateway a closed port on loopback: nothing connects.
profile::KovaProfilePtr storeProfile() {
  QFile f(QStringLiteral(KOVA_TEST_SOURCE_DIR "/tests/lab/app-walk/profile.xml.in"));
  if (!f.open(QIODevice::ReadOnly)) {
    return nullptr;
  }
  QByteArray xml = f.readAll();
  xml.replace("@PSK@", "00");
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(xml));
  if (!profile->isInititalized()) {
    return nullptr;
  }
  profile->setDefaultController(
      profile::Controller(QStringLiteral("127.0.0.1:9"), QStringLiteral("127.0.0.1"), QStringLiteral("Nowhere")));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  auto &store = profile::KovaProfileManager::sharedManager();
  store.deleteAllProfiles();
  store.addNewDefaultKovaProfile(profile);
  return profile;
}

// A self-signed identity of the test's own as PKCS #12, for the certificate list to show.
QString makeP12(const QString &dir) {
  const QString key = dir + QStringLiteral("/bus.key"), cert = dir + QStringLiteral("/bus.pem"),
                p12 = dir + QStringLiteral("/bus.p12");
  QProcess req;
  req.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                        "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=Bus User"});
  if (!req.waitForFinished(30000) || req.exitCode() != 0) {
    return {};
  }
  QProcess exp;
  exp.start(QStringLiteral("openssl"),
            {"pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", "pass:bus"});
  return exp.waitForFinished(30000) && exp.exitCode() == 0 ? p12 : QString();
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return fail("usage: atspi_pages_probe HANDOVER_DIR");
  }
  QTemporaryDir home;
  QTemporaryDir shared;
  if (!home.isValid() || !shared.isValid()) {
    return fail("no temporary folder");
  }
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", home.path().toUtf8() + "/data");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8() + "/config");
  qputenv("XDG_CACHE_HOME", home.path().toUtf8() + "/cache");
  qputenv("KOVA_SHARED_CONTAINER", shared.path().toUtf8());
  set_log_status(0);
  QApplication app(argc, argv);
  const QString dir = QString::fromLocal8Bit(argv[1]);
  auto exists = [&dir](const QString &name) { return QFileInfo::exists(dir + QLatin1Char('/') + name); };
  int number = 0;
  app::ApplicationManager *manager = nullptr;
  // Hands the page over and waits until the listener has read it.
  auto show = [&](const char *name) {
    // The page's slide ends, then the focus it gives lands.
    auto *window = dynamic_cast<ui::MainWindowController *>(manager->uiNavigator());
    if (!window || !waitFor([&] { return !window->isTransitionRunning(); }, 10000)) {
      std::fprintf(stderr, "atspi pages probe: the slide to %s did not end within 10 s\n", name);
      return false;
    }
    settle(300);
    const QString step = QString::number(++number);
    QFile f(dir + QStringLiteral("/step.part"));
    if (!f.open(QIODevice::WriteOnly) || f.write((step + QLatin1Char(' ') + QLatin1String(name) + '\n').toUtf8()) < 0) {
      return false;
    }
    f.close();
    QFile::remove(dir + QStringLiteral("/step"));
    QFile::rename(dir + QStringLiteral("/step.part"), dir + QStringLiteral("/step"));
    return waitFor([&] { return exists(QStringLiteral("checked-") + step); }, 40000);
  };

  if (!storeProfile()) {
    return fail("the lab profile did not load");
  }
  app::ApplicationAssembly::Options options;
  options.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  auto assembly = std::make_unique<app::ApplicationAssembly>(std::move(options));
  if (!assembly->assemble() || !assembly->start()) {
    return fail("the assembled application did not start");
  }
  manager = assembly->delegate()->appManager();
  if (!waitFor([&] { return manager->initializationState() == app::kInitFinished; }, 30000)) {
    return fail("the start did not finish within 30 s");
  }
  manager->showApplicationWindow();
  if (!waitFor([&] { return exists(QStringLiteral("ready")); }, 20000)) {
    return fail("the listener did not get ready within 20 s");
  }
  bool ok = show("connection");
  manager->handleInputAction(app::pages::kInputActionSettings);
  ok = ok && show("settings");
  manager->dismissViewControllerWithAnimation(QLatin1String(app::kCATransitionFromTop));
  manager->presentViewController(QLatin1String(app::pages::kPrivacyPolicyViewController), {}, QLatin1String(app::kCATransitionFromTop),
                                 nullptr);
  ok = ok && show("privacy");
  manager->dismissViewControllerWithAnimation(QLatin1String(app::kCATransitionFromTop));
  manager->showDialogWithTitle(QStringLiteral("Quit"),
                               {{QLatin1String(ui::keyInputAttributeDialogButton1String), QStringLiteral("OK")},
                                {QLatin1String(ui::keyInputAttributeDialogButton2String), QStringLiteral("Cancel")},
                                {QLatin1String(ui::keyInputAttributeDialogType), 2},
                                {QLatin1String(ui::NSLocalizedDescriptionKey), QStringLiteral("Are you sure you want to quit?")}},
                               [](int) {});
  ok = ok && show("dialog");
  manager->closeDialog();
  // The certificate list has a row to choose: the session's own keyring holds one identity.
  const QString p12 = makeP12(home.path());
  if (p12.isEmpty() || manager->installCertificateFromPath(p12, QStringLiteral("bus")) != 0) {
    return fail("the test identity could not be stored in the session's keyring");
  }
  const char *pushed[][2] = {{app::pages::kCertificateListViewController, "certificates"},
                             {app::pages::kMultiProfileViewController, "saved gateways"},
                             {app::pages::kAddProfileViewController, "add gateway"},
                             {app::pages::kServerAuthenticationViewController, "server set-up"},
                             {app::pages::kLoginViewController, "sign-in"}};
  // The certificate list loads on a worker: its row is read once it is drawn.
  const auto certificateRowShown = [] {
    for (QWidget *w : QApplication::allWidgets()) {
      if (w->isVisible() && w->accessibleName().contains(QStringLiteral("Bus User"))) {
        return true;
      }
    }
    return false;
  };
  for (const auto &[page, name] : pushed) {
    manager->pushViewController(QLatin1String(page), {}, QLatin1String(app::kCATransitionFromRight));
    if (page == std::string_view(app::pages::kCertificateListViewController) && !waitFor(certificateRowShown, 60000)) {
      return fail("the certificate list did not show the keyring's identity within 60 s");
    }
    ok = ok && show(name);
  }
  QFile done(dir + QStringLiteral("/end"));
  done.open(QIODevice::WriteOnly);
  done.close();
  assembly->shutdown();
  assembly.reset();
  if (!ok) {
    return fail("the listener did not read a page within 40 s");
  }
  std::printf("atspi pages probe: %d pages shown\n", number);
  return 0;
}

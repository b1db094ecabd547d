// Screenshots of the main window on a real X server (run under Xvfb by its ctest entry): the
// splash, the connection stand-in with the bar, a banner, a dialog and the privacy page, in the
// light and the dark appearance. The pictures land in <build>/ui-screenshots for a person to look
// at; the program checks only that the window shows and the pictures are written.
#include "demo_pages.h"
#include "screenshot_support.h"
#include "ui_test_support.h"

#include "ui/pages/dialog_view_controller.h"
#include "ui/window/message_view.h"

#include <QDir>
#include <QTest>

#include <cstdio>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// The 150 ms settling wait inside shootWindow comes on top of the waits in run.
bool shoot(MainWindowController &window, const QString &dir, const QString &name) {
  return shootWindow(window.window(), dir, name);
}

// Takes one window through five states in a fixed order, each built on what the step before left
// behind. A window that never shows ends the run at once; a picture that fails only turns the
// result false.
bool run(Appearance appearance, const QString &dir) {
  WindowFixture fx(appearance);
  // Registered before the push further down, which asks for the page by this name.
  fx.factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                           [](const PageContext &c) -> BaseViewController * { return new ConnectionPlaceholderPage(c); });
  // Keeps the two runs from overwriting each other's files: light-splash.png and dark-splash.png.
  const QString tag = appearance == Appearance::Dark ? QStringLiteral("dark-") : QStringLiteral("light-");
  bool ok = true;
  fx.host.initializationState = 0;
  fx.host.pushViewController(QStringLiteral("SplashViewController"), {}, Transition::None);
  fx.window->window()->move(200, 40);
  fx.window->showMainWindow();
  if (!QTest::qWaitForWindowExposed(fx.window->window(), 5000)) {
    std::printf("FAILED the window was not shown\n");
    return false;
  }
  QTest::qWait(400);
  // The &= still evaluates its right side when ok is already false, so the remaining pictures are
  // taken after a failure.
  ok &= shoot(*fx.window, dir, tag + QStringLiteral("splash"));
  fx.host.initializationState = 3;
  fx.host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::FromRight);
  fx.window->updateUI();
  // The page slides in from the right; with too short a wait the picture would show it on its way.
  QTest::qWait(700);
  ok &= shoot(*fx.window, dir, tag + QStringLiteral("connection"));
  fx.host.showMessageWithType(1, QStringLiteral("Connection failed"),
                              {{QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("The gateway did not answer in time.")},
                               {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QStringLiteral("Check the network and try again.")}});
  QTest::qWait(1300);
  ok &= shoot(*fx.window, dir, tag + QStringLiteral("banner"));
  // The banner has to be gone before the dialog is shown, or it could appear in that picture too.
  fx.window->hideMessage();
  QTest::qWait(1200);
  // The callback is empty because nobody answers: closeDialog below takes the dialog away.
  fx.host.showDialogWithTitle(QStringLiteral("Quit"),
                              {{QString::fromLatin1(keyInputAttributeDialogButton1String), QStringLiteral("OK")},
                               {QString::fromLatin1(keyInputAttributeDialogButton2String), QStringLiteral("Cancel")},
                               {QString::fromLatin1(keyInputAttributeDialogType), 2},
                               {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Are you sure you want to quit?")},
                               {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QStringLiteral("This will close any active VPN connection.")}},
                              DialogCallback([](int, const QVariant &) {}));
  ok &= shoot(*fx.window, dir, tag + QStringLiteral("dialog"));
  // Closed first, so that the privacy page is not pictured behind the dialog.
  fx.window->closeDialog();
  fx.host.presentViewController(QStringLiteral("PrivacyPolicyViewController"), {}, Transition::FromTop, nullptr);
  QTest::qWait(700);
  ok &= shoot(*fx.window, dir, tag + QStringLiteral("privacy"));
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const QString dir = QStringLiteral(KOVA_UI_GALLERY_DIR "/../ui-screenshots");
  QDir().mkpath(dir);
  // The && skips the dark run when the light one failed; the exit code 1 then fails the ctest
  // entry.
  const bool ok = run(Appearance::Light, dir) && run(Appearance::Dark, dir);
  return ok ? 0 : 1;
}

// kova_lab_store_profile: puts a profile into the user's profile store as the application's
// profile download leaves it (default controller and authentication profile chosen), for the
// application walk's connection-screen run that starts with a profile already present.
//
//   kova_lab_store_profile PROFILE.xml [USER]
//
// Runs as the desktop user with the application's environment (XDG folders, key files); the
// store is the one MacKova reads at start. Exit 0 when stored, 2 on a bad profile.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "profile/model/kova_profile_manager.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty() || args.size() > 2) {
    std::fprintf(stderr, "usage: kova_lab_store_profile PROFILE.xml [USER]\n");
    return 2;
  }
  QFile file(args[0]);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(args[0]));
    return 2;
  }
  auto profile = std::make_shared<kova::profile::KovaProfile>(kova::profile::KovaProfile::fromConfigData(file.readAll()));
  if (!profile->isInititalized()) {
    std::fprintf(stderr, "profile: %s\n", qPrintable(profile->error().localizedDescription));
    return 2;
  }
  profile->setDefaultController(profile->controllers().value(0));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  if (args.size() == 2)
    profile->setUserName(args[1]);
  kova::profile::KovaProfileManager &store = kova::profile::KovaProfileManager::sharedManager();
  store.addNewDefaultKovaProfile(profile);
  if (!store.saveProfilesToConfigStore()) {
    std::fprintf(stderr, "the profile store could not be written\n");
    return 1;
  }
  std::printf("stored %s\n", qPrintable(profile->name()));
  return 0;
}

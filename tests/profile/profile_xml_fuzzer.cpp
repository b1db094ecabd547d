// Feeds arbitrary bytes to the profile XML build and the section readers: whatever
// the bytes, the build must end initialised or with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "profile/model/kova_profile.h"
#include "profile/model/ppk_xml_helper.h"
#include "profile/model/profile_parser.h"
#include "profile/model/profile_services.h"
#include "support/log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = [] {
    // Profiles may switch logging on: keep any log file out of the user's home.
    static char folder[] = "/tmp/kova-profile-fuzz-XXXXXX";
    if (mkdtemp(folder)) {
      setenv("KOVA_SHARED_CONTAINER", folder, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      });
    }
    set_log_status(0);
    kova::profile::ProfileServices services;
    // Nothing on disk is touched: dropped files are looked for in a folder that does not exist.
    services.appSupportDirectory = QStringLiteral("/nonexistent/kova-fuzz");
    services.profileDirectory = services.appSupportDirectory;
    services.userDefaults = kova::profile::makeFileSettingsStore(QStringLiteral("/nonexistent/kova-fuzz/defaults.ini"));
    kova::profile::installProfileServices(services);
    return true;
  }();
  (void)once;
  const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  kova::profile::KovaProfile profile = kova::profile::KovaProfile::fromConfigData(bytes);
  if (profile.isInititalized()) {
    try {
      (void)profile.applyCCProfileRestriction(true);
      (void)profile.applySuiteBconfig();
    } catch (const kova::profile::ProfileReadError &) {
      // no ipsec proposal beside the chosen ike proposal: a reading failure, reported
    }
    (void)profile.description();
  }
  kova::profile::ProfileParser parser(bytes);
  (void)parser.getKovaVersion();
  kova::profile::PPKXmlHelper ppk;
  (void)ppk.parse(bytes);
  set_log_status(0);
  return 0;
}

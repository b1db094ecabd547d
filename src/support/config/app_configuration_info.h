// The product's fixed names and versions and the folders and files both processes use,
// mapped to their Linux homes. Every answer is computed on each call (the environment is read
// each time), except the private temporary folder, which is made once per process.
#pragma once

#include <QString>

#include <optional>

class AppConfigurationInfo {
public:
  static QString GetProductName();       // "Tarvena"
  static QString GetAppVersion();        // the build's version, "1.0.0"
  static QString GetVPNPluginVersion();  // "1.0.0"
  static QString GetVPNServiceName();    // "VPNServiceDaemon"
  static QString GetOEMShortName();      // "Zarvo"
  static QString GetOEMFullName();       // "Ostrel Zarvo Networking"
  // Name of the one-slot status mailbox the provider leaves its code in.
  static QString GetKovaPasteboardIdentifier();
  // Two lines; the year is the build year, or the current year when that is 0.
  static QString GetCopyrightInfo();
  static void setBuildYear(int year); // the application sets its own; the provider leaves 0

  // Install prefix (parent of the folder holding the running executable; $KOVA_PREFIX wins).
  static QString GetExecutablePath();
  static QString GetServiceLog4cxxConfigurationXMLPath();
  static QString GetSystemDiagnosticReportsDir(); // "/var/crash"
  static QString GetSystemConfigurationDir();     // "/etc/Tarvena" ($KOVA_SYSCONFDIR wins, but in secure mode)

  // "<private temporary folder>/Tarvena": made once per process with mkdtemp under
  // $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp), mode 0700. Empty when it cannot be made.
  static QString GetTempDir();
  static QString GetLogTarFilePath();
  static QString GetMacKovaLogTarFilePath();
  static QString GetNetdKovaLogTarFilePath();
  static QString GetMobilityInfoLogTarFilePath();

  static QString GetDocumentDir(); // $XDG_DOCUMENTS_DIR, else ~/Documents
  static QString GetLibraryDir();  // $XDG_DATA_HOME, else ~/.local/share
  // Provider (log component 0): GetLibraryDir/Logs/Tarvena; application: the shared log folder.
  static std::optional<QString> GetLogDir();
  static QString GetSystemLogDir(); // "/var/log/Tarvena"
  static std::optional<QString> GetCurrentUserName();
  static QString GetCurrentUserHomeDir();
  static QString GetCurrentUserApplicationSupportDirPath(); // $XDG_DATA_HOME/Tarvena
  static QString GetKovaProfileDir();
  static QString GetOEMImageFilePath();
  static QString GetCurrentUserDiagnosticReportsDir();
  // The tunnel provider's executable (the agent that uses stored identities).
  static QString GetVPNAgentBinaryPath();

  // The probe address: stored in the user defaults, else from the captive-network settings
  // file ("<system configuration dir>/CaptiveNetworkSupport/Settings.ini", group
  // ProbeParameters, keys ProbeURL and UserAgent), else the built-in fallbacks; stored back.
  static QString GetCaptivePortalAddress();
  static QString GetCaptivePortalSettingsFile();
  static constexpr const char *kDefaultProbeAddress = "http://captive.zarvo.com/library/test/success.html";
  static constexpr const char *kDefaultProbeUserAgent = "wispr";

  // The platform has no AppKit; these keep the version tests of the callers meaningful.
  static bool isMacOSXYosemiteOrGreater();
  static bool isMacOSXVersionAboveOrEqual(double version);
  static bool isAppKitVersionYosemiteOrGreater(double appKitVersion); // floor > 1265
  static constexpr double kAppKitVersion = 2487.0;

  // The application's own defaults file ($XDG_CONFIG_HOME/Tarvena/user-defaults.ini).
  static QString GetStandardUserDefaultsPath();
};

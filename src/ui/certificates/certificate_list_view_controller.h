// The certificate list page: the usable certificates of the store (CertificatesManager rules),
// loaded on a worker thread each time the page enters the window; "Add" imports a PKCS #12 file
// after asking its passphrase (a wrong passphrase shows the error banner and adds nothing);
// "Save" hands the chosen entry to the configuration's callback and closes the page; a smart-card
// certificate of a PIV card other than the configured one first has its PIN proven on the PIN
// page (cancelling it leaves the list as it was). Each load chooses the configured certificate
// (none when it is not listed); Cancel keeps no choice. Save is off while connected or when the
// profile locks all settings. The file
// and passphrase prompts are replaceable (tests). Main thread.
#pragma once

#include "ui/pages/table_page.h"

#include <functional>
#include <optional>

namespace kova::ui {

class FlatButton;

class CertificateListViewController : public BaseTableViewController {
  Q_OBJECT
public:
  using FileChooser = std::function<QString(QWidget *parent)>;
  using PassphrasePrompt = std::function<std::optional<QString>(QWidget *parent, const QString &file)>;
  // Imports a PKCS #12 file: 0, or the store's status (-25293: wrong passphrase or not PKCS #12).
  using Installer = std::function<int(const QString &path, const QString &passphrase)>;
  // The entry's certificate is held by an inserted PIV card.
  using SmartCardCheck = std::function<bool(const QVariantMap &entry)>;
  // Runs on a worker: the entries for the criteria (empty: no filter).
  using CertificateSource = std::function<QVariantList(const QString &criteria)>;

  explicit CertificateListViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void didAddToWindowController() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void viewWillAppear() override;
  void selectionDidChange(std::int64_t row, std::int64_t column) override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;

  // Starts a load of the list; `loading()` is true until it is shown.
  void loadCertificates();
  bool loading() const { return loading_; }
  void addCertificateButtonAction();
  // Imports the file; false (banner shown) when the import fails.
  bool installCertificate(const QString &path, const QString &passphrase);
  void saveButtonAction();

  void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void setPassphrasePrompt(PassphrasePrompt prompt) { askPassphrase_ = std::move(prompt); }
  // The application's import (the manager's); unset: CertificatesManager's own.
  void setInstaller(Installer installer) { install_ = std::move(installer); }
  // Unset: no certificate counts as a smart-card one.
  void setSmartCardCheck(SmartCardCheck check) { isSmartCardOnPIVCard_ = std::move(check); }
  // Unset: CertificatesManager::filteredCertificates.
  void setCertificateSource(CertificateSource source) { source_ = std::move(source); }
  FlatButton *addCertificateButton() const { return addCertificateButton_; }

private:
  FlatButton *addCertificateButton_;
  FileChooser chooseFile_;
  PassphrasePrompt askPassphrase_;
  Installer install_;
  SmartCardCheck isSmartCardOnPIVCard_;
  CertificateSource source_;
  bool loading_ = false;
  int loadGeneration_ = 0;
};

class PageFactory;
// Registers the certificate list page ("CertificateListViewController"), importing through
// `installer` when given.
void registerCertificatePages(PageFactory &factory, CertificateListViewController::Installer installer = {},
                              CertificateListViewController::SmartCardCheck smartCardCheck = {});

// The prompts of a certificate import: the file (empty when none was chosen) and its passphrase
// (none when the user cancelled).
// The folder the certificate file dialog opens in: the user's Downloads when it exists, else home.
QString certificateDialogFolder();
QString chooseCertificateFile(QWidget *parent);
std::optional<QString> askCertificatePassphrase(QWidget *parent, const QString &file);
// Imports a PKCS #12 file into the store; on failure shows the "Failed to install certificate"
// banner through the host and answers false (nothing is added).
// `installer` imports instead of the store's own PKCS #12 import when given.
bool installCertificateFile(PageHost &host, const QString &path, const QString &passphrase,
                            const CertificateListViewController::Installer &installer = {});

// The text shown for an entry: the subject summary, else the common name, else the e-mail (each
// when not only blanks), else the user principal name when the entry has one, else "Unknown".
QString certificateDisplayName(const QVariantMap &entry);
// The display record of the certificate the VPN configuration uses, with its identity's keys;
// empty when none is configured.
QVariantMap configuredCertificateRecord(const app::ApplicationStateInfo *state);

} // namespace kova::ui

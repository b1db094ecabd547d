/*
 * Lists the certificates that match the connection profile, lets the user add one from a PKCS #12
 * file and saves the choice for the VPN connection. Each time the page enters its window,
 * loadCertificates filters on a pool thread and brings list and selection back to the main thread,
 * and a successful import runs the same load again. Save works from the selected row and first
 * opens the PIN page when the choice is a different smart-card certificate. The free functions for
 * naming, choosing and importing certificates do not need this page and also serve the
 * authentication page.
 */
#include "ui/certificates/certificate_list_view_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "platform/core/pool_task.h"
#include "profile/model/kova_profile.h"
#include "support/log/logger.h"
#include "ui/certificates/certificate_table_cell.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/controls/activity.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/pages/page_factory.h"
#include "support/common/page_input_keys.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>

namespace kova::ui {

namespace {
// An empty text counts as blank because the loop finds nothing to object to. Just spaces and tabs
// are skipped; a line break counts as content.
bool blank(const QString &text) {
  for (QChar c : text)
    if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
      return false;
  return true;
}
} // namespace

// Takes the first key whose value is not blank, in the order listed. With a subjectSummary of two
// spaces and a common name of "client-7", the result is "client-7".
QString certificateDisplayName(const QVariantMap &entry) {
  for (const char *key : {"subjectSummary", "CertificateInfoSubjectCommonName", "emailAddress"}) {
    const QString value = entry.value(QString::fromLatin1(key)).toString();
    if (!blank(value))
      return value;
  }
  const QString principal = QStringLiteral("userPrincipalName");
  // The last resort is not tested for blank text: if the key is present its value is returned even
  // when empty, and "Unknown" appears just when the key is absent. Callers must therefore be ready
  // for an empty name.
  return entry.contains(principal) ? entry.value(principal).toString() : localized("Unknown");
}

// Builds one record from two sources: the fields read from the certificate itself win, and the
// stored connection info fills the gaps. An empty map means that no certificate is configured or
// that there is no state, and saveButtonAction relies on that.
QVariantMap configuredCertificateRecord(const app::ApplicationStateInfo *state) {
  const std::optional<QVariantMap> info = state ? state->currentVPNConnectionCertificateInfo() : std::nullopt;
  if (!info)
    return {};
  const QByteArray der = info->value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray();
  QVariantMap record = CertificatesManager::displayRecordForCertificate(der);
  // The identity's own keys stand where the certificate gave none.
  for (auto it = info->cbegin(); it != info->cend(); ++it)
    if (!record.contains(it.key()))
      record.insert(it.key(), it.value());
  return record;
}

QString certificateDialogFolder() {
  // Where a certificate someone was sent usually is: Downloads, else the home folder (never
  // the folder the application happened to start in).
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // The platform can name a download folder that does not exist, so the path is checked before
  // use.
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) {
    return downloads;
  }
  return QDir::homePath();
}

// Returns an empty string when the dialog is cancelled, which callers take as the end of the
// action. The patterns are given in both cases because name filters can be case-sensitive.
QString chooseCertificateFile(QWidget *parent) {
  return QFileDialog::getOpenFileName(parent, localized("Choose a certificate"), certificateDialogFolder(),
                                      QStringLiteral("PKCS #12 (*.p12 *.pfx *.P12 *.PFX)"));
}

// The ok flag is what separates Cancel from an empty passphrase, as the text is empty in both
// cases. Cancel gives nullopt, while confirming an empty field gives an empty string that is
// passed on to the import.
std::optional<QString> askCertificatePassphrase(QWidget *parent, const QString &file) {
  bool ok = false;
  const QString text = QInputDialog::getText(parent, localized("Certificate passphrase"),
                                             localized("Passphrase for %1").arg(file), QLineEdit::Password, QString(),
                                             &ok);
  return ok ? std::optional<QString>(text) : std::nullopt;
}

// Imports through the given installer, or through CertificatesManager when none is set. Status 0
// means success and is left for the caller to announce; any other status is logged and shown here,
// so callers must not report the failure again.
bool installCertificateFile(PageHost &host, const QString &path, const QString &passphrase,
                            const CertificateListViewController::Installer &installer) {
  const int status = installer ? installer(path, passphrase) : CertificatesManager::importPKCS12File(path, passphrase);
  if (status == 0) {
    return true;
  }
  QVLOG(kLogError, kLogModuleProduct, "Certificate import failed, status %d", status);
  // This one status gets the passphrase or file format text. Others show their number: -50, for
  // instance, gives "The certificate could not be stored (status -50)."
  const QString description = status == -25293
                                  ? localized("The passphrase is wrong or the file is not a PKCS #12 file.")
                                  : localized("The certificate could not be stored (status %1).").arg(status);
  host.showMessageWithType(1, localized("Failed to install certificate"),
                           {{QStringLiteral("NSLocalizedDescription"), description},
                            {QStringLiteral("NSLocalizedRecoverySuggestion"), QString()}});
  return false;
}

CertificateListViewController::CertificateListViewController(const PageContext &context, QWidget *parent)
    : BaseTableViewController(context, parent) {
  addCertificateButton_ = new FlatButton(localized("Add Certificate"), this);
  addCertificateButton_->setObjectName(QStringLiteral("addCertificateButton"));
  addCertificateButton_->setAccessibleName(QStringLiteral("Add Certificate"));
  addCertificateButton_->setMinimumHeight(30);
  connect(addCertificateButton_, &QAbstractButton::clicked, this,
          &CertificateListViewController::addCertificateButtonAction);
  cellRegistry().registerCell(QStringLiteral("CertificateTableCellView"),
                              [](const Look &l) { return new CertificateTableCellView(l); });
  // The dialogs are stored as replaceable functions. No certificate source is set here, and while
  // source_ is empty loadCertificates asks CertificatesManager directly.
  chooseFile_ = chooseCertificateFile;
  askPassphrase_ = askCertificatePassphrase;
}

void CertificateListViewController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  // The button joins the layout here and not in the constructor, so it lands below whatever the
  // base class has placed by then.
  if (auto *outer = qobject_cast<QBoxLayout *>(layout())) {
    outer->addWidget(addCertificateButton_);
  }
  decorateControl(addCertificateButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
  tableView()->setAccessibleName(QStringLiteral("Certificates List"));
}

void CertificateListViewController::didAddToWindowController() {
  BaseTableViewController::didAddToWindowController();
  // Loading on each entry into the window picks up certificates added or removed since the last
  // showing.
  loadCertificates();
}

void CertificateListViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
}

void CertificateListViewController::viewWillAppear() {
  BaseTableViewController::viewWillAppear();
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Certificates List Page"));
  }
}

void CertificateListViewController::selectionDidChange(std::int64_t row, std::int64_t column) {
  BaseTableViewController::selectionDidChange(row, column);
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("selected cert"));
  }
}

// Reads the profile's criteria and the configured certificate on the main thread, then passes
// copies to the worker. Without a profile the criteria are empty. The overlay covers just the
// table, and loading_ stays true until the result of the newest load is applied.
void CertificateListViewController::loadCertificates() {
  const app::ApplicationStateInfo *state = appState();
  const profile::KovaProfilePtr profile = state ? state->currentConnectionProfile() : nullptr;
  const QString criteria =
      profile ? profile->getAttributeForKey(QStringLiteral("certificate_criteria")).toString() : QString();
  const QByteArray configured = configuredCertificateRecord(state).value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray();
  loading_ = true;
  startActivityOverlay(tableView(), 10);
  // Numbers the loads so that an overtaken one can be recognised. If an import starts load 5 while
  // load 4 is still running, the result of load 4 fails the comparison below and is dropped.
  const int generation = ++loadGeneration_;
  QPointer<CertificateListViewController> self(this);
  CertificateSource source = source_;
  kova::platform::startOnSharedPool([self, source, criteria, configured, generation] {
    const QVariantList list = source ? source(criteria) : CertificatesManager::filteredCertificates(criteria);
    // The configured certificate is chosen at each load; nothing when it is not listed.
    std::int64_t row = -1;
    // Without the empty check, an entry that lacks certificate bytes would equal an empty
    // configured value and be selected by mistake.
    for (qsizetype i = 0; !configured.isEmpty() && i < list.size(); ++i) {
      if (list.at(i).toMap().value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray() == configured) {
        row = i;
        break;
      }
    }
    // The application object receives the call because it outlives the page in normal use. The
    // page pointer is looked at just inside the queued call, on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, list, row, generation] {
          // A stale result returns before touching the overlay or loading_, as both now belong to
          // the newer load.
          if (!self || generation != self->loadGeneration_) {
            return;
          }
          self->setContentArray(list);
          self->tableView()->setSelectedRow(row);
          self->loading_ = false;
          stopActivityOverlay(self->tableView());
          self->reloadTable();
        },
        Qt::QueuedConnection);
  });
}

// Cancelling either dialog ends the action without a message. The list is loaded again just after
// a successful import, since a failed one has changed nothing to show.
void CertificateListViewController::addCertificateButtonAction() {
  const QString path = chooseFile_ ? chooseFile_(this) : QString();
  if (path.isEmpty()) {
    return;
  }
  const std::optional<QString> passphrase = askPassphrase_ ? askPassphrase_(this, path) : std::nullopt;
  if (!passphrase) {
    return;
  }
  if (installCertificate(path, *passphrase)) {
    loadCertificates();
  }
}

bool CertificateListViewController::installCertificate(const QString &path, const QString &passphrase) {
  return installCertificateFile(host(), path, passphrase, install_);
}

NavigationItemRef CertificateListViewController::leftNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] {
    // Nothing chosen here outlives Cancel.
    tableView()->setSelectedRow(-1);
    defaultCancelDismissAction();
  });
}

NavigationItemRef CertificateListViewController::rightNavigationItemInfo() {
  auto item = NavigationItemInfo::itemWithTitle(localized("Save"), QPixmap(), this, [this] { saveButtonAction(); });
  const app::ApplicationStateInfo *state = appState();
  const bool connected = state && state->isVPNConnected();
  const profile::KovaProfilePtr profile = state ? state->currentConnectionProfile() : nullptr;
  // Saving is blocked while the VPN is connected and when the profile locks its settings. With no
  // state or no profile neither reason applies, so the item is enabled. The tooltip explains the
  // connected case; a lock disables the item but keeps the normal text.
  item->bEnabled = !connected && !(profile && profile->lockdownAllSettings());
  item->toolTip = connected ? localized("Disconnect VPN to change certificate") : localized("Save VPN connection certificate");
  return item;
}

void CertificateListViewController::saveButtonAction() {
  const std::int64_t row = tableView()->selectedRow();
  // No selection is stored as -1, and a row may also lie beyond the current list. With 2 entries,
  // rows 0 and 1 pass; otherwise Save does nothing and the page stays open.
  if (row < 0 || row >= contentArray().size()) {
    return;
  }
  const QVariantMap entry = contentArray().value(static_cast<int>(row)).toMap();
  const QVariantMap configured = configuredCertificateRecord(appState());
  // Takes two key names because a list entry and the configured record can store the same fact
  // under different keys, as with the issuer below. Values are compared as text, and a missing key
  // reads as an empty string.
  const auto differs = [&](const char *entryKey, const char *configuredKey) {
    return entry.value(QLatin1String(entryKey)).toString() != configured.value(QLatin1String(configuredKey)).toString();
  };
  // Another card certificate than the configured one: its PIN is proven (and stored) first.
  const bool sameCertificate =
      !configured.isEmpty() && entry.value(QLatin1String(kova::pageinput::keyCertificateRef)) == configured.value(QLatin1String(kova::pageinput::keyCertificateRef));
  // The smart-card test is optional. When none has been set, or the entry is not on a card, this
  // is false and Save completes without the PIN page.
  const bool otherCard = isSmartCardOnPIVCard_ && isSmartCardOnPIVCard_(entry) && !sameCertificate &&
                         differs("serialNumber", "serialNumber") && differs("certificateIssuer", "IssuerCNName");
  if (otherCard) {
    // The PIN page finishes later, so the success dismissal moves into its callback and the return
    // below keeps it from also happening now. The guarded pointer covers the case that this page
    // is gone by then.
    QPointer<CertificateListViewController> self(this);
    presentViewController(QLatin1String(app::pages::kPINVerificationViewController),
                          {{QStringLiteral("keyCertCommonName"), entry.value(QStringLiteral("subjectSummary"))}},
                          Transition::FromTop, [self](const QVariant &) {
                            if (self) {
                              self->defaultSuccessDismissAction();
                            }
                          });
    return;
  }
  // A software key needs no grant here: the Secret Service item is the user's own and carries
  // no per-program access list.
  defaultSuccessDismissAction();
}

// Has to match the name registered in the constructor.
QString CertificateListViewController::cellClassForRow(int) { return QStringLiteral("CertificateTableCellView"); }

void CertificateListViewController::decorateTableCellView(BaseTableCellView *cell, int row) {
  cell->updateCellview(QVariantMap{{QLatin1String(keyInputAttributeCertificates), contentArray().value(row)}}, row);
}

void registerCertificatePages(PageFactory &factory, CertificateListViewController::Installer installer,
                              CertificateListViewController::SmartCardCheck smartCardCheck) {
  // The factory keeps this function and calls it later, so installer and smartCardCheck are
  // captured as copies. No parent is passed to the new page, which leaves its ownership to the
  // factory's side.
  factory.registerPage(QLatin1String(app::pages::kCertificateListViewController),
                       [installer, smartCardCheck](const PageContext &context) -> BaseViewController * {
                         auto *page = new CertificateListViewController(context);
                         // An empty function is not handed over, so the page keeps its own default
                         // for that step.
                         if (installer) page->setInstaller(installer);
                         if (smartCardCheck) page->setSmartCardCheck(smartCardCheck);
                         return page;
                       });
}

} // namespace kova::ui

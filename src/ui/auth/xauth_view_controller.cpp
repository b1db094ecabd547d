/*
 * Collects the user name and password or the client certificate that a VPN login needs and passes
 * it to AuthenticationActions or to the dismiss callback. The xauth type in the input attributes
 * picks one of three stacked areas: updateContainerView switches to it and clears or reloads its
 * content, then updateView fills in texts and sets the controls from the VPN state. Proceed and
 * the Return key both lead to connectVPNButtonAction, which validates and, for a certificate, goes
 * on to performDismissOperation. The table's selected row is shared state: loading sets it, button
 * enabling and submitting read it. Certificates are read on a pool thread, and a generation
 * counter lets just the newest load reach the table.
 */
#include "ui/auth/xauth_view_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "platform/core/pool_task.h"
#include "support/log/logger.h"
#include "ui/auth/authentication_lists.h"
#include "ui/auth/pin_verification_view_controller.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/certificates/certificate_table_cell.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/controls/activity.h"
#include "ui/onboarding/status_activity_view.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/view_animations.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>

namespace kova::ui {

namespace {

// These values arrive as the integer stored under keyInputAttributeXauthType, so they are part of
// the contract with whoever opens the page and cannot be renumbered here alone. Zero is left out
// on purpose of the lookup: a missing attribute reads as 0 and matches no mode.
enum : int { kModeCredentials = 1, kModeCertificate = 2, kModeToken = 3 };
constexpr unsigned kShakeSideways = 7;
constexpr unsigned kSpinnerStyle = 10;
const char kScreenName[] = "screenName";

QWidget *area(const char *name, QWidget *parent) {
  auto *w = new QWidget(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

} // namespace

// Installs working defaults for the file chooser, the passphrase prompt and the certificate
// source; the setters can replace each of them. The page keeps a reference to actions, not a copy,
// so that object must outlive the page.
XAuthViewController::XAuthViewController(const PageContext &context, AuthenticationActions &actions, QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions), chooseFile_(chooseCertificateFile),
      askPassphrase_(askCertificatePassphrase), certificates_([](const QString &criteria) {
        return CertificatesManager::filteredCertificates(criteria);
      }) {
  // The name must stay the same as the one cellClassForRow returns, because the table finds the
  // factory for its rows through it.
  cellRegistry().registerCell(QStringLiteral("CertificateTableCellView"),
                              [](const Look &l) { return new CertificateTableCellView(l); });
  decorativeHeadingLabel_ = new QLabel(this);
  setAccessibleRole(decorativeHeadingLabel_, QAccessible::Heading);
  decorativeHeadingLabel_->setObjectName(QStringLiteral("decorativeHeadingLabel"));
  decorativeHeadingLabel_->setAccessibleDescription(QStringLiteral("Heading"));
  decorativeSectionLabel_ = new QLabel(this);
  decorativeSectionLabel_->setObjectName(QStringLiteral("decorativeSectionLabel"));
  decorativeSectionLabel_->setAccessibleDescription(QStringLiteral("Section"));
  decorativeSectionLabel_->setWordWrap(true);

  xauthTypeParentView_ = new QStackedWidget(this);
  xauthTypeParentView_->setObjectName(QStringLiteral("xauthTypeParentView"));
  xauthPasswordView_ = area("xauthPasswordView", xauthTypeParentView_);
  xauthUsernameTF_ = new EditTextBox(xauthPasswordView_);
  xauthUsernameTF_->setObjectName(QStringLiteral("xauthUsernameTF"));
  xauthUsernameTF_->setAccessibleName(QStringLiteral("User name"));
  xauthPasswordTF_ = new SecureEditTextBox(xauthPasswordView_);
  xauthPasswordTF_->setObjectName(QStringLiteral("xauthPasswordTF"));
  xauthPasswordTF_->setAccessibleName(QStringLiteral("Password"));
  auto *passwordLayout = new QVBoxLayout(xauthPasswordView_);
  passwordLayout->addWidget(xauthUsernameTF_);
  passwordLayout->addWidget(xauthPasswordTF_);
  passwordLayout->addStretch(1);

  xauthCertificateView_ = area("xauthCertificateView", xauthTypeParentView_);
  auto *certificateLayout = new QVBoxLayout(xauthCertificateView_);
  certificateLayout->setContentsMargins(0, 0, 0, 0);
  certificateLayout->addWidget(tableView()); // the inherited table lives in the certificate area

  xauthTokenView_ = area("xauthTokenView", xauthTypeParentView_);
  xauthTokenTF_ = new EditTextBox(xauthTokenView_);
  xauthTokenTF_->setObjectName(QStringLiteral("xauthTokenTF"));
  xauthTokenTF_->setAccessibleName(QStringLiteral("Secure token"));
  secureTokenTipLabel_ = new QLabel(localized("Enter the code your token shows"), xauthTokenView_);
  secureTokenTipLabel_->setObjectName(QStringLiteral("secureTokenTipLabel"));
  secureTokenTipLabel_->setAccessibleDescription(QStringLiteral("Token hint"));
  auto *tokenLayout = new QVBoxLayout(xauthTokenView_);
  tokenLayout->addWidget(xauthTokenTF_);
  tokenLayout->addWidget(secureTokenTipLabel_);
  tokenLayout->addStretch(1);
  // Having the stack as parent does not make a widget one of its pages. Without addWidget,
  // setCurrentWidget in updateContainerView would have no page to switch to.
  for (QWidget *a : {xauthPasswordView_, xauthCertificateView_, xauthTokenView_}) {
    xauthTypeParentView_->addWidget(a);
  }

  connectVPNButton_ = new FlatButton(localized("Proceed"), this);
  connectVPNButton_->setObjectName(QStringLiteral("connectVPNButton"));
  connectVPNButton_->setAccessibleName(QStringLiteral("Proceed"));
  cancelButton_ = new FlatButton(localized("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
  waitActivity_ = new StatusActivityView(context.announcer, this);
  connect(connectVPNButton_, &QAbstractButton::clicked, this, &XAuthViewController::connectVPNButtonAction);
  connect(cancelButton_, &QAbstractButton::clicked, this, &XAuthViewController::cancelButtonAction);
  // The filter lets eventFilter see key presses before the fields do, which is how Return submits
  // the page. A new input field has to be added here and to the comparison in eventFilter.
  for (QLineEdit *field : {static_cast<QLineEdit *>(xauthUsernameTF_), static_cast<QLineEdit *>(xauthPasswordTF_),
                           static_cast<QLineEdit *>(xauthTokenTF_)}) {
    field->installEventFilter(this);
    field->setMinimumHeight(30);
  }

  // The page's layout comes from the base class and has to be a box layout by now, since
  // everything below is appended to it in display order.
  auto *outer = qobject_cast<QBoxLayout *>(layout());
  outer->setContentsMargins(30, 20, 30, 20);
  outer->setSpacing(10);
  outer->addWidget(decorativeHeadingLabel_);
  outer->addWidget(decorativeSectionLabel_);
  // The stretch factor of 1 gives spare height to the input area, so the headings and buttons keep
  // their natural height when the window grows.
  outer->addWidget(xauthTypeParentView_, 1);
  outer->addWidget(waitActivity_);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(cancelButton_);
  buttons->addWidget(connectVPNButton_);
  outer->addLayout(buttons);
}

// Shows the credentials area as a starting point; updateContainerView later switches to the area
// for the real mode. The direct viewWillLayout call applies fonts and colours at once instead of
// waiting for a first layout pass.
void XAuthViewController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  xauthUsernameTF_->setPlaceholderText(localized("Enter xauth username or email ID"));
  xauthPasswordTF_->setPlaceholderText(localized("Enter xauth password"));
  xauthTypeParentView_->setCurrentWidget(xauthPasswordView_);
  tableView()->setAccessibleName(QStringLiteral("Certificates"));
  setTitleEx(connectVPNButton_, localized("Proceed"));
  for (FlatButton *b : {connectVPNButton_, cancelButton_}) {
    b->setMinimumHeight(30);
  }
  viewWillLayout();
  enableBasicControls();
}

void XAuthViewController::viewWillLayout() {
  BaseTableViewController::viewWillLayout();
  decorateControl(decorativeHeadingLabel_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(10), 0, QColor(), 0);
  decorateControl(decorativeSectionLabel_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(12), 0, QColor(), 0);
  for (QWidget *field : {static_cast<QWidget *>(xauthUsernameTF_), static_cast<QWidget *>(xauthPasswordTF_),
                         static_cast<QWidget *>(xauthTokenTF_)}) {
    decorateControl(field, look().tabSelectionColor(), look().kovaTitleColor(), fontWithControlTextStyle(6), 2,
                    colors::grayLabelColor(), 0.2);
  }
  decorateControl(secureTokenTipLabel_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(2), 2,
                  colors::grayLabelColor(), 0.2);
  decorateControl(connectVPNButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(cancelButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
}

void XAuthViewController::viewWillAppear() {
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting XAuth View"));
  }
  if (QWidget *w = window()) {
    w->activateWindow();
  }
}

// Raises the window before moving the focus. A null result from initialFocusWidget leaves the
// focus where it is.
void XAuthViewController::viewDidAppear() {
  if (QWidget *w = window()) {
    w->raise();
  }
  // Typing starts where something is missing, with or without a screen reader (which reads
  // the focused field).
  if (QWidget *field = initialFocusWidget()) {
    field->setFocus(Qt::OtherFocusReason);
  }
}

QWidget *XAuthViewController::initialFocusWidget() {
  switch (xauthType()) {
  case kModeCredentials:
    return xauthUsernameTF_->text().isEmpty() ? static_cast<QWidget *>(xauthUsernameTF_)
                                              : static_cast<QWidget *>(xauthPasswordTF_);
  case kModeToken:
    return xauthTokenTF_;
  default:
    return BaseTableViewController::initialFocusWidget();
  }
}

// Reads the mode from the input attributes on each call instead of caching it, so it changes as
// soon as new attributes are stored. An absent or non-numeric value gives 0, which callers handle
// as an unknown mode.
int XAuthViewController::xauthType() const {
  return inputAttributes().value(QLatin1String(keyInputAttributeXauthType)).toInt();
}

void XAuthViewController::didAddToWindowController() {
  BaseTableViewController::didAddToWindowController();
  // Clearing the old row matters for more than looks: updateView looks for the configured
  // certificate just while no row is selected, so a leftover row would block that preselection.
  tableView()->setSelectedRow(kNotFound);
  // The list's criteria follow this showing's road, not the last one's.
  isConnectingToVPN_ = inputAttributes().contains(QLatin1String(keyAddressName));
  updateContainerView();
  const QString address = inputAttributes().value(QLatin1String(keyAddressName)).toString();
  decorativeHeadingLabel_->setText(isConnectingToVPN_ ? connectingHeading(address)
                                                      : QStringLiteral("Create VPN Connection"));
  // Presence of the prompt key counts, even if its text is empty. The flag makes updateView keep
  // the fields open while the VPN is connecting, because the gateway is then waiting for this
  // answer.
  isXauthFromCallBack_ = inputAttributes().contains(QLatin1String(keyInputAttributeXAuthMessage));
}

void XAuthViewController::setInputAttributes(const QVariantMap &input) {
  // The old mode has to be read before the base class takes the new attributes, otherwise both
  // sides of the comparison below would be the same. Going from mode 1 to mode 2, for example,
  // gives before = 1 and xauthType() = 2, so the certificate area is shown and its list loaded.
  const int before = xauthType();
  BaseTableViewController::setInputAttributes(input);
  isConnectingToVPN_ = input.contains(QLatin1String(keyAddressName));
  // An unchanged mode keeps the current area and whatever was typed in it. Input that carries a
  // screen name does not switch here either; the area is then chosen when the page is added to its
  // window.
  if (xauthType() != before && !input.contains(QLatin1String(kScreenName))) {
    updateContainerView();
  }
}

// Switches the visible area and drops its old secret: password and token are cleared, while the
// user name stays so it need not be typed again. Certificate mode starts a new asynchronous load,
// so isConnectingToVPN_ must be up to date before this is called. An unknown mode, such as 0 for a
// missing attribute, is reported and the visible area stays as it was.
void XAuthViewController::updateContainerView() {
  switch (xauthType()) {
  case kModeCredentials:
    xauthTypeParentView_->setCurrentWidget(xauthPasswordView_);
    xauthPasswordTF_->clear();
    break;
  case kModeCertificate:
    xauthTypeParentView_->setCurrentWidget(xauthCertificateView_);
    updateCertificateList();
    break;
  case kModeToken:
    xauthTypeParentView_->setCurrentWidget(xauthTokenView_);
    xauthTokenTF_->clear();
    break;
  default:
    reportProgrammingError(QStringLiteral("Invalid xauth type - %1").arg(xauthType()));
  }
}

// Works in two steps: the mode decides texts and content, then the VPN state decides the spinner
// and which controls accept input. The second step must come last, because enableBasicControls and
// disableBasicControls overrule the button state set by the first. With a null state the page
// behaves as if disconnected.
void XAuthViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  const int mode = xauthType();
  if (mode == kModeCertificate) {
    connectVPNButton_->setEnabled(!contentArray().isEmpty());
    decorativeSectionLabel_->setText(localized("Select a certificate"));
    // A row that is already selected is left alone, so a state update does not undo the user's
    // choice. The search stops at the first entry whose certificate bytes equal the configured
    // ones, and no match leaves the table without a selection.
    if (tableView()->selectedRow() == kNotFound) {
      const QByteArray configured = configuredCertificate();
      for (qsizetype i = 0; !configured.isEmpty() && i < contentArray().size(); ++i) {
        if (contentArray().at(i).toMap().value(QLatin1String(keyCertificateRef)).toByteArray() == configured) {
          tableView()->setSelectedRow(i);
          break;
        }
      }
    }
    reloadTable();
  } else if (mode == kModeToken) {
    xauthTokenTF_->setText(inputAttributes().value(QLatin1String(keyInputAttributeToken)).toString());
    decorativeSectionLabel_->setText(localized("Enter the secure token"));
  } else if (mode == kModeCredentials) {
    const QString user = inputAttributes().value(QLatin1String(keyInputAttributeUsername)).toString();
    // An empty attribute must not wipe a name the user has already typed, so the field is written
    // just when there is something to put in.
    if (!user.isEmpty()) {
      xauthUsernameTF_->setText(user);
    }
    decorativeSectionLabel_->setText(localized("Enter user credentials"));
    const QVariant prompt = inputAttributes().value(QLatin1String(keyInputAttributeXAuthMessage));
    if (prompt.isValid()) {
      // The gateway's prompt replaces the default text set above. Line breaks become spaces, so a
      // prompt of two lines, "Enter code" and "from token", is shown as "Enter code from token"
      // and the label wraps it by its own width.
      decorativeSectionLabel_->setText(prompt.toString().split(QLatin1Char('\n')).join(QLatin1Char(' ')));
    }
  }
  const VpnState vpn = state ? state->vpnStatus() : VpnState::Disconnected;
  switch (vpn) {
  case VpnState::Invalid:
  case VpnState::Disconnected:
    waitActivity_->stopActivity();
    setTitleEx(connectVPNButton_, localized("Proceed"));
    enableBasicControls();
    break;
  case VpnState::Connecting:
    // While the VPN is connecting there are two cases. If the gateway has asked for credentials,
    // the attempt is waiting for the user, so the fields must be usable; otherwise, or once the
    // answer was sent and the flag cleared, the page shows progress and blocks input.
    if (isXauthFromCallBack_) {
      waitActivity_->stopActivity();
      setTitleEx(connectVPNButton_, localized("Proceed"));
      enableBasicControls();
    } else {
      waitActivity_->startActivityWithStyle(kSpinnerStyle, localized("Connecting... please wait"));
      disableBasicControls();
    }
    break;
  case VpnState::Connected:
    pushViewController(QLatin1String(app::pages::kVPNConnectionViewController), {}, Transition::FromRight);
    waitActivity_->stopActivity();
    setTitleEx(connectVPNButton_, localized("Proceed"));
    break;
  case VpnState::Disconnecting:
    waitActivity_->startActivityWithStyle(kSpinnerStyle, localized("Disconnecting... please wait"));
    disableBasicControls();
    break;
  }
}

// A page opened with a screen name gets no right item. Certificate mode offers adding a
// certificate; the other modes keep the base item but disable it, and the null test is needed
// because the base may supply none.
NavigationItemRef XAuthViewController::rightNavigationItemInfo() {
  if (inputAttributes().contains(QLatin1String(kScreenName))) {
    return nullptr;
  }
  if (xauthType() == kModeCertificate) {
    auto item = NavigationItemInfo::itemWithTitle(QStringLiteral("K"), QPixmap(), this, [this] { addCertificateButtonAction(); });
    item->toolTip = localized("Add Certificate");
    return item;
  }
  NavigationItemRef item = BaseTableViewController::rightNavigationItemInfo();
  if (item) {
    item->bEnabled = false;
  }
  return item;
}

QString XAuthViewController::cellClassForRow(int) { return QStringLiteral("CertificateTableCellView"); }

// An out-of-range row gives an empty map, which has no certificate key, so the cell is left
// untouched instead of being filled with blank data. The entry is wrapped under
// keyInputAttributeCertificates because that is the shape in which it is handed to the cell.
void XAuthViewController::decorateTableCellView(BaseTableCellView *cell, int row) {
  const QVariantMap entry = contentArray().value(row).toMap();
  if (!entry.contains(QLatin1String(keyCertificateRef))) {
    return;
  }
  cell->updateCellview(QVariantMap{{QLatin1String(keyInputAttributeCertificates), entry}}, row);
}

bool XAuthViewController::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress &&
      (watched == xauthUsernameTF_ || watched == xauthPasswordTF_ || watched == xauthTokenTF_)) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Key_Return is the main key and Key_Enter the one on the number pad. Returning true consumes
    // the press even when connectVPNButtonAction refuses it because the button is disabled or the
    // input is incomplete.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      connectVPNButtonAction();
      return true;
    }
  }
  return BaseTableViewController::eventFilter(watched, event);
}

// Gives the certificate bytes of the current connection, or an empty array when there is no state
// or no certificate. Callers must treat empty as "nothing to look for" and not compare with it.
QByteArray XAuthViewController::configuredCertificate() const {
  const app::ApplicationStateInfo *state = appState();
  const std::optional<QVariantMap> info = state ? state->currentVPNConnectionCertificateInfo() : std::nullopt;
  return info ? info->value(QLatin1String(keyCertificateRef)).toByteArray() : QByteArray();
}

// Gathers profile, criteria and configured certificate on the main thread and gives the worker its
// own copies, so the worker never reads page or application state. The result returns through
// certificateLoadingDidFinish, which ends the overlay started here.
void XAuthViewController::updateCertificateList() {
  loading_ = true;
  startActivityOverlay(this, kSpinnerStyle);
  const app::ApplicationStateInfo *state = appState();
  const profile::KovaProfilePtr profile = state ? state->currentConnectionProfile() : nullptr;
  // While a gateway is being set up no criteria apply.
  const QString criteria = !isConnectingToVPN_ && profile
                               ? profile->getAttributeForKey(QStringLiteral("certificate_criteria")).toString()
                               : QString();
  const QByteArray configured = configuredCertificate();
  // Each load takes the next number, and a result is used just if its number is still current. If
  // load 2 starts while load 1 is running and load 1 finishes late, 1 != 2 drops its list, so it
  // can neither overwrite the newer one nor end the overlay early.
  const int generation = ++loadGeneration_;
  QPointer<XAuthViewController> self(this);
  CertificateSource source = certificates_;
  kova::platform::startOnSharedPool([self, source, criteria, configured, generation] {
    const QVariantList list = source ? source(criteria) : QVariantList();
    std::int64_t row = kNotFound;
    // The empty check is part of the matching rule: an entry without a certificate key also reads
    // as an empty array and would otherwise count as the configured one.
    for (qsizetype i = 0; !configured.isEmpty() && i < list.size(); ++i) {
      if (list.at(i).toMap().value(QLatin1String(keyCertificateRef)).toByteArray() == configured) {
        row = i;
        break;
      }
    }
    // Posted to the application object because the page may be destroyed while the worker runs.
    // The queued call runs on the application object's thread, and just there is the guarded
    // pointer tested and used.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, list, row, generation] {
          if (self && generation == self->loadGeneration_) {
            self->certificateLoadingDidFinish(list, row);
          }
        },
        Qt::QueuedConnection);
  });
}

// Runs on the main thread for the current load. The selection is replaced by the configured
// certificate's row, or by none, so a row picked during loading does not survive. updateView comes
// last because the Proceed button depends on the new list and selection.
void XAuthViewController::certificateLoadingDidFinish(const QVariantList &list, std::int64_t selectRow) {
  tableView()->setSelectedRow(selectRow);
  setContentArray(list);
  loading_ = false;
  stopActivityOverlay(this);
  reloadTable();
  // An empty list is reported to the user but still counts as a finished load. If the error lookup
  // yields nothing, the message appears without details.
  if (list.isEmpty()) {
    const auto error = QVError::errorWithCode(-10);
    host().showMessageWithType(1, localized("No certificate found in keychain"), error ? error->userInfo : QVariantMap());
  }
  updateView(appState());
}

// Just credentials are checked here; for the other modes it returns true, and a missing
// certificate choice is caught by selectedEntry. Fields are tested in order and the first empty
// one is shaken and named, so with both empty the user hears about the user name first. Spaces
// count as input.
bool XAuthViewController::validateUserInput() {
  if (xauthType() != kModeCredentials) {
    return true;
  }
  for (auto [field, text] : {std::pair<QLineEdit *, const char *>{xauthUsernameTF_, "Enter the username"},
                             std::pair<QLineEdit *, const char *>{xauthPasswordTF_, "Enter the password"}}) {
    if (field->text().isEmpty()) {
      performShakeAnimation(field, kShakeSideways);
      host().showMessageWithType(1, localized("Invalid user input"),
                                 {{QLatin1String(NSLocalizedDescriptionKey), localized(text)}});
      return false;
    }
  }
  return true;
}

// Checks the row against the current list, since a selection can be absent or no longer fit after
// a reload. With 3 entries, rows 0 to 2 give a copy of the entry and row 3 gives nullopt.
std::optional<QVariantMap> XAuthViewController::selectedEntry() const {
  const std::int64_t row = tableView()->selectedRow();
  if (row == kNotFound || row < 0 || row >= contentArray().size()) {
    return std::nullopt;
  }
  return contentArray().at(int(row)).toMap();
}

void XAuthViewController::connectVPNButtonAction() {
  // The Return key arrives here without passing through the button, so the enabled state has to be
  // tested explicitly. This keeps a second submit out while the page is busy.
  if (!connectVPNButton_->isEnabled() || !validateUserInput()) {
    return;
  }
  const int mode = xauthType();
  if (mode == kModeCredentials) {
    actions_.handleNewXAuthUserCredentials(xauthUsernameTF_->text(), xauthPasswordTF_->text());
    if (inputAttributes().contains(QLatin1String(keyInputAttributeXAuthMessage))) {
      // The gateway's question is now answered. Clearing the flag makes the next updateView in the
      // connecting state show progress instead of opening the fields again.
      isXauthFromCallBack_ = false;
      waitActivity_->startActivityWithStyle(kSpinnerStyle, localized("Connecting... please wait"));
      disableBasicControls();
    }
    dismissViewControllerWithAnimation(Transition::FromTop);
    return;
  }
  if (mode != kModeCertificate) {
    reportProgrammingError(QStringLiteral("Xauth type not supported"));
    return;
  }
  const std::optional<QVariantMap> entry = selectedEntry();
  if (!entry) {
    return;
  }
  const QString name = certificateDisplayName(*entry);
  // certificateDisplayName falls back to a localized "Unknown", so an empty name normally means
  // the entry has a userPrincipalName with no text.
  if (name.isEmpty()) {
    QVLOG(kLogDebug, kLogModuleProduct, "NO Common Name for selected Certificate");
  } else {
    QVLOG(kLogDebug, kLogModuleProduct, "Selected Certificate Common Name = %s", qPrintable(name));
  }
  if (inputAttributes().value(QLatin1String(keyInputAttributeShowPinUIIfRequired)).toBool()) {
    // The PIN check reports through a callback, and the page may be closed before that happens.
    // The guarded pointer turns a late callback into a no-op.
    QPointer<XAuthViewController> self(this);
    runSavedPinCheck(*this, actions_, *entry, [self] {
      if (self) {
        self->performDismissOperation();
      }
    });
    return;
  }
  performDismissOperation();
}

// Delivers the selected entry along one of two routes. During gateway setup the page closes and
// the dismiss callback receives the entry; otherwise the entry goes to the VPN actions, and this
// method does not close the page itself.
void XAuthViewController::performDismissOperation() {
  const std::optional<QVariantMap> entry = selectedEntry();
  if (!entry) {
    return;
  }
  if (isConnectingToVPN_) {
    // The callback is copied before the page is dismissed, so delivering the result does not
    // depend on what dismissal does to the stored one.
    const ResultCallback done = dismissCallback();
    dismissViewControllerWithAnimation(Transition::FromTop);
    if (done) {
      done(*entry);
    }
    return;
  }
  actions_.handleNewXAuthCertificate(*entry);
}

// Undoes what the page may have set going: accepted certificates are cleared and a connection
// attempt is stopped, but just while it is still connecting, so an established VPN stays up.
void XAuthViewController::cancelButtonAction() {
  actions_.clearAcceptedCertifcates();
  const app::ApplicationStateInfo *state = appState();
  if (state && state->vpnStatus() == VpnState::Connecting) {
    actions_.stopVPNConnection();
  }
  // Must precede enableBasicControls, which in certificate mode reads the selection to enable
  // Proceed and to announce a chosen certificate.
  tableView()->setSelectedRow(kNotFound);
  // Nothing stays busy behind a closed page.
  waitActivity_->stopActivity();
  enableBasicControls();
  const ResultCallback done = dismissCallback();
  dismissViewControllerWithAnimation(Transition::FromTop);
  if (isConnectingToVPN_ && done) {
    // An invalid QVariant stands for cancellation, in contrast to the entry map that
    // performDismissOperation delivers.
    done(QVariant());
  }
}

void XAuthViewController::addCertificateButtonAction() {
  const QString path = chooseFile_ ? chooseFile_(this) : QString();
  if (path.isEmpty()) {
    return;
  }
  // A missing value means the prompt was cancelled and ends the action. An empty passphrase is a
  // real answer and is tried on the file.
  const std::optional<QString> passphrase = askPassphrase_ ? askPassphrase_(this, path) : std::nullopt;
  if (passphrase) {
    installCertificateFromPath(path, *passphrase);
  }
}

// installCertificateFile has already told the user about a failure, so returning quietly is
// enough. After success the list is loaded again, which also resets the selection to the
// configured certificate.
void XAuthViewController::installCertificateFromPath(const QString &path, const QString &passphrase) {
  if (!installCertificateFile(host(), path, passphrase)) {
    return;
  }
  host().showMessageWithType(4, localized("Certificate installed successfully"), {});
  updateCertificateList();
}

void XAuthViewController::enableBasicControls() {
  for (QWidget *field : {static_cast<QWidget *>(xauthUsernameTF_), static_cast<QWidget *>(xauthPasswordTF_),
                         static_cast<QWidget *>(xauthTokenTF_)}) {
    field->setEnabled(true);
  }
  if (xauthType() != kModeCertificate) {
    connectVPNButton_->setEnabled(true);
    return;
  }
  // In certificate mode Proceed needs a selected row, not just a filled list.
  const bool chosen = tableView()->selectedRow() != kNotFound;
  connectVPNButton_->setEnabled(chosen);
  if (chosen && context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("selected cert"));
  }
}

// The Cancel button is left out so that the user can still stop a running connection attempt.
void XAuthViewController::disableBasicControls() {
  for (QWidget *w : {static_cast<QWidget *>(xauthUsernameTF_), static_cast<QWidget *>(xauthPasswordTF_),
                     static_cast<QWidget *>(xauthTokenTF_), static_cast<QWidget *>(connectVPNButton_)}) {
    w->setEnabled(false);
  }
}

} // namespace kova::ui

/*
 * Fills the four tabs of the settings page (network details, profiles, logs, about) and registers
 * them, the log-sending page and the settings page itself with the page factory. The first three
 * are tables: updateView re-reads the application state and SettingsActions, stores the rows or
 * values, and reloads, after which the cells are filled row by row. Button presses go out through
 * SettingsActions, and their results return by callback or with a later updateView. Slow lookups
 * run on a thread pool and post their result back to the main thread, where the pages are touched.
 * Update checks share one process-wide flag and list of waiting views.
 */
#include "ui/settings/settings_tabs.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "platform/core/pool_task.h"
#include "profile/model/kova_profile.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"
#include "ui/auth/profile_summary_cell.h"
#include "ui/controls/activity.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/pages/page_factory.h"
#include "ui/settings/send_logs_view_controller.h"
#include "ui/settings/setting_view_controller.h"

#include <QPointer>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include <utility>

namespace kova::ui {

namespace {

// Counterpart of stateVariant: the two must agree on const void * as the stored type. A QVariant
// holding something else yields a null pointer, which lockedDown treats as not locked.
const app::ApplicationStateInfo *stateOf(const QVariant &v) {
  return static_cast<const app::ApplicationStateInfo *>(v.value<const void *>());
}

// lockDownAllControls takes a QVariant, so the state travels as a bare address. Nothing is copied
// or owned: the variant may be used just as long as the state object lives.
QVariant stateVariant(const app::ApplicationStateInfo *state) {
  return QVariant::fromValue(static_cast<const void *>(state));
}

// Lockdown is a property of the current connection profile. With no state or no current profile
// the answer is false, so the controls keep whatever the caller has set.
bool lockedDown(const app::ApplicationStateInfo *state) {
  if (!state) {
    return false;
  }
  const profile::KovaProfilePtr profile = state->currentConnectionProfile();
  return profile && profile->lockdownAllSettings();
}

// The announcer is optional in a page context; without one the text is dropped silently.
void announce(const PageContext &context, const QString &text) {
  if (context.announcer) {
    context.announcer->postAccessibilityNotification(text);
  }
}

} // namespace

// ---------------------------------------------------------------- Network

NetworkSettingsTabController::NetworkSettingsTabController(const PageContext &context, SettingsActions &actions,
                                                           QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions) {}

// These strings do triple duty: they are the table's row objects, the keys into networkInfo_ and
// values_, and the text handed to localized(). The first four must match the keys of
// networkInfoForPrimaryInterface letter for letter, and four of the others are compared literally
// further down. A changed spelling shows up as an empty row, not as an error.
QStringList NetworkSettingsTabController::rowKeys() {
  return {QStringLiteral("SSID"),
          QStringLiteral("Connection Type"),
          QStringLiteral("Connection Speed"),
          QStringLiteral("Local IP"),
          QStringLiteral("Assigned IP"),
          QStringLiteral("Remote Server IP Address"),
          QStringLiteral("VPN Packet Sent/Received"),
          QStringLiteral("Last Successful Logon")};
}

// The rows are fixed here once and hold keys, not values. Later updates change values_ alone and
// reload, so the order of rowKeys() is the order on screen.
void NetworkSettingsTabController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  QVariantList rows;
  for (const QString &key : rowKeys()) {
    rows.push_back(key);
  }
  setContentArray(rows);
  tableView()->setAccessibleName(QStringLiteral("Network Details"));
  decorateView(this, Qt::white, 0, QColor(), 0);
}

void NetworkSettingsTabController::didAddToWindowController() {
  BaseTableViewController::didAddToWindowController();
  // The snapshot replaces the whole map, so a remote address found on an earlier visit goes too.
  // Until the lookup started below delivers, that key is missing and updateView stores an empty
  // value for it, which is what makes the row show its spinner.
  networkInfo_ = actions_.networkInfoForPrimaryInterface();
  updateRemoteServerIP();
}

void NetworkSettingsTabController::viewDidAppear() {
  announce(context_, QStringLiteral("Selected Network Tab"));
  // Redraws from the values_ gathered by the last updateView; nothing is fetched again here.
  reloadTable();
}

// Finds the remote address without blocking the page. The gateway is read here, on the main
// thread, and handed to the pool task by value. The task also holds a plain pointer to the actions
// object, which therefore has to outlive it; the page itself may go away in the meantime.
void NetworkSettingsTabController::updateRemoteServerIP() {
  const app::ApplicationStateInfo *state = appState();
  const profile::KovaProfilePtr profile = state ? state->currentConnectionProfile() : nullptr;
  Q_UNUSED(profile);
  const QString gateway = actions_.defaultGatewayAddress();
  QPointer<NetworkSettingsTabController> self(this);
  SettingsActions *actions = &actions_;
  QThreadPool::globalInstance()->start([self, actions, gateway] {
    // A single space stands for "nothing to look up". It is not empty, so decorateTableCellView
    // takes it as an answer and stops the spinner, while the row still looks blank.
    QString result = QStringLiteral(" ");
    if (!gateway.isEmpty()) {
      result = actions->destinationAddressForHost(gateway);
    }
    // The result is queued to the application object, not to the page, because the page may be
    // gone by then. The page pointer is tested inside the queued block, on the thread that owns
    // the widgets, so it cannot be destroyed between the test and its use.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, result] {
          if (!self) {
            return;
          }
          // The address goes into networkInfo_ and not straight into values_, since updateView
          // rebuilds values_ from its sources and would overwrite it.
          self->networkInfo_.insert(QStringLiteral("Remote Server IP Address"), result);
          self->updateView(self->appState());
        },
        Qt::QueuedConnection);
  });
}

// Recomputes the value for each key on every call and stores it even when empty. That is how an
// assigned address or packet count disappears once the state no longer supplies it.
void NetworkSettingsTabController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  for (const QString &key : rowKeys()) {
    QString value;
    if (key == QLatin1String("Assigned IP")) {
      value = state ? state->vpnAssignedIPAddress() : QString();
    } else if (key == QLatin1String("VPN Packet Sent/Received")) {
      // Counts are shown just while connected; otherwise the value stays empty. With 120 sent and
      // 95 received the row reads "120/95".
      if (state && state->isVPNConnected()) {
        const auto stats = state->vpnSessionStats();
        value = QStringLiteral("%1/%2").arg(stats.sent).arg(stats.rcvd);
      }
    } else if (key == QLatin1String("Last Successful Logon")) {
      value = state ? state->lastlogon() : QString();
    } else {
      // Covers the interface values and the looked-up remote address. A key missing from the map
      // gives an invalid variant, whose string is empty.
      value = networkInfo_.value(key).toString();
    }
    values_.insert(key, value);
  }
  reloadTable();
}

// decorateTableCellView casts to this class, so the two have to change together.
QString NetworkSettingsTabController::cellClassForRow(int) { return QStringLiteral("TwoColumnTableCellView"); }

// Runs for a row after the table has been reloaded, and takes its value from values_ by key. A row
// outside the content gives an empty key and so an empty value.
void NetworkSettingsTabController::decorateTableCellView(BaseTableCellView *cell, int row) {
  auto *twoColumns = qobject_cast<TwoColumnTableCellView *>(cell);
  const QString key = contentArray().value(row).toString();
  if (!twoColumns) {
    reportProgrammingError(QStringLiteral("Invalid row type class. Row type should be SectionRow or TwoColumnRow"));
    return;
  }
  const QString value = values_.value(key);
  twoColumns->updateCellview(QStringList{localized(key.toUtf8().constData()), value}, row);
  QLabel *valueLabel = twoColumns->column2Label();
  // An empty remote address means the lookup has not delivered yet, so the value label carries a
  // spinner. The check for an existing one matters because each reload comes through here and
  // would otherwise start another. The other branch takes the spinner away when the address
  // arrives or the label serves a different row.
  if (key == QLatin1String("Remote Server IP Address") && value.isEmpty()) {
    if (!activitySpinnerOf(valueLabel)) {
      startActivity(valueLabel, 5);
    }
  } else if (activitySpinnerOf(valueLabel)) {
    stopActivity(valueLabel);
  }
  // The spoken form replaces the raw value for screen readers, both on the label and on the row.
  // The row's name joins title and value, so "SSID" and "Home" are read as "SSID Home".
  const QString spoken = spokenValue(value);
  valueLabel->setAccessibleName(spoken);
  twoColumns->setAccessibleName(QStringLiteral("%1 %2").arg(twoColumns->column1Label()->text(), spoken));
}

// ---------------------------------------------------------------- VPN Profiles

VPNProfilesSettingsTabController::VPNProfilesSettingsTabController(const PageContext &context,
                                                                   SettingsActions &actions,
                                                                   AuthenticationActions &authentication,
                                                                   QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions) {
  // The name must equal what cellClassForRow returns, or the table cannot find this maker. The
  // authentication object is captured by reference and used whenever a cell is made, so it has to
  // live as long as this page's registry.
  cellRegistry().registerCell(QStringLiteral("VPNProfileInfoTableCellView"),
                              [this, &authentication](const Look &cellLook) -> BaseTableCellView * {
                                return new VPNProfileInfoTableCellView(cellLook, host(), authentication,
                                                                       context_.announcer);
                              });
  // The widgets are created here but put into the layout in awakeFromNib, after the base class has
  // run its own part.
  decorativeHeaderLabel_ = new QLabel(localized("VPN Profiles"), this);
  decorativeHeaderLabel_->setObjectName(QStringLiteral("decorativeHeaderLabel"));
  clearVPNProfilesButton_ = new FlatButton(localized("Clear Profiles"), this);
  clearVPNProfilesButton_->setObjectName(QStringLiteral("clearVPNProfilesButton"));
  clearVPNProfilesButton_->setAccessibleName(QStringLiteral("Clear Profiles"));
  refreshProfileButton_ = new FlatButton(localized("Refresh Profile"), this);
  refreshProfileButton_->setObjectName(QStringLiteral("refreshProfileButton"));
  refreshProfileButton_->setAccessibleName(QStringLiteral("Refresh Profile"));
  for (FlatButton *b : {clearVPNProfilesButton_, refreshProfileButton_}) {
    b->setMinimumHeight(30);
  }
  connect(clearVPNProfilesButton_, &QAbstractButton::clicked, this,
          &VPNProfilesSettingsTabController::clearProfilesButtonAction);
  connect(refreshProfileButton_, &QAbstractButton::clicked, this,
          &VPNProfilesSettingsTabController::refreshProfileButtonAction);
}

void VPNProfilesSettingsTabController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  // The header goes in at index 0, above what the base class placed, and the button row is
  // appended below it. If the page's layout is not a box layout, the widgets are styled but stay
  // outside it.
  auto *outer = qobject_cast<QBoxLayout *>(layout());
  if (outer) {
    outer->insertWidget(0, decorativeHeaderLabel_);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(clearVPNProfilesButton_);
    buttons->addWidget(refreshProfileButton_);
    outer->addLayout(buttons);
  }
  decorateControl(decorativeHeaderLabel_, Qt::transparent, Qt::black, fontWithControlTextStyle(4), 0, QColor(), 0);
  decorateControl(clearVPNProfilesButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
  decorateControl(refreshProfileButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
  // Off (no tunnel to refresh through): the appearance's grey, readable on the dark page too.
  for (FlatButton *b : {clearVPNProfilesButton_, refreshProfileButton_})
    b->setDisabledTitleColor(look().elephantGrayColor());
}

void VPNProfilesSettingsTabController::viewDidAppear() { announce(context_, QStringLiteral("Selected Profile Tab")); }

// The order of the calls counts. The connection first decides whether profiles may be cleared,
// then lockdown may take that away. For the refresh button, the tunnel status sets the base state
// and the refresh status then adjusts it; swapping those two would let the base state overwrite
// the finer one.
void VPNProfilesSettingsTabController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  const bool connected = state && state->isVPNConnected();
  clearVPNProfilesButton_->setEnabled(!connected);
  clearVPNProfilesButton_->setToolTip(connected ? localized("Disconnect VPN to clear profile")
                                                : localized("Deletes all VPN profiles and configurations"));
  // The list is read anew on each update, so cleared or refreshed profiles show without separate
  // bookkeeping.
  setContentArray(actions_.kovaProfiles());
  reloadTable();
  tableView()->setAccessibleName(QStringLiteral("VPNProfile Details"));
  lockDownAllControls(stateVariant(state));
  updateRefreshProfileButtonStatus();
  updateRefreshButtonActivity();
}

// Can switch the clear button off but not on, so it relies on updateView having set the button
// just before. The refresh button is left alone.
void VPNProfilesSettingsTabController::lockDownAllControls(const QVariant &state) {
  if (lockedDown(stateOf(state))) {
    clearVPNProfilesButton_->setEnabled(false);
  }
}

// A missing state counts as Invalid. Besides disabling the button, the states without a tunnel
// must stop its spinner here, because updateRefreshButtonActivity returns early for them and a
// spinner left by a dropped connection would keep turning.
void VPNProfilesSettingsTabController::updateRefreshProfileButtonStatus() {
  const app::ApplicationStateInfo *state = appState();
  const VpnState vpn = state ? state->vpnStatus() : VpnState::Invalid;
  switch (vpn) {
  case VpnState::Invalid:
  case VpnState::Disconnected:
  case VpnState::Connecting:
  case VpnState::Disconnecting:
    stopActivity(refreshProfileButton_);
    refreshProfileButton_->setEnabled(false);
    break;
  case VpnState::Connected:
    refreshProfileButton_->setEnabled(true);
    break;
  }
}

// Acts just while connected. Status 0 shows the loading state, 1 to 3 end the spinner and enable
// the button, and other values keep what updateRefreshProfileButtonStatus has set. A change from 0
// to 2, for example, ends the spinner at the next updateView.
void VPNProfilesSettingsTabController::updateRefreshButtonActivity() {
  const app::ApplicationStateInfo *state = appState();
  if (!state || state->vpnStatus() != VpnState::Connected) {
    return;
  }
  switch (state->profileRefreshWithServerStatus()) {
  case 0:
    showRefreshButtonLoadingState();
    break;
  case 1:
  case 2:
  case 3:
    stopActivity(refreshProfileButton_);
    refreshProfileButton_->setEnabled(true);
    break;
  default:
    break;
  }
}

// A refresh the user asked for shows a spinner; one started otherwise just disables the button.
// The spinner test is needed because updateView comes here repeatedly while status 0 lasts, and
// refreshProfileButtonAction may already have started one.
void VPNProfilesSettingsTabController::showRefreshButtonLoadingState() {
  if (actions_.isManualRefreshInitiated()) {
    if (!activitySpinnerOf(refreshProfileButton_)) {
      startActivity(refreshProfileButton_, 10);
    }
  } else {
    refreshProfileButton_->setEnabled(false);
  }
}

// The spinner starts at once, without waiting for the state to report the refresh. Nothing here
// stops it: that happens in updateView, when the refresh status becomes 1 to 3 or the tunnel goes
// down.
void VPNProfilesSettingsTabController::refreshProfileButtonAction() {
  startActivity(refreshProfileButton_, 10);
  actions_.refreshKovaProfileFromServer();
}

void VPNProfilesSettingsTabController::clearProfilesButtonAction() {
  // Read before clearing, since the address belongs to the default profile and may no longer be
  // available once the profiles are gone.
  const QString address = actions_.defaultGatewayAddress();
  // Profiles that could not be cleared stay, and so does what points at them.
  if (!actions_.clearAllKovaProfiles())
    return;
  // Without a default gateway nothing is written, so an earlier "clearedProfile" value stays as it
  // was.
  if (!address.isEmpty()) {
    actions_.setDefault(QStringLiteral("clearedProfile"), address);
  }
  if (actions_.defaultValue(QStringLiteral("connectedVpnProfile")).isValid()) {
    actions_.removeDefault(QStringLiteral("connectedVpnProfile"));
  }
  presentViewController(QLatin1String(app::pages::kMultiProfileViewController), {}, Transition::FromTop,
                        [](const QVariant &) {});
}

QString VPNProfilesSettingsTabController::cellClassForRow(int) { return QStringLiteral("VPNProfileInfoTableCellView"); }

// Hands the row's profile object to the cell unchanged. A row past the end gives an invalid
// variant rather than an out-of-range access.
void VPNProfilesSettingsTabController::decorateTableCellView(BaseTableCellView *cell, int row) {
  cell->updateCellview(contentArray().value(row), row);
}

// ---------------------------------------------------------------- Logs

LogsSettingsTabController::LogsSettingsTabController(const PageContext &context, SettingsActions &actions,
                                                     QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions) {
  sendLogsButton_ = new FlatButton(localized("Send Logs"), this);
  sendLogsButton_->setObjectName(QStringLiteral("sendLogsButton"));
  sendLogsButton_->setAccessibleName(QStringLiteral("Send Logs"));
  clearLogsButton_ = new FlatButton(localized("Clear Logs"), this);
  clearLogsButton_->setObjectName(QStringLiteral("clearLogsButton"));
  clearLogsButton_->setAccessibleName(QStringLiteral("Clear Logs"));
  for (FlatButton *b : {sendLogsButton_, clearLogsButton_}) {
    b->setMinimumHeight(30);
  }
  connect(sendLogsButton_, &QAbstractButton::clicked, this, &LogsSettingsTabController::sendLogsButtonAction);
  connect(clearLogsButton_, &QAbstractButton::clicked, this, &LogsSettingsTabController::clearLogsButtonAction);
}

// Clear stands to the left of Send, below the table. The row is added after the base class has
// run, because it goes into the layout found on the page at that point.
void LogsSettingsTabController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  if (auto *outer = qobject_cast<QBoxLayout *>(layout())) {
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(clearLogsButton_);
    buttons->addWidget(sendLogsButton_);
    outer->addLayout(buttons);
  }
  decorateControl(clearLogsButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
  decorateControl(sendLogsButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(),
                  0);
  tableView()->setAccessibleName(QStringLiteral("Connection Logs"));
}

// Takes a fresh copy of the entries on each call, which is why clearLogsButtonAction can end with
// updateView to show the emptied log.
void LogsSettingsTabController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  setContentArray(actions_.allConnectionLogs());
  reloadTable();
  lockDownAllControls(stateVariant(state));
}

// Lockdown blocks deleting the logs; sending them stays possible.
void LogsSettingsTabController::lockDownAllControls(const QVariant &state) {
  if (lockedDown(stateOf(state))) {
    clearLogsButton_->setEnabled(false);
  }
}

// The action is a set of bits, so one value can open this tab and send as well: 0x21000 holds
// kInputActionSettingsLogs (0x1000) and kInputActionSendLogs (0x20000), and the mask picks out the
// second. It takes the same path as a click on the button.
void LogsSettingsTabController::handleInputAction(std::uint64_t action) {
  if (action & kInputActionSendLogs) {
    sendLogsButtonAction();
  }
}

QString LogsSettingsTabController::cellClassForRow(int) { return QStringLiteral("LogsTableCellView"); }

void LogsSettingsTabController::decorateTableCellView(BaseTableCellView *cell, int row) {
  cell->updateCellview(contentArray().value(row), row);
}

// Collecting and mailing may finish after the page has been closed, so the callbacks hold a
// guarded pointer to the button and not the page. Success and failure share one restore step; no
// banner is raised here because sendLogs reports its own.
void LogsSettingsTabController::sendLogsButtonAction() {
  QPointer<FlatButton> button(sendLogsButton_);
  auto restore = [button] {
    if (button) {
      button->setEnabled(true);
      stopActivity(button);
    }
  };
  actions_.sendLogs(
      [button] {
        if (button) {
          button->setEnabled(false);
          startActivity(button, 10);
        }
      },
      [restore](const kova::Error &) { restore(); }, [restore](const QString &) { restore(); });
}

// Clears two separate things: the log files, whose outcome comes through the callbacks, and the
// connection log shown in the table, which is cleared directly at the end. Button and page are
// guarded separately, as either callback may run after the page is gone.
void LogsSettingsTabController::clearLogsButtonAction() {
  QPointer<FlatButton> button(clearLogsButton_);
  QPointer<LogsSettingsTabController> self(this);
  actions_.clearLogs(
      [button] {
        if (button) {
          button->setEnabled(false);
          startActivity(button, 10);
        }
      },
      [button, self](const kova::Error &error) {
        if (button) {
          button->setEnabled(true);
          stopActivity(button);
        }
        QVLOG(kLogInfo, kLogModuleProduct, "Error in clearing logs: %s", qPrintable(error.localizedDescription()));
        if (self) {
          // Unlike sendLogs, a failed clearing is reported from here. The banner carries a general
          // text; the actual error goes to the log just above.
          self->host().showMessageWithType(
              1, localized("Clearing logs failed"),
              QVariantMap{{QStringLiteral("NSLocalizedDescription"),
                           localized("An error occurred while clearing the log files. Please try again.")},
                          {QStringLiteral("NSLocalizedRecoverySuggestion"), QString()}});
        }
      },
      [button, self](const QString &) {
        if (button) {
          button->setEnabled(true);
        }
        if (self) {
          announce(self->context(), QStringLiteral("logs cleared"));
        }
        if (button) {
          stopActivity(button);
        }
      });
  // Does not depend on the callbacks having run. The entries are removed first and then read again
  // by updateView, so the table shows the result at once.
  actions_.clearConnectionLog();
  updateView(appState());
}

// ---------------------------------------------------------------- About

namespace {
// The one software-update check of the process (main thread): an About view that asks while it
// runs waits for it, and every waiting view (the settings tab, the tray's About window) then
// reads the one available version it left, so no two views tell two results.
bool gUpdateCheckRunning = false;
// Guarded pointers let a view be destroyed while it waits; its entry then turns null and is
// skipped. A view that asks twice during one check is listed twice and simply refreshed twice.
QList<QPointer<AboutSettingsTabController>> &updateCheckViews() {
  static QList<QPointer<AboutSettingsTabController>> views;
  return views;
}
} // namespace

AboutSettingsTabController::AboutSettingsTabController(const PageContext &context, SettingsActions &actions,
                                                       QWidget *parent)
    : BaseViewController(context, parent), actions_(actions) {
  auto make = [this](const char *name) {
    auto *label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
  };
  kovaVersionLabel_ = make("kovaVersionLabel");
  copyrightLabel_ = make("copyrightLabel");
  statusParent_ = new QWidget(this);
  statusParent_->setObjectName(QStringLiteral("softwareUpdateStatusParentView"));
  updatedVersionLabel_ = make("updatedVersionLabel");
  updateSuggesionLabel_ = make("updateSuggesionLabel");
  auto *statusLayout = new QVBoxLayout(statusParent_);
  statusLayout->setContentsMargins(0, 0, 0, 0);
  // Both labels were made as children of the page. Moving them into statusParent_ lets updateView
  // hide or show the whole result with a single call.
  updatedVersionLabel_->setParent(statusParent_);
  updateSuggesionLabel_->setParent(statusParent_);
  statusLayout->addWidget(updatedVersionLabel_);
  statusLayout->addWidget(updateSuggesionLabel_);
  waitActivity_ = make("waitActivity");
  progressLabel_ = make("progressLabel");
  progressLabel_->setFixedSize(20, 20);
  // The hidden spinner label keeps its 20 by 20 pixels, so the row does not collapse and the
  // controls below do not jump when a check starts or ends.
  QSizePolicy keepRoom = progressLabel_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  progressLabel_->setSizePolicy(keepRoom);
  oemLogoImage_ = make("oemLogoImage");
  kovaLogoImage_ = make("kovaLogoImage");
  // Pictures a screen reader names by what they show.
  oemLogoImage_->setAccessibleName(localized("Gateway logo"));
  kovaLogoImage_->setAccessibleName(localized("Kova logo"));
  checkForUpdateButton_ = new QPushButton(localized("Check for Updates"), this);
  checkForUpdateButton_->setObjectName(QStringLiteral("checkForUpdateButton"));
  checkForUpdateButton_->setAccessibleName(QStringLiteral("Check for Updates"));
  buttonPrivacyStatement_ = new QPushButton(this);
  buttonPrivacyStatement_->setObjectName(QStringLiteral("buttonPrivacyStatement"));
  buttonEulaStatement_ = new QPushButton(this);
  buttonEulaStatement_->setObjectName(QStringLiteral("buttonEulaStatement"));
  for (QPushButton *b : {buttonPrivacyStatement_, buttonEulaStatement_}) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
  }
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  auto *logos = new QHBoxLayout;
  logos->addStretch(1);
  logos->addWidget(oemLogoImage_);
  logos->addSpacing(16);
  logos->addWidget(kovaLogoImage_);
  logos->addStretch(1);
  layout->addLayout(logos);
  layout->addWidget(kovaVersionLabel_);
  layout->addWidget(copyrightLabel_);
  layout->addWidget(statusParent_);
  auto *activity = new QHBoxLayout;
  activity->addStretch(1);
  activity->addWidget(progressLabel_);
  activity->addWidget(waitActivity_);
  activity->addStretch(1);
  layout->addLayout(activity);
  layout->addWidget(checkForUpdateButton_, 0, Qt::AlignHCenter);
  auto *links = new QHBoxLayout;
  links->addWidget(buttonPrivacyStatement_);
  links->addWidget(buttonEulaStatement_);
  layout->addLayout(links);
  layout->addStretch(1);
  connect(checkForUpdateButton_, &QPushButton::clicked, this, &AboutSettingsTabController::checkForUpdateButtonAction);
  connect(buttonPrivacyStatement_, &QPushButton::clicked, this,
          &AboutSettingsTabController::buttonPrivacyStatementClicked);
  connect(buttonEulaStatement_, &QPushButton::clicked, this, &AboutSettingsTabController::buttonEulalinkClicked);
}

void AboutSettingsTabController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateControl(copyrightLabel_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0, QColor(),
                  0);
  decorateControl(updateSuggesionLabel_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0,
                  QColor(), 0);
  updatedVersionLabel_->setText(QString());
  decorateControl(updatedVersionLabel_, Qt::transparent, colors::systemGreenColor().darker(), fontWithControlTextStyle(3),
                  0, QColor(), 0);
  // The page starts without a running check. viewWillLayout is then called by hand so that logos,
  // links and appearance-dependent colours are in place before the first layout pass.
  showActivity(false);
  viewWillLayout();
}

void AboutSettingsTabController::showActivity(bool shown) {
  // The spinner (style 5) beside the status text, while a check runs.
  waitActivity_->setVisible(shown);
  progressLabel_->setVisible(true);
  // Stopping first makes repeated calls harmless to the count of spinners:
  // checkForUpdateButtonAction turns the activity on and the updateView it calls does so again,
  // yet one spinner remains.
  stopActivity(progressLabel_);
  if (shown)
    startActivity(progressLabel_, 5);
  else
    progressLabel_->hide();
}

// Holds the styling that depends on the current appearance, kept apart from awakeFromNib so that
// it can be applied again on later layouts.
void AboutSettingsTabController::viewWillLayout() {
  decorateView(this, look().tabSelectionColor(), 0, QColor(), 0);
  // The maker's and the product's logos, scaled down to the page.
  for (auto [label, name] : {std::pair<QLabel *, const char *>{oemLogoImage_, "oem_logo"}, {kovaLogoImage_, "kova_logo"}}) {
    const QPixmap logo = look().imageWithName(QString::fromLatin1(name));
    // Logos are scaled down but not up, keeping their proportions: a 120 by 80 picture becomes 60
    // by 40, while one 30 pixels high stays as it is.
    label->setPixmap(logo.height() > 40 ? logo.scaledToHeight(40, Qt::SmoothTransformation) : logo);
  }
  decorateControl(kovaVersionLabel_, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(2), 0, QColor(),
                  0);
  auto link = [this](QPushButton *b, const char *text) {
    b->setText(QString::fromLatin1(text));
    QFont font = b->font();
    font.setUnderline(true);
    b->setFont(font);
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }")
                         .arg(look().linkColor().name()));
    b->setAccessibleName(QString::fromLatin1(text));
  };
  link(buttonPrivacyStatement_, "OSTREL PRIVACY STATEMENT");
  link(buttonEulaStatement_, "EULA");
  // The check button in the appearance's own colours (the desktop's button face may be light on
  // the dark page).
  checkForUpdateButton_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2; border-radius: 2px;"
                     " padding: 4px 12px; }")
          .arg(look().kovaTitleColor().name(), colors::grayLabelColor().name()));
}

void AboutSettingsTabController::viewDidAppear() { announce(context_, QStringLiteral("Selected About Tab")); }

// Being placed in the window starts a check. It also sets checkedOnce_, so the showEvent that
// follows does not start a second one.
void AboutSettingsTabController::didAddToWindowController() {
  BaseViewController::didAddToWindowController();
  checkForUpdateButtonAction();
}

void AboutSettingsTabController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  copyrightLabel_->setText(AppConfigurationInfo::GetCopyrightInfo());
  kovaVersionLabel_->setText(state ? state->agentVersionLong() : QString());
  const bool hasProfile = state && state->currentConnectionProfile();
  if (!hasProfile) {
    showActivity(false);
    statusParent_->hide();
    return;
  }
  // Result and activity exclude each other. While checking_ is set the method stops here, so a
  // state update arriving in the middle of a check cannot bring back the previous result.
  statusParent_->setVisible(!checking_);
  if (checking_) {
    showActivity(true);
    return;
  }
  showActivity(false);
  // Reads the version left by the last check; the fetching itself is done in
  // checkForUpdateButtonAction on the pool.
  const QString store = state->getAvailableVersion();
  QString main;
  QString second;
  // The darker green reads on the light page; the dark page takes the plain green.
  QColor color = look().appearance() == Appearance::Dark ? colors::systemGreenColor() : colors::systemGreenColor().darker();
  // No version counts as a failed fetch. The second line names the missing connection as a likely
  // reason, and stays empty when the VPN is connected.
  if (store.isEmpty()) {
    main = localized("Failed to fetch software update information");
    color = colors::systemRedColor();
    second = state->isVPNConnected() ? QString() : localized("(VPN is not connected)");
  } else {
    const int order = QString::compare(AppConfigurationInfo::GetAppVersion(), store, Qt::CaseSensitive);
    if (order == 0) {
      main = localized("Software is up-to-date");
    } else if (order < 0) {
      main = localized("New version %1 available").arg(store);
    } else {
      main = localized("Older version %1 available").arg(store);
      // Equal and newer versions keep the green chosen above; an offer that compares lower than
      // the installed version turns red.
      color = colors::systemRedColor();
    }
  }
  decorateControl(updatedVersionLabel_, Qt::transparent, color, fontWithControlTextStyle(3), 0, QColor(), 0);
  // Keeps the chosen colour on the label itself, so it can be read back without taking the styling
  // apart.
  updatedVersionLabel_->setProperty("resultColor", color);
  decorateControl(updateSuggesionLabel_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0,
                  QColor(), 0);
  updatedVersionLabel_->setText(main);
  updateSuggesionLabel_->setText(second);
}

void AboutSettingsTabController::fitWindowToTexts() {
  // Only a window of its own (the tray's About) grows: the main window keeps its fixed size.
  QWidget *w = window();
  // Leaves when the page is itself the window, when it sits deeper than directly under the window,
  // as a tab in the settings page does, or when the window has no layout to measure.
  if (w == this || parentWidget() != w || !w->layout())
    return;
  // The texts have just changed, so the layout is recalculated before it is measured. The labels
  // wrap their words, which makes the needed height depend on the width; hence the query for the
  // present width where the layout supports it.
  w->layout()->activate();
  const int needed = w->layout()->hasHeightForWidth() ? w->layout()->totalHeightForWidth(w->width())
                                                      : w->layout()->totalSizeHint().height();
  // The window grows but does not shrink: needing 420 pixels at a height of 380 it becomes 420,
  // needing 300 it stays at 380.
  if (needed > w->height())
    w->resize(w->width(), needed);
}

// Starts the first check for a view that is shown without having gone through
// didAddToWindowController. Later showings do not repeat it; the button does.
void AboutSettingsTabController::showEvent(QShowEvent *event) {
  BaseViewController::showEvent(event);
  if (!checking_ && !checkedOnce_)
    checkForUpdateButtonAction();
}

// Joins the check in progress or starts one. The flags are set before updateView because that
// method reads checking_ to hide the old result. With no current profile, updateView turns the
// activity display off again although the check still runs.
void AboutSettingsTabController::checkForUpdateButtonAction() {
  checking_ = true;
  checkedOnce_ = true;
  waitActivity_->setText(localized("Checking for software updates..."));
  showActivity(true);
  announce(context_, waitActivity_->text());
  updateView(appState());
  // The view is listed before the running flag is tested, so the one that starts the check and
  // those that join it get their result by the same path.
  updateCheckViews().append(QPointer<AboutSettingsTabController>(this));
  if (gUpdateCheckRunning) {
    QVLOG(kLogInfo, kLogModuleProduct, "Software update version check is going on: this view waits for its result");
    return;
  }
  gUpdateCheckRunning = true;
  const app::ApplicationStateInfo *state = appState();
  // The fetch runs on the shared pool with a plain pointer to the state, which must therefore
  // outlive the check. With no state nothing is fetched, but the completion is posted all the
  // same; without it the flag would stay set and later checks would wait forever.
  kova::platform::startOnSharedPool([state] {
    if (state) {
      state->updateAndGetAvailableVersion();
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
          // The flag is cleared and the list swapped for an empty one before the views are
          // visited. A view that asks again during the loop then starts a new check and enters the
          // new list, instead of changing the one being walked.
          gUpdateCheckRunning = false;
          const QList<QPointer<AboutSettingsTabController>> views = std::exchange(updateCheckViews(), {});
          for (const QPointer<AboutSettingsTabController> &view : views) {
            if (view) {
              // checking_ has to be false before updateView, which would otherwise show the
              // spinner again. The window is fitted last, once the new texts are set.
              view->checking_ = false;
              view->showActivity(false);
              view->updateView(view->appState());
              view->fitWindowToTexts();
            }
          }
        },
        Qt::QueuedConnection);
  });
}

void AboutSettingsTabController::buttonPrivacyStatementClicked() {
  actions_.openUrl(QString::fromLatin1(kPrivacyStatementUrl));
}

void AboutSettingsTabController::buttonEulalinkClicked() { actions_.openUrl(QString::fromLatin1(kEulaUrl)); }

// ---------------------------------------------------------------- registration

void registerSettingsPages(PageFactory &factory, SettingsActions &actions, AuthenticationActions &authentication) {
  // The makers registered below keep these addresses and use them when a page is first wanted, so
  // both objects must live as long as the factory can make pages.
  SettingsActions *a = &actions;
  AuthenticationActions *auth = &authentication;
  // Pages are looked up by these class names as plain strings; a name that differs from the one
  // asked for is not noticed until the page is opened.
  factory.registerPage(QStringLiteral("NetworkSettingsTabController"),
                       [a](const PageContext &c) -> BaseViewController * { return new NetworkSettingsTabController(c, *a); });
  factory.registerPage(QStringLiteral("VPNProfilesSettingsTabController"),
                       [a, auth](const PageContext &c) -> BaseViewController * {
                         return new VPNProfilesSettingsTabController(c, *a, *auth);
                       });
  factory.registerPage(QStringLiteral("LogsSettingsTabController"),
                       [a](const PageContext &c) -> BaseViewController * { return new LogsSettingsTabController(c, *a); });
  factory.registerPage(QStringLiteral("AboutSettingsTabController"),
                       [a](const PageContext &c) -> BaseViewController * { return new AboutSettingsTabController(c, *a); });
  factory.registerPage(QLatin1String(app::pages::kSendLogsViewController),
                       [a](const PageContext &c) -> BaseViewController * { return new SendLogsViewController(c, *a); });
  // The settings page gets its tabs from the same factory, asking by name when it needs them and
  // not at registration. The tab pages may therefore be registered before or after it, as long as
  // they are there when it is opened.
  PageFactory *f = &factory;
  factory.registerPage(QLatin1String(app::pages::kSettingViewController),
                       [f](const PageContext &c) -> BaseViewController * {
                         return new SettingViewController(
                             c, [f](const QString &name) { return f->viewcontrollerOfType(name); });
                       });
}

} // namespace kova::ui

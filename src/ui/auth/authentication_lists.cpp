/*
 * Shows the entries of a connection profile as tables to choose from, and draws the cells for
 * them. The pages store no profile pointer: each use reads it afresh from the input attributes, so
 * a write through it changes the object the opener passed in. updateView fills the table with
 * copies of the entries, while the cells get the whole profile and a row index and look the entry
 * up again, so both sides must keep the profile's order. A click is handled differently per page:
 * the basic list writes the profile's default, the IKE list also starts the connection through
 * AuthenticationActions, the web list just closes, and the gateway list leaves the choice in the
 * table's selection.
 */
#include "ui/auth/authentication_lists.h"

#include "app/state/application_state_info.h"
#include "support/log/logger.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/look/scheduler.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QLabel>
#include <QPointer>

namespace kova::ui {

namespace {

// Counts the characters kept, without the three dots, so a cut heading is 41 characters long.
constexpr qsizetype kHeadingLimit = 38;
constexpr int kConnectDelayMs = 600;
// Serves both as the fallback for an empty description and as a marker that
// AuthenticationProfileCellView recognises and shows as "None"; both uses have to keep the same
// text.
const char kNoDescription[] = "Auth Profile description not available";

// Null when the key is absent or holds another type, because QVariant then yields a
// default-constructed pointer. Callers have to test the result.
profile::KovaProfilePtr profileOf(const QVariantMap &input) {
  return input.value(QLatin1String(keyInputAttributeKovaProfile)).value<profile::KovaProfilePtr>();
}

// A page context without an announcer is allowed; the text is then dropped silently.
void announce(const PageContext &context, const QString &text) {
  if (context.announcer) {
    context.announcer->postAccessibilityNotification(text);
  }
}

// The parent owns the label through Qt's object tree, so the classes here keep plain pointers and
// delete nothing.
QLabel *makeLabel(const char *objectName, const QString &accessibleName, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setObjectName(QLatin1String(objectName));
  // Read by the text it shows; what it is goes in the description.
  label->setAccessibleDescription(accessibleName);
  label->setWordWrap(true);
  return label;
}

// A cell of one entry of a profile's list: logs and reports what makes the row unusable.
bool rowUsable(const profile::KovaProfilePtr &profile, int row, qsizetype count, const char *what) {
  // The profile is tested before the row, because callers pass a count of 0 for a null profile and
  // that count would otherwise be reported as a bad row.
  if (!profile) {
    reportProgrammingError(QStringLiteral("NULL kova profile"));
    // The format uses %ld and variadic arguments are not converted to fit it, hence the cast of
    // the int row to long.
    QVLOG(kLogError, kLogModuleProduct,
          "Failed to update %s cell at index - %ld. Error - NULL KOVA Profile object provided", what, long(row));
    return false;
  }
  // Valid rows run from 0 to count - 1: with three entries row 2 passes and row 3 is refused. The
  // callers index the list with at() right after this, which must not be reached with a row
  // outside it.
  if (row < 0 || row >= count) {
    QVLOG(kLogError, kLogModuleProduct,
          "Failed to update %s cell at index - %ld. Error - row index greater than available profiles", what,
          long(row));
    return false;
  }
  return true;
}

// Save, refused while connected or while the profile in use locks all settings.
NavigationItemRef saveItemFor(BaseViewController *page, const char *connectedTip, const char *otherTip) {
  auto item = NavigationItemInfo::itemWithTitle(localized("Save"), QPixmap(), page,
                                                [page] { page->defaultSuccessDismissAction(); });
  // Without an application state the page counts as not connected and no profile as in use, so
  // Save is enabled.
  const app::ApplicationStateInfo *state = page->appState();
  const bool connected = state && state->isVPNConnected();
  const profile::KovaProfilePtr inUse = state ? state->currentConnectionProfile() : nullptr;
  // Evaluated once, when the item is built: a connection that comes up later does not change this
  // item, only one built afterwards. The lock is taken from the profile of the current connection,
  // not from the one shown in the list.
  item->bEnabled = !connected && !(inUse && inUse->lockdownAllSettings());
  item->toolTip = connected ? localized(connectedTip) : localized(otherTip);
  return item;
}

// The input every list needs: a profile holding entries; false after reporting what is missing.
bool checkProfileInput(const QVariantMap &input, const char *emptyListText, bool empty) {
  // The tests go from the outside in, so that one precise message is reported: no input at all,
  // then input without a profile, then a profile without entries. Callers compute `empty` as false
  // for a null profile, which leaves that case to the second test. After a true result the profile
  // can be used without another null check.
  if (input.isEmpty()) {
    reportProgrammingError(QStringLiteral("Nil input attributes. Expected KOVA Profile object in input attributes"));
    return false;
  }
  if (!profileOf(input)) {
    reportProgrammingError(QStringLiteral("Failed to find kova profile with name - %1").arg(keyInputAttributeKovaProfile));
    return false;
  }
  if (empty) {
    reportProgrammingError(QLatin1String(emptyListText));
    return false;
  }
  return true;
}

} // namespace

// Cutting twice gives the same text: 45 characters become 38 plus "...", 41 in all, and a second
// pass keeps the same 38 and adds the dots again. WebAuthenticationListViewController::updateView
// relies on this when it cuts a heading that may already be cut.
QString cutHeading(const QString &text) {
  return text.size() > kHeadingLimit ? text.left(kHeadingLimit) + QStringLiteral("...") : text;
}

// The prefix counts towards the limit. Untranslated it takes 15 characters, so an address of up to
// 23 is shown whole, and one of 24 loses its last character to the dots.
QString connectingHeading(const QString &address) { return cutHeading(localized("Connecting to: ") + address); }

// ---------------- cells

ProfileEntryCellView::ProfileEntryCellView(const Look &look, const QString &titleName, QWidget *parent)
    : BaseTableCellView(look, parent) {
  title_ = makeLabel("textField", titleName, this);
  description_ = makeLabel("descriptionLabel", QStringLiteral("Description"), this);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 6, 40, 6);
  layout->addWidget(title_);
  layout->addWidget(description_);
  // Both labels must exist by now, since restyle decorates them. A virtual call from a constructor
  // reaches this class's version, so a subclass that overrides restyle has to call it from its own
  // constructor; the same goes for cellHeight below.
  restyle();
  setMinimumHeight(cellHeight());
}

void ProfileEntryCellView::restyle() {
  decorateControl(title_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(5), 0, QColor(), 0);
  decorateControl(description_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
}

void ProfileEntryCellView::setTexts(const QString &title, const QString &description) {
  setStringValueEx(title_, title);
  setStringValueEx(description_, description);
  // Built from the labels after they are set, so the cell is read with the texts it shows. Both
  // updateCellview overrides go through here, which keeps the name in step when a cell is filled
  // again.
  setAccessibleName(title_->text() + QLatin1Char(' ') + description_->text());
}

AuthenticationProfileCellView::AuthenticationProfileCellView(const Look &look, QWidget *parent)
    : ProfileEntryCellView(look, QStringLiteral("Name"), parent) {}

// `row` carries the whole profile, not the entry; rowIndex picks the entry. When the row is
// unusable the method leaves before setTexts, so the labels keep the texts they had.
void AuthenticationProfileCellView::updateCellview(const QVariant &row, int rowIndex) {
  BaseTableCellView::updateCellview(row, rowIndex);
  const profile::KovaProfilePtr profile = row.value<profile::KovaProfilePtr>();
  // The count is taken only from a non-null profile; rowUsable reports the null case itself.
  if (!rowUsable(profile, rowIndex, profile ? profile->authProfiles().size() : 0, "auth profile")) {
    return;
  }
  const profile::AuthProfile &auth = profile->authProfiles().at(rowIndex);
  // An empty description first becomes the placeholder, so the comparison below handles two cases
  // at once: nothing stored, and a profile that has the placeholder text stored in any letter
  // case. Both end up as "Description: None".
  QString description = auth.profile_description.isEmpty() ? QLatin1String(kNoDescription) : auth.profile_description;
  if (description.compare(QLatin1String(kNoDescription), Qt::CaseInsensitive) == 0) {
    description = localized("None");
  }
  setTexts(auth.name.isEmpty() ? localized("Auth Profile name not available") : auth.name,
           localized("Description: ") + description);
}

ControllerTableCellView::ControllerTableCellView(const Look &look, QWidget *parent)
    : ProfileEntryCellView(look, QStringLiteral("Address"), parent) {
  decorateView(this, QColor(), 2, QColor(), 0);
}

// Works like the authentication-profile cell, with the gateway's address as the title. An empty
// description is shown as a localized notice here, not as "None".
void ControllerTableCellView::updateCellview(const QVariant &row, int rowIndex) {
  BaseTableCellView::updateCellview(row, rowIndex);
  const profile::KovaProfilePtr profile = row.value<profile::KovaProfilePtr>();
  if (!rowUsable(profile, rowIndex, profile ? profile->controllers().size() : 0, "controller")) {
    return;
  }
  const profile::Controller &gateway = profile->controllers().at(rowIndex);
  setTexts(gateway.external_ip(), gateway.controller_description.isEmpty()
                                      ? localized("Controller description not available")
                                      : gateway.controller_description);
}

// ---------------- the authentication-profile list

BasicAuthenticationListViewController::BasicAuthenticationListViewController(const PageContext &context,
                                                                             AuthenticationActions &actions,
                                                                             QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions) {}

void BasicAuthenticationListViewController::registerCells() {
  // The registered name must equal the string cellClassForRow returns, as that string is what
  // names the cell for a row.
  cellRegistry().registerCell(QStringLiteral("AuthenticationProfileCellView"),
                              [](const Look &l) { return new AuthenticationProfileCellView(l); });
  cellRegistry().registerCell(QStringLiteral("ControllerTableCellView"),
                              [](const Look &l) { return new ControllerTableCellView(l); });
}

void BasicAuthenticationListViewController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  registerCells();
  tableView()->setAccessibleName(QStringLiteral("AuthProfiles List"));
}

profile::KovaProfilePtr BasicAuthenticationListViewController::kovaProfile() const {
  return profileOf(inputAttributes());
}

void BasicAuthenticationListViewController::didAddToWindowController() {
  BaseTableViewController::didAddToWindowController();
  const profile::KovaProfilePtr profile = kovaProfile();
  // Cleared before the checks, so that input that fails them leaves no row selected from an
  // earlier showing.
  tableView()->setSelectedRow(kNotFound);
  // A null profile is passed as "not empty" so that the missing profile gets reported, not a
  // missing list.
  if (!checkProfileInput(inputAttributes(), "No auth profiles in kova profile",
                         profile && profile->authProfiles().isEmpty())) {
    return;
  }
  if (const auto chosen = profile->defaultAuthProfile()) {
    for (qsizetype i = 0; i < profile->authProfiles().size(); ++i) {
      // The default is matched by name. If two entries share a name, the first one is selected.
      if (profile->authProfiles().at(i).name == chosen->name) {
        tableView()->setSelectedRow(i);
        break;
      }
    }
  }
}

// The rows are copies taken now, so later edits to the profile's entries appear only after the
// next updateView. Without a profile the table is emptied.
void BasicAuthenticationListViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  QVariantList rows;
  if (const profile::KovaProfilePtr profile = kovaProfile()) {
    for (const profile::AuthProfile &auth : profile->authProfiles()) {
      rows.push_back(QVariant::fromValue(auth));
    }
  }
  setContentArray(rows);
  reloadTable();
}

QString BasicAuthenticationListViewController::cellClassForRow(int) {
  return QStringLiteral("AuthenticationProfileCellView");
}

// Hands over the profile with the row number because updateCellview expects that pair; passing the
// AuthProfile from the content array would convert to a null profile and be reported as an error.
void BasicAuthenticationListViewController::decorateTableCellView(BaseTableCellView *cell, int row) {
  cell->updateCellview(QVariant::fromValue(kovaProfile()), row);
}

void BasicAuthenticationListViewController::selectionDidChange(std::int64_t row, std::int64_t) {
  const profile::KovaProfilePtr profile = kovaProfile();
  // Rows outside the list, such as a cleared selection, leave the current default in place.
  if (profile && row >= 0 && row < profile->authProfiles().size()) {
    profile->setDefaultAuthProfile(profile->authProfiles().at(int(row)));
  }
}

NavigationItemRef BasicAuthenticationListViewController::leftNavigationItemInfo() {
  // An item supplied by the page's configuration takes precedence over the built-in Cancel.
  if (viewConfigurationInfo() && viewConfigurationInfo()->leftNavigationInfo) {
    return viewConfigurationInfo()->leftNavigationInfo;
  }
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] { defaultCancelDismissAction(); });
}

NavigationItemRef BasicAuthenticationListViewController::rightNavigationItemInfo() {
  // A configured right item is left to the base class; only without one does the list offer its
  // own Save.
  if (viewConfigurationInfo() && viewConfigurationInfo()->rightNavigationInfo) {
    return BaseTableViewController::rightNavigationItemInfo();
  }
  return saveItemFor(this, "Disconnect VPN to change authentication profile", "Save authentication profile");
}

void BasicAuthenticationListViewController::viewWillAppear() {
  announce(context_, QStringLiteral("Presenting AuthProfiles List"));
}

// ---------------- the choice before the first connection

IKEAuthenticationListViewController::IKEAuthenticationListViewController(const PageContext &context,
                                                                         AuthenticationActions &actions,
                                                                         QWidget *parent)
    : BasicAuthenticationListViewController(context, actions, parent) {
  decorativeHeadingLabel_ = makeLabel("decorativeHeadingLabel", QStringLiteral("Heading"), this);
  setAccessibleRole(decorativeHeadingLabel_, QAccessible::Heading);
  decorativeHeadingLabel_->setText(localized("Choose an authentication profile"));
  decorativeinformativeLabel_ = makeLabel("decorativeinformativeLabel", QStringLiteral("Information"), this);
  decorativeinformativeLabel_->setText(localized("The gateway offers several ways to sign in. Pick one to connect."));
  loggedinUserLabel_ = makeLabel("loggedinUserLabel", QStringLiteral("Signed in user"), this);
  loggedinUserLabel_->setText(localized("Signed in as"));
  connectVPNButton_ = new FlatButton(localized("Connect"), this);
  connectVPNButton_->setObjectName(QStringLiteral("connectVPNButton"));
  connectVPNButton_->setAccessibleName(QStringLiteral("Connect"));
  cancelButton_ = new FlatButton(localized("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
  // The page's Cancel button and the navigation item's Cancel both run cancelButtonAction, so the
  // downloaded profile is discarded either way.
  connect(connectVPNButton_, &QAbstractButton::clicked, this, &IKEAuthenticationListViewController::connectVPNButtonAction);
  connect(cancelButton_, &QAbstractButton::clicked, this, &IKEAuthenticationListViewController::cancelButtonAction);
}

void IKEAuthenticationListViewController::awakeFromNib() {
  BasicAuthenticationListViewController::awakeFromNib();
  // Runs after the base call because it adds to the page's existing layout. Inserting at 0, 1 and
  // 2 puts the labels above what is already there, in reading order, and addLayout puts the
  // buttons below it. With a layout of another kind the widgets would stay unplaced.
  if (auto *outer = qobject_cast<QBoxLayout *>(layout())) {
    outer->insertWidget(0, decorativeHeadingLabel_);
    outer->insertWidget(1, decorativeinformativeLabel_);
    outer->insertWidget(2, loggedinUserLabel_);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cancelButton_);
    buttons->addWidget(connectVPNButton_);
    outer->addLayout(buttons);
  }
  for (FlatButton *b : {connectVPNButton_, cancelButton_}) {
    b->setMinimumHeight(30);
  }
  decorateControl(connectVPNButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(cancelButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(loggedinUserLabel_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
  decorateControl(decorativeinformativeLabel_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(12), 0,
                  QColor(), 0);
  tableView()->decorateTableHeaderWithTitle(QString(), fontWithControlTextStyle(5), Qt::white, colors::grayLabelColor());
  // Replaces the name the base class has just set, so it has to follow the base call.
  tableView()->setAccessibleName(QStringLiteral("IKE AuthProfiles"));
}

void IKEAuthenticationListViewController::viewWillLayout() {
  BasicAuthenticationListViewController::viewWillLayout();
  // Applied on every layout pass and not once in awakeFromNib, so the heading takes the title
  // colour of the look in use at that time.
  decorateControl(decorativeHeadingLabel_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(10), 1, QColor(), 0);
}

void IKEAuthenticationListViewController::viewDidAppear() {
  announce(context_, QStringLiteral("Presenting IKE Authentication View "));
}

void IKEAuthenticationListViewController::updateView(const app::ApplicationStateInfo *state) {
  BasicAuthenticationListViewController::updateView(state);
  const profile::KovaProfilePtr profile = kovaProfile();
  // Connect needs a default to connect with. Clicking a row does not depend on this button, as
  // selectionDidChange calls the action directly.
  connectVPNButton_->setEnabled(profile && profile->defaultAuthProfile().has_value());
  tableView()->setHeaderTitle(profile ? profile->userName() : QString());
}

void IKEAuthenticationListViewController::selectionDidChange(std::int64_t row, std::int64_t column) {
  // The base call must come first: it stores the clicked profile as the default, and
  // connectVPNButtonAction reads the default back. In the other order the previous choice would be
  // connected.
  BasicAuthenticationListViewController::selectionDidChange(row, column);
  connectVPNButtonAction();
}

NavigationItemRef IKEAuthenticationListViewController::leftNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] { cancelButtonAction(); });
}

NavigationItemRef IKEAuthenticationListViewController::rightNavigationItemInfo() {
  // Calls BaseViewController directly to pass over the Save item of the basic list: here a click
  // already chooses and connects. The item, if there is one, is kept but disabled.
  NavigationItemRef item = BaseViewController::rightNavigationItemInfo();
  if (item) {
    item->bEnabled = false;
  }
  return item;
}

void IKEAuthenticationListViewController::connectVPNButtonAction() {
  const profile::KovaProfilePtr profile = kovaProfile();
  // Copied out before the page is dismissed, so the steps after that do not depend on the page's
  // input. The page closes even when nothing is chosen or there is no scheduler; then no
  // connection is started.
  const std::optional<profile::AuthProfile> chosen = profile ? profile->defaultAuthProfile() : std::nullopt;
  dismissViewControllerWithAnimation(Transition::FromTop);
  if (!chosen || !context_.scheduler) {
    return;
  }
  // The delayed call captures the actions pointer and a copy of the profile, not `this`, so the
  // page may be destroyed during the 600 ms. The actions object has to outlive that delay.
  AuthenticationActions *actions = &actions_;
  const profile::AuthProfile authProfile = *chosen;
  // After the page has left, so the connection screen is pushed on the window below it.
  context_.scheduler->schedule(kConnectDelayMs, [actions, authProfile] { actions->handleDefaultAuthProfileChange(authProfile); });
}

void IKEAuthenticationListViewController::cancelButtonAction() {
  // The profile is removed before the page is dismissed, while the input still leads to it.
  // Without a profile the page just closes.
  if (const profile::KovaProfilePtr profile = kovaProfile()) {
    actions_.handleKovaProfileDeleted(profile);
  }
  defaultCancelDismissAction();
}

// ---------------- the gateway's offer during sign-in

WebAuthenticationListViewController::WebAuthenticationListViewController(const PageContext &context,
                                                                         AuthenticationActions &actions,
                                                                         QWidget *parent)
    : BasicAuthenticationListViewController(context, actions, parent) {
  authProfileDecorativeHeadingLabel_ = makeLabel("authProfileDecorativeHeadingLabel", QStringLiteral("Heading"), this);
  authProfileDecorativeHeadingLabel_->setText(localized("Choose how to sign in"));
  authProfileDecorativeInformativeLabel_ =
      makeLabel("authProfileDecorativeInformativeLabel", QStringLiteral("Information"), this);
  authProfileDecorativeInformativeLabel_->setText(localized("The gateway offers these authentication profiles."));
}

void WebAuthenticationListViewController::awakeFromNib() {
  BasicAuthenticationListViewController::awakeFromNib();
  if (auto *outer = qobject_cast<QBoxLayout *>(layout())) {
    outer->insertWidget(0, authProfileDecorativeHeadingLabel_);
    outer->insertWidget(1, authProfileDecorativeInformativeLabel_);
  }
  decorateControl(authProfileDecorativeHeadingLabel_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(10), 0,
                  QColor(), 0);
  decorateControl(authProfileDecorativeInformativeLabel_, QColor(), colors::grayLabelColor(),
                  fontWithControlTextStyle(12), 0, QColor(), 0);
  tableView()->setAccessibleName(QStringLiteral("WebAuth Profiles"));
}

void WebAuthenticationListViewController::viewWillAppear() {
  // The base call announces the general list first, so two announcements are posted for this page.
  BasicAuthenticationListViewController::viewWillAppear();
  announce(context_, QStringLiteral("Presenting WebAuth Profiles View"));
}

void WebAuthenticationListViewController::updateView(const app::ApplicationStateInfo *state) {
  BasicAuthenticationListViewController::updateView(state);
  const QString address = inputAttributes().value(QStringLiteral("addressName")).toString();
  // Without an address the heading keeps its present text, at first "Choose how to sign in", which
  // is short enough to pass the cut below unchanged.
  if (!address.isEmpty()) {
    authProfileDecorativeHeadingLabel_->setText(localized("Connecting to: ") + address);
  }
  authProfileDecorativeHeadingLabel_->setText(cutHeading(authProfileDecorativeHeadingLabel_->text()));
}

void WebAuthenticationListViewController::selectionDidChange(std::int64_t, std::int64_t) {
  // The clicked profile is handed back when the page leaves; the wrapping profile keeps no default.
  dismissViewControllerWithAnimation(Transition::FromTop);
}

void WebAuthenticationListViewController::didRemoveFromWindowController() {
  // The base class handles the removal while the clicked row is still selected; only then is the
  // selection cleared, so the choice does not carry over to another showing.
  BasicAuthenticationListViewController::didRemoveFromWindowController();
  tableView()->setSelectedRow(kNotFound);
}

NavigationItemRef WebAuthenticationListViewController::leftNavigationItemInfo() {
  // Cancel keeps the callback: it hands back nothing, as no row is chosen.
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] {
    // Opening the page may have selected a row, namely the profile's default. It has to be cleared
    // before the dismissal, or Cancel would hand that profile back as if it had been clicked.
    tableView()->setSelectedRow(kNotFound);
    if (isPresented()) {
      dismissViewControllerWithAnimation(Transition::FromTop);
    } else {
      defaultCancelDismissAction();
    }
  });
}

NavigationItemRef WebAuthenticationListViewController::rightNavigationItemInfo() {
  // Passes over the basic list's Save for the same reason as the IKE page: the click itself
  // completes the choice.
  NavigationItemRef item = BaseViewController::rightNavigationItemInfo();
  if (item) {
    item->bEnabled = false;
  }
  return item;
}

// ---------------- the gateway list

ControllersViewController::ControllersViewController(const PageContext &context, AuthenticationActions &actions,
                                                     QWidget *parent)
    : BaseTableViewController(context, parent), actions_(actions) {}

void ControllersViewController::awakeFromNib() {
  BaseTableViewController::awakeFromNib();
  cellRegistry().registerCell(QStringLiteral("ControllerTableCellView"),
                              [](const Look &l) { return new ControllerTableCellView(l); });
  tableView()->setAccessibleName(QStringLiteral("Controllers List"));
}

profile::KovaProfilePtr ControllersViewController::kovaProfile() const { return profileOf(inputAttributes()); }

void ControllersViewController::didAddToWindowController() {
  BaseTableViewController::didAddToWindowController();
  tableView()->setSelectedRow(kNotFound);
  const profile::KovaProfilePtr profile = kovaProfile();
  // A failed check skips the selection but not the updateView at the end, so a missing profile
  // still empties the table. In the else branch the profile is known to be non-null.
  if (!checkProfileInput(inputAttributes(), "No controllers in kova profile", profile && profile->controllers().isEmpty())) {
    // reported
  } else if (const auto chosen = profile->defaultController()) {
    for (qsizetype i = 0; i < profile->controllers().size(); ++i) {
      // Gateways are matched by external address, not by name; the first entry with the default's
      // address is selected.
      if (profile->controllers().at(i).external_ip() == chosen->external_ip()) {
        tableView()->setSelectedRow(i);
        break;
      }
    }
  }
  // Fills the table as soon as the page is added, using the application state held at that moment.
  updateView(appState());
}

void ControllersViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseTableViewController::updateView(state);
  QVariantList rows;
  if (const profile::KovaProfilePtr profile = kovaProfile()) {
    for (const profile::Controller &gateway : profile->controllers()) {
      rows.push_back(QVariant::fromValue(gateway));
    }
  }
  setContentArray(rows);
  reloadTable();
}

void ControllersViewController::viewWillAppear() { announce(context_, QStringLiteral("Presenting Controllers List Page")); }

QString ControllersViewController::cellClassForRow(int) { return QStringLiteral("ControllerTableCellView"); }

// The cell looks the gateway up by this row number, so the content array must stay in the order of
// controllers().
void ControllersViewController::decorateTableCellView(BaseTableCellView *cell, int row) {
  cell->updateCellview(QVariant::fromValue(kovaProfile()), row);
}

NavigationItemRef ControllersViewController::leftNavigationItemInfo() {
  if (viewConfigurationInfo() && viewConfigurationInfo()->leftNavigationInfo) {
    return viewConfigurationInfo()->leftNavigationInfo;
  }
  return NavigationItemInfo::itemWithTitle(localized("Cancel"), QPixmap(), this, [this] { defaultCancelDismissAction(); });
}

NavigationItemRef ControllersViewController::rightNavigationItemInfo() {
  if (viewConfigurationInfo() && viewConfigurationInfo()->rightNavigationInfo) {
    return BaseTableViewController::rightNavigationItemInfo();
  }
  // This page does not override selectionDidChange, so picking a gateway leaves the profile's
  // default controller as it is; until Save the choice exists only as the selected row.
  return saveItemFor(this, "Disconnect VPN to change VPN server", "Changes VPN server");
}

} // namespace kova::ui

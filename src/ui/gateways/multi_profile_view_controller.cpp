/*
 * Shows the saved gateways as selectable rows and turns the picked one into a connection or an
 * onboarding run. The list belongs to SavedGateways; the cells hold its entries and flip
 * isExpanded in them directly. selectedRow_ counts from 0 but connectedAddressIndex() from 1,
 * where 0 or less means no current gateway. The onboarding reports back through onboardingBusy,
 * onboardingIdle and onboardingFinished, which set the page's state first and then rebuild the
 * table from it. Clearing isLoaded_ makes the next updateView load the list afresh and drop the
 * selection.
 */
#include "ui/gateways/multi_profile_view_controller.h"

#include "ui/controls/eliding_label.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "support/log/logger.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/onboarding/status_activity_view.h"
#include "profile/model/kova_profile.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>
#include <QTimer>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
// The profile's yes: "true", "yes" or "1" in any case, as the connection screen reads it.
bool readsTrue(const QVariant &value) {
  // Strings are compared by word because QVariant::toBool takes any text but "", "0" and "false"
  // as true: "no" would read as yes. Here " Yes " is trimmed and lowered to "yes" and counts,
  // while "no" does not.
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1");
  }
  // A missing attribute arrives as an invalid variant and reads as no.
  return value.isValid() && value.toBool();
}
} // namespace

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;

// Button 1 is Continue, and the dialog handlers on this page act on that number only; another
// answer leaves things as they are.
QVariantMap warningMessage(const QString &text) {
  return {{QString::fromLatin1(keyInputAttributeDialogButton1String), QStringLiteral("Continue")},
          {QString::fromLatin1(keyInputAttributeDialogButton2String), QStringLiteral("Cancel")},
          {QString::fromLatin1(keyInputAttributeDialogType), 2u},
          {QString::fromLatin1(NSLocalizedDescriptionKey), text},
          {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QString()}};
}

QVariantMap errorMessage(const QString &text) {
  return {{QString::fromLatin1(NSLocalizedDescriptionKey), text}};
}
} // namespace

// ---- cell

AddressProfileCellView::AddressProfileCellView(const Look &look, QWidget *parent) : BaseTableCellView(look, parent) {
  // Long names and addresses end with "…": the arrow and the tick stay inside the row.
  name_ = new ElidingLabel(this);
  name_->setObjectName(QStringLiteral("nameTextField"));
  address_ = new ElidingLabel(this);
  address_->setObjectName(QStringLiteral("ipAddressTextField"));
  check_ = new QLabel(QStringLiteral("\u2713"), this);
  check_->setObjectName(QStringLiteral("buttonCheck"));
  check_->setAccessibleName(localized("Current gateway"));
  check_->setAlignment(Qt::AlignCenter);
  check_->setFixedSize(18, 18);
  check_->setStyleSheet(QStringLiteral("background:%1;color:white;border-radius:9px;")
                            .arg(colors::darkerColor(QColor(Qt::darkGreen)).name()));
  arrow_ = new FlatButton(QString(), this);
  arrow_->setObjectName(QStringLiteral("buttonExpandCollapse"));
  arrow_->setFixedSize(22, 22);
  // The row is the list's one Tab stop: Right and Left open and close the address from it, and
  // the arrow stays a button a reader can press.
  arrow_->setFocusPolicy(Qt::NoFocus);
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(8, 4, 8, 4);
  grid->addWidget(arrow_, 0, 0);
  grid->addWidget(name_, 0, 1);
  grid->addWidget(check_, 0, 2);
  grid->addWidget(address_, 1, 1);
  grid->setColumnStretch(1, 1);
  connect(arrow_, &QAbstractButton::clicked, this, &AddressProfileCellView::btnExpandCollapseClicked);
}

// The cell keeps the list's own entry, not a copy of its fields, so an expanded row is still
// expanded when a reload builds a new cell for it. A null profile leaves the cell as it was.
void AddressProfileCellView::configureCellForProfile(const profile::AddressProfilePtr &profile, int row, bool connected) {
  if (!profile) {
    QVLOG(kLogInfo, kModule, "configureCellForProfile Profile is NIL");
    return;
  }
  profile_ = profile;
  row_ = row;
  name_->setFullText(profile->strVpnName);
  address_->setFullText(profile->strVpnAddress);
  check_->setVisible(connected);
  setAccessibleSelected(this, connected);
  setArrowForState(profile->isExpanded);
  setFixedHeight(cellHeight());
}

// Depends on the entry's flag alone, so the flag has to change before the height is asked for: 54
// with the address line, 32 without.
int AddressProfileCellView::cellHeight() const { return profile_ && profile_->isExpanded ? 54 : 32; }

// Keeps the arrow's glyph, its spoken state and the address's visibility in step; change them
// together here.
void AddressProfileCellView::setArrowForState(bool expanded) {
  arrow_->setText(expanded ? QStringLiteral("\u25BC") : QStringLiteral("\u25B6"));
  // Named for what it shows or hides, per row; whether it is open is its expanded state.
  arrow_->setAccessibleName(profile_ ? localized("Address of %1").arg(profile_->strVpnName) : localized("Address"));
  setAccessibleExpanded(arrow_, expanded);
  address_->setVisible(expanded);
}

void AddressProfileCellView::btnExpandCollapseClicked() {
  if (!profile_)
    return;
  profile_->isExpanded = !profile_->isExpanded;
  if (!didRowExpandedOrCollapsed) {
    QVLOG(kLogInfo, kModule, "Selection Block is NIL");
    return;
  }
  // The flag has already flipped, so the arrow and cellHeight() both describe the new state. The
  // callback comes last, when the row has begun to move.
  setArrowForState(profile_->isExpanded);
  animateToHeight(cellHeight());
  didRowExpandedOrCollapsed(profile_->isExpanded, row_);
}

void AddressProfileCellView::keyPressEvent(QKeyEvent *event) {
  const bool open = event->key() == Qt::Key_Right, close = event->key() == Qt::Key_Left;
  if (profile_ && event->modifiers() == Qt::NoModifier && (open || close)) {
    // Acts only when the key asks for the other state. Right on an open row changes nothing but is
    // still accepted, so it does not travel on to the parent.
    if (profile_->isExpanded != open)
      btnExpandCollapseClicked();
    event->accept();
    return;
  }
  BaseTableCellView::keyPressEvent(event);
}

// Starts from the present height, not from the full or the collapsed one. A row stopped at 40 on
// its way from 32 to 54 therefore goes back from 40 to 32 without a jump.
void AddressProfileCellView::animateToHeight(int height) {
  if (heightAnimation_) heightAnimation_->stop();
  auto *animation = new QVariantAnimation(this);
  animation->setDuration(200);
  animation->setStartValue(this->height());
  animation->setEndValue(height);
  // A fixed height is set at every step so that the surrounding layout follows the animation.
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { setFixedHeight(v.toInt()); });
  heightAnimation_ = animation;
  // The animation deletes itself when it ends or is stopped; heightAnimation_ is a QPointer and
  // turns null by itself.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QColor AddressProfileCellView::rowBackgroundColor() const {
  if (!selected_) return QColor(Qt::transparent);
  return look_.appearance() == Appearance::Dark ? palette().color(QPalette::Highlight) : QColor(215, 217, 221);
}

void AddressProfileCellView::setRowSelected(bool selected) {
  selected_ = selected;
  update();
}

void AddressProfileCellView::paintEvent(QPaintEvent *event) {
  // The background is filled before the base class paints, otherwise it would cover what the base
  // draws.
  if (selected_) {
    QPainter painter(this);
    painter.fillRect(rect(), rowBackgroundColor());
  }
  BaseTableCellView::paintEvent(event);
}

// ---- page

MultiProfileViewController::MultiProfileViewController(const PageContext &context, profile::SavedGateways *gateways,
                                                       OnboardingRequests *requests, QWidget *parent)
    : BaseViewController(context, parent), gateways_(gateways), requests_(requests) {
  // Without requests there is no onboarding object, so code that uses onboarding_ has to test it
  // first. Where it exists, requests_ is known to be non-null.
  if (requests_)
    onboarding_ = std::make_unique<GatewayOnboardingController>(*this, *requests_, this);
  waitActivity_ = new StatusActivityView(context.announcer, this);
  tableView_ = new SingleCellSelectionTableView(this);
  tableView_->setObjectName(QStringLiteral("tableView"));
  tableView_->setAccessibleName(QStringLiteral("MultiProfiles"));
  auto make = [this](const char *name, const QString &title) {
    auto *b = new FlatButton(title, this);
    b->setObjectName(QLatin1String(name));
    b->setAccessibleName(title);
    b->setMinimumHeight(30);
    return b;
  };
  buttonAdd_ = make("buttonAdd", QStringLiteral("Add"));
  buttonEdit_ = make("buttonEdit", QStringLiteral("Edit"));
  buttonDelete_ = make("buttonDelete", QStringLiteral("Delete"));
  buttonCancel_ = make("buttonCancel", QStringLiteral("Cancel"));
  buttonProceed_ = make("buttonProceed", QStringLiteral("Proceed"));
  auto *edits = new QHBoxLayout;
  edits->addWidget(buttonAdd_);
  edits->addWidget(buttonEdit_);
  edits->addWidget(buttonDelete_);
  auto *bottom = new QHBoxLayout;
  bottom->addWidget(buttonCancel_);
  bottom->addWidget(buttonProceed_);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->addLayout(edits);
  layout->addWidget(tableView_, 1);
  layout->addWidget(waitActivity_);
  layout->addLayout(bottom);

  // The table asks for the count and the cells on each reload, so the list itself is the only copy
  // of the rows. Cells take their selection and mark from this page's fields, which must be up to
  // date before reloadTable runs.
  tableView_->setRowSource([this] { return static_cast<int>(gateways_->arrayProfiles().size()); },
                           [this](int row) -> BaseTableCellView * {
                             auto *cell = new AddressProfileCellView(look());
                             // Expanding another row must not move the selection, so the callback
                             // ignores its arguments and selects the page's own row again.
                             cell->didRowExpandedOrCollapsed = [this](bool, int) { selectProfileRowForRow(selectedRow_); };
                             // While an onboarding runs, the picked row carries the mark instead
                             // of the current gateway. Otherwise the 1-based index decides: when
                             // it is 3, the cell with row 2 is marked.
                             const bool marked = pickedRow_ >= 0 ? pickedRow_ == row
                                                                 : gateways_->connectedAddressIndex() == row + 1;
                             cell->configureCellForProfile(gateways_->arrayProfiles().value(row), row, marked);
                             cell->setRowSelected(selectedRow_ >= 0 && row == selectedRow_);
                             return cell;
                           });
  tableView_->setSelectionHandler([this](std::int64_t row, std::int64_t) { tableViewSelectionDidChange(row); });
  connect(buttonProceed_, &QAbstractButton::clicked, this, &MultiProfileViewController::buttonProceedClicked);
  connect(buttonAdd_, &QAbstractButton::clicked, this, &MultiProfileViewController::buttonAddProfileClicked);
  connect(buttonEdit_, &QAbstractButton::clicked, this, &MultiProfileViewController::buttonEditClicked);
  connect(buttonDelete_, &QAbstractButton::clicked, this, &MultiProfileViewController::buttonDeleteProfileClicked);
  connect(buttonCancel_, &QAbstractButton::clicked, this, &MultiProfileViewController::buttonCancelClicked);
}

void MultiProfileViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateControl(buttonCancel_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  // The list is prepared before the reload because the row source reads it.
  gateways_->configureProfilesData();
  reloadTable();
  isActivityInProgress_ = false;
}

void MultiProfileViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 1, QColor(), 0);
  decorateScroller(tableView_, look());
}

void MultiProfileViewController::viewDidAppear() {
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting MultiProfiles Page"));
}

// Sets the enabled state and the look together, so a button cannot look active while it is off.
// Buttons of this page that follow the selection should be switched through here.
void MultiProfileViewController::decorate(FlatButton *button, bool enabled, unsigned style) {
  button->setEnabled(enabled);
  if (enabled)
    decorateControl(button, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(style), 2, QColor(), 0);
  else
    decorateControl(button, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(style), 2,
                    colors::grayLabelColor(), 1);
}

void MultiProfileViewController::configureEditAndDeleteButtonsForStatus(bool enabled) {
  decorate(buttonDelete_, enabled, 8);
  decorate(buttonEdit_, enabled, 8);
  decorate(buttonProceed_, enabled, 6);
  // Drawn after the decoration because the glyph is painted in the title colour which that has
  // just given the button.
  drawEditGlyph();
}

// Edit is the pencil "✎" turned a quarter turn, in the title's colour of the button's state;
// the button is still named "Edit" for assistive technologies.
void MultiProfileViewController::drawEditGlyph() {
  QFont font;
  font.setFamilies({QStringLiteral("Lucida Grande"), QStringLiteral("DejaVu Sans")});
  font.setPointSizeF(20.0);
  const QString glyph = QStringLiteral("\u270E");
  const QFontMetrics metrics(font);
  // A square as wide as the larger measure has room for the glyph both upright and turned.
  const int side = qMax(metrics.height(), metrics.horizontalAdvance(glyph));
  const qreal dpr = buttonEdit_->devicePixelRatioF();
  // The pixmap has physical pixels but is painted in logical ones: a side of 28 at a ratio of 2
  // gives 56 by 56 pixels, still addressed as 0 to 28.
  QPixmap pixmap(QSize(side, side) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is handed to the icon; a pixmap should
    // not be copied while it is being painted on.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Moves the origin to the centre, turns, and moves it back, so the glyph rotates about its own
    // middle and stays inside the square.
    painter.translate(side / 2.0, side / 2.0);
    painter.rotate(-90);
    painter.translate(-side / 2.0, -side / 2.0);
    painter.setFont(font);
    painter.setPen(buttonEdit_->titleColor().isValid() ? buttonEdit_->titleColor() : QColor(Qt::black));
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, glyph);
  }
  buttonEdit_->setText(QString());
  buttonEdit_->setIcon(QIcon(pixmap));
  buttonEdit_->setIconSize(QSize(side, side));
  buttonEdit_->setAccessibleName(QStringLiteral("Edit"));
}

// The selection goes to the table before the reload. Our -1 for "none" is translated to the
// table's kNotFound.
void MultiProfileViewController::reloadTable() {
  tableView_->setSelectedRow(selectedRow_ >= 0 ? selectedRow_ : kNotFound);
  tableView_->reloadData();
}

void MultiProfileViewController::updateView(const app::ApplicationStateInfo *) {
  // Said once while the archive stays damaged, not on every refresh.
  if (gateways_->archiveDamaged() && !damagedArchiveReported_)
    host().showMessageWithType(1, QStringLiteral("Saved gateways"), errorMessage(gateways_->archiveError()));
  damagedArchiveReported_ = gateways_->archiveDamaged();
  // The call stands left of the test on purpose: it runs on every refresh, even before the first
  // load, because it may change the list. Only a loaded page reloads for it here; an unloaded one
  // goes on to the full load below.
  if (gateways_->addClearedGatewayWithoutProfile() && isLoaded_) {
    reloadTable();
    return;
  }
  // Later refreshes stop here, so the user's selection and expanded rows survive them. Cancel and
  // a finished onboarding clear the flag.
  if (isLoaded_) {
    QVLOG(kLogInfo, kModule, "isLoaded already True");
    return;
  }
  selectedRow_ = -1;
  gateways_->updateProfileData();
  reloadTable();
  decorate(buttonAdd_, true, 8);
  configureEditAndDeleteButtonsForStatus(false);
  isLoaded_ = true;
}

// Ignored while an onboarding runs, so selectedRow_ keeps naming the gateway being set up. A row
// outside the list does not clear the earlier selection; the cells and buttons are simply brought
// back in line with it.
void MultiProfileViewController::tableViewSelectionDidChange(std::int64_t row) {
  if (isActivityInProgress_)
    return;
  if (row >= 0 && row != kNotFound && row < gateways_->arrayProfiles().size())
    selectedRow_ = row;
  showSelectedRow();
  applySelectionRules();
}

// Repaints the existing cells instead of reloading, which would replace the very cell that was
// clicked.
void MultiProfileViewController::showSelectedRow() {
  for (int i = 0; i < tableView_->rowCount(); ++i)
    if (auto *cell = qobject_cast<AddressProfileCellView *>(tableView_->cellAt(i)))
      cell->setRowSelected(selectedRow_ >= 0 && i == selectedRow_);
}

// Works from selectedRow_ and the list as they are now, so it can be called again after either has
// changed.
void MultiProfileViewController::applySelectionRules() {
  const qint64 row = selectedRow_;
  if (row < 0 || row >= gateways_->arrayProfiles().size()) {
    configureEditAndDeleteButtonsForStatus(false);
    return;
  }
  // Row 0 is the current gateway when the index is 1. All three buttons go off first, then Proceed
  // alone comes back on.
  if (gateways_->connectedAddressIndex() == row + 1) {
    QVLOG(kLogInfo, kModule, "Connected and Selected indexs are same");
    configureEditAndDeleteButtonsForStatus(false);
    decorate(buttonProceed_, true, 6);
  } else {
    configureEditAndDeleteButtonsForStatus(true);
  }
}

void MultiProfileViewController::selectProfileRowForRow(qint64 row) {
  // Waits for the next turn of the event loop, so that the click or reload that asked for it has
  // finished. With the page as the timer's context, nothing runs once the page is gone; a row of
  // -1 selects nothing.
  QTimer::singleShot(0, this, [this, row] {
    if (row >= 0)
      tableView_->selectRowProgramatically(row, 0);
  });
}

profile::AddressProfilePtr MultiProfileViewController::selectedEntry() const {
  // value() gives a null entry for a row past the end, so callers need to test for null only.
  return selectedRow_ >= 0 ? gateways_->arrayProfiles().value(selectedRow_) : nullptr;
}

bool MultiProfileViewController::isCurrentProfileLockedDown() const {
  const app::ApplicationStateInfo *state = appState();
  const profile::KovaProfilePtr current = state ? state->currentConnectionProfile() : nullptr;
  return current && current->lockdownAllSettings();
}

void MultiProfileViewController::startOnboarding(bool afterDisconnect) {
  if (!onboarding_) {
    QVLOG(kLogError, kModule, "No onboarding for the saved-gateway screen");
    return;
  }
  // The running connection is told to stop before the onboarding starts. requests_ needs no test,
  // since an onboarding object exists only with it.
  if (afterDisconnect)
    requests_->stopVPNConnection();
  // The stored profiles stay until the new one has downloaded.
  onboarding_->start();
}

// Decides by current gateway first, then by VPN state. No current gateway: onboard. Connected:
// show the connection screen for the current entry, ask before leaving it for another. Connecting:
// refuse with a message. Otherwise: connect the current entry, onboard another.
void MultiProfileViewController::buttonProceedClicked() {
  const profile::AddressProfilePtr entry = selectedEntry();
  if (!entry || isActivityInProgress_)
    return;
  // Done ahead of the branches, so it happens even when the user then answers Cancel or is only
  // told to wait.
  if (requests_) {
    requests_->refreshKeychainForSmartCardItems();
    requests_->clearAcceptedCertifcates();
  }
  if (gateways_->connectedAddressIndex() <= 0) {
    startOnboarding(false);
    return;
  }
  // Turns the 1-based index into a row: an index of 2 makes row 1 the current one.
  const bool isCurrent = selectedRow_ == gateways_->connectedAddressIndex() - 1;
  const app::ApplicationStateInfo *state = appState();
  // Without a state the status is Invalid, so the Connected branch below can use state without
  // testing it again.
  const VpnState status = state ? state->vpnStatus() : VpnState::Invalid;
  if (status == VpnState::Connected) {
    QVLOG(kLogInfo, kModule, "VPN Already Connected");
    if (isCurrent) {
      pushViewController(QLatin1String(app::pages::kVPNConnectionViewController), {}, Transition::FromRight);
      return;
    }
    // Continue disconnects: not for a locked-down profile, nor one that forbids disconnecting.
    const profile::KovaProfilePtr current = state->currentConnectionProfile();
    // The test for null comes first, so a missing profile counts as "may not disconnect". The
    // attribute goes through readsTrue because it may be text such as "yes".
    const bool mayDisconnect =
        current && !current->lockdownAllSettings() &&
        readsTrue(current->getAttributeForKey(QStringLiteral("allow_user_disconnect")));
    QVariantMap message = warningMessage(QStringLiteral("New VPN session requires disconnecting ongoing VPN "
                                                        "session.Do you want to continue?"));
    // With a false value the warning still appears, but its Continue button is off and the session
    // goes on.
    message.insert(QString::fromLatin1(keyInputAttributeDialogButton1Enabled), mayDisconnect);
    // The answer may come after the page has been destroyed; the guarded pointer is null then and
    // the answer is dropped.
    QPointer<MultiProfileViewController> self(this);
    host().showDialogWithTitle(QStringLiteral("Warning"), message, [self](int button, const QVariant &) {
      if (self && button == 1)
        self->startOnboarding(true);
    });
  } else if (status == VpnState::Connecting) {
    QVLOG(kLogInfo, kModule, "VPN is in Connecting Mode");
    host().showMessageWithType(1,
                               QStringLiteral("Let the application complete its ongoing operation or stop the ongoing "
                                              "operation before changing the selection"),
                               {});
  } else if (isCurrent) {
    QVLOG(kLogInfo, kModule, "Profile Downloaded but VPN is not connected");
    pushViewController(QLatin1String(app::pages::kVPNConnectionViewController), {}, Transition::FromRight);
    // The connection is requested after the connection screen has been pushed, and only if a
    // downloaded profile is there to connect with.
    if (requests_ && state && state->currentConnectionProfile())
      requests_->startVPNConnection(state->currentConnectionProfile());
  } else {
    QVLOG(kLogInfo, kModule, "Start New Connection with Selected Multi profile");
    startOnboarding(false);
  }
}

void MultiProfileViewController::buttonAddProfileClicked() {
  // A page closed without saving gives a result that holds no entry; value() is null then and the
  // list stays as it is.
  presentViewController(QLatin1String(app::pages::kAddProfileViewController), {}, Transition::FromTop,
                        [this](const QVariant &result) {
                          if (auto entry = result.value<profile::AddressProfilePtr>())
                            updateProfileArrayAndReloadTableView(entry, true);
                        });
}

void MultiProfileViewController::buttonEditClicked() {
  const profile::AddressProfilePtr entry = selectedEntry();
  if (!entry)
    return;
  // The selected entry itself travels to the page under kEditProfileKey. The entry that comes back
  // is passed on as an update, which affects the log line and what is announced.
  presentViewController(QLatin1String(app::pages::kAddProfileViewController),
                        {{QLatin1String(kEditProfileKey), QVariant::fromValue(entry)}},
                        Transition::FromTop, [this](const QVariant &result) {
                          if (auto e = result.value<profile::AddressProfilePtr>())
                            updateProfileArrayAndReloadTableView(e, false);
                        });
}

void MultiProfileViewController::updateProfileArrayAndReloadTableView(const profile::AddressProfilePtr &entry, bool added) {
  // The saved gateways already hold a new entry (the add page saved it through them).
  auto &list = gateways_->arrayProfiles();
  // Compared by entry, so one that is already listed is not shown twice, whether it was added or
  // edited.
  if (!list.contains(entry))
    list.append(entry);
  QVLOG(kLogInfo, kModule, added ? "Multi Profile Added" : "Multi Profile Updated");
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(added ? QStringLiteral("server details added successfully")
                                                            : QStringLiteral("server details updated"));
  reloadTable();
  // Selects the row again after the reload has replaced its cell; for a new first gateway with
  // nothing selected this does nothing.
  selectProfileRowForRow(selectedRow_);
}

void MultiProfileViewController::buttonDeleteProfileClicked() {
  const profile::AddressProfilePtr entry = selectedEntry();
  if (!entry)
    return;
  const QString text = QStringLiteral("Are you sure you want to delete") + QStringLiteral(" '%1'?").arg(entry->strVpnName);
  // The entry is captured when the question is asked, so Continue deletes the gateway named in the
  // text, not whatever is selected by then.
  host().showDialogWithTitle(QStringLiteral("Warning"), warningMessage(text), [this, entry](int button, const QVariant &) {
    if (button != 1)
      return;
    QString error;
    // On failure the reason is shown, and selection and buttons stay, so the user can try again.
    if (!gateways_->deleteProfile(entry, &error)) {
      host().showMessageWithType(1, QStringLiteral("The gateway could not be deleted"), errorMessage(error));
      return;
    }
    configureEditAndDeleteButtonsForStatus(false);
    // Cleared before the reload, which reads it. If row 1 of three were deleted and the selection
    // kept, the gateway that moved up from row 2 would appear selected.
    selectedRow_ = -1;
    reloadTable();
  });
}

bool MultiProfileViewController::goBack() {
  // False tells the caller that the page did not handle going back.
  if (!buttonCancel_->isVisibleTo(this) || !buttonCancel_->isEnabled()) return false;
  buttonCancelClicked();
  return true;
}

void MultiProfileViewController::buttonCancelClicked() {
  // Cancel has two stages: the first press stops a running step, and a press with nothing left to
  // stop closes the page.
  if (onboarding_ && onboarding_->cancelCurrentOperation())
    return; // a running step stopped; the page stays
  isLoaded_ = false;
  dismissViewControllerWithAnimation(Transition::FromTop);
}

// Without an onboarding object nobody would call onboardingIdle, so the page returns itself to its
// resting state.
void MultiProfileViewController::resetViewControllerDataModels() {
  if (onboarding_)
    onboarding_->resetViewControllerDataModels();
  else
    onboardingIdle();
}

QString MultiProfileViewController::onboardingAddress() const {
  const profile::AddressProfilePtr entry = selectedEntry();
  return entry ? entry->strVpnAddress : QString();
}

// The activity flag is set first, so selection changes that the reload may cause are ignored.
// pickedRow_ follows before the reload because the row source reads it for the mark.
void MultiProfileViewController::onboardingBusy(const QString &status) {
  isActivityInProgress_ = true;
  pickedRow_ = selectedRow_;
  reloadTable();
  configureEditAndDeleteButtonsForStatus(false);
  decorate(buttonAdd_, false, 8);
  // May be called again for the next step; stopping first replaces the former status text.
  waitActivity_->stopActivity();
  waitActivity_->startActivityWithStyle(10, status);
}

// Undoes onboardingBusy in the same order: fields first, then the table. The selection rules come
// last and decide afresh which of Edit, Delete and Proceed are on.
void MultiProfileViewController::onboardingIdle() {
  isActivityInProgress_ = false;
  pickedRow_ = -1;
  waitActivity_->stopActivity();
  reloadTable();
  decorate(buttonAdd_, true, 8);
  decorateControl(buttonCancel_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  buttonCancel_->setEnabled(true);
  applySelectionRules();
}

void MultiProfileViewController::onboardingFinished() {
  // Stored before onboardingIdle, whose reload then marks the new gateway. The selection could not
  // change during the run, so selectedEntry() is still the one that was onboarded.
  if (const profile::AddressProfilePtr entry = selectedEntry())
    gateways_->setConnectedProfile(*entry);
  onboardingIdle();
  isLoaded_ = false;
  dismissViewControllerWithAnimation(Transition::FromTop);
}

} // namespace kova::ui

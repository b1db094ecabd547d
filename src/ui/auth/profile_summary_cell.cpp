/*
 * Shows one stored profile as a table cell and turns a click on one of its settings into a chooser
 * page. updateCellview takes the profile, fills the labels and reloads the nested table, whose
 * rows come from settingRow. A click pushes a list with a callback holding a ChoiceStore, which
 * carries the actions, announcer and profile by itself. A choice can thus be stored after this
 * cell is gone; the cell serves only to show the fading confirmation. The handleUserChoice methods
 * go through the same store.
 */
#include "ui/auth/profile_summary_cell.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "support/log/logger.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/view_animations.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTimer>

namespace kova::ui {

namespace {

QLabel *label(const char *name, const QString &accessible, QWidget *parent) {
  auto *l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  // Read by the text it shows; what it is goes in the description.
  l->setAccessibleDescription(accessible);
  return l;
}

// A non-empty text is itself used as the localisation key. The temporary UTF-8 array lives until
// the full expression ends, so the pointer stays valid during the call.
QString orUnknown(const QString &text) { return text.isEmpty() ? localized("Unknown") : localized(text.toUtf8().constData()); }

} // namespace

VPNProfileInfoTableCellView::VPNProfileInfoTableCellView(const Look &look, PageHost &host, AuthenticationActions &actions,
                                                         Announcer *announcer, QWidget *parent)
    : BaseTableCellView(look, parent), host_(host), actions_(actions), announcer_(announcer) {
  profileNumberLabel_ = label("profileNumberLabel", QStringLiteral("Profile number"), this);
  userNameLabel_ = label("userNameLabel", QStringLiteral("User"), this);
  controllerIPLabel_ = label("controllerIPLabel", QStringLiteral("Profile"), this);
  // Rich text is needed for the coloured FIPS mark, and it is why updateCellview has to escape the
  // profile name.
  controllerIPLabel_->setTextFormat(Qt::RichText);
  profileDownloadDateLabel_ = label("profileDownloadDateLabel", QStringLiteral("Download date"), this);
  authenticationTypeLabel_ = label("authenticationTypeLabel", QStringLiteral("Authentication type"), this);
  ikeProtocolTypeLabel_ = label("ikeProtocolTypeLabel", QStringLiteral("IKE version"), this);
  settingSavedStatusLabel_ = label("settingSavedStatusLabel", QStringLiteral("Saved"), this);
  settingSavedStatusLabel_->setText(localized("Configuration saved"));
  profileSettingTableView_ = new SingleCellSelectionTableView(this);
  profileSettingTableView_->setObjectName(QStringLiteral("profileSettingTableView"));
  profileSettingTableView_->setAccessibleName(QStringLiteral("Profile Settings"));
  // Both lambdas read the cell's state when the table asks, so changing showCertificate_ or
  // profile_ takes effect with the next reloadData. The nested table is this cell's child, so
  // capturing this is enough.
  profileSettingTableView_->setRowSource([this] { return showCertificate_ ? 3 : 2; },
                                         [this](int row) -> BaseTableCellView * {
                                           auto *cell = new TitleValueTableCellView(look_);
                                           cell->setShowHorizontalSeparator(false);
                                           const auto [title, value] = settingRow(row);
                                           cell->updateCellview(QVariantMap{{keyInputAttributeTitle, title},
                                                                            {keyInputAttributeDescription, value}},
                                                                row);
                                           return cell;
                                         });
  profileSettingTableView_->setSelectionHandler(
      [this](std::int64_t row, std::int64_t column) { cellViewWasSelectedAtRow(row, column); });

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  auto *top = new QHBoxLayout;
  top->addWidget(profileNumberLabel_);
  top->addWidget(controllerIPLabel_, 1);
  top->addWidget(settingSavedStatusLabel_);
  layout->addLayout(top);
  for (QLabel *l : {userNameLabel_, profileDownloadDateLabel_, authenticationTypeLabel_, ikeProtocolTypeLabel_}) {
    layout->addWidget(l);
  }
  layout->addWidget(profileSettingTableView_, 1);

  // The first element names the pair type for the whole list; the bare braces after it are
  // converted to that type.
  for (auto [l, style] : {std::pair<QLabel *, unsigned>{userNameLabel_, 2}, {profileNumberLabel_, 7},
                          {authenticationTypeLabel_, 2}, {ikeProtocolTypeLabel_, 2}, {controllerIPLabel_, 5}}) {
    decorateControl(l, QColor(), look.kovaTitleColor(), fontWithControlTextStyle(style), 0, QColor(), 0);
  }
  decorateControl(profileDownloadDateLabel_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
  // In Qt, darker(130) divides the colour's brightness by 1.3, so the text is a deeper green than
  // the border around it.
  decorateControl(settingSavedStatusLabel_, QColor(), colors::systemGreenColor().darker(130), fontWithControlTextStyle(4),
                  2, colors::systemGreenColor(), 1);
  // Hidden until startSaveAnimation shows it after a choice.
  settingSavedStatusLabel_->hide();
  setMinimumHeight(cellHeight());
  // Called in this constructor because, while the base class is being constructed, a virtual call
  // would not reach this class's override.
  restyle();
}

// The settings' small table scrolls too: its bar in the appearance's colours, as the page's.
void VPNProfileInfoTableCellView::restyle() { decorateScroller(profileSettingTableView_, look_); }

std::pair<QString, QString> VPNProfileInfoTableCellView::settingRow(int row) const {
  if (row == 0) {
    // A missing profile and a profile without a default gateway both end as nullopt, so the row
    // keeps its title with an empty value.
    const auto gateway = profile_ ? profile_->defaultController() : std::nullopt;
    return {localized("Server"), gateway ? gateway->external_ip() : QString()};
  }
  if (row == 1) {
    const auto auth = profile_ ? profile_->defaultAuthProfile() : std::nullopt;
    return {localized("Auth Profile"), auth ? auth->name : QString()};
  }
  // The subject's common name, read from the configured certificate itself.
  const QString name =
      configuredCertificateRecord(host_.appState()).value(QStringLiteral("CertificateInfoSubjectCommonName")).toString();
  return {localized("Certificate"), name.isEmpty() ? QStringLiteral("Unknown") : name};
}

void VPNProfileInfoTableCellView::updateCellview(const QVariant &row, int rowIndex) {
  BaseTableCellView::updateCellview(row, rowIndex);
  // QVariant gives a null pointer when the row holds another type, which is why each use of
  // profile_ below is guarded.
  profile_ = row.value<profile::KovaProfilePtr>();
  const app::ApplicationStateInfo *state = host_.appState();
  setStringValueEx(userNameLabel_, profile_ ? profile_->userName() : QString());
  // Escaped because the label reads its text as HTML: a name containing an angle bracket or
  // ampersand is shown as typed and not taken as markup.
  const QString name = profile_ ? profile_->name().toHtmlEscaped() : QString();
  if (profile_ && profile_->isFipsEnabled()) {
    // The four-argument form of arg fills all places in one pass, so a profile name that happens
    // to contain "%3" is not replaced in its turn.
    controllerIPLabel_->setText(QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;&nbsp;<span style=\"color:%3\">%4</span>")
                                    .arg(look_.kovaTitleColor().name(), name, colors::systemRedColor().name(),
                                         localized("(FIPS Enabled)").toHtmlEscaped()));
  } else {
    controllerIPLabel_->setText(name);
  }
  // The time is converted to local before it is split, so date and clock agree. A download at
  // 23:30 UTC, for instance, shows as 01:30 on the next day in a UTC+2 zone.
  const auto downloaded = profile_ ? profile_->downloadDate() : std::nullopt;
  setStringValueEx(profileDownloadDateLabel_,
                   downloaded ? QLocale().toString(downloaded->toLocalTime().date(), QStringLiteral("MMM d, yyyy")) +
                                    QLatin1Char(' ') + QLocale().toString(downloaded->toLocalTime().time(), QLocale::ShortFormat)
                              : localized("Download date unavailable"));
  setStringValueEx(authenticationTypeLabel_, QStringLiteral("%1 : %2").arg(localized("Authentication Type"),
                                                                           orUnknown(state ? state->autheticationTypeString() : QString())));
  setStringValueEx(ikeProtocolTypeLabel_, QStringLiteral("%1 : %2").arg(localized("Internet Key Exchange Protocol Version"),
                                                                        orUnknown(state ? state->ikeVersionString() : QString())));
  // rowIndex counts from 0, so the first profile is shown as number 1.
  profileNumberLabel_->setText(QString::number(rowIndex + 1));
  // Must be set before reloadData, because the row source reads it to choose between two and three
  // rows. Without a state the third row stays away.
  showCertificate_ = state && state->vpnAuthenticationType() == 2;
  profileSettingTableView_->reloadData();
}

void VPNProfileInfoTableCellView::cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column) {
  QVLOG(kLogDebug, kLogModuleProduct, "Table View [%s] selection changed to row %ld column - %ld",
        "VPNProfileInfoTableCellView", long(row), long(column));
  // A table may report a negative row when nothing is selected. Without a profile there is nothing
  // to copy for a list or to store a choice on, so that click is ignored as well.
  if (row < 0 || row > 2 || !profile_) {
    return;
  }
  auto config = std::make_shared<ViewConfigurationInfo>();
  // Pushing a page can outlast this cell, so the callbacks hold it weakly and test it before use.
  QPointer<VPNProfileInfoTableCellView> self(this);
  QVariantMap input;
  QString page;
  if (row == 0) {
    page = QLatin1String(app::pages::kControllersViewController);
    config->title = localized("Servers");
    // storeChoice runs now, at the click, so a later choice goes to the profile that was clicked
    // even if the cell has been given another row since. An invalid value means nothing was chosen
    // and changes nothing.
    config->callback = [self, store = storeChoice()](const QVariant &chosen) {
      if (chosen.isValid()) store.defaultController(chosen.value<profile::Controller>(), self);
    };
  } else if (row == 1) {
    page = QLatin1String(app::pages::kBasicAuthenticationListViewController);
    config->title = localized("Auth Profiles");
    config->callback = [self, store = storeChoice()](const QVariant &chosen) {
      if (chosen.isValid()) store.defaultAuthProfile(chosen.value<profile::AuthProfile>(), self);
    };
  } else {
    page = QLatin1String(app::pages::kCertificateListViewController);
    config->title = localized("Certificates");
    // A certificate arrives as a map of attributes, unlike the typed values of the other two
    // lists.
    config->callback = [self, store = storeChoice()](const QVariant &chosen) {
      if (chosen.isValid()) store.connectionCertificate(chosen.toMap(), self);
    };
  }
  input.insert(QLatin1String(keyInputAttributeViewConfigurationInfo), QVariant::fromValue(config));
  // The certificate list gets no profile in its input, since its choice goes to the VPN
  // configuration and not to the profile.
  if (row < 2) {
    // The list works on a copy: nothing of its clicks reaches the stored profile before Save.
    input.insert(QLatin1String(keyInputAttributeKovaProfile),
                 QVariant::fromValue(std::make_shared<profile::KovaProfile>(*profile_)));
  }
  host_.pushViewController(page, input, Transition::FromRight);
}

// Copying the shared pointer keeps the profile alive for as long as a callback holds the store.
// The actions and the announcer are plain pointers and must outlive it.
VPNProfileInfoTableCellView::ChoiceStore VPNProfileInfoTableCellView::storeChoice() const {
  return ChoiceStore{&actions_, announcer_, profile_};
}

void VPNProfileInfoTableCellView::ChoiceStore::defaultController(const profile::Controller &gateway,
                                                                 const QPointer<VPNProfileInfoTableCellView> &cell) const {
  const auto current = profile ? profile->defaultController() : std::nullopt;
  // Gateways are compared by external address. Choosing the current one again skips the store and
  // the change handler, yet is still confirmed to the user; having no default yet counts as a
  // change.
  if (profile && (!current || current->external_ip() != gateway.external_ip())) {
    profile->setDefaultController(gateway);
    actions->handleDefaultKovaProfileChange(profile);
  }
  confirm(cell);
}

void VPNProfileInfoTableCellView::ChoiceStore::defaultAuthProfile(const profile::AuthProfile &authProfile,
                                                                  const QPointer<VPNProfileInfoTableCellView> &cell) const {
  const auto current = profile ? profile->defaultAuthProfile() : std::nullopt;
  // The name decides here. The new default is set before the handler runs, so the handler already
  // finds it in the profile.
  if (profile && (!current || current->name != authProfile.name)) {
    profile->setDefaultAuthProfile(authProfile);
    actions->handleDefaultKovaProfileChange(profile);
  }
  confirm(cell);
}

void VPNProfileInfoTableCellView::ChoiceStore::connectionCertificate(const QVariantMap &certificate,
                                                                     const QPointer<VPNProfileInfoTableCellView> &cell) const {
  // No comparison is made with the current certificate: each valid choice is passed on, and the
  // stored profile is not touched.
  actions->updateVPNConfigurationCertificate(certificate);
  confirm(cell);
}

// The confirmation fades on the cell that opened the list while it is still shown; the tab
// makes new cells on each reload, and then only the announcement is left.
void VPNProfileInfoTableCellView::ChoiceStore::confirm(const QPointer<VPNProfileInfoTableCellView> &cell) const {
  if (cell) {
    // The zero timer starts the animation from the event loop, after the list's callback has
    // returned. With the cell as its context object, the call is dropped if the cell is destroyed
    // before then.
    QTimer::singleShot(0, cell.data(), &VPNProfileInfoTableCellView::startSaveAnimation);
  } else if (announcer) {
    announcer->postAccessibilityNotification(QStringLiteral("configuration saved"));
  }
}

void VPNProfileInfoTableCellView::handleUserChoiceDefaultController(const profile::Controller &gateway) {
  // Does the same as the list's callback, with this cell as the one to show the confirmation.
  storeChoice().defaultController(gateway, this);
}

void VPNProfileInfoTableCellView::handleUserChoiceDefaultAuthProfile(const profile::AuthProfile &authProfile) {
  storeChoice().defaultAuthProfile(authProfile, this);
}

void VPNProfileInfoTableCellView::handleUserChoiceConnectionCertificate(const QVariantMap &certificate) {
  storeChoice().connectionCertificate(certificate, this);
}

void VPNProfileInfoTableCellView::startSaveAnimation() {
  settingSavedStatusLabel_->show();
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("configuration saved"));
  }
  // The animation may end after the cell and its label were deleted, so the label is held weakly.
  // This local name hides the label() helper above.
  QPointer<QLabel> label(settingSavedStatusLabel_);
  performFadeoutAnimation(settingSavedStatusLabel_, 0.0, 4.0, [label] {
    // Hiding it at the end returns the label to its initial state, ready for the next save.
    if (label) label->hide();
  });
}

} // namespace kova::ui

/*
 * Shows the VPN state or the initialization progress on the connection page and passes the user's
 * presses on. On each update a snapshot of the state goes through connectionScreenView, and render
 * fills the widgets from the result, keeps the snapshot in shown_ and lets the connection handler
 * act on a held press. A click sends shown_ to the same handler, and followConnectStep does the
 * part of the answer that needs a page. Delayed work, the hiding of the last-logon line and the
 * download offer, runs on the context's scheduler, which may be absent.
 */
#include "ui/connection/vpn_connection_view_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "support/config/app_configuration_info.h"
#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"
#include "ui/connection/connection_requests.h"
#include "ui/connection/pin_page_for_connect.h"
#include "ui/connection/vpn_connect_button.h"
#include "ui/controls/activity.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>

namespace kova::ui {

QString pageInputLogText(const QString &pageClass, const QVariantMap &input) {
  return QStringLiteral("Page %1 input - %2").arg(pageClass, foundation::maskedDescription(input));
}

namespace {

QLabel *makeLabel(QWidget *parent, const char *name, const QString &accessibleName = {}) {
  auto *label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setAlignment(Qt::AlignCenter);
  if (!accessibleName.isEmpty()) {
    label->setAccessibleName(accessibleName);
  }
  return label;
}

// What the big button does now, as a sighted person reads it off the screen; its description
// keeps the state in words.
QString connectButtonName(const ConnectionSnapshot &s, const ConnectionScreenView &v) {
  if (!v.vpnStateMode) {
    return v.offersProfileDownload ? localized("Download VPN profile") : localized("Connect");
  }
  switch (s.vpnStatus) {
  case VpnState::Connecting:
    return localized("Cancel");
  case VpnState::Connected:
    return localized("Disconnect");
  case VpnState::Disconnecting:
    return localized("Disconnecting");
  case VpnState::Invalid:
  case VpnState::Disconnected:
    return localized("Connect");
  }
  return localized("Connect");
}

// The connection time as it is spoken: "1hrs 2mins 3secs" and "3s" read "1 hrs 2 mins 3 secs"
// and "3 secs".
QString spokenTime(const QString &time) {
  // The \b stops a single letter from matching the start of a longer word: "2mins" matches as
  // mins, and "2min" does not match at all. The first letter of the unit is then enough to tell
  // the three apart.
  static const QRegularExpression part(QStringLiteral("(\\d+)\\s*(hrs|mins|secs|h|m|s)\\b"));
  QStringList words;
  for (auto it = part.globalMatch(time); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QChar unit = m.captured(2).at(0);
    words << m.captured(1) + (unit == QLatin1Char('h')   ? QStringLiteral(" hrs")
                              : unit == QLatin1Char('m') ? QStringLiteral(" mins")
                                                         : QStringLiteral(" secs"));
  }
  return words.isEmpty() ? time : words.join(QLatin1Char(' '));
}

} // namespace

VPNConnectionViewController::VPNConnectionViewController(const PageContext &context, ConnectionRequests &requests,
                                                         QWidget *parent)
    : BaseViewController(context, parent), requests_(requests) {
  oemImageView_ = makeLabel(this, "oemImageView", QStringLiteral("Gateway logo"));
  connectButton_ = new VPNConnectButton(this);
  connectButton_->setObjectName(QStringLiteral("connectButton"));
  connectButton_->setAccessibleName(localized("Connect"));
  connect(connectButton_, &QAbstractButton::clicked, this, [this] { vpnConnectButtonAction(); });
  // Named by the address it shows; what it is goes in the description.
  ipAddressLabel_ = makeLabel(this, "ipAddressLabel");
  ipAddressLabel_->setAccessibleDescription(localized("Gateway address"));

  vpnConnectionStatusParentView_ = new QWidget(this);
  vpnConnectionStatusParentView_->setObjectName(QStringLiteral("vpnConnectionStatusParentView"));
  // The panel lies over the button, so it must let the mouse through or clicks on the texts would
  // not reach the button.
  vpnConnectionStatusParentView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  vpnStatusLabel_ = makeLabel(vpnConnectionStatusParentView_, "vpnStatusLabel");
  vpnHintLabel_ = makeLabel(vpnConnectionStatusParentView_, "vpnHintLabel");

  appInitializationStatusParentView_ = new QWidget(this);
  appInitializationStatusParentView_->setObjectName(QStringLiteral("appInitializationStatusParentView"));
  appInitializationStatusParentView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  progressLabel_ = makeLabel(appInitializationStatusParentView_, "progressLabel");
  statusLabel_ = makeLabel(appInitializationStatusParentView_, "statusLabel");
  statusLabel_->setWordWrap(true);

  vpnConnectionDetailsStatusParentView_ = new QWidget(this);
  vpnConnectionDetailsStatusParentView_->setObjectName(QStringLiteral("vpnConnectionDetailsStatusParentView"));
  connectionTimeAndPacketStatusView_ = new QWidget(vpnConnectionDetailsStatusParentView_);
  vpnConnectionTimeLable_ = makeLabel(connectionTimeAndPacketStatusView_, "vpnConnectionTimeLable");
  lastLogonLabel_ = makeLabel(vpnConnectionDetailsStatusParentView_, "LastLogonLabel");
  lastLogonLabel_->setWordWrap(true);
  for (int row = 0; row < 3; ++row) {
    fontIconLabels_[row] = makeLabel(vpnConnectionDetailsStatusParentView_, "fontIconLabel");
    fontIconLabels_[row]->setObjectName(QStringLiteral("fontIconLabel%1").arg(row + 1));
    badgeLabels_[row] = makeLabel(vpnConnectionDetailsStatusParentView_, "label");
    badgeLabels_[row]->setObjectName(QStringLiteral("label%1").arg(row + 1));
    badgeLabels_[row]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
}

// The scheduled calls hold this page's pointer and would run on a destroyed page if they were left
// pending.
VPNConnectionViewController::~VPNConnectionViewController() {
  cancelHideLabel();
  if (profileGlyphTask_ && context_.scheduler) {
    context_.scheduler->cancel(*profileGlyphTask_);
  }
}

void VPNConnectionViewController::awakeFromNib() {
  decorateControl(vpnConnectionTimeLable_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(4), 0,
                  QColor(), 0);
  decorateControl(vpnStatusLabel_, Qt::transparent, Qt::black, fontWithControlTextStyle(5), 0, QColor(), 0);
  decorateControl(vpnHintLabel_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
  for (QLabel *label : badgeLabels_) {
    decorateControl(label, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(1), 0, QColor(), 0);
  }
  decorateControl(ipAddressLabel_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
  ipAddressLabel_->clear();
  decorateControl(statusLabel_, Qt::transparent, Qt::black, fontWithControlTextStyle(4), 0, QColor(), 0);
  decorateControl(lastLogonLabel_, Qt::transparent, Qt::black, fontWithControlTextStyle(4), 0, QColor(), 0);
  lastLogonLabel_->hide();
  decorateControl(progressLabel_, Qt::transparent, colors::darkerColor(colors::darkerColor(QColor(0, 122, 255))),
                  fontIconWithCustomSize(50.0), 0, QColor(), 0);
  progressLabel_->clear();
  // The glyphs are spoken through the texts beside them.
  for (QLabel *label : fontIconLabels_) {
    label->setAccessibleName(QString());
    label->setFocusPolicy(Qt::NoFocus);
  }
  // Until the first render nothing can be pressed. Both panels start hidden, which the first
  // render reads as a change of mode, so it shows the right panel and sets the details area to
  // match.
  connectButton_->setEnabled(false);
  vpnConnectionStatusParentView_->hide();
  appInitializationStatusParentView_->hide();
}

// Colours from look() are applied here and not in awakeFromNib, so each new layout reads them
// again.
void VPNConnectionViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  connectButton_->setDisabledFaceColor(look().ConnectButtonDisabled());
  for (QLabel *label : fontIconLabels_) {
    decorateControl(label, Qt::transparent, look().elephantGrayColor(), fontIconWithStyle(4), 0, QColor(), 0);
  }
  const int w = width();
  // The button follows the width between 120 and 200 px: a page 300 wide gives 160, and from 340
  // on it stays at 200.
  const int buttonSize = qMin(200, qMax(120, w - 140));
  oemImageView_->setGeometry(20, 8, w - 40, 40);
  ipAddressLabel_->setGeometry(10, 50, w - 20, 20);
  connectButton_->setGeometry((w - buttonSize) / 2, 74, buttonSize, buttonSize);
  // The texts sit on the button's face disc (inset 15, drawn by the button) with a small margin.
  const int faceInset = 15 + buttonSize / 20;
  // A 200 px button has an inset of 25 and leaves a square of 150 for the texts; a 120 px one has
  // 21 and leaves 78.
  const QRect face = connectButton_->geometry().adjusted(faceInset, faceInset, -faceInset, -faceInset);
  vpnConnectionStatusParentView_->setGeometry(face);
  vpnStatusLabel_->setGeometry(0, face.height() / 2 - 26, face.width(), 28);
  vpnHintLabel_->setGeometry(0, face.height() / 2 + 4, face.width(), 20);
  appInitializationStatusParentView_->setGeometry(face);
  progressLabel_->setGeometry(face.width() / 2 - 30, 4, 60, 60);
  statusLabel_->setGeometry(0, 64, face.width(), face.height() - 64);
  const int top = connectButton_->geometry().bottom() + 6;
  vpnConnectionDetailsStatusParentView_->setGeometry(0, top, w, height() - top);
  connectionTimeAndPacketStatusView_->setGeometry(0, 0, w, 22);
  vpnConnectionTimeLable_->setGeometry(0, 0, w, 22);
  for (int row = 0; row < 3; ++row) {
    fontIconLabels_[row]->setGeometry(w / 2 - 90, 26 + row * 26, 26, 24);
    badgeLabels_[row]->setGeometry(w / 2 - 58, 26 + row * 26, 160, 24);
  }
  lastLogonLabel_->setGeometry(10, 26 + 3 * 26, w - 20, 36);
  // The fitting reads the geometry set above and the button's size, so it comes last.
  fitStatusTexts();
}

namespace {

// Shrinks the label's font from `font` until its line of text fits inside the button's inner
// disc (radius `discRadius` around `discCentre`, both in the label's parent) at the height the
// line stands: off the centre the disc is narrower than the label. A font never goes below 8 px.
void fitTextToDisc(QLabel *label, QFont font, QPointF discCentre, qreal discRadius) {
  constexpr qreal kMargin = 4; // on each side, so no glyph touches the ring
  // A font sized in points reports a pixel size of -1, and the loop below counts in pixels.
  if (font.pixelSize() <= 0) {
    font.setPixelSize(QFontInfo(font).pixelSize());
  }
  const qreal lineCentre = label->geometry().y() + label->height() / 2.0;
  // Gives the width of the disc at the edge of the line farthest from the centre, where it is
  // narrowest. With radius 70, a line centred 12 px off and 20 px high reaches 22 px out: 2 *
  // sqrt(4900 - 484) is about 133, and taking off 8 for the margins leaves about 125. A line
  // reaching past the disc has no room, which also keeps the root from a negative number.
  const auto room = [&](const QFontMetrics &metrics) {
    const qreal reach = std::abs(lineCentre - discCentre.y()) + metrics.height() / 2.0;
    if (reach >= discRadius) return 0.0;
    return 2 * std::sqrt(discRadius * discRadius - reach * reach) - 2 * kMargin;
  };
  // The room is measured again for each size, because a smaller font is also lower and reaches
  // less far out. At 8 px the loop ends even if the text is still too wide.
  while (font.pixelSize() > 8) {
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(label->text()) <= std::min<qreal>(room(metrics), label->contentsRect().width())) break;
    font.setPixelSize(font.pixelSize() - 1);
  }
  label->setFont(font);
}

} // namespace

void VPNConnectionViewController::fitStatusTexts() {
  // The labels' parent covers the button's face, centred on the button.
  const QWidget *parent = vpnStatusLabel_->parentWidget();
  const QPointF centre(parent->width() / 2.0, parent->height() / 2.0);
  const qreal radius = connectButton_->innerDiscRadius();
  // Each fit starts from the full style size, so a label shrunk for a long text grows back for a
  // shorter one.
  fitTextToDisc(vpnStatusLabel_, fontWithControlTextStyle(5), centre, radius);
  fitTextToDisc(vpnHintLabel_, fontWithControlTextStyle(2), centre, radius);
}

void VPNConnectionViewController::viewWillAppear() {
  // Flag and label are reset together; with the flag left set, the cleared label would stay empty
  // while a connection is up.
  ipAddressUpdated_ = false;
  ipAddressLabel_->clear();
}

void VPNConnectionViewController::viewDidAppear() {
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("VPN Connection View"));
  }
}

NavigationItemRef VPNConnectionViewController::middleNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(QStringLiteral("❖"), QPixmap(), this, [this] { profileMenuClicked(); });
}

// The current profile's user name, else its "user" attribute; empty without a state or a profile.
QString VPNConnectionViewController::title() const {
  const app::ApplicationStateInfo *state = appState();
  const profile::KovaProfilePtr profile = state ? state->currentConnectionProfile() : nullptr;
  if (!profile)
    return {};
  if (!profile->userName().isEmpty())
    return profile->userName();
  return profile->getAttributeForKey(QStringLiteral("user")).toString();
}

void VPNConnectionViewController::setInputAttributes(const QVariantMap &input) {
  QVLOG(kLogDebug, kLogModuleProduct, "%s", pageInputLogText(pageClassName(), input).toUtf8().constData());
  BaseViewController::setInputAttributes(input);
}

// Reads the state afresh, unlike shown_. Without a host or a state it returns a default snapshot
// with no current profile, which does not block the profile menu.
ConnectionSnapshot VPNConnectionViewController::snapshotNow() const {
  const app::ApplicationStateInfo *state = context_.host ? host().appState() : nullptr;
  if (!state) {
    return {};
  }
  return ConnectionSnapshot::of(*state, requests_.defaultProfile());
}

void VPNConnectionViewController::updateView(const app::ApplicationStateInfo *state) {
  if (!state) {
    reportProgrammingError(QStringLiteral("ApplicationStateInfo object is nil"));
    return;
  }
  if (!viewConfigurationInfo()) {
    BaseViewController::updateView(state);
  }
  render(ConnectionSnapshot::of(*state, requests_.defaultProfile()));
}

// isHidden asks for the panel's own flag, so the answer holds even while the window is not on
// screen, when isVisible would be false.
bool VPNConnectionViewController::isVPNStateModeShown() const { return !vpnConnectionStatusParentView_->isHidden(); }

void VPNConnectionViewController::render(const ConnectionSnapshot &s) {
  const ConnectionScreenView v = connectionScreenView(s);
  connectButton_->setVpnConnectionStatus(s.vpnStatus);
  connectButton_->setProfileUsable(s.defaultProfileInitialized);
  handleLockdownSettings(s);
  if (v.vpnStateMode) {
    updateConnectionStatus(s, v);
    if (s.vpnStatus == VpnState::Connected) {
      connectionTimeAndPacketStatusView_->show();
      if (v.lastLogonVisible) {
        lastLogonLabel_->setText(v.lastLogonText);
        lastLogonLabel_->show();
        if (context_.scheduler) {
          // Every render that shows the line adds a task, so several can be pending. The earliest
          // one runs 30 s after the line first appeared, and hideLabel then drops the rest.
          hideLabelTasks_.push_back(context_.scheduler->schedule(30000, [this] { hideLabel(); }));
        }
      }
      vpnConnectionTimeLable_->setText(v.timeText);
      // The spoken text is set apart from the shown one; for a NaN time there is no timeSpoken and
      // "0s" is read as "0 secs".
      vpnConnectionTimeLable_->setAccessibleName(spokenTime(v.timeSpoken.isEmpty() ? v.timeText : v.timeSpoken));
    } else {
      connectionTimeAndPacketStatusView_->hide();
      lastLogonLabel_->hide();
      // A countdown left over from this connection would otherwise hide the next connection's line
      // too early.
      cancelHideLabel();
      vpnConnectionTimeLable_->setText(v.timeText);
    }
    updateSupportingInformation(v);
  } else {
    updateApplicationInitializationStatus(s, v);
  }
  connectButton_->setEnabled(v.buttonEnabled);
  connectButton_->setAccessibleName(connectButtonName(s, v));
  // The status line is emphasised and the hint shown only while the button can be used.
  decorateControl(vpnStatusLabel_, Qt::transparent, v.statusEmphasised ? QColor(Qt::black) : palette().color(QPalette::Text),
                  std::nullopt, 0, QColor(), 0);
  vpnHintLabel_->setVisible(v.hintVisible);
  if (v.programmingError) {
    reportProgrammingError(QStringLiteral("Unknown network trust type"));
  }
  // While disconnected the flag is cleared on every render, so the address follows the current
  // profile's gateway; in the other states the first address found stays until viewWillAppear or
  // the next disconnected state.
  if (s.vpnStatus == VpnState::Disconnected) {
    ipAddressUpdated_ = false;
  }
  updateIPAddressLabel(s);
  // Stored before the held press is followed, since that may open another page; later clicks act
  // on this copy.
  shown_ = s;
  // A press held while the network was being detected is carried out (or dropped) now.
  followConnectStep(requests_.connectionHandler().stateChanged(heldPressAt(s), s.currentProfile), s);
}

void VPNConnectionViewController::handleLockdownSettings(const ConnectionSnapshot &s) {
  if (!multiProfileMenuButton_) {
    return;
  }
  // With neither a usable default profile nor a current one the menu button is left as it is; with
  // a usable default but no current profile it is turned off.
  if (!s.defaultProfileInitialized && !s.currentProfile) {
    return;
  }
  // Set once per redraw: turning it off for a moment would push the focus off it, every second
  // on the connected screen.
  multiProfileMenuButton_->setEnabled(s.currentProfile && !s.lockdownAllSettings);
}

void VPNConnectionViewController::updateConnectionStatus(const ConnectionSnapshot &, const ConnectionScreenView &v) {
  appInitializationStatusParentView_->hide();
  if (vpnConnectionStatusParentView_->isHidden()) {
    vpnConnectionDetailsStatusParentView_->show();
    vpnConnectionStatusParentView_->show();
  }
  setStringValueEx(vpnStatusLabel_, v.statusText);
  setStringValueEx(vpnHintLabel_, v.hintText);
  // The new text may be longer or shorter than the one the font was fitted for.
  fitStatusTexts();
  connectButton_->setProperty("imageName", v.buttonImage);
  connectButton_->setAccessibleDescription(v.buttonHelp);
  updateLogo();
}

void VPNConnectionViewController::updateLogo() {
  const QString path = AppConfigurationInfo::GetOEMImageFilePath();
  const QString shown = QFileInfo::exists(path) ? path : QString();
  // This runs on each refresh in VPN mode, so an unchanged path skips the loading. At first both
  // paths may be empty and equal; the null pixmap's cache key of 0 then still lets the fallback
  // logo load.
  if (shown == logoPath_ && oemImageView_->pixmap().cacheKey() != 0) {
    return;
  }
  QPixmap logo = shown.isEmpty() ? QPixmap() : QPixmap(shown);
  if (logo.isNull()) {
    logo = look().imageWithName(QStringLiteral("kova_logo"));
  }
  // The path is recorded even when the image did not load, so the file is not tried again on every
  // refresh while the fallback logo is shown.
  logoPath_ = shown;
  if (!logo.isNull()) {
    // Only taller images are scaled, to the 40 px the label has: 200 by 80 becomes 100 by 40.
    oemImageView_->setPixmap(logo.height() > 40 ? logo.scaledToHeight(40, Qt::SmoothTransformation) : logo);
  }
}

void VPNConnectionViewController::updateApplicationInitializationStatus(const ConnectionSnapshot &s,
                                                                        const ConnectionScreenView &v) {
  vpnConnectionStatusParentView_->hide();
  if (appInitializationStatusParentView_->isHidden()) {
    vpnConnectionDetailsStatusParentView_->hide();
    appInitializationStatusParentView_->show();
  }
  if (!v.offersProfileDownload) {
    // An unlisted initialization state has neither spinner nor text, so the panel keeps its last
    // contents.
    if (!v.initSpinner) {
      return;
    }
    decorateControl(statusLabel_, Qt::transparent, palette().color(QPalette::Text), std::nullopt, 0, QColor(), 0);
    startActivity(progressLabel_, 10);
    statusLabel_->setText(v.initStatusText);
    if (!v.buttonHelp.isEmpty()) {
      connectButton_->setAccessibleDescription(v.buttonHelp);
    }
    if (v.announceInitStatus && context_.announcer) {
      context_.announcer->postAccessibilityNotification(QStringLiteral("Detecting VPN profiles..."));
    }
    return;
  }
  // State 3 without a profile: say what was found, then offer the download.
  if (progressLabel_->text() != QLatin1String("7") && !profileGlyphTask_) {
    startActivity(progressLabel_, 10);
    decorateControl(statusLabel_, Qt::transparent, Qt::black, fontWithControlTextStyle(4), 0, QColor(), 0);
    statusLabel_->setText(v.initStatusText);
    const QString spoken = s.defaultProfileInitialized ? QStringLiteral("VPN profile found!")
                                                       : QStringLiteral("No VPN profile found!");
    connectButton_->setAccessibleDescription(spoken);
    if (context_.announcer) {
      context_.announcer->postAccessibilityNotification(spoken);
    }
    auto offerDownload = [this] {
      // Forgotten first, so the destructor does not cancel a task that has already run.
      profileGlyphTask_.reset();
      // Spinner and glyph share this label, so the spinner must stop before the glyph is set.
      stopActivity(progressLabel_);
      setStringWithAccessibilty(progressLabel_, QStringLiteral("7"));
      decorateControl(statusLabel_, Qt::transparent, colors::darkerColor(QColor(0, 122, 255)),
                      fontWithControlTextStyle(4), 0, QColor(), 0);
      statusLabel_->setText(localized("Click to download\nVPN profile"));
    };
    if (context_.scheduler) {
      // The result of the search stays readable for 500 ms before the offer replaces it; without a
      // scheduler the offer comes at once.
      profileGlyphTask_ = context_.scheduler->schedule(500, offerDownload);
    } else {
      offerDownload();
    }
  }
  connectButton_->setAccessibleDescription(v.buttonHelp);
}

// A row's glyph label doubles as its spinner. The activity is stopped before anything else is put
// there, so a row going from network type 4 to type 1 does not keep spinning over its new glyph.
void VPNConnectionViewController::applyBadge(int row, const Badge &badge) {
  QLabel *glyph = fontIconLabels_[row];
  badgeLabels_[row]->setVisible(badge.visible);
  if (!badge.visible) {
    stopActivity(glyph);
    glyph->hide();
    return;
  }
  if (badge.spinner) {
    stopActivity(glyph);
    startActivity(glyph, 5);
  } else {
    stopActivity(glyph);
    glyph->show();
    setStringWithAccessibilty(glyph, badge.glyph);
  }
  setStringValueEx(badgeLabels_[row], badge.text);
}

void VPNConnectionViewController::updateSupportingInformation(const ConnectionScreenView &v) {
  for (int row = 0; row < 3; ++row) {
    applyBadge(row, v.badges[row]);
  }
}

void VPNConnectionViewController::updateIPAddressLabel(const ConnectionSnapshot &s) {
  // An empty address does not use up the single write, so a gateway that becomes known later still
  // appears.
  if (!ipAddressUpdated_ && !s.gatewayAddress.isEmpty()) {
    ipAddressLabel_->setText(s.gatewayAddress);
    ipAddressUpdated_ = true;
  }
}

void VPNConnectionViewController::cancelHideLabel() {
  if (context_.scheduler) {
    for (Scheduler::TaskId id : hideLabelTasks_) {
      context_.scheduler->cancel(id);
    }
  }
  hideLabelTasks_.clear();
}

// Runs from a scheduled task and drops the others still pending. Telling the requests that the
// line was shown clears the state's flag; otherwise the next render would show it again.
void VPNConnectionViewController::hideLabel() {
  lastLogonLabel_->hide();
  cancelHideLabel();
  requests_.lastLogonShown();
}

// --- actions

// The press acts on what the screen shows: the state it was last given.
void VPNConnectionViewController::vpnConnectButtonAction() { handleConnectButton(shown_); }

void VPNConnectionViewController::handleConnectButton(const ConnectionSnapshot &s) {
  followConnectStep(requests_.connectionHandler().press(connectPressOf(s), s.currentProfile), s);
}

// What the handler's decision leaves to the screen: the onboarding, or the PIN page before the
// connect.
void VPNConnectionViewController::followConnectStep(app::ConnectStep step, const ConnectionSnapshot &s) {
  switch (step) {
  case app::ConnectStep::downloadProfile:
    downloadVPNProfileButtonAction();
    return;
  case app::ConnectStep::askForPin:
    presentPinPageForConnect(host(), requests_, s);
    return;
  // These leave nothing for the page to do. A held press comes back through render, which asks the
  // handler again on each update.
  case app::ConnectStep::hold:
  case app::ConnectStep::connect:
  case app::ConnectStep::stop:
  case app::ConnectStep::none:
    return;
  }
}

void VPNConnectionViewController::downloadVPNProfileButtonAction() {
  pushViewController(QLatin1String(app::pages::kServerAuthenticationViewController),
                     QVariantMap{{QStringLiteral("isFromVPNVC"), QStringLiteral("1")}}, Transition::FromRight);
}

// The navigation item reads the state at the moment of the click rather than the last rendered
// one.
void VPNConnectionViewController::profileMenuClicked() { profileMenuClicked(snapshotNow()); }

void VPNConnectionViewController::profileMenuClicked(const ConnectionSnapshot &s) {
  // The menu stays closed only for a current profile with all settings locked; with no current
  // profile it opens.
  if (s.currentProfile && s.lockdownAllSettings) {
    return;
  }
  presentViewController(QLatin1String(app::pages::kMultiProfileViewController), {}, Transition::FromTop,
                        [](const QVariant &) {});
}

void VPNConnectionViewController::showSSLCertificateLogoDownloadError(const kova::Error &error) {
  // The dialog may be answered after the page is gone, which the guarded pointer detects. The
  // error's user info is copied because the reference may not last until the answer.
  QPointer<VPNConnectionViewController> self(this);
  host().showDialogWithTitle(localized("Server certificate error"), getInvalidSSLMessage(error),
                             [self, shownFor = error.userInfo](int button, const QVariant &) {
                               if (!self) {
                                 return;
                               }
                               if (button == 1) {
                                 // Accepted first, so that the download that follows meets a
                                 // certificate already accepted.
                                 self->requests_.acceptLocalCertificate(shownFor);
                                 self->requests_.downloadAndSaveLogo();
                               } else {
                                 self->requests_.clearAcceptedCertifcates();
                                 self->resetUIControls();
                               }
                             });
}

void VPNConnectionViewController::resetUIControls() {
  // Cleared before the redraw, so the screen shows the state that results; a tunnel that is up
  // makes the manager refuse the clearing.
  requests_.handleClearAllKovaProfiles(true);
  if (const app::ApplicationStateInfo *state = host().appState()) {
    updateView(state);
  }
}

} // namespace kova::ui

#include "ui/pages/page_factory.h"

namespace kova::ui {
// The factory keeps a function that refers to requests, so requests must outlive the factory's use
// of it. The page is created without a parent.
void registerConnectionPages(PageFactory &factory, ConnectionRequests &requests) {
  factory.registerPage(QLatin1String(app::pages::kVPNConnectionViewController),
                       [&requests](const PageContext &c) -> BaseViewController * {
                         return new VPNConnectionViewController(c, requests);
                       });
}
} // namespace kova::ui

/*
 * Lets the user add a saved gateway or change one, with the presence of an entry in the input
 * attributes choosing between the two. updateView fills the fields, and each later edit goes
 * through controlTextDidChange, which sets the message and the state of Save. Saving checks the
 * input again, writes through gateways_, and on success empties the page, dismisses it and calls
 * the dismiss callback with the entry. Cancel takes the same way out with an empty value.
 */
#include "ui/gateways/add_profile_view_controller.h"

#include "profile/gateway/gateway_address.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
const QString kBadAddress = QStringLiteral("Enter a host name or an IP address, optionally followed by :port.");
}

AddProfileViewController::AddProfileViewController(const PageContext &context, profile::SavedGateways *gateways,
                                                   QWidget *parent)
    : BaseViewController(context, parent), gateways_(gateways) {
  vpnServerName_ = new EditTextBox(this);
  vpnServerName_->setObjectName(QStringLiteral("vpnServerName"));
  vpnServerName_->setAccessibleName(QStringLiteral("Server name"));
  vpnServerName_->setPlaceholderText(QStringLiteral("Name"));
  vpnServerUrl_ = new EditTextBox(this);
  vpnServerUrl_->setObjectName(QStringLiteral("vpnServerUrl"));
  vpnServerUrl_->setAccessibleName(QStringLiteral("Server address"));
  vpnServerUrl_->setPlaceholderText(QStringLiteral("Host name or IP address"));
  messageLabel_ = new QLabel(this);
  messageLabel_->setObjectName(QStringLiteral("messageLabel"));
  messageLabel_->setWordWrap(true);
  messageLabel_->setAccessibleDescription(QStringLiteral("Message"));
  buttonSave_ = new FlatButton(QStringLiteral("Save"), this);
  buttonSave_->setObjectName(QStringLiteral("buttonSave"));
  buttonSave_->setAccessibleName(QStringLiteral("Save"));
  buttonCancel_ = new FlatButton(QStringLiteral("Cancel"), this);
  buttonCancel_->setObjectName(QStringLiteral("buttonCancel"));
  buttonCancel_->setAccessibleName(QStringLiteral("Cancel"));
  for (auto *b : {buttonSave_, buttonCancel_})
    b->setMinimumHeight(30);

  auto *form = new QFormLayout;
  form->addRow(QStringLiteral("Name"), vpnServerName_);
  form->addRow(QStringLiteral("Address"), vpnServerUrl_);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(buttonCancel_);
  buttons->addWidget(buttonSave_);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addLayout(form);
  layout->addWidget(messageLabel_);
  // Takes up the spare height, so the message stays under the form and the buttons sit at the
  // bottom edge.
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(vpnServerName_, &QLineEdit::textChanged, this, &AddProfileViewController::controlTextDidChange);
  connect(vpnServerUrl_, &QLineEdit::textChanged, this, &AddProfileViewController::controlTextDidChange);
  connect(buttonSave_, &QAbstractButton::clicked, this, &AddProfileViewController::buttonSaveClicked);
  connect(buttonCancel_, &QAbstractButton::clicked, this, &AddProfileViewController::buttonCancelClicked);
}

void AddProfileViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateControl(buttonCancel_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  // Save starts disabled and in its disabled style until updateView or typing has checked the
  // fields.
  setSaveEnabled(false);
}

void AddProfileViewController::viewWillLayout() { decorateView(this, look().grayBackgroundColor(), 1, QColor(), 0); }

void AddProfileViewController::viewWillAppear() {
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Add Controller Page"));
}

// Null when the key is absent, which the other methods read as adding a new entry. The pointer
// refers to the entry itself, so writing through it changes that entry and not a copy.
profile::AddressProfilePtr AddProfileViewController::editProfile() const {
  return inputAttributes().value(QLatin1String(kEditProfileKey)).value<profile::AddressProfilePtr>();
}

// Enabled state and colours change together here; calling setEnabled on the button directly would
// leave it in the wrong style.
void AddProfileViewController::setSaveEnabled(bool enabled) {
  buttonSave_->setEnabled(enabled);
  if (enabled)
    decorateControl(buttonSave_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  else
    decorateControl(buttonSave_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(6), 2,
                    colors::grayLabelColor(), 1);
}

void AddProfileViewController::updateView(const app::ApplicationStateInfo *) {
  const profile::AddressProfilePtr entry = editProfile();
  // Without the blockers the first setText would run controlTextDidChange while the address field
  // still held its old text. As the handler is silenced, message and Save state are set explicitly
  // below.
  const QSignalBlocker blockName(vpnServerName_);
  const QSignalBlocker blockUrl(vpnServerUrl_);
  vpnServerName_->setText(entry ? entry->strVpnName : QString());
  vpnServerUrl_->setText(entry ? entry->strVpnAddress : QString());
  messageLabel_->clear();
  setSaveEnabled(entry && profile::isValidGatewayAddress(entry->strVpnAddress) && !entry->strVpnName.isEmpty());
}

void AddProfileViewController::controlTextDidChange() {
  const QString address = vpnServerUrl_->text();
  const bool addressValid = profile::isValidGatewayAddress(address);
  // An empty address disables Save but shows no message, so an untouched form does not open with a
  // complaint. A missing name likewise only disables Save.
  messageLabel_->setText(address.isEmpty() || addressValid ? QString() : kBadAddress);
  setSaveEnabled(!vpnServerName_->text().isEmpty() && addressValid);
}

void AddProfileViewController::buttonSaveClicked() {
  const QString name = vpnServerName_->text();
  const QString address = vpnServerUrl_->text();
  // This method is public and can be called without the button, so it does not rely on Save being
  // disabled. Bad input refreshes message and button and leaves the page open.
  if (name.isEmpty() || !profile::isValidGatewayAddress(address)) {
    controlTextDidChange();
    return;
  }
  QString error;
  profile::AddressProfilePtr saved;
  if (profile::AddressProfilePtr entry = editProfile()) {
    // The entry is edited in place before the write, so its old contents are copied first; if the
    // write fails, they are assigned back into the same object.
    const profile::AddressProfile before = *entry;
    entry->strVpnAddress = address;
    entry->strVpnName = name;
    if (gateways_->saveEditedProfile(entry, &error)) {
      saved = entry;
      if (context_.announcer)
        context_.announcer->postAccessibilityNotification(QStringLiteral("Controller details updated succcessfully"));
    } else {
      *entry = before; // memory stays what the file holds
    }
  } else {
    saved = gateways_->addProfile(address, name, &error);
    if (saved && context_.announcer)
      context_.announcer->postAccessibilityNotification(QStringLiteral("Controller details added succcessfully"));
  }
  // Null after a failed edit as well as a failed add. The typed text stays in the fields so the
  // user can try again.
  if (!saved) {
    messageLabel_->setText(error);
    return;
  }
  // Clearing the fields emits textChanged, so controlTextDidChange also disables Save. The values
  // are already stored in the entry by now.
  vpnServerName_->clear();
  vpnServerUrl_->clear();
  messageLabel_->clear();
  dismissViewControllerWithAnimation(Transition::FromTop);
  // Called after the dismissal has been started, and skipped when no callback is set.
  if (dismissCallback())
    dismissCallback()(QVariant::fromValue(saved));
}

bool AddProfileViewController::goBack() {
  // isVisibleTo(this) asks whether the button is hidden within the page, whether or not the page
  // itself is on screen. False tells the caller that nothing was cancelled.
  if (!buttonCancel_->isVisibleTo(this) || !buttonCancel_->isEnabled()) return false;
  buttonCancelClicked();
  return true;
}

void AddProfileViewController::buttonCancelClicked() {
  dismissViewControllerWithAnimation(Transition::FromTop);
  // The invalid QVariant lets the receiver tell a cancel from a save, which passes an entry.
  if (dismissCallback())
    dismissCallback()(QVariant());
}

} // namespace kova::ui

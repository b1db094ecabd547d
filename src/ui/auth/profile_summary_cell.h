// The profile summary cell ("VPNProfileInfoTableCellView") of the VPN profiles tab: one stored
// connection profile (row object: its KovaProfilePtr) with its number, user, name (with a red
// "(FIPS Enabled)" mark), download date, the VPN configuration's authentication type and IKE
// version, and a nested list of the settings a click changes: "Server" (the gateway list),
// "Auth Profile" (the authentication-profile list) and, for certificate authentication,
// "Certificate" (the certificate list). The lists work on a copy; a choice saved there is
// stored on the real profile (only when it differs), the VPN is prepared for it and a short
// confirmation fades out. Main thread; the host, actions and announcer are borrowed and outlive
// the cell.
#pragma once

#include "ui/auth/authentication_actions.h"
#include "ui/controls/table_cells.h"
#include "ui/pages/base_view_controller.h"

#include <QPointer>

class QLabel;

namespace kova::ui {

class SingleCellSelectionTableView;

class VPNProfileInfoTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  VPNProfileInfoTableCellView(const Look &look, PageHost &host, AuthenticationActions &actions, Announcer *announcer,
                              QWidget *parent = nullptr);

  void updateCellview(const QVariant &row, int rowIndex) override;
  int cellHeight() const override { return 220; }

  void cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column);
  void handleUserChoiceDefaultController(const profile::Controller &gateway);
  void handleUserChoiceDefaultAuthProfile(const profile::AuthProfile &authProfile);
  void handleUserChoiceConnectionCertificate(const QVariantMap &certificate);
  void startSaveAnimation();

  bool bShowCertificateSetting() const { return showCertificate_; }
  const profile::KovaProfilePtr &kovaProfile() const { return profile_; }
  QLabel *profileNumberLabel() const { return profileNumberLabel_; }
  QLabel *userNameLabel() const { return userNameLabel_; }
  QLabel *controllerIPLabel() const { return controllerIPLabel_; }
  QLabel *profileDownloadDateLabel() const { return profileDownloadDateLabel_; }
  QLabel *authenticationTypeLabel() const { return authenticationTypeLabel_; }
  QLabel *ikeProtocolTypeLabel() const { return ikeProtocolTypeLabel_; }
  QLabel *settingSavedStatusLabel() const { return settingSavedStatusLabel_; }
  SingleCellSelectionTableView *profileSettingTableView() const { return profileSettingTableView_; }
  // Title and value of a nested row.
  std::pair<QString, QString> settingRow(int row) const;

protected:
  void restyle() override;

private:
  // What a list's Save stores. The tab's table makes new cells on every reload (one runs as the
  // row is clicked), so a choice must not depend on the cell that opened the list still being there.
  struct ChoiceStore {
    AuthenticationActions *actions;
    Announcer *announcer;
    profile::KovaProfilePtr profile;
    void defaultController(const profile::Controller &gateway, const QPointer<VPNProfileInfoTableCellView> &cell) const;
    void defaultAuthProfile(const profile::AuthProfile &authProfile,
                            const QPointer<VPNProfileInfoTableCellView> &cell) const;
    void connectionCertificate(const QVariantMap &certificate, const QPointer<VPNProfileInfoTableCellView> &cell) const;
    void confirm(const QPointer<VPNProfileInfoTableCellView> &cell) const;
  };
  ChoiceStore storeChoice() const;

  PageHost &host_;
  AuthenticationActions &actions_;
  Announcer *announcer_;
  bool showCertificate_ = false;
  profile::KovaProfilePtr profile_;
  QLabel *profileNumberLabel_;
  QLabel *userNameLabel_;
  QLabel *controllerIPLabel_;
  QLabel *profileDownloadDateLabel_;
  QLabel *authenticationTypeLabel_;
  QLabel *ikeProtocolTypeLabel_;
  QLabel *settingSavedStatusLabel_;
  SingleCellSelectionTableView *profileSettingTableView_;
};

} // namespace kova::ui

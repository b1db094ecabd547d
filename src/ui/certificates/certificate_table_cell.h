// One certificate of a list (the certificate list page and the extended-authentication page):
// its row number, name, issuer, expiry and trust, and a button, shown while the pointer is over
// the row, that opens the whole certificate. Row: a map with "keyInputAttributeCertificates", the
// certificate entry as CertificatesManager builds it. Main thread.
#pragma once

#include "ui/controls/eliding_label.h"
#include "ui/controls/table_cells.h"
#include "ui/pages/input_keys.h"

class QAbstractButton;
class QLabel;

namespace kova::ui {


class CertificateTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit CertificateTableCellView(const Look &look, QWidget *parent = nullptr);

  void updateCellview(const QVariant &row, int rowIndex) override;
  int cellHeight() const override { return 85; }

  // Opens the whole certificate of the row in a window of its own.
  void viewFullCertificateInfo();

  QLabel *countLabel() const { return countLabel_; }
  QLabel *nameLabel() const { return nameLabel_; }
  QLabel *issuedByLabel() const { return issuedByLabel_; }
  QLabel *validToLabel() const { return validToLabel_; }
  QLabel *validityStatusLabel() const { return validityStatusLabel_; }
  QAbstractButton *moreCertificateInfoButton() const { return moreCertificateInfoButton_; }
  QVariantMap certificateInfo() const { return certificateInfo_; }

protected:
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void restyle() override;

private:
  QLabel *countLabel_;
  ElidingLabel *nameLabel_;
  ElidingLabel *issuedByLabel_;
  QLabel *validToLabel_;
  QLabel *validityStatusLabel_;
  QAbstractButton *moreCertificateInfoButton_;
  QVariantMap certificateInfo_;
  bool expiryKnown_ = false;
  bool trusted_ = false;
};

// The certificate's text for the full view (subject, issuer, serial, validity, extensions and
// fingerprints); empty when the DER does not parse.
QString certificateFullText(const QByteArray &der);

} // namespace kova::ui

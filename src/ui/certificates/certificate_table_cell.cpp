/*
 * Fills and paints one certificate row and, on request, opens the certificate's full text.
 * updateCellview takes the entry out of the row map, keeps it in certificateInfo_, sets the label
 * texts and the flags expiryKnown_ and trusted_, and then calls restyle, which picks colours from
 * those flags. The kept entry also serves later pointer and click events: enterEvent offers the
 * info button when the entry carries the certificate bytes, and viewFullCertificateInfo passes
 * those bytes to certificateFullText, which parses them with OpenSSL.
 */
#include "ui/certificates/certificate_table_cell.h"

#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/controls/flat_button.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/controls/eliding_label.h"
#include "support/common/page_input_keys.h"
#include <QLocale>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kova::ui {

QString certificateFullText(const QByteArray &der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets this local one.
  const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x)
    return {};
  BIO *bio = BIO_new(BIO_s_mem());
  QString out;
  // The signature and public key dumps are left out of the text. A failed print leaves `out`
  // empty, and the fingerprint is still added below.
  if (bio && X509_print_ex(bio, x, XN_FLAG_ONELINE, X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_PUBKEY) == 1) {
    char *data = nullptr;
    // `data` points into the BIO's own buffer and has no closing zero, so the text is copied by
    // length before BIO_free releases it.
    const long len = BIO_get_mem_data(bio, &data);
    out = QString::fromUtf8(data, static_cast<qsizetype>(len));
  }
  BIO_free(bio);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(x, EVP_sha256(), md, &mdLen) == 1) {
    // The 32 digest bytes become 64 hex digits with 31 colons, as in "0A:FF:…".
    out += QStringLiteral("\nSHA-256 Fingerprint: ") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), static_cast<qsizetype>(mdLen)).toHex(':').toUpper());
  }
  X509_free(x);
  return out;
}

CertificateTableCellView::CertificateTableCellView(const Look &look, QWidget *parent) : BaseTableCellView(look, parent) {
  const auto label = [this](const char *name) {
    auto *l = new QLabel(this);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  countLabel_ = label("countLabel");
  // Long names and issuers end with "…" and keep the whole text as name and tool tip.
  nameLabel_ = new ElidingLabel(this);
  nameLabel_->setObjectName(QStringLiteral("nameLabel"));
  issuedByLabel_ = new ElidingLabel(this);
  issuedByLabel_->setObjectName(QStringLiteral("issuedByLabel"));
  validToLabel_ = label("validToLabel");
  validityStatusLabel_ = label("validityStatusLabel");
  moreCertificateInfoButton_ = new FlatButton(QStringLiteral("i"), this);
  moreCertificateInfoButton_->setObjectName(QStringLiteral("moreCertificateInfoButton"));
  moreCertificateInfoButton_->setToolTip(localized("Show the whole certificate"));
  moreCertificateInfoButton_->setFixedSize(22, 22);
  moreCertificateInfoButton_->hide();
  connect(moreCertificateInfoButton_, &QAbstractButton::clicked, this, &CertificateTableCellView::viewFullCertificateInfo);

  auto *texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addStretch();
  // The list type is spelled out because the braces mix ElidingLabel and QLabel pointers, from
  // which no common type is deduced.
  for (QLabel *l : std::initializer_list<QLabel *>{nameLabel_, issuedByLabel_, validToLabel_, validityStatusLabel_})
    texts->addWidget(l);
  texts->addStretch();
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 0, 40, 0); // the right edge keeps room for the selection badge
  layout->setSpacing(10);
  layout->addWidget(countLabel_, 0, Qt::AlignVCenter);
  layout->addLayout(texts, 1);
  layout->addWidget(moreCertificateInfoButton_, 0, Qt::AlignVCenter);
  // A virtual call made in a constructor runs this class's version, so a subclass with another
  // cellHeight would have to set its height itself.
  setMinimumHeight(cellHeight());
  setFixedHeight(cellHeight());
  restyle();
}

void CertificateTableCellView::restyle() {
  decorateControl(countLabel_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(7), 0, QColor(), 0);
  decorateControl(nameLabel_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(3), 0, QColor(), 0);
  decorateControl(issuedByLabel_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
  // Red marks an end date that is missing, not one that has passed. Both flags start false, so a
  // cell not yet filled shows this label and the next in red.
  decorateControl(validToLabel_, Qt::transparent, expiryKnown_ ? look_.kovaTitleColor() : colors::systemRedColor(),
                  fontWithControlTextStyle(2), 0, QColor(), 0);
  decorateControl(validityStatusLabel_, Qt::transparent,
                  trusted_ ? colors::darkerColor(colors::systemGreenColor()) : colors::systemRedColor(),
                  fontWithControlTextStyle(2), 0, QColor(), 0);
  decorateControl(moreCertificateInfoButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(4), 11,
                  QColor(), 0);
}

void CertificateTableCellView::updateCellview(const QVariant &row, int rowIndex) {
  BaseTableCellView::updateCellview(row, rowIndex);
  // A row without the key yields an empty map, which is shown with unknown issuer and expiry and
  // as not trusted.
  certificateInfo_ = row.toMap().value(QLatin1String(keyInputAttributeCertificates)).toMap();
  const QString name = certificateDisplayName(certificateInfo_);
  nameLabel_->setFullText(name);
  const QVariant issuer = certificateInfo_.value(QStringLiteral("CertificateInfoIssuedBy"));
  const QString issuedBy = localized("Issued by %1").arg(issuer.isValid() ? issuer.toString() : localized("Unknown"));
  issuedByLabel_->setFullText(issuedBy);
  const QDateTime end = certificateInfo_.value(QStringLiteral("CertificateInfoValidToDate")).toDateTime();
  expiryKnown_ = end.isValid();
  // The day is taken after conversion to local time: an end of 1 January 2030 02:00 UTC reads Dec
  // 31, 2029 five hours west of UTC.
  validToLabel_->setText(localized("Expires: %1")
                             .arg(expiryKnown_ ? QLocale().toString(end.toLocalTime().date(), QStringLiteral("MMM d, yyyy"))
                                               : localized("Unknown")));
  trusted_ = certificateInfo_.value(QStringLiteral("CertificateInfoIsValid")).toBool();
  validityStatusLabel_->setText(trusted_ ? localized("This certificate is valid")
                                         : localized("This certificate is not trusted"));
  countLabel_->setText(QString::number(rowIndex + 1));
  moreCertificateInfoButton_->hide();
  restyle();
  cellWillDisplay();
}

void CertificateTableCellView::enterEvent(QEnterEvent *event) {
  BaseTableCellView::enterEvent(event);
  if (certificateInfo_.contains(QLatin1String(kova::pageinput::keyCertificateRef)))
    moreCertificateInfoButton_->show();
}

void CertificateTableCellView::leaveEvent(QEvent *event) {
  BaseTableCellView::leaveEvent(event);
  moreCertificateInfoButton_->hide();
}

void CertificateTableCellView::viewFullCertificateInfo() {
  // Missing or unreadable bytes give an empty text, and the dialog then shows a message in its
  // place.
  const QString text = certificateFullText(certificateInfo_.value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray());
  auto *dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("certificateFullView"));
  // open() returns at once, so the dialog must outlive this method; it deletes itself when closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(certificateDisplayName(certificateInfo_));
  auto *view = new QPlainTextEdit(text.isEmpty() ? localized("The certificate could not be read.") : text, dialog);
  view->setObjectName(QStringLiteral("certificateText"));
  view->setReadOnly(true);
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto *layout = new QVBoxLayout(dialog);
  layout->addWidget(view);
  layout->addWidget(buttons);
  dialog->resize(560, 440);
  dialog->open();
}

} // namespace kova::ui

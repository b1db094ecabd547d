#include "ui/onboarding/status_activity_view.h"

#include "ui/controls/circular_spinner.h"
#include "ui/look/accessibility.h"

#include <QHBoxLayout>
#include <QLabel>

namespace kova::ui {

StatusActivityView::StatusActivityView(Announcer *announcer, QWidget *parent) : QWidget(parent), announcer_(announcer) {
  setObjectName(QStringLiteral("statusActivityView"));
  spinner_ = new CircularSpinner(this);
  spinner_->setFixedSize(28, 28);
  spinner_->setAccessibleName(QStringLiteral("Activity"));
  setAccessibleName(QStringLiteral("Status activity"));
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("statusLabel"));
  label_->setAccessibleName(QStringLiteral("Status"));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(spinner_);
  row->addWidget(label_);
  row->addStretch(1);
  setVisible(false);
}

void StatusActivityView::startActivityWithStyle(unsigned, const QString &status) {
  label_->setText(status);
  label_->setAccessibleDescription(status);
  spinner_->StartAnimating();
  setVisible(true);
  active_ = true;
  if (announcer_ && !status.isEmpty())
    announcer_->postAccessibilityNotification(status);
}

void StatusActivityView::stopActivity() {
  spinner_->StopAnimating();
  label_->clear();
  setVisible(false);
  active_ = false;
}

} // namespace kova::ui

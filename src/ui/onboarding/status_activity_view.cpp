#include "ui/onboarding/status_activity_view.h"

#include "ui/controls/activity.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QHBoxLayout>
#include <QLabel>

namespace kova::ui {

namespace {
// Room for the spinner of a radius: its arc, 3 points thick, and a point either side.
int spinnerRoom(unsigned radius) { return static_cast<int>(2 * radius) + 8; }
} // namespace

StatusActivityView::StatusActivityView(Announcer *announcer, QWidget *parent) : QWidget(parent), announcer_(announcer) {
  setObjectName(QStringLiteral("statusActivityView"));
  setAccessibleName(QStringLiteral("Status activity"));
  progressLabel_ = new QLabel(this);
  progressLabel_->setObjectName(QStringLiteral("progressLabel"));
  progressLabel_->setAccessibleName(QStringLiteral("Activity"));
  // The spinner takes the label's place: the label keeps its room while hidden.
  QSizePolicy policy = progressLabel_->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  progressLabel_->setSizePolicy(policy);
  progressLabel_->setFixedSize(spinnerRoom(10), spinnerRoom(10));
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("statusLabel"));
  label_->setAccessibleName(QStringLiteral("Status"));
  for (QLabel *l : {progressLabel_, label_})
    l->setFont(fontWithControlTextStyle(4));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(progressLabel_);
  row->addWidget(label_);
  row->addStretch(1);
  setVisible(false);
}

void StatusActivityView::startActivityWithStyle(unsigned style, const QString &status) {
  label_->setText(status);
  label_->setAccessibleDescription(status);
  kova::ui::stopActivity(progressLabel_);
  progressLabel_->setFixedSize(spinnerRoom(style), spinnerRoom(style));
  setMinimumHeight(spinnerRoom(style));
  setVisible(true);
  if (QLayout *row = layout())
    row->activate();
  // The spinner of that radius, centred where the progress label sits.
  startActivity(progressLabel_, style);
  active_ = true;
  if (announcer_ && !status.isEmpty())
    announcer_->postAccessibilityNotification(status);
}

void StatusActivityView::stopActivity() {
  kova::ui::stopActivity(progressLabel_);
  label_->clear();
  setVisible(false);
  active_ = false;
}

CircularSpinner *StatusActivityView::spinner() const { return activitySpinnerOf(progressLabel_); }

} // namespace kova::ui

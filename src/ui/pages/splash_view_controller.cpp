/*
 * Shows start-up progress, driven by one initialization number. updateView passes it to
 * renderInitializationState: 0 sets up the logos and hides the progress controls, 1 to 3 fade the
 * logos and show a spinner with a status text, and other values leave the page as it is. Children
 * are placed by hand in viewWillLayout, with no layout object.
 */
#include "ui/pages/splash_view_controller.h"

#include "app/state/application_state_info.h"
#include "support/config/app_configuration_info.h"
#include "ui/controls/activity.h"
#include "ui/controls/circular_spinner.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"

#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>

namespace kova::ui {

SplashViewController::SplashViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  kovalogoImageView_ = new QLabel(this);
  kovalogoImageView_->setObjectName(QStringLiteral("kovalogoImageView"));
  kovalogoImageView_->setAlignment(Qt::AlignCenter);
  kovalogoImageView_->setAccessibleName(QStringLiteral("Kova logo"));
  oemImageView_ = new QLabel(this);
  oemImageView_->setObjectName(QStringLiteral("oemImageView"));
  oemImageView_->setAlignment(Qt::AlignCenter);
  oemImageView_->setAccessibleName(QStringLiteral("Gateway logo"));
  progressLabel_ = new QLabel(this);
  progressLabel_->setObjectName(QStringLiteral("progressLabel"));
  progressLabel_->setAccessibleName(QStringLiteral("Progress"));
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setAlignment(Qt::AlignCenter);
}

void SplashViewController::awakeFromNib() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateControl(statusLabel_, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
  // Status text and spinner stay hidden until a state from 1 to 3 arrives.
  hideControls(true);
}

// Everything is placed around the middle of the page. At 400 by 300 the Kova logo starts at y 60,
// the spinner's label at (188, 110), the status text at y 150 and the gateway logo at y 180.
void SplashViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  const int w = width();
  const int h = height();
  kovalogoImageView_->setGeometry(20, h / 2 - 90, w - 40, 100);
  oemImageView_->setGeometry(20, h / 2 + 30, w - 40, 70);
  progressLabel_->setGeometry(w / 2 - 12, h / 2 - 40, 24, 24);
  statusLabel_->setGeometry(10, h / 2, w - 20, 24);
  // The spinner is positioned separately, so it must follow the label's new geometry.
  // QRect::center() of a 24-pixel square falls one pixel short of the middle, which the (1, 1)
  // makes up: a label at (188, 110) gives (199, 121), and the spinner moves to (160, 82).
  if (CircularSpinner *spinner = activitySpinnerOf(progressLabel_)) {
    spinner->move(progressLabel_->geometry().center() - QPoint(40, 40) + QPoint(1, 1));
  }
}

// Hiding also stops the activity, but showing does not start it; renderInitializationState does
// that after calling this.
void SplashViewController::hideControls(bool hide) {
  statusLabel_->setHidden(hide);
  if (hide) {
    stopActivity(progressLabel_);
  }
  progressLabel_->setHidden(hide);
}

void SplashViewController::hideLogos(bool hide) {
  // Fades what is visible; the hidden flags stay, so hideLogos(false) changes nothing visible.
  struct Fade {
    QLabel *view;
    int milliseconds;
  };
  for (const Fade &fade : {Fade{oemImageView_, 500}, Fade{kovalogoImageView_, 2000}}) {
    if (fade.view->isHidden() == hide) {
      continue;
    }
    // An existing effect is reused because setGraphicsEffect deletes the one it replaces, which a
    // running animation may still target. A new effect is set to 1.0 explicitly, since Qt's
    // default opacity is lower.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(fade.view->graphicsEffect());
    if (!effect) {
      effect = new QGraphicsOpacityEffect(fade.view);
      effect->setOpacity(1.0);
      fade.view->setGraphicsEffect(effect);
    }
    // No start value is given, so the fade begins at the current opacity. The animation deletes
    // itself when it ends.
    auto *animation = new QPropertyAnimation(effect, "opacity", fade.view);
    animation->setDuration(fade.milliseconds);
    animation->setEndValue(0.0);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
  if (hide) {
    logoOpacity_ = 0.0;
  }
}

void SplashViewController::updateView(const app::ApplicationStateInfo *state) {
  if (state) {
    renderInitializationState(state->applicationInitializationState(), state->isKovaProfileAvailable());
  }
}

void SplashViewController::renderInitializationState(int state, bool profileAvailable) {
  if (state == 0) {
    hideLogos(false);
    kovalogoImageView_->setPixmap(look().imageWithName(QStringLiteral("kova_logo"))
                                      .scaledToHeight(64, Qt::SmoothTransformation));
    const QString oemPath = AppConfigurationInfo::GetOEMImageFilePath();
    // A missing file clears the gateway logo, while a file that cannot be read as an image leaves
    // the label's present content alone.
    if (QFileInfo::exists(oemPath)) {
      QPixmap oem(oemPath);
      if (!oem.isNull()) {
        oemImageView_->setPixmap(oem.scaled(oemImageView_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
      }
    } else {
      oemImageView_->clear();
    }
    hideControls(true);
    return;
  }
  // This range check also protects the array index below: 1 and 2 read texts[0] and texts[1], and
  // 3 picks its text by profile availability, so the null entry is never read.
  if (state < 1 || state > 3) {
    return;
  }
  static const char *texts[] = {"Initializing...", "Detecting downloaded profile...", nullptr};
  const QString text = state == 3 ? (profileAvailable ? localized("Profile found...") : localized("Preparing to download..."))
                                  : localized(texts[state - 1]);
  hideLogos(true);
  hideControls(false);
  // Moving from state 1 to 2 or 3 keeps the spinner already there instead of starting another.
  if (!activitySpinnerOf(progressLabel_)) {
    startActivity(progressLabel_, 10);
  }
  setStringValueEx(statusLabel_, text);
}

} // namespace kova::ui

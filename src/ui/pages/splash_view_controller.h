// The splash page: the first page the window shows. State 0 shows the product logo and, when the
// user connected before, the gateway's logo (the file GetOEMImageFilePath); states 1 to 3 fade
// the logos out and show a spinner with the start-up step ("Initializing...", "Detecting
// downloaded profile...", "Profile found..." or "Preparing to download..."); any other state
// leaves the page as it is. The bar is empty while it shows. Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

class QLabel;

namespace kova::ui {

class SplashViewController : public BaseViewController {
  Q_OBJECT
public:
  explicit SplashViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }
  // Renders one initialisation state (what updateView does with the host's answers).
  void renderInitializationState(int state, bool profileAvailable);
  void hideControls(bool hide);
  void hideLogos(bool hide);

  QLabel *progressLabel() const { return progressLabel_; }
  QLabel *statusLabel() const { return statusLabel_; }
  QLabel *kovalogoImageView() const { return kovalogoImageView_; }
  QLabel *oemImageView() const { return oemImageView_; }
  // Opacity the logos fade to (1 shown, 0 faded out).
  qreal logoOpacity() const { return logoOpacity_; }

protected:
  void viewWillLayout() override;

private:
  QLabel *progressLabel_;
  QLabel *statusLabel_;
  QLabel *kovalogoImageView_;
  QLabel *oemImageView_;
  qreal logoOpacity_ = 1.0;
};

} // namespace kova::ui

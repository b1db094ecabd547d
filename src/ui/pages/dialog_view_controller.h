// The in-window dialog: one modal box drawn inside the main window over a dimmed overlay, with a
// glyph for its type, a title, a message (description, blank line, recovery suggestion) and one
// or two buttons. Pages never use it directly: they ask the application manager, whose navigator
// prepares and shows the one dialog the factory holds ("DialogViewController").
//
// Types: 1 error ("M", red), 2 warning and 3 confirmation ("O", yellow; read as "Warning"),
// 4 success ("N", green); others are a programming error. Calling order: prepare, then show.
// While showing, prepare and show are logged and dropped (the first dialog keeps its texts and
// callback and its buttons' states). Button 1 is enabled unless the message's
// keyInputAttributeDialogButton1Enabled says false. Button 1 and 2 close the dialog first and then
// call the callback with 1 or 2, so a callback may show a new dialog; Escape closes it without a
// callback; Return presses the focused button, else the default one (button 1 unless the message's
// keyInputAttributeDialogDefaultButton says 2). The default button is the emphasised one and
// comes first, in the row and in the Tab order. A message's keyInputAttributeDialogDetails lines
// show between the description and the suggestion. While an assistive technology listens, the page behind stops taking focus and the
// whole message is read from a hidden focus target 3 s after showing. Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

class QLabel;
class QVBoxLayout;

namespace kova::ui {

class FlatButton;

enum DialogType : unsigned {
  DialogTypeError = 1,
  DialogTypeWarning = 2,
  DialogTypeConfirmation = 3,
  DialogTypeSuccess = 4,
};

class DialogViewController : public BaseViewController {
  Q_OBJECT
public:
  explicit DialogViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void prepareDialogWithTitle(const QString &title, unsigned type, const QVariantMap &message, DialogCallback callback);
  void showDialogForParentView(QWidget *parent);
  void closeDialog();
  bool isShowing() const;
  void button1Action();
  void button2Action();
  void cancelOperation();
  void resetViewControllerDataModels() override;
  void doLayout();

  FlatButton *button1() const { return button1_; }
  FlatButton *button2() const { return button2_; }
  // The button Return presses when no button has the focus (keyInputAttributeDialogDefaultButton).
  FlatButton *defaultButton() const;
  QLabel *titleLabel() const { return titleLabel_; }
  QLabel *descriptionLabel() const { return descriptionLabel_; }
  QLabel *dialogImageView() const { return dialogImageView_; }
  QWidget *dialogView() const { return dialogView_; }
  QWidget *focusButton() const { return focusButton_; }
  QString accessibilityDialogMsg() const { return accessibilityDialogMsg_; }
  bool isButton1Centred() const { return button1Centred_; }

  // The accessibility walks over the parent's views (focus and accessibility flags).
  void disableUI(QWidget *view);
  void enableUI(QWidget *view);

protected:
  void viewWillLayout() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  void placeBox();
  void delayedFocus();
  void focusDefaultButton();
  void decorateButtons();

  FlatButton *button1_ = nullptr;
  int defaultButton_ = 1;
  FlatButton *button2_ = nullptr;
  QLabel *dialogImageView_ = nullptr;
  QLabel *titleLabel_ = nullptr;
  QLabel *descriptionLabel_ = nullptr;
  QWidget *dialogView_ = nullptr;
  QWidget *focusButton_ = nullptr;
  QPointer<QWidget> focusBefore_; // where the focus was when the dialog opened
  DialogCallback dialogCloseCallback_;
  QPointer<QWidget> backgroundView_;
  QString accessibilityDialogMsg_;
  QString button1Title_;
  QString button2Title_;
  unsigned dialogType_ = 0;
  bool button1Centred_ = false;
  QString descriptionHtml_;
};

} // namespace kova::ui

// UINavigator: what the application manager asks of the main window. The window (the user
// interface layer) implements it; the manager is the only caller, on the main thread.
// Pages are named by their class names (page_names.h); the navigator makes them through its
// page factory. Transitions are "fromRight" (push), "fromTop" (present), "fromLeft" (pop) or
// empty (none).
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>

#include "support/errors/qv_error.h"

namespace kova::app {

class ApplicationStateInfo;

inline constexpr const char *kTransitionNone = "";
inline constexpr const char *kCATransitionFromRight = "fromRight";
inline constexpr const char *kCATransitionFromLeft = "fromLeft";
inline constexpr const char *kCATransitionFromTop = "fromTop";

// A presented page's result (none when it gives none).
using DismissCallback = std::function<void(const QVariant &result)>;
// A dialog's pressed button: 1 or 2.
using DialogCallback = std::function<void(int button)>;

class UINavigator {
public:
  virtual ~UINavigator() = default;

  virtual void showMainWindow() = 0;
  virtual void hideMainWindow() = 0;
  virtual void orderWindowFront() = 0;
  virtual bool isApplicationForeground() const = 0;

  // Refresh the window and the page shown from the application state.
  virtual void updateUI() = 0;
  virtual void updateRefreshProfileButtonUI() = 0;
  virtual void showSSLWarningPopup(const kova::Error &error) = 0;

  virtual void pushViewController(const QString &pageClass, const QVariantMap &input, const QString &transition) = 0;
  virtual void popViewControllerWithInput(const QVariantMap &input, const QString &transition) = 0;
  virtual void presentViewController(const QString &pageClass, const QVariantMap &input, const QString &transition,
                                     DismissCallback dismissCallback) = 0;
  virtual void dismissViewControllerWithAnimation(const QString &transition) = 0;

  // The entry is already in the connection log; the window shows it.
  virtual void connectionLogAdded(const QVariantMap &entry) = 0;
  // The page shown wants a refresh on every session update and connection-log entry.
  virtual bool topViewControllerNeedsContinuousRefresh() const = 0;
  // Input actions the manager did not turn into a page, for the page shown.
  virtual void handleInputAction(uint64_t actions) = 0;

  // Banner (type 1: error) and dialog; message dictionaries carry the description and the
  // recovery suggestion (and, for a dialog, the button texts and the dialog type).
  virtual void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) = 0;
  virtual void hideMessage() = 0;
  // Hides the banner only when it shows an error: its action is being retried or succeeded.
  virtual void hideErrorMessage() = 0;
  virtual void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) = 0;
  virtual void closeDialog() = 0;
};

} // namespace kova::app

/*
 * Turns a numeric authorization status into log lines and, for a status that is not granted, a
 * signal asking for an alert. Both entry points defer their work through a single-shot timer and
 * read the status only when it fires, so they report the value of that moment. Only the delayed
 * check emits the signal; the state-change path just logs.
 */
#include "control/netdetect/location_permission_handler.h"

#include <QTimer>

#include "support/log/logger.h"

namespace kova::control {

namespace {
constexpr int32_t kModule = kLogModuleProduct;
bool granted(int status) { return status == kLocationAuthorizedAlways || status == kLocationAuthorizedWhenInUse; }
// Not the negation of granted(): 0 to 2 land here, 3 and 4 in granted(), and a value such as 5 in
// neither, which the callers treat as unknown.
bool notGranted(int status) { return status >= kLocationNotDetermined && status <= kLocationDenied; }
} // namespace

// An empty source is replaced here because status_ is later called without a check, and calling an
// empty std::function throws.
LocationPermissionHandler::LocationPermissionHandler(StatusSource status, std::chrono::milliseconds checkDelay,
                                                     QObject *parent)
    : QObject(parent), status_(status ? std::move(status) : StatusSource([] { return int(kLocationAuthorizedAlways); })),
      checkDelay_(checkDelay) {}

void LocationPermissionHandler::requestLocationPermission() {
  QTimer::singleShot(0, this, [this] { locationManagerDidChangeAuthorization(status_()); });
}

void LocationPermissionHandler::checkLocationPermissionStatus() {
  QTimer::singleShot(checkDelay_, this, [this] {
    const int status = status_();
    QVLOG(kLogInfo, kModule, "authorization status - %d", status);
    if (!notGranted(status)) return;  // granted, or a value we do not know
    QVLOG(kLogInfo, kModule, "Location permission not enabled.");
    emit permissionAlertRequested(QStringLiteral("Location Permission"),
                                  QStringLiteral("App needs location permission to retrieve Wi-Fi SSID information."));
  });
}

void LocationPermissionHandler::locationManagerDidChangeAuthorization(int status) {
  if (granted(status)) {
    QVLOG(kLogInfo, kModule, "Location permission granted.");
  } else if (notGranted(status)) {
    QVLOG(kLogInfo, kModule, "Location permission denied or not determined. Enable permissions in Settings.");
  } else {
    QVLOG(kLogInfo, kModule, "Unknown authorization status.%d", status);
  }
}

} // namespace kova::control

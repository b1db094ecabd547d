// LocationPermissionHandler: the location permission that the Wi-Fi network's name needs on
// other platforms. Linux has no such permission: the status source answers "authorised" unless
// a test gives another, and the handler still logs what it finds. When a status reads "not
// granted" it asks the window (permissionAlertRequested) to tell the user; the window shows the
// alert. Lives on the thread that creates it (the main thread); the delayed check keeps no
// reference past the handler's life.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace kova::control {

// Authorisation states as the platform numbers them.
enum LocationAuthorizationStatus : int {
  kLocationNotDetermined = 0,
  kLocationRestricted = 1,
  kLocationDenied = 2,
  kLocationAuthorizedAlways = 3,
  kLocationAuthorizedWhenInUse = 4,
};

class LocationPermissionHandler : public QObject {
  Q_OBJECT

public:
  using StatusSource = std::function<int()>;
  explicit LocationPermissionHandler(StatusSource status = {}, std::chrono::milliseconds checkDelay = std::chrono::milliseconds(500),
                                     QObject *parent = nullptr);

  // Nothing to ask on Linux: the answer arrives at once as a state change.
  void requestLocationPermission();
  // Half a second later: reads and logs the status; a status that is not granted asks for the alert.
  void checkLocationPermissionStatus();
  // The platform's state change: logs it.
  void locationManagerDidChangeAuthorization(int status);

  int authorizationStatus() const { return status_(); }

signals:
  // "Location Permission" / "App needs location permission to retrieve Wi-Fi SSID information."
  void permissionAlertRequested(const QString &message, const QString &informativeText);

private:
  StatusSource status_;
  std::chrono::milliseconds checkDelay_;
};

} // namespace kova::control

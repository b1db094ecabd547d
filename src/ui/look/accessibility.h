// Spoken labels of the icon-font glyphs and spoken announcements.
//
// The Announcer is passed to whatever announces (dialog, banner, status view, pages); the
// product's one posts through Qt's accessibility bridge (AT-SPI on Linux) 50 ms after the
// request, only while an assistive technology is listening; otherwise the text is dropped after
// a debug log line. Qt 6.4 has no announcement event: the announcer renames a hidden status
// object and sends name-changed and alert events for it. Main thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace kova::ui {

class AccessibilityUtils {
public:
  // The label of a glyph of the icon font ("M" gives "Error Icon"); any other text comes back
  // unchanged (a null text gives a null text).
  static QString getAccessilitylabelforItem(const QString &item);
};

class Announcer {
public:
  virtual ~Announcer() = default;
  virtual void postAccessibilityNotification(const QString &text) = 0;
};

class AtSpiAnnouncer : public QObject, public Announcer {
public:
  // isListening: whether an assistive technology listens (defaults to QAccessible::isActive).
  explicit AtSpiAnnouncer(QObject *parent = nullptr, std::function<bool()> isListening = {});
  ~AtSpiAnnouncer() override;
  void postAccessibilityNotification(const QString &text) override;

private:
  void post(const QString &text);
  std::function<bool()> isListening_;
  QObject *statusObject_ = nullptr;
};

} // namespace kova::ui

#include "ui/look/accessibility.h"

#include "support/log/logger.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QLabel>
#include <QTimer>

#include <array>
#include <utility>

namespace kova::ui {

QString AccessibilityUtils::getAccessilitylabelforItem(const QString &item) {
  struct Entry {
    const char *glyph;
    const char *label;
  };
  static const std::array<Entry, 20> table = {{{"A", "Trusted Network Image"},
                                               {"4", "NetworkTab Image"},
                                               {"5", "LogsTab image"},
                                               {"7", "VPN Profiles Image"},
                                               {"B", "UnTrustedNetwork image"},
                                               {"C", "UnKnown Network image"},
                                               {"D", "UnKnown Security image"},
                                               {"E", "IPSec Security image"},
                                               {"F", "SSL Security image"},
                                               {"G", "Split Tunnel image"},
                                               {"H", "Full Tunnel image"},
                                               {"L", "Disclose"},
                                               {"M", "Error Icon"},
                                               {"N", "Success Icon"},
                                               {"O", "Warning Icon"},
                                               {"8", "AboutTab image"},
                                               {"2", "Settings"},
                                               {"1", "Kova VPN Image"},
                                               {"K", "Add"},
                                               {"J", "Close"}}};
  for (const Entry &entry : table) {
    if (item == QLatin1String(entry.glyph)) {
      return QString::fromLatin1(entry.label);
    }
  }
  return item;
}

AtSpiAnnouncer::AtSpiAnnouncer(QObject *parent, std::function<bool()> isListening)
    : QObject(parent), isListening_(std::move(isListening)) {
  if (!isListening_) {
    isListening_ = [] { return QAccessible::isActive(); };
  }
}

AtSpiAnnouncer::~AtSpiAnnouncer() { delete statusObject_; }

void AtSpiAnnouncer::postAccessibilityNotification(const QString &text) {
  if (text.isEmpty()) {
    return; // nothing to say
  }
  if (!isListening_()) {
    QVLOG(kLogDebug, kLogModuleProduct, "Announcement (no assistive technology): %s", text.toUtf8().constData());
    return;
  }
  QTimer::singleShot(50, this, [this, text] { post(text); });
}

void AtSpiAnnouncer::post(const QString &text) {
  if (!statusObject_) {
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("kovaAnnouncement"));
    label->setAccessibleDescription(QStringLiteral("announcement"));
    statusObject_ = label;
  }
  auto *label = static_cast<QLabel *>(statusObject_);
  label->setText(text);
  label->setAccessibleName(text);
  QAccessibleEvent nameChanged(label, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&nameChanged);
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

} // namespace kova::ui

// Spoken labels of the icon-font glyphs and spoken announcements.
//
// The Announcer is passed to whatever announces (dialog, banner, status view, pages); the
// product's one posts through Qt's accessibility bridge (AT-SPI on Linux) 50 ms after the
// request, only while an assistive technology is listening; otherwise the text is dropped after
// a debug log line. Qt 6.4 has no announcement event: each announcement names a hidden status
// object of its own and sends name-changed and alert events for it. Main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QAbstractButton;
class QMenu;
class QWidget;

namespace kova::ui {

class AccessibilityUtils {
public:
  // The label of a glyph of the icon font ("M" gives "Error Icon"); any other text comes back
  // unchanged (a null text gives a null text).
  static QString getAccessilitylabelforItem(const QString &item);
  // What a sighted person reads for a glyph: its meaning or, on a button, its action ("J" gives
  // "Close", "M" gives "Error"). Any other text comes back unchanged.
  static QString spokenNameForItem(const QString &item);
};

// Names a widget that shows a glyph of the icon font: the spoken name as its accessible name,
// the glyph's label as its description. A text that is no glyph names the widget by itself.
void nameGlyph(QWidget *widget, const QString &glyph);

// Roles and states the plain widgets cannot tell assistive technologies: a widget with the
// property kAccessibleRoleProperty (a QAccessible::Role) reports that role, and with
// kAccessibleSelectedProperty also whether it is selected. A list item or a tab leaves the
// labels inside it off the tree: its name says what they show. Installs the factory once; the
// main window installs it before it is made. Main thread.
inline constexpr const char *kAccessibleRoleProperty = "kovaAccessibleRole";
inline constexpr const char *kAccessibleSelectedProperty = "kovaAccessibleSelected";
void installAccessibleRoles();
// Sets the widget's role (and, for a list item or tab, its selected state) for the factory.
void setAccessibleRole(QWidget *widget, int role);
void setAccessibleSelected(QWidget *widget, bool selected);
// What the assistive technology's press action on the widget does (a tab's switch to its page);
// the widget must have a role set through setAccessibleRole. Runs only while it is enabled.
void setAccessiblePress(QWidget *widget, std::function<void()> press);
// While a dialog shows, what it covers is off the tree: the dialog is the only child of `parent`
// an assistive technology finds. A null dialog uncovers them again.
void coverForAccessibility(QWidget *parent, QWidget *dialog);
// How a shown value is read: a blank one as "Empty", never as silence.
QString spokenValue(const QString &value);
// A button that shows or hides more (a row's disclosure arrow): read as expanded or collapsed,
// still pressed by the assistive technology's press action.
void setAccessibleExpanded(QAbstractButton *button, bool expanded);

// Chains the controls under root that Tab reaches in reading order: rows from the top, each row
// from the left (controls whose middles lie within 16 points share a row), right after `after`
// when given. Widgets made in another order (a Cancel made after the Next on its right) are
// reached as they are seen.
void orderTabsVisually(QWidget *root, QWidget *after = nullptr);

// Whether an assistive technology reads a name for the widget (its own, or the text it shows).
bool hasAccessibleName(QWidget *widget);
// Where the focus goes when root is shown: the first input (a field, a box to tick) that Tab
// reaches, is shown, enabled and named, in reading order; else the first such control of any
// kind. Null when root holds none.
QWidget *firstNamedControl(QWidget *root);

// Puts a menu on the accessibility tree while it is open: Qt leaves pop-ups out of the
// application's children, so a screen reader walking the tree would not find the tray menu.
void trackMenuOnAccessibilityTree(QMenu *menu);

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
  // One hidden status object per announcement, kept a while so a screen reader that reads the
  // name after the event still finds this announcement's text, not a later one's.
  std::vector<QPointer<QObject>> statusObjects_;
};

} // namespace kova::ui

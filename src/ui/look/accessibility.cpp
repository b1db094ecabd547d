/*
 * Gives widgets the roles, names, states and actions that assistive technologies read. Setters
 * leave dynamic properties or entries in static maps, and roleFactory picks an interface class
 * from them when Qt asks for one. Qt caches interfaces, so a setter that calls for another class
 * drops the one made earlier and the next query builds it again. Two helpers sort focusable
 * widgets by position, and AtSpiAnnouncer speaks through labels that are never shown. The static
 * maps have no lock: use all of this on the GUI thread.
 */
#include "ui/look/accessibility.h"

#include "support/log/logger.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleEvent>
#include <QAccessibleWidget>
#include <QAccessibleObject>
#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <vector>
#include <utility>

namespace kova::ui {

namespace {

// A glyph of the icon font, its label and its spoken name.
struct GlyphText {
  const char *glyph;
  const char *label;
  const char *name;
};

constexpr std::array<GlyphText, 20> kGlyphTexts = {{{"A", "Trusted Network Image", "Trusted network"},
                                                   {"4", "NetworkTab Image", "Network"},
                                                   {"5", "LogsTab image", "Logs"},
                                                   {"7", "VPN Profiles Image", "VPN profiles"},
                                                   {"B", "UnTrustedNetwork image", "Untrusted network"},
                                                   {"C", "UnKnown Network image", "Unknown network"},
                                                   {"D", "UnKnown Security image", "Unknown security"},
                                                   {"E", "IPSec Security image", "IPsec security"},
                                                   {"F", "SSL Security image", "SSL security"},
                                                   {"G", "Split Tunnel image", "Split tunnel"},
                                                   {"H", "Full Tunnel image", "Full tunnel"},
                                                   {"L", "Disclose", "Details"},
                                                   {"M", "Error Icon", "Error"},
                                                   {"N", "Success Icon", "Success"},
                                                   {"O", "Warning Icon", "Warning"},
                                                   {"8", "AboutTab image", "About"},
                                                   {"2", "Settings", "Settings"},
                                                   {"1", "Kova VPN Image", "Kova VPN"},
                                                   {"K", "Add", "Add"},
                                                   {"J", "Close", "Close"}}};

// Matches the whole text and its case: "A" is found, "a" and "AB" are not. Null means the text is
// no known glyph, and both lookups below then return it unchanged.
const GlyphText *glyphText(const QString &item) {
  for (const GlyphText &entry : kGlyphTexts) {
    if (item == QLatin1String(entry.glyph)) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace

// The label becomes a widget's description, the spoken name its name: for "L" this gives
// "Disclose" and spokenNameForItem gives "Details".
QString AccessibilityUtils::getAccessilitylabelforItem(const QString &item) {
  const GlyphText *entry = glyphText(item);
  return entry ? QString::fromLatin1(entry->label) : item;
}

QString AccessibilityUtils::spokenNameForItem(const QString &item) {
  const GlyphText *entry = glyphText(item);
  return entry ? QString::fromLatin1(entry->name) : item;
}

// For "G" the name is "Split tunnel" and the description "Split Tunnel image". A text outside the
// table comes back as its own label, which is how the comparison below recognises it.
void nameGlyph(QWidget *widget, const QString &glyph) {
  if (!widget) {
    return;
  }
  const QString label = AccessibilityUtils::getAccessilitylabelforItem(glyph);
  widget->setAccessibleName(AccessibilityUtils::spokenNameForItem(glyph));
  // A plain text needs no description: it would only be heard twice.
  widget->setAccessibleDescription(label == glyph ? QString() : label);
}

namespace {

// What the press action of a widget runs (setAccessiblePress), by widget.
QHash<const QWidget *, std::function<void()>> &pressHandlers() {
  // Keyed by address, so an entry must go when its widget does; otherwise a later widget at the
  // same address would inherit the action. setAccessiblePress sees to that.
  static QHash<const QWidget *, std::function<void()>> handlers;
  return handlers;
}

// A row or a tab is read by its own name: the labels inside it say the same again, so they
// stay off the tree; its controls (buttons, fields, a table inside a row) stay on it.
bool readAsOne(QAccessible::Role role) { return role == QAccessible::PageTab || role == QAccessible::ListItem; }

// Does two jobs: its value is the state, and its mere presence marks a button as a disclosure
// button for the factory and for holdsControl.
constexpr const char *kAccessibleExpandedProperty = "kovaAccessibleExpanded";

// Decides what stays visible inside a row or tab. A label is dropped outright; a container stays
// if anything below it can take focus, so a table or a field inside a row remains reachable.
bool holdsControl(const QWidget *widget) {
  if (!widget || qobject_cast<const QLabel *>(widget)) {
    return false;
  }
  // A disclosure button stays a control where its row takes the keys for it.
  if (widget->focusPolicy() != Qt::NoFocus || widget->property(kAccessibleExpandedProperty).isValid()) {
    return true;
  }
  const QList<QWidget *> inside = widget->findChildren<QWidget *>();
  return std::any_of(inside.begin(), inside.end(), [](const QWidget *w) { return w->focusPolicy() != Qt::NoFocus; });
}

// A plain widget with the role (and selected state) its properties give.
class RoleWidget : public QAccessibleWidget {
public:
  RoleWidget(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
  // childCount, child and indexOfChild all work on the filtered list from children(), so their
  // indexes agree. Changing one to the base version would make them point at different widgets.
  int childCount() const override { return int(children().size()); }
  QAccessibleInterface *child(int index) const override {
    const QList<QAccessibleInterface *> shown = children();
    return index >= 0 && index < shown.size() ? shown.at(index) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    return int(children().indexOf(const_cast<QAccessibleInterface *>(child)));
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // The press action is offered only where a handler is registered, and it comes first in the
    // list.
    if (pressHandlers().contains(widget())) {
      names.prepend(pressAction());
    }
    return names;
  }
  void doAction(const QString &action) override {
    const auto handler = pressHandlers().constFind(widget());
    // A disabled widget does not run its handler; the request goes to the base class like an
    // unknown action.
    if (action == pressAction() && handler != pressHandlers().constEnd() && widget()->isEnabled()) {
      (*handler)();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
  // Read each time: a role set after the interface was made still counts.
  QAccessible::Role role() const override {
    const QVariant role = widget()->property(kAccessibleRoleProperty);
    return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : QAccessibleWidget::role();
  }
  // A row without a name of its own is read by the texts it shows, in their order; a row inside
  // it (a table within a row) is read by itself, not again as part of this one.
  QString text(QAccessible::Text t) const override {
    // Only a missing name is made up here. Other texts, a name that was set, and the name of a
    // window are returned as they are.
    QString own = QAccessibleWidget::text(t);
    if (t != QAccessible::Name || !own.isEmpty() || role() == QAccessible::Window) {
      return own;
    }
    if (const auto *label = qobject_cast<const QLabel *>(widget())) {
      return label->text().simplified(); // a heading reads as it shows
    }
    // Climbs to the nearest named ancestor but stops before the window, whose title would be
    // misleading as a list's name. If none is found, the labels below are used.
    if (role() == QAccessible::List) {
      // The rows' own frame (a scroll area around them) carries the list's name.
      for (const QWidget *w = widget()->parentWidget(); w && w != widget()->window(); w = w->parentWidget()) {
        if (!w->accessibleName().isEmpty()) {
          return w->accessibleName();
        }
      }
    }
    QStringList parts;
    // An accessible name wins over the shown text: a label "Office" followed by a tick named
    // "Current gateway" reads "Office Current gateway". Labels hidden explicitly are left out, so
    // a collapsed part of a row is not read.
    for (const QLabel *label : widget()->findChildren<QLabel *>()) {
      if (label->isHidden() || label->objectName() == QLatin1String("cellSelectionLabel") || inInnerRow(label)) {
        continue;
      }
      const QString part = label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
      if (!part.trimmed().isEmpty()) {
        parts << part.simplified();
      }
    }
    return parts.join(QLatin1Char(' '));
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const QVariant selected = widget()->property(kAccessibleSelectedProperty);
    // Only widgets that were given a selected state count as selectable; on the others a false
    // value would be read as "not selected".
    if (selected.isValid()) {
      s.selectable = true;
      s.selected = selected.toBool();
    }
    if (widget()->focusPolicy() & Qt::TabFocus) {
      s.focusable = true;
      s.focused = widget()->hasFocus();
    }
    return s;
  }

private:
  // Looks at the ancestors between the label and this widget, leaving this one out, since it may
  // be a row itself. A widget without a role property gives 0, which is not ListItem.
  bool inInnerRow(const QWidget *label) const {
    for (const QWidget *w = label->parentWidget(); w && w != widget(); w = w->parentWidget()) {
      if (w->property(kAccessibleRoleProperty).toInt() == QAccessible::ListItem) {
        return true;
      }
    }
    return false;
  }
  // Built anew at each call, so children and focus policies that change later are taken into
  // account. The base class's childCount and child are named explicitly: the overrides call this
  // method and would recurse without end.
  QList<QAccessibleInterface *> children() const {
    QList<QAccessibleInterface *> shown;
    const bool one = readAsOne(role());
    for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
      QAccessibleInterface *face = QAccessibleWidget::child(i);
      if (face && (!one || holdsControl(qobject_cast<QWidget *>(face->object())))) {
        shown.push_back(face);
      }
    }
    return shown;
  }
};

// The widgets a dialog covers, by the parent they share with it: the dialog while it shows,
// null once it has closed.
QHash<const QWidget *, QPointer<QWidget>> &covers() {
  // An entry stays after its dialog has closed, holding null. It tells coverForAccessibility that
  // the parent is already set up, and the factory that it needs a CoveredWidget.
  static QHash<const QWidget *, QPointer<QWidget>> covered;
  return covered;
}

// A parent whose children a dialog may cover: while it does, the dialog is its only child.
class CoveredWidget : public QAccessibleWidget {
public:
  explicit CoveredWidget(QWidget *widget) : QAccessibleWidget(widget) {}
  int childCount() const override { return dialog() ? 1 : QAccessibleWidget::childCount(); }
  // While covered, index 0 is the dialog and every other index is null, in step with childCount.
  // The siblings are only left out of the tree, and they return as soon as dialog() is null.
  QAccessibleInterface *child(int index) const override {
    if (QWidget *shown = dialog()) {
      return index == 0 ? QAccessible::queryAccessibleInterface(shown) : nullptr;
    }
    return QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    if (QWidget *shown = dialog()) {
      // Compared by object, because the question is which widget the interface stands for.
      return child && child->object() == shown ? 0 : -1;
    }
    return QAccessibleWidget::indexOfChild(child);
  }

private:
  QWidget *dialog() const {
    // A dialog that was destroyed reads as null through its QPointer. One that has moved to
    // another parent no longer counts either, so this parent shows its own children again.
    QWidget *shown = covers().value(widget()).data();
    return shown && shown->parentWidget() == widget() ? shown : nullptr;
  }
};

// A disclosure button: its expanded or collapsed state, and the press action of any button.
class ExpandButton : public QAccessibleWidget {
public:
  explicit ExpandButton(QAbstractButton *button) : QAccessibleWidget(button, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const bool expanded = widget()->property(kAccessibleExpandedProperty).toBool();
    // Expanded and collapsed are always set as opposites, so a reader is told that the button can
    // open and which way it stands now.
    s.expandable = true;
    s.expanded = expanded;
    s.collapsed = !expanded;
    s.focusable = widget()->focusPolicy() != Qt::NoFocus;
    s.focused = widget()->hasFocus();
    return s;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString &action) override {
    if (action == pressAction()) {
      // Goes through click(), so the button's own handlers run as for a mouse press and a disabled
      // button does nothing.
      static_cast<QAbstractButton *>(widget())->click();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
};

// Menus are watched, not owned: a destroyed one leaves a null pointer that openMenus skips.
QList<QPointer<QMenu>> &trackedMenus() {
  static QList<QPointer<QMenu>> menus;
  return menus;
}

QList<QMenu *> openMenus() {
  QList<QMenu *> open;
  for (const QPointer<QMenu> &menu : trackedMenus()) {
    if (menu && menu->isVisible()) {
      open.push_back(menu);
    }
  }
  return open;
}

// The application with its open tracked menus after its windows.
class ApplicationWithMenus : public QAccessibleApplication {
public:
  int childCount() const override { return QAccessibleApplication::childCount() + int(openMenus().size()); }
  QAccessibleInterface *child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    // Menus are numbered after the windows. With two windows and one open menu, index 2 is the
    // menu and index 3 gives null.
    if (index < windows) {
      return QAccessibleApplication::child(index);
    }
    const QList<QMenu *> menus = openMenus();
    return index - windows < menus.size() ? QAccessible::queryAccessibleInterface(menus.at(index - windows)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    // The windows are searched first; only a child not found there is looked for among the menus,
    // and its position is shifted by the number of windows.
    const int found = QAccessibleApplication::indexOfChild(child);
    if (found >= 0 || !child) {
      return found;
    }
    const qsizetype menu = openMenus().indexOf(qobject_cast<QMenu *>(child->object()));
    return menu < 0 ? -1 : QAccessibleApplication::childCount() + int(menu);
  }
};

// Returning null leaves the object to Qt's other factories and its default. The order of the tests
// is the precedence: a disclosure button stays one even if it has a role, and a role wins over
// being a covered parent.
QAccessibleInterface *roleFactory(const QString &, QObject *object) {
  if (object && object == qApp && !trackedMenus().isEmpty()) {
    return new ApplicationWithMenus;
  }
  auto *widget = qobject_cast<QWidget *>(object);
  if (!widget) {
    return nullptr;
  }
  if (auto *button = qobject_cast<QAbstractButton *>(widget);
      button && button->property(kAccessibleExpandedProperty).isValid()) {
    return new ExpandButton(button);
  }
  const QVariant role = widget->property(kAccessibleRoleProperty);
  if (!role.isValid()) {
    return covers().contains(widget) ? new CoveredWidget(widget) : nullptr;
  }
  return new RoleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

} // namespace

void installAccessibleRoles() {
  // The static's initialiser runs once, so the factory is installed once however often this is
  // called.
  static const bool installed = [] {
    QAccessible::installFactory(roleFactory);
    return true;
  }();
  (void)installed;
}

void trackMenuOnAccessibilityTree(QMenu *menu) {
  if (!menu || trackedMenus().contains(menu)) {
    return;
  }
  // The menu is listed before the application's interface is queried below, because the factory
  // makes the menu-aware one only when the list is not empty.
  trackedMenus().push_back(menu);
  installAccessibleRoles();
  // The application's interface may have been made before any menu was tracked: drop it, so
  // the next question makes it again through the factory.
  if (QAccessibleInterface *app = QAccessible::queryAccessibleInterface(qApp);
      app && !dynamic_cast<ApplicationWithMenus *>(app)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(app));
  }
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] {
    // aboutToShow comes before the menu is visible, and openMenus counts only visible menus. The
    // zero timer sends the event afterwards, when a reader that follows it finds the menu in the
    // tree.
    QTimer::singleShot(0, menu, [menu] {
      QAccessibleEvent shown(menu, QAccessible::ObjectShow);
      QAccessible::updateAccessibility(&shown);
    });
  });
}

// Asks the interface rather than the widget, so names the interface makes up, such as a button's
// text or a row's labels, count too.
bool hasAccessibleName(QWidget *widget) {
  QAccessibleInterface *face = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
  return face && !face->text(QAccessible::Name).trimmed().isEmpty();
}

// Picks where the focus should start: the first text field, check box or combo box in reading
// order, or else the first control of any kind. Null if nothing under root qualifies.
QWidget *firstNamedControl(QWidget *root) {
  if (!root) {
    return nullptr;
  }
  struct Stop {
    int row;
    int x;
    QWidget *widget;
  };
  std::vector<Stop> stops;
  for (QWidget *w : root->findChildren<QWidget *>()) {
    // Leaves out what could not usefully take the focus: hidden, disabled, tiny or unnamed
    // widgets, and those that pass their focus on to a proxy.
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(root) || !w->isEnabled() || w->focusProxy() ||
        w->width() < 4 || w->height() < 4 || !hasAccessibleName(w)) {
      continue;
    }
    const QPoint at = w->mapTo(root, QPoint(0, 0));
    // The centre's height falls into bands of 16 pixels, so controls that are slightly out of line
    // still share a row. A top of 30 with height 24 gives centre 42 and one of 34 with height 10
    // gives 39; both are row 2, and x decides.
    stops.push_back({(at.y() + w->height() / 2) / 16, at.x(), w});
  }
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop &a, const Stop &b) { return a.row != b.row ? a.row < b.row : a.x < b.x; });
  for (const Stop &stop : stops) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(stop.widget);
    // The interface needs no null test: hasAccessibleName has already obtained one for every
    // widget in the list.
    if (face->editableTextInterface() || face->role() == QAccessible::EditableText ||
        face->role() == QAccessible::CheckBox || face->role() == QAccessible::ComboBox) {
      return stop.widget;
    }
  }
  return stops.empty() ? nullptr : stops.front().widget;
}

// Chains the Tab order by the same bands as above, but keeps hidden and disabled widgets in it, so
// they have their place if they appear later. Positions are read now, so the layout has to be done
// before the call.
void orderTabsVisually(QWidget *root, QWidget *after) {
  if (!root) {
    return;
  }
  struct Stop {
    int row;
    int x;
    QWidget *widget;
  };
  std::vector<Stop> stops;
  for (QWidget *w : root->findChildren<QWidget *>()) {
    // Widgets in another window are skipped, since setTabOrder links only widgets of one window.
    if (!(w->focusPolicy() & Qt::TabFocus) || w->window() != root->window()) {
      continue;
    }
    const QPoint at = w->mapTo(root, QPoint(0, 0));
    stops.push_back({(at.y() + w->height() / 2) / 16, at.x(), w});
  }
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop &a, const Stop &b) { return a.row != b.row ? a.row < b.row : a.x < b.x; });
  // With "after" given, the first stop follows it. Without it, the first stop only starts the
  // chain: A, B, C then gives the links A to B and B to C.
  QWidget *previous = after;
  for (const Stop &stop : stops) {
    if (previous) {
      QWidget::setTabOrder(previous, stop.widget);
    }
    previous = stop.widget;
  }
}

void setAccessibleRole(QWidget *widget, int role) {
  if (!widget) {
    return;
  }
  // Set before the interface is dropped, since the factory reads it on the next query. This does
  // not install the factory; installAccessibleRoles has to have been called for the role to take
  // effect.
  widget->setProperty(kAccessibleRoleProperty, role);
  // An interface made before the role was set (a name set first makes one) is made again.
  if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget);
      made && !dynamic_cast<RoleWidget *>(made)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

void setAccessibleSelected(QWidget *widget, bool selected) {
  if (!widget) {
    return;
  }
  const QVariant before = widget->property(kAccessibleSelectedProperty);
  widget->setProperty(kAccessibleSelectedProperty, selected);
  // The first call only records the state and sends nothing, so filling a table does not flood the
  // reader. After that an event goes out only for a real change and while something is listening.
  if (before.isValid() && before.toBool() != selected && QAccessible::isActive()) {
    QAccessible::State changed;
    // The flags in this event say which states changed, not their new values, so it is true for a
    // deselection as well; the reader fetches the value itself.
    changed.selected = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void setAccessibleExpanded(QAbstractButton *button, bool expanded) {
  if (!button) {
    return;
  }
  const QVariant before = button->property(kAccessibleExpandedProperty);
  button->setProperty(kAccessibleExpandedProperty, expanded);
  // The first call turns the button into a disclosure button, so its interface is remade as an
  // ExpandButton. No event is needed then; later calls report changes only.
  if (!before.isValid()) {
    installAccessibleRoles();
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(button);
        made && !dynamic_cast<ExpandButton *>(made)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  } else if (before.toBool() != expanded && QAccessible::isActive()) {
    QAccessible::State changed;
    // Both flags are marked because one flips whenever the other does.
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void setAccessiblePress(QWidget *widget, std::function<void()> press) {
  if (!widget) {
    return;
  }
  // Connected for the first handler only. Calling again replaces the handler without adding a
  // second clean-up.
  if (!pressHandlers().contains(widget)) {
    QObject::connect(widget, &QObject::destroyed, [widget] { pressHandlers().remove(widget); });
  }
  pressHandlers().insert(widget, std::move(press));
}

// Pass the dialog when it shows and null when it closes. Null for a parent that was never covered
// does nothing, so closing code need not keep track.
void coverForAccessibility(QWidget *parent, QWidget *dialog) {
  if (!parent) {
    return;
  }
  const bool known = covers().contains(parent);
  if (!dialog && !known) {
    return; // never covered
  }
  installAccessibleRoles();
  // Recorded before the query below, because the factory looks the parent up here to decide on a
  // CoveredWidget.
  covers().insert(parent, dialog);
  if (!known) {
    QObject::connect(parent, &QObject::destroyed, [parent] { covers().remove(parent); });
    // An interface made before is made again, now able to leave the covered children out.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(parent);
        made && !dynamic_cast<CoveredWidget *>(made)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  }
}

QString spokenValue(const QString &value) {
  return value.trimmed().isEmpty() ? QStringLiteral("Empty") : value;
}

AtSpiAnnouncer::AtSpiAnnouncer(QObject *parent, std::function<bool()> isListening)
    : QObject(parent), isListening_(std::move(isListening)) {
  if (!isListening_) {
    // By default announcements depend on Qt's accessibility being active; a caller can supply
    // another test.
    isListening_ = [] { return QAccessible::isActive(); };
  }
}

AtSpiAnnouncer::~AtSpiAnnouncer() {
  // The labels have no parent, so those still waiting for their timer must be deleted here. Ones
  // already gone read as null, and deleting null does nothing.
  for (const QPointer<QObject> &object : statusObjects_) {
    delete object.data();
  }
}

void AtSpiAnnouncer::postAccessibilityNotification(const QString &text) {
  if (text.isEmpty()) {
    return; // nothing to say
  }
  if (!isListening_()) {
    QVLOG(kLogDebug, kLogModuleProduct, "Announcement (no assistive technology): %s", text.toUtf8().constData());
    return;
  }
  // The text is captured by value, and the announcer is the timer's context: if it is destroyed
  // within the 50 ms, the announcement is dropped.
  QTimer::singleShot(50, this, [this, text] { post(text); });
}

void AtSpiAnnouncer::post(const QString &text) {
  constexpr int kKeepMs = 10000; // long enough for any reader to fetch the name
  // Labels deleted by their timers leave null pointers; clearing them at each post keeps the list
  // from growing.
  statusObjects_.erase(std::remove_if(statusObjects_.begin(), statusObjects_.end(),
                                      [](const QPointer<QObject> &object) { return object.isNull(); }),
                       statusObjects_.end());
  auto *label = new QLabel;
  label->setObjectName(QStringLiteral("kovaAnnouncement"));
  label->setAccessibleDescription(QStringLiteral("announcement"));
  // The name first: it sends the one name change a reader hears, and a label that has a name
  // sends none for its text.
  label->setAccessibleName(text);
  label->setText(text);
  statusObjects_.emplace_back(label);
  // The label is the timer's context as well, so if the announcer deletes it earlier the timer
  // goes with it.
  QTimer::singleShot(kKeepMs, label, &QObject::deleteLater);
  // Sent last, so a reader that reacts to the alert finds the name and description already in
  // place.
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

} // namespace kova::ui

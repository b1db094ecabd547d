/*
 * Shows a strip of tabs above a scroll area that holds the page of the selected tab. The tabs are
 * built once from a fixed table, and updateSettingTabs then chooses which of them are on the
 * strip, depending on whether a profile is available. Clicks, keys, assistive presses and
 * showSettingTab all lead to cellViewWasSelectedAtRow, which swaps the pages and tells them about
 * it. Columns are positions in filteredModels_, not in the full list, so they shift when the set
 * of tabs changes. current_ is the shared record of the shown tab, and state updates and input
 * actions are forwarded to its page.
 */
#include "ui/settings/setting_view_controller.h"

#include "app/state/application_state_info.h"
#include "support/log/logger.h"
#include "ui/controls/table_cells.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
// The title is both the text to localize and, with its spaces removed, the end of the item's
// object name: "VPN Profiles" gives "tabVPNProfiles". The page string is the key handed to the
// page factory.
struct TabRow {
  std::uint64_t identity;
  const char *title;
  const char *glyph;
  const char *page;
  bool needProfile;
};
// The row order is the order on the strip. With a profile all four tabs show; without one only
// Logs and About remain, at columns 0 and 1.
constexpr TabRow kTabs[] = {
    {kSettingTabNetwork, "Network", "4", "NetworkSettingsTabController", true},
    {kSettingTabVPNProfiles, "VPN Profiles", "7", "VPNProfilesSettingsTabController", true},
    {kSettingTabLogs, "Logs", "5", "LogsSettingsTabController", false},
    {kSettingTabAbout, "About", "8", "AboutSettingsTabController", false},
};
constexpr int kTabWidth = 80;
} // namespace

SettingViewController::SettingViewController(const PageContext &context, PageSource pageOfType, QWidget *parent)
    : BaseViewController(context, parent), pageOfType_(std::move(pageOfType)) {
  strip_ = new QWidget(this);
  strip_->setObjectName(QStringLiteral("settingsTabsTableView"));
  strip_->setAccessibleName(localized("Settings"));
  strip_->setAccessibleDescription(QStringLiteral("Settings Page Tabs"));
  setAccessibleRole(strip_, QAccessible::PageTabList);
  stripLayout_ = new QHBoxLayout(strip_);
  stripLayout_->setContentsMargins(0, 0, 0, 0);
  stripLayout_->setSpacing(0);
  // The stretch stays behind the tabs, because updateSettingTabs inserts them from index 0 on;
  // this packs them to the left.
  stripLayout_->addStretch(1);
  contentArea_ = new QScrollArea(this);
  contentArea_->setObjectName(QStringLiteral("parentContentsScrollView"));
  contentArea_->setWidgetResizable(true);
  contentArea_->setFrameShape(QFrame::NoFrame);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(strip_);
  layout->addWidget(contentArea_, 1);
}

void SettingViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateView(strip_, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateView(contentArea_, look().grayBackgroundColor(), 0, QColor(), 0);
  buildSettingTabs();
}

// A missing application state counts as having no profile.
bool SettingViewController::profileAvailable() const {
  const app::ApplicationStateInfo *state = appState();
  return state && state->isKovaProfileAvailable();
}

void SettingViewController::buildSettingTabs() {
  // A second call would add a second set of tabs to settingModels_, so the build runs only once.
  if (built_) {
    return;
  }
  built_ = true;
  for (const TabRow &row : kTabs) {
    auto model = std::make_unique<SettingTabModel>();
    auto *item = new SettingTabViewItemAccessoryView(look(), strip_);
    item->setShowHorizontalSeparator(false);
    item->updateCellview(QVariantMap{{QStringLiteral("icon"), QString::fromLatin1(row.glyph)},
                                     {QStringLiteral("title"), localized(row.title)}},
                         0);
    // Read once, as the title it shows; a tab, selected or not, to assistive technologies, whose
    // press action shows its page as a click does.
    item->setAccessibleName(localized(row.title));
    setAccessibleRole(item, QAccessible::PageTab);
    // The raw pointer stays valid while owned_ holds the model, since the model is on the heap and
    // does not move when the vector grows.
    SettingTabModel *tab = model.get();
    setAccessiblePress(item, [this, tab] {
      // The column is looked up at the time of the press because it changes with the set of tabs.
      // A tab that is off the strip gives -1 and the press is ignored.
      if (const qsizetype column = filteredModels_.indexOf(tab); column >= 0) {
        cellViewWasSelectedAtRow(0, column);
      }
    });
    item->setObjectName(QStringLiteral("tab") + QString::fromLatin1(row.title).remove(QLatin1Char(' ')));
    item->setFixedWidth(kTabWidth);
    item->installEventFilter(this);
    // The item stays hidden until updateSettingTabs places it in the layout.
    item->hide();
    model->itemView = item;
    model->columnIdentifier = QString::fromLatin1(row.page);
    // The page may be null, so the code that uses contentViewController checks it first.
    model->contentViewController = pageOfType_ ? pageOfType_(model->columnIdentifier) : nullptr;
    model->needVPNProfile = row.needProfile;
    model->tabIdentity = row.identity;
    // settingModels_ holds plain pointers for lookup and order, while owned_ keeps the models
    // alive. The pointer is taken before the move empties the unique_ptr.
    settingModels_.push_back(model.get());
    owned_.push_back(std::move(model));
  }
  updateSettingTabs();
}

// Brings the strip in line with the profile state and does nothing when it already fits, so it can
// be called on each state update without reselecting the tab. Before the tabs are built both lists
// are empty, and one of the early returns keeps it from selecting a column on an empty strip.
void SettingViewController::updateSettingTabs() {
  QList<SettingTabModel *> profileFree;
  for (SettingTabModel *m : settingModels_) {
    if (!m->needVPNProfile) {
      profileFree.push_back(m);
    }
  }
  const bool available = profileAvailable();
  // Comparing sizes is enough here: the filtered list is otherwise empty or the shorter
  // profile-free list.
  if (available && filteredModels_.size() == settingModels_.size()) {
    return;
  }
  if (!available && filteredModels_ == profileFree) {
    return;
  }
  for (SettingTabModel *m : filteredModels_) {
    stripLayout_->removeWidget(m->itemView);
    m->itemView->hide();
  }
  filteredModels_ = available ? settingModels_ : profileFree;
  // The shown tab is kept if it is still on the strip: About moves from column 3 to column 1 when
  // the profile goes away. Network is then not found, and column 0, Logs, is selected instead.
  const qsizetype position = current_ ? filteredModels_.indexOf(current_) : -1;
  // Cleared because cellViewWasSelectedAtRow returns at once for the tab that is already current,
  // which would skip the strip's repaint.
  current_ = nullptr;
  int index = 0;
  for (SettingTabModel *m : filteredModels_) {
    stripLayout_->insertWidget(index++, m->itemView);
    m->itemView->show();
  }
  cellViewWasSelectedAtRow(0, position < 0 ? 0 : position);
}

void SettingViewController::cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column) {
  Q_UNUSED(row);
  if (column < 0 || column >= filteredModels_.size()) {
    reportProgrammingError(QStringLiteral("Invalid column selected - %1").arg(column));
    return;
  }
  SettingTabModel *model = filteredModels_.at(column);
  if (model == current_) {
    return;
  }
  // The page being left is told before the swap and again after it, once the new page is in place;
  // current_ changes in between.
  SettingTabModel *left = current_;
  if (left && left->contentViewController) {
    left->contentViewController->willRemoveFromWindowController();
  }
  current_ = model;
  if (BaseViewController *page = model->contentViewController) {
    // The attributes must be set before didAddToWindowController, where a page may read them, as
    // SendLogsViewController does.
    page->setInputAttributes(inputAttributes());
    // QScrollArea deletes its old widget when setWidget replaces it, so without this call the page
    // being left would be destroyed while its model still points to it.
    contentArea_->takeWidget(); // the scroll area keeps the pages it is given; the factory owns them
    contentArea_->setWidget(page->contentView());
    page->show();
    page->didAddToWindowController();
  }
  if (left && left->contentViewController) {
    left->contentViewController->didRemoveFromWindowController();
  }
  reloadStrip();
  contentArea_->verticalScrollBar()->setValue(0);
}

// Repaints the tabs and updates their selected state and focus policy, then refreshes the shown
// page, so a newly selected page gets the current application state here.
void SettingViewController::reloadStrip() {
  for (SettingTabModel *m : filteredModels_) {
    const bool selected = m == current_;
    decorateView(m->itemView, selected ? look().tabSelectionColor() : look().grayBackgroundColor(), 0, QColor(), 0);
    m->itemView->setProperty("selected", selected);
    setAccessibleSelected(m->itemView, selected);
    // The bar is one Tab stop, the shown tab; Left and Right move between the tabs.
    const bool stop = current_ ? selected : m == filteredModels_.front();
    m->itemView->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (current_ && current_->contentViewController) {
    current_->contentViewController->updateView(appState());
  }
}

bool SettingViewController::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress) {
    // Left and Right switch to the neighbouring tab, Enter and Space to the focused one.
    const auto *key = static_cast<QKeyEvent *>(event);
    // A key pressed with a modifier skips the loop and goes on to the base class, so shortcuts are
    // not taken for tab moves.
    for (qsizetype i = 0; i < filteredModels_.size() && key->modifiers() == Qt::NoModifier; ++i) {
      if (filteredModels_.at(i)->itemView != watched) {
        continue;
      }
      qsizetype target = -1;
      switch (key->key()) {
      case Qt::Key_Left:
        target = i - 1;
        break;
      case Qt::Key_Right:
        target = i + 1;
        break;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        target = i;
        break;
      default:
        break;
      }
      // At the first tab Left gives -1, and at the last of four tabs Right gives 4; both are
      // consumed without a move. Other keys leave target at -1 and return false, so the tab item
      // handles them itself.
      if (target < 0 || target >= filteredModels_.size()) {
        return key->key() == Qt::Key_Left || key->key() == Qt::Key_Right; // no tab beyond the ends
      }
      // Focus moves along with the selection, so the next arrow key reaches the new tab and counts
      // from there.
      filteredModels_.at(target)->itemView->setFocus(Qt::TabFocusReason);
      cellViewWasSelectedAtRow(0, target);
      return true;
    }
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    for (qsizetype i = 0; i < filteredModels_.size(); ++i) {
      if (filteredModels_.at(i)->itemView == watched) {
        cellViewWasSelectedAtRow(0, i);
        return true;
      }
    }
  }
  return BaseViewController::eventFilter(watched, event);
}

void SettingViewController::showSettingTab(std::uint64_t identity) {
  SettingTabModel *found = nullptr;
  for (SettingTabModel *m : settingModels_) {
    if (m->tabIdentity == identity) {
      found = m;
    }
  }
  if (!found) {
    QVLOG(kLogError, kLogModuleProduct, "SettingTabModel not found for tab - %lu", static_cast<unsigned long>(identity));
    return;
  }
  // A tab can exist and still be off the strip, such as Network without a profile; the request is
  // then logged and the shown tab stays.
  const qsizetype position = filteredModels_.indexOf(found);
  if (position < 0) {
    QVLOG(kLogError, kLogModuleProduct, "SettingTabModel %s with identity %lu not displaying",
          qPrintable(found->columnIdentifier), static_cast<unsigned long>(identity));
    return;
  }
  // Clearing current_ makes the selection run even when this tab is already shown, so its page
  // gets the input attributes and didAddToWindowController again.
  current_ = nullptr;
  cellViewWasSelectedAtRow(0, position);
}

void SettingViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  // The set of tabs is settled first, so the state goes to the page that is shown afterwards.
  updateSettingTabs();
  if (current_ && current_->contentViewController) {
    current_->contentViewController->updateView(state);
  }
}

bool SettingViewController::viewNeedContiniousRefresh() const {
  return current_ && current_->contentViewController && current_->contentViewController->viewNeedContiniousRefresh();
}

void SettingViewController::handleInputAction(std::uint64_t action) {
  // The second number must equal a tabIdentity from kTabs for showSettingTab to find the tab;
  // otherwise it only logs an error.
  static constexpr std::pair<std::uint64_t, std::uint64_t> kOpeners[] = {
      {kInputActionSettingsNetwork, 1}, {kInputActionSettingsProfiles, 2}, {kInputActionSettingsLogs, 3},
      {kInputActionSettingsUnused, 4},  {kInputActionSettingsAbout, 5},
  };
  for (const auto &[bit, identity] : kOpeners) {
    if (action & bit) {
      showSettingTab(identity);
      // The first matching pair wins: an action with both the network and the logs bit opens the
      // network tab. The page still receives the whole action value below.
      break;
    }
  }
  // One turn later, to the tab shown then.
  QTimer::singleShot(0, this, [this, action] {
    if (current_ && current_->contentViewController) {
      current_->contentViewController->handleInputAction(action);
    }
  });
}

ViewConfigurationRef SettingViewController::createDefaultViewConfigurationInfo() {
  auto info = BaseViewController::createDefaultViewConfigurationInfo();
  info->title = localized("Settings");
  return info;
}

NavigationItemRef SettingViewController::rightNavigationItemInfo() {
  return NavigationItemInfo::itemWithTitle(localized("Done"), QPixmap(), this, [this] { defaultSuccessDismissAction(); });
}

// Going back closes the settings page as Done does; it does not return to an earlier tab.
bool SettingViewController::goBack() {
  defaultSuccessDismissAction();
  return true;
}

void SettingViewController::viewDidAppear() {
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Settings Page"));
  }
}

void SettingViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateScroller(contentArea_, look());
  // Called directly because updateSettingTabs returns early when the set of tabs is unchanged,
  // which would leave the old colours on the strip.
  reloadStrip();
  updateSettingTabs();
  // The shown tab is a page of its own: a change of appearance reaches it only through here.
  if (current_ && current_->contentViewController) {
    current_->contentViewController->viewWillLayout();
  }
}

} // namespace kova::ui

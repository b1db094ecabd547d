/*
 * Connects a table widget to a list of row objects and to hooks that a subclass fills in.
 * awakeFromNib hands the table its callbacks: a row count, a maker of new cells and a refill of
 * existing ones. Making and refilling both end in fillCell, so a cell gets the same content either
 * way. A click runs the subclass hook, refreshes the page and reloads the table, and leaving the
 * window passes the chosen row object to the configured callback.
 */
#include "ui/pages/table_page.h"

#include "support/log/logger.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"

#include <QVBoxLayout>

namespace kova::ui {

namespace {
// The cell class a row's cell was made as, kept on the cell.
constexpr const char *kCellClassProperty = "kovaCellClass";
} // namespace

BaseTableViewController::BaseTableViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  tableView_ = new SingleCellSelectionTableView(this);
  tableView_->setObjectName(QStringLiteral("tableView"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(3, 5, 3, 5);
  layout->addWidget(tableView_);
}

void BaseTableViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateScroller(tableView_, look());
  tableView_->setRowSource([this] { return static_cast<int>(contentArray_.size()); },
                           [this](int row) { return viewForRow(row); },
                           [this](BaseTableCellView *cell, int row) {
                             // The bounds test comes first so that cellClassForRow is not asked
                             // about a row beyond contentArray_. A cell made as another class
                             // cannot show this row's content, so it is turned down with false and
                             // left unfilled.
                             if (row >= contentArray_.size() || cell->property(kCellClassProperty) != cellClassForRow(row)) {
                               return false;
                             }
                             fillCell(cell, row);
                             return true;
                           });
  tableView_->setSelectionHandler(
      [this](std::int64_t row, std::int64_t column) { cellViewWasSelectedAtRow(row, column); });
}

void BaseTableViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateScroller(tableView_, look());
}

QString BaseTableViewController::cellClassForRow(int) {
  reportProgrammingError(QStringLiteral("Subclass should override"));
  return QString();
}

void BaseTableViewController::decorateTableCellView(BaseTableCellView *, int) {
  reportProgrammingError(QStringLiteral("Subclass should override"));
}

// Returns nullptr when the row is past the end, the subclass names no class, or the registry
// cannot make that class.
BaseTableCellView *BaseTableViewController::viewForRow(int row) {
  const QByteArray page = pageClassName().toUtf8();
  if (row >= contentArray_.size()) {
    QVLOG(kLogError, kLogModuleProduct, "Table class [%s] row %ld is out of content array count %ld", page.constData(),
          static_cast<long>(row), static_cast<long>(contentArray_.size()));
    reportProgrammingError(QStringLiteral("Invaid row %1").arg(row));
    return nullptr;
  }
  const QString cellClass = cellClassForRow(row);
  if (cellClass.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Table class [%s] provided NULL cell view class for row %ld", page.constData(),
          static_cast<long>(row));
    return nullptr;
  }
  BaseTableCellView *cell = cellRegistry_.make(cellClass, look());
  if (!cell) {
    QVLOG(kLogError, kLogModuleProduct,
          "Table class [%s] failed to create table cell view object of class %s for row %ld. Table cell class and its "
          "identifier should be same. Check nib identifier setting",
          page.constData(), cellClass.toUtf8().constData(), static_cast<long>(row));
    reportProgrammingError(QStringLiteral("Failed to create table cell view object of class %1").arg(cellClass));
    return nullptr;
  }
  // The refill callback compares this property with the row's current class, so a cell without it
  // would be turned down.
  cell->setProperty(kCellClassProperty, cellClass);
  fillCell(cell, row);
  return cell;
}

void BaseTableViewController::fillCell(BaseTableCellView *cell, int row) {
  // Selection is read from the table at each fill, so a refilled cell loses or gains its badge
  // with the current row. cellWillDisplay comes last, once the content is set.
  cell->updateCellSelection(tableView_->selectedRow() == row);
  decorateTableCellView(cell, row);
  cell->cellWillDisplay();
}

void BaseTableViewController::cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column) {
  QVLOG(kLogDebug, kLogModuleProduct, "Table View [%s] selection changed to row %ld column - %ld",
        pageClassName().toUtf8().constData(), static_cast<long>(row), static_cast<long>(column));
  // The subclass hook runs first, so updateView and the reloaded cells already see what it
  // changed.
  selectionDidChange(row, column);
  updateView(appState());
  tableView_->reloadData();
}

void BaseTableViewController::didRemoveFromWindowController() {
  const ViewConfigurationRef &info = viewConfigurationInfo();
  if (!info || !info->callback) {
    return;
  }
  const std::int64_t row = tableView_->selectedRow();
  // The selected row may lie past the end if setContentArray put in a shorter list: row 4 of a
  // list now 3 long gives an empty QVariant, as no selection does.
  if (row == kNotFound || row < 0 || row >= contentArray_.size()) {
    info->callback(QVariant());
  } else {
    info->callback(contentArray_.at(static_cast<int>(row)));
  }
}

} // namespace kova::ui

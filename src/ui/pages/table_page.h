// The list page base: a page with one single-column table of row objects (contentArray). A
// subclass names the cell class of each row and fills the cell; a click selects a row (check-mark
// badge) and refreshes the page. When the page leaves the window its ViewConfigurationInfo's
// callback, if any, gets the chosen row object, or nothing when no row was chosen.
// Main thread.
#pragma once

#include "ui/controls/cell_table.h"
#include "ui/controls/table_cells.h"
#include "ui/pages/base_view_controller.h"

namespace kova::ui {

class BaseTableViewController : public BaseViewController {
  Q_OBJECT
public:
  explicit BaseTableViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void didRemoveFromWindowController() override;

  // Every subclass provides these two (the base reports "Subclass should override").
  virtual QString cellClassForRow(int row);
  virtual void decorateTableCellView(BaseTableCellView *cell, int row);
  // Hook after a selection; the base does nothing.
  virtual void selectionDidChange(std::int64_t row, std::int64_t column) {}

  void cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column);
  void reloadTable() { tableView_->reloadData(); }
  SingleCellSelectionTableView *tableView() const { return tableView_; }
  const QVariantList &contentArray() const { return contentArray_; }
  void setContentArray(const QVariantList &rows) { contentArray_ = rows; }
  // The cell classes this table can make (standard cells registered).
  TableCellRegistry &cellRegistry() { return cellRegistry_; }

protected:
  void viewWillLayout() override;

private:
  BaseTableCellView *viewForRow(int row);
  // Fills a cell for its row: its selection, the subclass's content, its separator.
  void fillCell(BaseTableCellView *cell, int row);

  SingleCellSelectionTableView *tableView_;
  QVariantList contentArray_;
  TableCellRegistry cellRegistry_ = TableCellRegistry::withStandardCells();
};

} // namespace kova::ui

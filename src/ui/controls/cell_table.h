// A single-column list that keeps one selected cell itself (SingleCellSelectionTableView).
// The owner gives the row count and a maker for each row's cell; reloadData rebuilds every
// cell and keeps the selection. An owner that can refill a cell gives that too: a reload with the
// same rows then refills the cells in place, so the focused row keeps its cell (choosing a row
// redraws the list, and a reader would read the row again on a new cell). A click on a cell selects it and reports (row, column) to the
// selection handler; a click below the last row changes nothing. kNotFound means no selection.
// The list is one Tab stop: the row last focused (else the selected one, else the first) takes
// Tab, the others only the arrow keys and clicks. Main thread; the table owns its cells.
#pragma once

#include <QColor>
#include <QFont>
#include <QScrollArea>

#include <cstdint>
#include <functional>
#include <limits>

class QLabel;
class QVBoxLayout;

namespace kova::ui {

class BaseTableCellView;

inline constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

class SingleCellSelectionTableView : public QScrollArea {
  Q_OBJECT
public:
  using CellMaker = std::function<BaseTableCellView *(int row)>;
  using SelectionHandler = std::function<void(std::int64_t row, std::int64_t column)>;
  // Fills a row's existing cell again; false when the row needs a cell of another kind.
  using CellRefill = std::function<bool(BaseTableCellView *cell, int row)>;

  explicit SingleCellSelectionTableView(QWidget *parent = nullptr);

  void setRowSource(std::function<int()> rowCount, CellMaker maker, CellRefill refill = {});
  void setSelectionHandler(SelectionHandler handler) { onSelect_ = std::move(handler); }
  void reloadData();

  std::int64_t selectedRow() const { return selectedRow_; }
  std::int64_t selectedColumn() const { return selectedColumn_; }
  // Selection from code, reported like a click.
  void selectRowProgramatically(std::int64_t row, std::int64_t column);
  void setSelectedRow(std::int64_t row) { selectedRow_ = row; }

  int rowCount() const;
  BaseTableCellView *cellAt(int row) const;
  // The header strip above the rows (30 high), shown once it has a title; setHeaderTitle keeps
  // its look, decorateTableHeaderWithTitle sets both.
  void setHeaderTitle(const QString &title);
  void decorateTableHeaderWithTitle(const QString &title, const QFont &font, const QColor &textColor,
                                    const QColor &backgroundColor);
  // None until a title was set.
  QLabel *headerView() const { return header_; }

  // The row under a point of the viewport, or -1.
  int rowAt(const QPoint &viewportPoint) const;
  // The row whose cell an object is, or -1.
  int rowOfCell(const QObject *o) const;
  // The row Tab stops on, or -1 when no row takes the focus.
  int tabStopRow() const;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  std::function<int()> rowCount_;
  CellMaker maker_;
  CellRefill refill_;
  SelectionHandler onSelect_;
  QWidget *content_;
  QLabel *header_ = nullptr;
  QVBoxLayout *layout_;
  QList<BaseTableCellView *> cells_;
  // Gives the Tab stop to one row of those that take the focus.
  void placeTabStop();
  // A reload of as many rows as there are cells refilled in place; false when it could not be.
  bool refillCells(int count);
  QList<bool> focusable_; // per row: the cell takes the focus at all
  int lastFocused_ = -1;
  std::int64_t selectedRow_ = kNotFound;
  std::int64_t selectedColumn_ = kNotFound;
};

} // namespace kova::ui

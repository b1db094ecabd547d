/*
 * Shows a vertical list of cell widgets supplied by callbacks and lets one row be chosen by mouse,
 * keys or assistive technology. reloadData asks the row source for the count, then either refills
 * the present cells or rebuilds them. An event filter on the cells turns presses and keys into
 * selectRowProgramatically, which records the row and calls onSelect_; that callback may itself
 * reload the table. cells_ and focusable_ run in parallel, indexed by row, and a row whose maker
 * gave nothing stays as a null cell.
 */
#include "ui/controls/cell_table.h"

#include "ui/controls/table_cells.h"
#include "ui/look/accessibility.h"

#include <algorithm>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace kova::ui {

SingleCellSelectionTableView::SingleCellSelectionTableView(QWidget *parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("tableContent"));
  content_->setAutoFillBackground(false);
  layout_ = new QVBoxLayout(content_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(5); // intercell spacing
  // This stretch stays the last layout item and takes the spare height, so a few rows sit at the
  // top. reloadData relies on it when it inserts cells.
  layout_->addStretch();
  setWidget(content_);
  viewport()->setAutoFillBackground(false);
  content_->installEventFilter(this);
  installAccessibleRoles();
  setAccessibleRole(content_, QAccessible::List);
  // The rows take the focus, not the scrolling frame around them.
  setFocusPolicy(Qt::NoFocus);
}

void SingleCellSelectionTableView::setHeaderTitle(const QString &title) {
  if (!header_) {
    header_ = new QLabel(this);
    header_->setObjectName(QStringLiteral("tableHeader"));
    header_->setContentsMargins(8, 0, 8, 0);
    header_->setAutoFillBackground(true);
    // Reserves the strip the header covers, so the first row starts below it. The 30 must match
    // the header height set below and in resizeEvent.
    setViewportMargins(0, 30, 0, 0);
  }
  header_->setText(title);
  header_->setAccessibleName(title.isEmpty() ? QStringLiteral("Table header") : title);
  header_->setGeometry(0, 0, width(), 30);
  header_->show();
}

void SingleCellSelectionTableView::decorateTableHeaderWithTitle(const QString &title, const QFont &font,
                                                                const QColor &textColor, const QColor &backgroundColor) {
  // Must come first: it creates header_ on the first call.
  setHeaderTitle(title);
  header_->setFont(font);
  QPalette palette = header_->palette();
  palette.setColor(QPalette::WindowText, textColor);
  palette.setColor(QPalette::Window, backgroundColor);
  header_->setPalette(palette);
}

void SingleCellSelectionTableView::resizeEvent(QResizeEvent *event) {
  QScrollArea::resizeEvent(event);
  if (header_) {
    header_->setGeometry(0, 0, width(), 30);
  }
}

// Only stores the callbacks; the rows change at the next reloadData. Without a refill, every
// reload rebuilds the cells.
void SingleCellSelectionTableView::setRowSource(std::function<int()> rowCount, CellMaker maker, CellRefill refill) {
  rowCount_ = std::move(rowCount);
  maker_ = std::move(maker);
  refill_ = std::move(refill);
}

// Updates the cells in place, which keeps the widgets and their focus. False means the caller must
// rebuild. If row 2 of 3 refuses, rows 0 and 1 already hold new content, which does no harm
// because the rebuild replaces them all.
bool SingleCellSelectionTableView::refillCells(int count) {
  if (!refill_ || count == 0 || count != cells_.size() ||
      std::any_of(cells_.begin(), cells_.end(), [](const BaseTableCellView *cell) { return cell == nullptr; })) {
    return false;
  }
  for (int row = 0; row < count; ++row) {
    if (!refill_(cells_[row], row)) {
      return false;
    }
  }
  // Done only after every row has accepted, since new content can change a cell's height.
  for (int row = 0; row < count; ++row) {
    cells_[row]->setMinimumHeight(cells_[row]->cellHeight());
    if (selectedRow_ != kNotFound) {
      setAccessibleSelected(cells_[row], row == selectedRow_);
    }
  }
  placeTabStop();
  return true;
}

int SingleCellSelectionTableView::rowCount() const { return static_cast<int>(cells_.size()); }

// Null both for a row out of range and for a row without a cell, so callers need a single check.
BaseTableCellView *SingleCellSelectionTableView::cellAt(int row) const {
  return row >= 0 && row < cells_.size() ? cells_[row] : nullptr;
}

void SingleCellSelectionTableView::reloadData() {
  if (refillCells(rowCount_ ? rowCount_() : 0)) {
    return;
  }
  // The row that had the focus keeps it in its new cell: choosing a row by keys rebuilds the list,
  // and a reader stays on the row just chosen rather than hearing the window again.
  int focusedRow = -1;
  for (int row = 0; row < cells_.size(); ++row) {
    QWidget *focused = QApplication::focusWidget();
    if (cells_[row] && focused && (cells_[row] == focused || cells_[row]->isAncestorOf(focused))) {
      focusedRow = row;
    }
  }
  for (BaseTableCellView *cell : cells_) {
    if (cell) {
      layout_->removeWidget(cell);
      // Deferred because a reload can start from onSelect_ while this very cell is still handling
      // the press or key that chose the row.
      cell->deleteLater();
    }
  }
  cells_.clear();
  focusable_.clear();
  const int count = rowCount_ ? rowCount_() : 0;
  for (int row = 0; row < count; ++row) {
    BaseTableCellView *cell = maker_ ? maker_(row) : nullptr;
    cells_.push_back(cell);
    // Noted now because placeTabStop later takes Qt::TabFocus away from all but one cell, after
    // which the policy no longer tells which cells accept the focus.
    focusable_.push_back(cell && (cell->focusPolicy() & Qt::TabFocus));
    if (cell) {
      cell->setParent(content_);
      cell->installEventFilter(this);
      cell->setMinimumHeight(cell->cellHeight());
      // Goes in just before the trailing stretch: with two cells present the layout counts 3
      // items, so the new cell gets index 2.
      layout_->insertWidget(layout_->count() - 1, cell);
      if (selectedRow_ != kNotFound) {
        setAccessibleSelected(cell, row == selectedRow_);
      }
      // An assistive technology chooses the row with its press action, as a click does.
      setAccessiblePress(cell, [this, row, cell] {
        cell->setFocus(Qt::OtherFocusReason);
        selectRowProgramatically(row, 0);
      });
      cell->show();
    }
  }
  placeTabStop();
  if (focusedRow >= 0 && !cells_.isEmpty()) {
    // A shorter list moves the focus to its last row: if row 4 had it and 3 rows remain, min(4, 2)
    // gives row 2.
    if (BaseTableCellView *cell = cellAt(std::min(focusedRow, static_cast<int>(cells_.size()) - 1))) {
      cell->setFocus(Qt::OtherFocusReason);
    }
  }
}

// Prefers the row last focused, then the selected one, then the first that takes focus; -1 if none
// does. Both remembered rows outlive a reload, hence the range check: with 3 rows left, a last
// focused row 4 is passed over for a selected row 1.
int SingleCellSelectionTableView::tabStopRow() const {
  const auto takesFocus = [this](std::int64_t row) {
    return row >= 0 && row < focusable_.size() && focusable_[row] && cells_[row];
  };
  if (takesFocus(lastFocused_)) {
    return lastFocused_;
  }
  if (selectedRow_ != kNotFound && takesFocus(selectedRow_)) {
    return static_cast<int>(selectedRow_);
  }
  for (int row = 0; row < focusable_.size(); ++row) {
    if (takesFocus(row)) {
      return row;
    }
  }
  return -1;
}

// Leaves one cell reachable by Tab, so Tab steps out of the table instead of through every row.
// The others keep click focus, and the arrow keys focus them directly.
void SingleCellSelectionTableView::placeTabStop() {
  const int stop = tabStopRow();
  for (int row = 0; row < cells_.size(); ++row) {
    if (focusable_[row] && cells_[row]) {
      cells_[row]->setFocusPolicy(row == stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
  }
}

// The row whose cell `o` is, or -1. Compared as objects: the filter also sees widgets that are
// no cells (and cells while they are destroyed), which must not be cast to one.
int SingleCellSelectionTableView::rowOfCell(const QObject *o) const {
  for (int row = 0; row < cells_.size(); ++row) {
    if (cells_[row] && static_cast<const QObject *>(cells_[row]) == o) {
      return row;
    }
  }
  return -1;
}

int SingleCellSelectionTableView::rowAt(const QPoint &viewportPoint) const {
  // Mapping to the content accounts for scrolling: scrolled down by 100, a point at y 20 is tested
  // at y 120. Points in the gaps between cells give -1.
  const QPoint inContent = content_->mapFrom(viewport(), viewportPoint);
  for (int row = 0; row < cells_.size(); ++row) {
    if (cells_[row] && cells_[row]->geometry().contains(inContent)) {
      return row;
    }
  }
  return -1;
}

// Choosing the row already selected calls onSelect_ again. The row is stored and reported without
// a range check.
void SingleCellSelectionTableView::selectRowProgramatically(std::int64_t row, std::int64_t column) {
  selectedRow_ = row;
  selectedColumn_ = column;
  for (int i = 0; i < cells_.size(); ++i) {
    setAccessibleSelected(cells_[i], i == row);
  }
  if (onSelect_) {
    onSelect_(row, column);
  }
  // Looked up only now, because onSelect_ may have reloaded the table and replaced the cells.
  if (BaseTableCellView *cell = cellAt(static_cast<int>(row))) {
    ensureWidgetVisible(cell);
  }
}

bool SingleCellSelectionTableView::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::MouseButtonPress) {
    // The row is the cell the pressed widget belongs to; a press elsewhere (below the last row)
    // changes nothing.
    for (QObject *o = watched; o && o != content_; o = o->parent()) {
      const int row = rowOfCell(o);
      if (row >= 0) {
        // The event is not consumed, so the cell still receives the press. The loop must end here,
        // as the callback may have replaced the cells.
        selectRowProgramatically(row, 0);
        break;
      }
    }
  }
  if (event->type() == QEvent::FocusIn) {
    if (const int row = rowOfCell(watched);
        row >= 0 && row != lastFocused_) {
      lastFocused_ = row; // Tab comes back to the row it left
      placeTabStop();
    }
  }
  if (event->type() == QEvent::KeyPress) {
    // Up and Down move between the rows, Enter and Space choose the focused one as a click does.
    const int row = rowOfCell(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (row >= 0 && key->modifiers() == Qt::NoModifier) {
      switch (key->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down: {
        const int next = row + (key->key() == Qt::Key_Up ? -1 : 1);
        // At either end there is no next cell and the focus stays put; the key is consumed all the
        // same, so it doesn't scroll the area. The new cell's FocusIn then makes it the Tab stop.
        if (BaseTableCellView *cell = cellAt(next)) {
          cell->setFocus(Qt::TabFocusReason);
          ensureWidgetVisible(cell);
        }
        return true;
      }
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        selectRowProgramatically(row, 0);
        return true;
      default:
        break;
      }
    }
  }
  // QScrollArea filters its content widget's events too, to keep the scroll bars in step with its
  // size, so the rest must reach it.
  return QScrollArea::eventFilter(watched, event);
}

} // namespace kova::ui

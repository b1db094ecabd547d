// The list cells: a base with a separator line and a round check-mark badge for the selected
// row, and the concrete cells the list pages show. Cells are made by class name through
// TableCellRegistry (the list page asks for the class its row needs) and filled through
// updateCellview with the row object. Every layout restyles the labels from the Look.
// Main thread; a cell is owned by the table that shows it.
#pragma once

#include "ui/look/look.h"

#include <QHash>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;

namespace kova::ui {


class BaseTableCellView : public QWidget {
  Q_OBJECT
public:
  explicit BaseTableCellView(const Look &look, QWidget *parent = nullptr);

  // Fills the cell from its row object; the base does nothing.
  virtual void updateCellview(const QVariant &row, int rowIndex);
  // Places or removes the separator (10 points in from each side, 1 high, at the bottom).
  void cellWillDisplay();
  void updateCellSelection(bool selected);
  bool isSelectionBadgeShown() const;
  bool showHorizontalSeparator() const { return showSeparator_; }
  void setShowHorizontalSeparator(bool show) { showSeparator_ = show; }
  QWidget *horizontalLine() const { return horizontalLine_; }
  QLabel *cellSelectionLabel() const { return badge_; }
  // Row height for this cell class (50 in the base).
  virtual int cellHeight() const { return 50; }

protected:
  void resizeEvent(QResizeEvent *event) override;
  virtual void restyle() {}
  void changeEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void focusInEvent(QFocusEvent *event) override {
    QWidget::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent *event) override {
    QWidget::focusOutEvent(event);
    update();
  }
  const Look &look_;

private:
  QWidget *horizontalLine_ = nullptr;
  QLabel *badge_ = nullptr;
  bool showSeparator_ = true;
};

// A section header row: its title on a white strip.
class HeaderTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit HeaderTableCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override; // row: the title text
  QLabel *headerLabel() const { return headerLabel_; }
  int cellHeight() const override { return 30; }

private:
  QLabel *headerLabel_;
};

// Title, value and a disclosure arrow; row: a map with keyInputAttributeTitle and
// keyInputAttributeDescription. Read as one element: "<title> <value>, clickable item".
class TitleValueTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit TitleValueTableCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *titleLabel() const { return titleLabel_; }
  QLabel *valueLabel() const { return valueLabel_; }
  QLabel *disclosureLabel() const { return disclosureLabel_; }

protected:
  void restyle() override;

private:
  QLabel *titleLabel_;
  QLabel *valueLabel_;
  QLabel *disclosureLabel_;
};

// A row of two texts (the network tab's name and value).
struct TwoColumnRow {
  QString column1Value;
  QString column2Value;
  static TwoColumnRow rowWithColumn1(const QString &column1, const QString &column2) { return {column1, column2}; }
  // "TwoColumnRow [Column1 = <first>, Column2 = <second>]"
  QString description() const;
  // A row equals the text of its first column (nothing compares two rows).
  bool isEqual(const QString &text) const { return column1Value == text; }
};

// A name and a value (the network tab); row: a TwoColumnRow or a QStringList of the two columns.
class TwoColumnTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit TwoColumnTableCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *column1Label() const { return column1_; }
  QLabel *column2Label() const { return column2_; }

protected:
  void restyle() override;

private:
  QLabel *column1_;
  QLabel *column2_;
};

// A cell with one description line; row: the text.
class ConnectionProfilesCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit ConnectionProfilesCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *descriptionLabel() const { return description_; }

private:
  QLabel *description_;
};

// One connection-log entry; row: a map with "KovaMessageStatusCode", the text under
// "KovaMessageLocalizedConnectionLogString" and "EventTime" (QDateTime). A status of 0 or below
// is an error and shows in red; the time shows as a time of day.
class LogsTableCellView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit LogsTableCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *descriptionLabel() const { return description_; }
  QLabel *dateLabel() const { return date_; }
  QColor descriptionColor() const { return descriptionColor_; }

protected:
  void restyle() override;

private:
  QLabel *description_;
  QLabel *date_;
  QColor descriptionColor_;
};

// One tab of the settings list: an icon glyph and a title, on the grey background, no separator.
class SettingTabViewItemAccessoryView : public BaseTableCellView {
  Q_OBJECT
public:
  explicit SettingTabViewItemAccessoryView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override; // row: {"icon", "title"}
  QLabel *tabIcon() const { return icon_; }
  QLabel *tabLabel() const { return label_; }
  int cellHeight() const override { return 70; }

private:
  QLabel *icon_;
  QLabel *label_;
};

// Cells by class name.
class TableCellRegistry {
public:
  using Creator = std::function<BaseTableCellView *(const Look &)>;
  // The cells above, registered under their class names.
  static TableCellRegistry withStandardCells();
  void registerCell(const QString &className, Creator creator);
  // Nothing when no cell of that name is registered.
  BaseTableCellView *make(const QString &className, const Look &look) const;

private:
  QHash<QString, Creator> creators_;
};

} // namespace kova::ui

Q_DECLARE_METATYPE(kova::ui::TwoColumnRow)

/*
 * Builds the rows that tables show and makes them by class name. TableCellRegistry::make looks up
 * a creator and returns a new cell; its updateCellview then takes the row's data as a QVariant and
 * fills the labels. BaseTableCellView carries what the kinds share: separator line, selection
 * badge, focus ring and list role. Several cells set their colours in restyle, which the base
 * calls on each resize and on palette or style changes, so a colour that must last has to be set
 * from there.
 */
#include "ui/controls/table_cells.h"

#include "support/log/logger.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"

#include <QAccessible>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QStyleOption>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
// A missing key gives an empty string, not an error.
QString text(const QVariantMap &map, const char *key) { return map.value(QString::fromLatin1(key)).toString(); }
} // namespace

// The line and the badge are in no layout: resizeEvent places them by hand. The badge starts
// hidden and the accessible selected state starts false, a pair that updateCellSelection keeps in
// step.
BaseTableCellView::BaseTableCellView(const Look &look, QWidget *parent) : QWidget(parent), look_(look) {
  horizontalLine_ = new QWidget(this);
  horizontalLine_->setObjectName(QStringLiteral("horizontalLine"));
  decorateView(horizontalLine_, look_.tableSeparatorColor().darker(115), 1, Qt::transparent, 0);
  badge_ = new QLabel(this);
  badge_->setObjectName(QStringLiteral("cellSelectionLabel"));
  badge_->setAlignment(Qt::AlignCenter);
  badge_->resize(22, 22);
  decorateControl(badge_, colors::darkerColor(colors::systemGreenColor()), Qt::white, fontWithControlTextStyle(4),
                  11, QColor(), 0);
  badge_->setText(QStringLiteral("\u2714"));
  badge_->setAccessibleName(QStringLiteral("Selected"));
  badge_->hide();
  setMinimumHeight(cellHeight());
  // A row of a list to assistive technologies, reached by Tab and the arrow keys.
  installAccessibleRoles();
  setAccessibleRole(this, QAccessible::ListItem);
  setAccessibleSelected(this, false);
  setFocusPolicy(Qt::StrongFocus);
}

void BaseTableCellView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // A QWidget subclass with its own paintEvent has to draw its style sheet background itself;
  // without this call it would not show.
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  if (hasFocus()) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(focusRingColor(palette().color(QPalette::Highlight), palette().color(QPalette::Window)), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
  }
}

void BaseTableCellView::updateCellview(const QVariant &, int) {}

void BaseTableCellView::cellWillDisplay() {
  horizontalLine_->setGeometry(10, height() - 1, width() - 20, 1);
  horizontalLine_->setVisible(showSeparator_);
  update();
}

void BaseTableCellView::updateCellSelection(bool selected) {
  badge_->setVisible(selected);
  setAccessibleSelected(this, selected);
}

// isHidden tells whether the badge itself was hidden; isVisible would also be false while the cell
// or its window isn't shown, even for a selected row.
bool BaseTableCellView::isSelectionBadgeShown() const { return !badge_->isHidden(); }

void BaseTableCellView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  cellWillDisplay();
  // Centred vertically, 12 from the right edge: in a cell 300 by 50 the 22-wide badge goes to
  // (266, 14).
  badge_->move(width() - badge_->width() - 12, (height() - badge_->height()) / 2);
  // Labels that a subclass creates come after the badge and would be stacked above it.
  badge_->raise();
  restyle();
}

void BaseTableCellView::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    restyle();
  }
}

HeaderTableCellView::HeaderTableCellView(const Look &look, QWidget *parent) : BaseTableCellView(look, parent) {
  headerLabel_ = new QLabel(this);
  headerLabel_->setObjectName(QStringLiteral("headerLabel"));
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 0, 10, 0);
  layout->addWidget(headerLabel_);
  decorateControl(headerLabel_, Qt::white, Qt::black, fontWithControlTextStyle(4), 0, QColor(), 0);
  // Asked again here because a call in the base constructor can't reach an override in this class.
  setMinimumHeight(cellHeight());
}

void HeaderTableCellView::updateCellview(const QVariant &row, int) { setStringValueEx(headerLabel_, row.toString()); }

TitleValueTableCellView::TitleValueTableCellView(const Look &look, QWidget *parent)
    : BaseTableCellView(look, parent) {
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  valueLabel_ = new QLabel(this);
  valueLabel_->setObjectName(QStringLiteral("valueLabel"));
  disclosureLabel_ = new QLabel(this);
  disclosureLabel_->setObjectName(QStringLiteral("disclosureLabel"));
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addStretch();
  texts->addWidget(titleLabel_);
  texts->addWidget(valueLabel_);
  texts->addStretch();
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 0, 10, 0);
  layout->addLayout(texts, 1);
  layout->addWidget(disclosureLabel_);
  restyle();
  setStringWithAccessibilty(disclosureLabel_, QStringLiteral("L"));
  setFocusPolicy(Qt::StrongFocus);
}

void TitleValueTableCellView::restyle() {
  decorateControl(titleLabel_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(3), 0, QColor(), 0);
  decorateControl(valueLabel_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
  decorateControl(disclosureLabel_, QColor(), look_.elephantGrayColor(), fontIconWithStyle(2), 0, QColor(), 0);
}

void TitleValueTableCellView::updateCellview(const QVariant &row, int) {
  const QVariantMap map = row.toMap();
  const QString title = text(map, "keyInputAttributeTitle");
  const QString value = text(map, "keyInputAttributeDescription");
  setStringValueEx(titleLabel_, title);
  setStringValueEx(valueLabel_, value);
  // Both parts go in with one arg call, so a "%2" inside the title is kept as text rather than
  // replaced.
  setAccessibleName(QStringLiteral("%1 %2, clickable item").arg(title, spokenValue(value)));
  cellWillDisplay();
}

TwoColumnTableCellView::TwoColumnTableCellView(const Look &look, QWidget *parent)
    : BaseTableCellView(look, parent) {
  column1_ = new QLabel(this);
  column1_->setObjectName(QStringLiteral("column1Label"));
  column2_ = new QLabel(this);
  column2_->setObjectName(QStringLiteral("column2Label"));
  column2_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 0, 14, 0);
  layout->addWidget(column1_);
  layout->addWidget(column2_, 1);
  restyle();
}

void TwoColumnTableCellView::restyle() {
  decorateControl(column1_, QColor(), colors::grayLabelColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
  decorateControl(column2_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
}

QString TwoColumnRow::description() const {
  return QStringLiteral("TwoColumnRow [Column1 = %1, Column2 = %2]").arg(column1Value, column2Value);
}

// Takes a TwoColumnRow or a string list. The list is read first and replaced if the variant holds
// exactly a TwoColumnRow. value() gives an empty string past the end, so a list with a single
// entry fills the first column and clears the second.
void TwoColumnTableCellView::updateCellview(const QVariant &row, int) {
  QStringList columns = row.toStringList();
  if (row.canConvert<TwoColumnRow>() && row.metaType() == QMetaType::fromType<TwoColumnRow>()) {
    const TwoColumnRow two = row.value<TwoColumnRow>();
    columns = {two.column1Value, two.column2Value};
  }
  setStringValueEx(column1_, columns.value(0));
  setStringValueEx(column2_, columns.value(1));
  // A row is its title and its value; a value not there yet reads "Empty".
  setAccessibleName(QStringLiteral("%1 %2").arg(columns.value(0), spokenValue(columns.value(1))));
}

ConnectionProfilesCellView::ConnectionProfilesCellView(const Look &look, QWidget *parent)
    : BaseTableCellView(look, parent) {
  description_ = new QLabel(this);
  description_->setObjectName(QStringLiteral("descriptionLabel"));
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 0, 10, 0);
  layout->addWidget(description_);
  decorateControl(description_, QColor(), look.kovaTitleColor(), fontWithControlTextStyle(4), 0, QColor(), 0);
}

void ConnectionProfilesCellView::updateCellview(const QVariant &row, int) {
  setStringValueEx(description_, row.toString());
  setAccessibleName(row.toString());
}

LogsTableCellView::LogsTableCellView(const Look &look, QWidget *parent) : BaseTableCellView(look, parent) {
  description_ = new QLabel(this);
  description_->setObjectName(QStringLiteral("descriptionLabel"));
  description_->setWordWrap(true);
  date_ = new QLabel(this);
  date_->setObjectName(QStringLiteral("dateLabel"));
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 0, 14, 0);
  layout->addWidget(description_, 1);
  layout->addWidget(date_);
  // restyle reads this colour, so it has to be set before the first call.
  descriptionColor_ = look_.kovaTitleColor();
  restyle();
}

// Uses the stored colour instead of the look's, so a red error row stays red when a resize or
// palette change runs this again.
void LogsTableCellView::restyle() {
  decorateControl(description_, QColor(), descriptionColor_, fontWithControlTextStyle(2), 0, QColor(), 0);
  decorateControl(date_, QColor(), look_.kovaTitleColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
}

void LogsTableCellView::updateCellview(const QVariant &row, int) {
  const QVariantMap entry = row.toMap();
  // A code of 0 or below marks an error: 1 keeps the title colour, 0 and -3 turn the text red. A
  // missing or non-numeric code converts to 0 and so counts as an error too.
  const bool isError = entry.value(QStringLiteral("KovaMessageStatusCode")).toLongLong() <= 0;
  descriptionColor_ = isError ? colors::systemRedColor() : look_.kovaTitleColor();
  restyle();
  setStringValueEx(description_, text(entry, "KovaMessageLocalizedConnectionLogString"));
  if (!entry.contains(QStringLiteral("EventTime"))) {
    reportProgrammingError(QStringLiteral("Event time not available"));
  } else {
    const QDateTime time = entry.value(QStringLiteral("EventTime")).toDateTime();
    setStringValueEx(date_, QLocale().toString(time.time(), QLocale::ShortFormat));
  }
  // Read back from the labels, so it has to come after both are filled.
  setAccessibleName(QStringLiteral("%1 %2").arg(date_->text(), description_->text()));
}

SettingTabViewItemAccessoryView::SettingTabViewItemAccessoryView(const Look &look, QWidget *parent)
    : BaseTableCellView(look, parent) {
  decorateView(this, look_.grayBackgroundColor(), 0, QColor(), 0);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("tabIcon"));
  icon_->setAlignment(Qt::AlignCenter);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("tabLabel"));
  label_->setAlignment(Qt::AlignCenter);
  decorateControl(icon_, Qt::transparent, colors::applicationThemeColor(), fontIconWithStyle(8), 0, QColor(), 0);
  decorateControl(label_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(0);
  layout->addWidget(icon_);
  layout->addWidget(label_);
  setShowHorizontalSeparator(false);
  setMinimumHeight(cellHeight());
}

void SettingTabViewItemAccessoryView::updateCellview(const QVariant &row, int) {
  const QVariantMap map = row.toMap();
  setStringWithAccessibilty(icon_, map.value(QStringLiteral("icon")).toString());
  setStringValueEx(label_, map.value(QStringLiteral("title")).toString());
  setAccessibleName(label_->text());
}

// Each name is the key that make looks up and also becomes the cell's object name, so changing a
// string affects both. The creators capture nothing and get the look with each call, so one
// registry can serve different looks.
TableCellRegistry TableCellRegistry::withStandardCells() {
  TableCellRegistry registry;
  registry.registerCell(QStringLiteral("HeaderTableCellView"),
                        [](const Look &l) { return new HeaderTableCellView(l); });
  registry.registerCell(QStringLiteral("TitleValueTableCellView"),
                        [](const Look &l) { return new TitleValueTableCellView(l); });
  registry.registerCell(QStringLiteral("TwoColumnTableCellView"),
                        [](const Look &l) { return new TwoColumnTableCellView(l); });
  registry.registerCell(QStringLiteral("ConnectionProfilesCellView"),
                        [](const Look &l) { return new ConnectionProfilesCellView(l); });
  registry.registerCell(QStringLiteral("LogsTableCellView"), [](const Look &l) { return new LogsTableCellView(l); });
  registry.registerCell(QStringLiteral("SettingTabViewItemAccessoryView"),
                        [](const Look &l) { return new SettingTabViewItemAccessoryView(l); });
  return registry;
}

// A name registered again replaces its earlier creator, so a standard cell can be swapped.
void TableCellRegistry::registerCell(const QString &className, Creator creator) {
  creators_.insert(className, std::move(creator));
}

// Returns null for a name that was not registered, so the caller has to check. The standard
// creators pass no parent: the caller must place the cell in a widget or delete it.
BaseTableCellView *TableCellRegistry::make(const QString &className, const Look &look) const {
  auto it = creators_.find(className);
  if (it == creators_.end()) {
    return nullptr;
  }
  BaseTableCellView *cell = (*it)(look);
  if (cell) {
    cell->setObjectName(className);
  }
  return cell;
}

} // namespace kova::ui

// A stand-in for the connection screen (built by a later issue), made of the kit's pieces: the
// network, security and tunnel glyphs, a status text, a connect button and a title/value row.
// Used by the screenshots and the gallery to show the window as a person sees it.
#pragma once

#include "ui/controls/flat_button.h"
#include "ui/controls/table_cells.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/pages/base_view_controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kova::ui::test {

// Builds a fixed picture in awakeFromNib, from the glyph row at the top to the server row at the
// bottom, and keeps pointers to the parts a test may probe. Until that call `glyphLabels` is empty
// and the other pointers are null. It is meant to run once per page, since a second run would
// append three more labels to the list. The widgets are Qt children of the page, which deletes
// them.
class ConnectionPlaceholderPage : public BaseViewController {
public:
  explicit ConnectionPlaceholderPage(const PageContext &context) : BaseViewController(context) {}

  void awakeFromNib() override {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 10, 18, 16);
    layout->setSpacing(10);
    auto *glyphs = new QHBoxLayout;
    // The letters select drawings in the icon font given by fontIconWithStyle, so they appear as
    // symbols, not as text.
    for (const char *g : {"A", "E", "G"}) {
      auto *label = new QLabel(this);
      label->setAlignment(Qt::AlignCenter);
      label->setMinimumHeight(44);
      decorateControl(label, Qt::transparent, colors::applicationThemeColor(), fontIconWithStyle(6), 0, QColor(), 0);
      setStringWithAccessibilty(label, QString::fromLatin1(g));
      glyphs->addWidget(label);
      glyphLabels.push_back(label);
    }
    layout->addLayout(glyphs);
    auto *captions = new QHBoxLayout;
    for (const char *c : {"Trusted network", "IPsec", "Split tunnel"}) {
      auto *label = new QLabel(QString::fromLatin1(c), this);
      label->setAlignment(Qt::AlignCenter);
      decorateControl(label, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(2), 0, QColor(), 0);
      captions->addWidget(label);
    }
    layout->addLayout(captions);
    status = new QLabel(QStringLiteral("Disconnected"), this);
    status->setAlignment(Qt::AlignCenter);
    decorateControl(status, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(9), 0, QColor(), 0);
    layout->addSpacing(8);
    layout->addWidget(status);
    connect = new FlatButton(QStringLiteral("Connect"), this);
    connect->setObjectName(QStringLiteral("connectButton"));
    connect->setMinimumHeight(40);
    decorateControl(connect, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
    layout->addWidget(connect);
    row = new TitleValueTableCellView(look(), this);
    // The cell finds its two texts by these map keys; the last argument is the row index, 0 for
    // this single row.
    row->updateCellview(QVariantMap{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("Server")},
                                    {QStringLiteral("keyInputAttributeDescription"), QStringLiteral("vpn.example.com")}},
                        0);
    layout->addWidget(row);
    // Spare height goes below the server row.
    layout->addStretch();
    decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  }
  // Reads the background from look() again whenever it runs, so a changed look reaches the page.
  void viewWillLayout() override { decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0); }

  QList<QLabel *> glyphLabels;
  QLabel *status = nullptr;
  // Inside this class the name hides QObject::connect, so a signal connection written here needs
  // the qualified form.
  FlatButton *connect = nullptr;
  TitleValueTableCellView *row = nullptr;
};

} // namespace kova::ui::test

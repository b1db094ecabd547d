// A one-line label that fits any text into the width its layout gives it: a text too long ends
// with "…", and the whole text stays its accessible name and its tool tip. It asks for no width
// of its own, so a long text never widens the row or the list it sits in.
#pragma once

#include <QLabel>
#include <QString>

namespace kova::ui {

class ElidingLabel : public QLabel {
  Q_OBJECT
public:
  explicit ElidingLabel(QWidget *parent = nullptr);
  // The whole text; what is shown is it or its elided form.
  void setFullText(const QString &text);
  const QString &fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void showEvent(QShowEvent *event) override;

private:
  void fit();
  QString full_;
};

} // namespace kova::ui

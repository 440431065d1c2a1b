#pragma once
#include <QLabel>

namespace corvala {

// A one-line label that never hides text for good: when its text is wider than the label, it is
// drawn cut with "…" and the whole text becomes the tooltip. text() stays the whole text, and so
// does the name a screen reader announces. It takes the width its layout gives and asks for none,
// so a long text neither widens a window nor is clipped by it. Text and tooltip are plain text: a
// device name or a text from Apple is never read as markup.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // Use these rather than QLabel's, which would not refresh the tooltip.
  void setText(const QString& text);
  void clear();

  // What is drawn at the current width.
  QString shown_text() const;
  bool is_elided() const { return shown_text() != text(); }

  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRect text_rect() const;
  void refresh_tooltip();
};

}  // namespace corvala

#pragma once
#include <functional>
#include <optional>

#include <QColor>
#include <QLabel>

namespace corvala {

// A label that acts like a link: hand pointer, a left click runs an action, and optionally another
// text colour while the pointer is over it.
class ClickLabel : public QLabel {
 public:
  ClickLabel(const QString& text, QColor colour, std::function<void()> on_click, QWidget* parent = nullptr);
  void set_hover_colour(QColor colour) { hover_colour_ = colour; }
  QColor text_colour() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void paint_text(QColor colour);

  QColor colour_;
  std::optional<QColor> hover_colour_;
  std::function<void()> on_click_;
};

// Sets a widget's text colour through its palette, so it follows the widget's style otherwise.
void set_text_colour(QWidget* widget, QColor colour);

}  // namespace corvala

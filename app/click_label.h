#pragma once
#include <functional>
#include <optional>
#include <vector>

#include <QAccessible>
#include <QColor>
#include <QLabel>

namespace corvala {

// A label that acts like a link: hand pointer, a left click runs an action, and optionally another
// text colour while the pointer is over it. Made keyboard-reachable it also takes the focus with
// Tab, shows it with a focus frame, runs the action on its keys and is announced to screen readers
// in the given role (a button or a link) with a name instead of as a piece of text.
class ClickLabel : public QLabel {
  Q_OBJECT  // its own class name, so the accessibility lookup meets it before QLabel's

 public:
  ClickLabel(const QString& text, QColor colour, std::function<void()> on_click, QWidget* parent = nullptr);
  void set_hover_colour(QColor colour) { hover_colour_ = colour; }
  QColor text_colour() const;

  void make_keyboard_reachable(QAccessible::Role role, const QString& name, const QString& description,
                               std::vector<Qt::Key> keys);
  QAccessible::Role accessible_role() const { return role_; }
  void activate() { on_click_(); }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void paint_text(QColor colour);

  QColor colour_;
  std::optional<QColor> hover_colour_;
  std::function<void()> on_click_;
  QAccessible::Role role_ = QAccessible::StaticText;
  std::vector<Qt::Key> keys_;
};

// Sets a widget's text colour through its palette, so it follows the widget's style otherwise.
void set_text_colour(QWidget* widget, QColor colour);

}  // namespace corvala

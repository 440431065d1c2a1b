/*
 * Makes a QLabel pressable by mouse, by chosen keys and through assistive technology, with the
 * three ways ending in the same stored callback. The mouse works from construction on;
 * make_keyboard_reachable adds the focus, the keys and a role. That role decides whether
 * accessible_for supplies a ClickLabelAccessible or leaves the label to Qt's default, so it should
 * be set before assistive technology first asks about the label.
 */
#include "app/click_label.h"

#include <algorithm>

#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace corvala {
namespace {

// What assistive technology sees of a keyboard-reachable ClickLabel: its role, its name and a press
// action, as for a real button or link.
class ClickLabelAccessible : public QAccessibleWidget {
 public:
  // The role is read once, here; changing it on the label later does not alter an interface that
  // already exists.
  explicit ClickLabelAccessible(ClickLabel* label) : QAccessibleWidget(label, label->accessible_role()) {}

  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& action) override {
    if (action == pressAction()) static_cast<ClickLabel*>(widget())->activate();
    else QAccessibleWidget::doAction(action);
  }
};

// Qt calls this with the object's class names, from the most derived one upwards. Returning null
// lets the search go on, so a label still in the StaticText role is presented as ordinary text.
QAccessibleInterface* accessible_for(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String(ClickLabel::staticMetaObject.className())) return nullptr;
  auto* label = qobject_cast<ClickLabel*>(object);
  if (!label || label->accessible_role() == QAccessible::StaticText) return nullptr;
  return new ClickLabelAccessible(label);
}

}  // namespace

void set_text_colour(QWidget* widget, QColor colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

// on_click must hold something callable: it is called without a check, and an empty std::function
// throws.
ClickLabel::ClickLabel(const QString& text, QColor colour, std::function<void()> on_click, QWidget* parent)
    : QLabel(text, parent), colour_(colour), on_click_(std::move(on_click)) {
  setCursor(Qt::PointingHandCursor);
  paint_text(colour_);
}

void ClickLabel::make_keyboard_reachable(QAccessible::Role role, const QString& name, const QString& description,
                                         std::vector<Qt::Key> keys) {
  // The static makes the registration happen once, however many labels come here. The comma
  // supplies a value, since installFactory returns none.
  static const bool factory_installed = (QAccessible::installFactory(accessible_for), true);
  (void)factory_installed;
  // Stored before the name is set, because that can notify assistive technology, which would then
  // still find StaticText.
  role_ = role;
  keys_ = std::move(keys);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(name);
  setAccessibleDescription(description);
}

QColor ClickLabel::text_colour() const { return palette().color(QPalette::WindowText); }

void ClickLabel::paint_text(QColor colour) { set_text_colour(this, colour); }

void ClickLabel::enterEvent(QEnterEvent* event) {
  if (hover_colour_) paint_text(*hover_colour_);
  QLabel::enterEvent(event);
}

void ClickLabel::leaveEvent(QEvent* event) {
  paint_text(colour_);
  QLabel::leaveEvent(event);
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
  // Accepting the press makes the release come here too.
  if (event->button() == Qt::LeftButton) event->accept();
  else QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the label before letting go cancels the click. In a label 100 wide, x runs from 0
  // to 99, so a release at 100 does nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    on_click_();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}

void ClickLabel::keyPressEvent(QKeyEvent* event) {
  const auto key = static_cast<Qt::Key>(event->key());
  // The keypad's Enter carries KeypadModifier, which is masked out so that it counts as
  // unmodified; Ctrl+Return still goes to the base class. Ignoring auto-repeat makes a held key
  // act once.
  if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !event->isAutoRepeat() &&
      std::find(keys_.begin(), keys_.end(), key) != keys_.end()) {
    event->accept();
    on_click_();
    return;
  }
  QLabel::keyPressEvent(event);
}

void ClickLabel::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  if (!hasFocus()) return;
  // The label draws no focus of its own; without this frame a keyboard user cannot see where Tab went.
  QStylePainter painter(this);
  // initFrom copies the label's rectangle, state and palette but not the background colour, which
  // the style may need to draw a visible frame.
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.backgroundColor = palette().color(backgroundRole());
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

}  // namespace corvala

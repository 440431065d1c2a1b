#include "app/click_label.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPalette>

namespace corvala {

void set_text_colour(QWidget* widget, QColor colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

ClickLabel::ClickLabel(const QString& text, QColor colour, std::function<void()> on_click, QWidget* parent)
    : QLabel(text, parent), colour_(colour), on_click_(std::move(on_click)) {
  setCursor(Qt::PointingHandCursor);
  paint_text(colour_);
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
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    on_click_();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}

}  // namespace corvala

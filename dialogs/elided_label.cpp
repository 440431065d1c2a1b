#include "dialogs/elided_label.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

namespace corvala {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  refresh_tooltip();
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  refresh_tooltip();
}

void ElidedLabel::clear() { setText(QString()); }

QRect ElidedLabel::text_rect() const {
  return contentsRect().adjusted(margin(), margin(), -margin(), -margin());
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, text_rect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis alone; the full height of a line.
  const QFontMetrics metrics = fontMetrics();
  return {metrics.horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
}

bool ElidedLabel::event(QEvent* event) {
  // A tooltip reads a text that looks like markup as markup; escaped, it shows this one as it is.
  // The tooltip itself stays the plain text, which is also what a screen reader is given.
  if (event->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                       Qt::convertFromPlainText(toolTip(), Qt::WhiteSpacePre), this);
    return true;
  }
  return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, text_rect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refresh_tooltip();
}

void ElidedLabel::refresh_tooltip() { setToolTip(is_elided() ? text() : QString()); }

}  // namespace corvala

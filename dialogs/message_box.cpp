#include "dialogs/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>

namespace corvala {

PlainMessageBox::PlainMessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent)
    : QMessageBox(icon, title, text, QMessageBox::Ok, parent) {
  setTextFormat(Qt::PlainText);
}

void PlainMessageBox::showEvent(QShowEvent* event) {
  // Every property set, so the font given to the QPushButton class fills in none of them.
  QFont toolkit_font = QApplication::font();
  toolkit_font.setResolveMask(QFont::AllPropertiesResolved);
  for (QAbstractButton* button : buttons()) button->setFont(toolkit_font);
  QMessageBox::showEvent(event);
}

void show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  PlainMessageBox box(icon, title, text, parent);
  box.exec();
}

}  // namespace corvala

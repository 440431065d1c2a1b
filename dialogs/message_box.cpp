#include "dialogs/message_box.h"

namespace corvala {

PlainMessageBox::PlainMessageBox(Icon icon, const QString& title, const QString& text, QWidget* parent)
    : QMessageBox(icon, title, text, QMessageBox::Ok, parent) {
  setTextFormat(Qt::PlainText);
}

void show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  PlainMessageBox box(icon, title, text, parent);
  box.exec();
}

}  // namespace corvala

/*
 * Builds the small window that shows the program's name, version, maker and web address, and hands
 * it back while it is still open. The texts are constants from the header, which qtext converts
 * and text_label turns into labels owned by the dialog. Pressing the address runs open_address,
 * which tries the browser first and otherwise offers the address for copying. Closing the dialog
 * deletes it with its widgets, so a caller must not use the returned pointer after that.
 */
#include "app/about_window.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/click_label.h"
#include "dialogs/char_width.h"
#include "dialogs/message_box.h"

namespace corvala {
namespace {

// The size is passed along because a string_view need not end in a null byte. Decoding as UTF-8
// keeps characters such as the © in MAKER_COPYRIGHT whole.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QLabel* text_label(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  return label;
}

// Hands the address to the desktop's browser. A desktop without one says no; then a box shows the
// address so the user can copy it into a browser elsewhere.
void open_address(QWidget* owner, const QString& url) {
  if (QDesktopServices::openUrl(QUrl(url))) return;
  PlainMessageBox box(QMessageBox::Warning, QStringLiteral("Adresse öffnen"),
                      QStringLiteral("Die Adresse konnte nicht im Browser geöffnet werden. Bitte kopieren und in "
                                     "einem Browser öffnen:\n\n") +
                          url,
                      owner);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPushButton* copy = box.addButton(QStringLiteral("Adresse kopieren"), QMessageBox::ActionRole);
  box.setDefaultButton(copy);
  box.exec();
  // For a button added by hand, exec() returns no documented value, so the pressed button is found
  // by comparing pointers.
  if (box.clickedButton() == copy) QGuiApplication::clipboard()->setText(url);
}

}  // namespace

QDialog* open_about_window(QWidget* parent) {
  auto* window = new QDialog(parent);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Über Corvala"));
  // Has to come before show(): a new modality does not take effect on a window that is already
  // visible.
  window->setWindowModality(Qt::WindowModal);

  auto* frame = new QVBoxLayout(window);
  frame->setContentsMargins(24, 24, 24, 24);
  frame->setSpacing(0);
  frame->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

  const QFont body("Helvetica", 10);
  const QColor gray("gray");

  frame->addWidget(text_label(QStringLiteral("Corvala"), QFont("Helvetica", 14, QFont::Bold), window),
                   0, Qt::AlignHCenter);

  auto* version = text_label(QStringLiteral("Version ") + qtext(APP_VERSION), body, window);
  set_text_colour(version, gray);
  frame->addSpacing(2);
  frame->addWidget(version, 0, Qt::AlignHCenter);
  frame->addSpacing(12);

  auto* separator = new QFrame(window);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  frame->addWidget(separator);
  frame->addSpacing(12);

  frame->addWidget(text_label(qtext(MAKER_CREDIT), body, window), 0, Qt::AlignHCenter);

  const QString url = qtext(MAKER_URL);
  // The action runs long after this function has returned, so it holds its own copy of url. The
  // plain window pointer stays valid because the link is a child of that window.
  auto* link = new ClickLabel(url, QColor("#0066cc"), [window, url] { open_address(window, url); }, window);
  link->setFont(body);
  // The focused link accepts these keys itself, so Return opens the address and does not travel on
  // to the dialog, where it would press OK.
  link->make_keyboard_reachable(QAccessible::Link, QStringLiteral("Webseite von Corvala Software"),
                                QStringLiteral("Öffnet %1 im Browser").arg(url),
                                {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter});
  frame->addSpacing(2);
  frame->addWidget(link, 0, Qt::AlignHCenter);
  frame->addSpacing(2);

  auto* copyright = text_label(qtext(MAKER_COPYRIGHT), body, window);
  set_text_colour(copyright, gray);
  frame->addSpacing(4);
  frame->addWidget(copyright, 0, Qt::AlignHCenter);
  frame->addSpacing(12);

  auto* ok = new QPushButton(QStringLiteral("OK"), window);
  set_width_in_chars(ok, 10);
  QObject::connect(ok, &QPushButton::clicked, window, &QWidget::close);
  frame->addWidget(ok, 0, Qt::AlignHCenter);
  ok->setFocus();

  window->show();
  return window;
}

}  // namespace corvala

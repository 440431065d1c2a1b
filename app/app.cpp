#include "app/app.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include "app/about_window.h"
#include "app/click_label.h"
#include "app/desktop_identity.h"
#include "dialogs/elided_label.h"
#include "dialogs/settings_dialog.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"

namespace corvala {
namespace {

// How long shutdown lets running requests finish their own sealing step.
constexpr std::chrono::milliseconds kWorkerGrace{2000};

// Closing the main window stops the main loop.
class MainWindow : public QWidget {
 public:
  ~MainWindow() override { set_keyring_dialog_parent(0); }
  void when_idle_after_first_paint(std::function<void()> work) { idle_work_ = std::move(work); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    QCoreApplication::quit();
  }
  // On X11 the window icon means decoding and sending every size of it, milliseconds the first
  // paint need not wait for: the program's windows get it right after that paint.
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (icon_pending_) {
      icon_pending_ = false;
      QMetaObject::invokeMethod(
          this,
          [this] {
            apply_application_icon();
            offer_as_keyring_dialog_parent();
            // Then the next time the loop is about to wait for events: the start is over.
            if (idle_work_)
              QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                               std::exchange(idle_work_, {}), Qt::SingleShotConnection);
          },
          Qt::QueuedConnection);
    }
  }

 private:
  // The keyring's unlock and access dialogs then belong to this window. Only X11 has a window id
  // that another process can use.
  void offer_as_keyring_dialog_parent() {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) set_keyring_dialog_parent(winId());
  }

  bool icon_pending_ = true;
  std::function<void()> idle_work_;
};

// The emoji in a button's text would be read out; the name says the action alone.
QPushButton* add_button(QVBoxLayout* frame, const QString& text, const QString& name, const QString& description,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(name);
  button->setAccessibleDescription(description);
  // Return belongs to the window's shortcut; a focused button must not click on it as well.
  button->setAutoDefault(false);
  button->setDefault(false);
  frame->addSpacing(3);
  frame->addWidget(button);
  frame->addSpacing(3);
  return button;
}

}  // namespace

App::App(ICloudClient& client) : App(client, load_config()) {}

App::App(ICloudClient& client, Config loaded_config)
    : config(std::move(loaded_config)),
      client_(client),
      ui_context_(std::make_unique<QObject>()),
      ui_(ui_context_.get()) {
  _build_main_window();
}

App::~App() {
  _shutdown();
  workers_.join_all();
}

void App::_build_main_window() {
  root_owner_ = std::make_unique<MainWindow>();
  root = root_owner_.get();
  root->setWindowTitle(QStringLiteral("Corvala"));
  root->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                       Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  root->setFixedSize(300, 180);
  apply_desktop_entry();

  // Set once for the class, so every push button of the program, the dialogs' included, takes it
  // (the message boxes give theirs the toolkit's font back: dialogs/message_box.cpp).
  QApplication::setFont(QFont("Helvetica", 10), "QPushButton");
  // The loop ends only through Beenden, the close control or a successful request.
  QApplication::setQuitOnLastWindowClosed(false);

  auto* frame = new QVBoxLayout(root);
  frame->setContentsMargins(20, 20, 20, 20);
  frame->setSpacing(0);

  auto* top_row = new QHBoxLayout;
  top_row->setSpacing(0);
  // A long device name, or the first-start hint, is cut with "…" and shown whole as the tooltip.
  device_label = new ElidedLabel(_device_label_text(), root);
  device_label->setFont(QFont("Helvetica", 9));
  set_text_colour(device_label, QColor("gray"));
  top_row->addWidget(device_label, 1, Qt::AlignLeft | Qt::AlignVCenter);

  auto* info = new ClickLabel(QString(QChar(0x24D8)), QColor("#888"), [this] { _show_about(); }, root);
  info->setObjectName(QStringLiteral("info_icon"));
  info->setFont(QFont("Helvetica", 13));
  info->set_hover_colour(QColor("#0066cc"));
  // Space opens About; Return stays with the play button (the window's shortcut below).
  info->make_keyboard_reachable(QAccessible::Button, QStringLiteral("Über Corvala"),
                                QStringLiteral("Zeigt Version und Hersteller (F1)"), {Qt::Key_Space});
  top_row->addWidget(info, 0, Qt::AlignRight | Qt::AlignVCenter);
  frame->addLayout(top_row);
  frame->addSpacing(12);

  btn_sound = add_button(frame, QStringLiteral("🔔  Signalton spielen"), QStringLiteral("Signalton spielen"),
                         QStringLiteral("Lässt das gewählte Gerät seinen Signalton abspielen (Eingabetaste)"), root);
  auto* btn_settings = add_button(frame, QStringLiteral("⚙️  Einstellungen"), QStringLiteral("Einstellungen"),
                                  QStringLiteral("Apple ID, Passwort und Gerät festlegen"), root);
  auto* btn_quit = add_button(frame, QStringLiteral("✖  Beenden"), QStringLiteral("Beenden"),
                              QStringLiteral("Beendet Corvala"), root);
  frame->addStretch(1);

  QObject::connect(btn_sound, &QPushButton::clicked, root, [this] { _play_sound(); });
  QObject::connect(btn_settings, &QPushButton::clicked, root, [this] { _open_settings(); });
  QObject::connect(btn_quit, &QPushButton::clicked, root, [] { QCoreApplication::quit(); });

  // Return anywhere in this window plays; the keypad's Enter is the same key to the user.
  // No auto-repeat: a held key would otherwise ring the phone dozens of times.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), root);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(false);
    QObject::connect(shortcut, &QShortcut::activated, root, [this] { _play_sound(); });
  }
  auto* help = new QShortcut(QKeySequence::HelpContents, root);  // F1
  help->setContext(Qt::WindowShortcut);
  help->setAutoRepeat(false);
  QObject::connect(help, &QShortcut::activated, root, [this] { _show_about(); });

  btn_sound->setFocus();
}

QString App::_device_label_text() const {
  std::string name, model;
  {
    std::lock_guard guard(lock);
    name = config_text(config, "device_name");
    model = config_text(config, "device_model");
  }
  if (name.empty()) return QStringLiteral("Kein Gerät ausgewählt – bitte Einstellungen öffnen");
  return QStringLiteral("Gerät: ") + QString::fromStdString(name) + QStringLiteral("  (") +
         QString::fromStdString(model) + QStringLiteral(")");
}

int App::run() {
  root->show();
  root->activateWindow();
  btn_sound->setFocus();
  const int status = QApplication::exec();
  _shutdown();
  return status;
}

App::RequestEnd App::run_without_window(Announce announce, QString* said) {
  without_window_ = true;
  announce_ = std::move(announce);
  apply_application_icon();  // the main window's first paint would give it to the dialogs
  // Dialogs and boxes open over the middle of their parent: the unshown window stands mid-screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    root->move(screen->availableGeometry().center() - root->rect().center());
  QMetaObject::invokeMethod(root, [this] { _play_sound(); }, Qt::QueuedConnection);
  QApplication::exec();
  _shutdown();
  if (said) *said = ended_text_;
  return ended_;
}

void App::_request_ended(RequestEnd end, const QString& text) {
  if (without_window_) {
    ended_ = end;
    ended_text_ = text;
    QCoreApplication::exit(static_cast<int>(end));
  } else if (end == RequestEnd::rang) {
    QCoreApplication::quit();
  }
}

void App::when_idle_after_first_paint(std::function<void()> work) {
  static_cast<MainWindow*>(root)->when_idle_after_first_paint(std::move(work));
}

bool App::workers_finished() const { return workers_.all_finished(); }

void App::_open_settings() {
  {
    // A warm-up still running is dropped: the settings may change what it works for.
    std::lock_guard guard(lock);
    ++warm_up_.generation;
  }
  { SettingsDialog dialog(root, config, lock, client_); }
  device_label->setText(_device_label_text());
  _drop_cached_session();
}

void App::_show_about() { open_about_window(root); }

void App::_shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Nothing a worker posts runs any more, and a worker waiting on a dialog gets "none" back.
  ui_.close();
  client_.cancel();
  if (!workers_.wait_for(kWorkerGrace)) {
    std::cerr << "corvala: a request did not finish in time\n";
  }
  // A session may write its state files when it goes; let it go before the last seal.
  _drop_cached_session();
  std::string apple_id;
  {
    std::lock_guard guard(lock);
    apple_id = config_text(config, "apple_id");
  }
  SessionDoor::seal_leftovers(apple_id, /*even_if_held_here=*/true);
}

}  // namespace corvala

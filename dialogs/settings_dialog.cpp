#include "dialogs/settings_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <optional>
#include <string>

#include "dialogs/char_width.h"
#include "dialogs/elided_label.h"
#include "dialogs/message_box.h"
#include "dialogs/trust_end_text.h"
#include "dialogs/two_fa_dialog.h"
#include "storage/credential_store.h"
#include "storage/secret.h"
#include "storage/session_door.h"

namespace corvala {
namespace {

// A grid cell with space around its widget: left, top, right, bottom in pixels.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int column_span, QMargins space,
           Qt::Alignment alignment) {
  auto* cell = new QHBoxLayout;
  cell->setContentsMargins(space);
  cell->setSpacing(0);
  cell->addWidget(widget, 0, alignment);
  grid->addLayout(cell, row, column, 1, column_span);
}

QString utf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, Config& config_, std::mutex& config_lock, ICloudClient& client)
    : QDialog(parent), config(config_), config_lock_(config_lock), client_(client) {
  setWindowTitle(QStringLiteral("Einstellungen"));
  setWindowModality(Qt::ApplicationModal);

  std::string configured_id;
  {
    std::lock_guard lock(config_lock_);
    configured_id = config_text(config, "apple_id");
  }
  QString stored_password;
  if (!configured_id.empty()) {
    try {
      if (auto password = get_password(KEYRING_SERVICE, configured_id)) {
        stored_password = utf8(*password);
        wipe(*password);
      }
    } catch (const std::exception&) {
      // An unreachable credential store leaves the field empty; the user can still type it.
    }
  }

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;

  auto* apple_id_label = new QLabel(QStringLiteral("Apple ID (E-Mail):"), this);
  place(grid, apple_id_label, 0, 0, 1, {12, 12, 12, 2}, left);
  apple_id_var = new QLineEdit(utf8(configured_id), this);
  set_width_in_chars(apple_id_var, 34);
  place(grid, apple_id_var, 0, 1, 1, {0, 12, 12, 2}, Qt::AlignCenter);

  auto* password_label = new QLabel(QStringLiteral("Passwort:"), this);
  place(grid, password_label, 1, 0, 1, {12, 2, 12, 2}, left);
  pw_entry = new QLineEdit(stored_password, this);
  pw_entry->setEchoMode(QLineEdit::Password);
  pw_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  set_width_in_chars(pw_entry, 34);
  place(grid, pw_entry, 1, 1, 1, {0, 2, 12, 2}, Qt::AlignCenter);

  auto* login = new QPushButton(QStringLiteral("Anmelden && Geräte laden"), this);
  login->setAccessibleDescription(QStringLiteral("Meldet bei iCloud an und lädt die iOS-Geräte des Kontos"));
  place(grid, login, 2, 0, 2, {0, 8, 0, 8}, Qt::AlignCenter);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  place(grid, separator, 3, 0, 2, {12, 0, 12, 0}, {});

  auto* device_label = new QLabel(QStringLiteral("iOS-Gerät (Standard):"), this);
  place(grid, device_label, 4, 0, 1, {12, 8, 12, 2}, left);
  device_combo = new QComboBox(this);
  set_width_in_chars(device_combo, 32);
  device_combo->setEnabled(false);
  place(grid, device_combo, 4, 1, 1, {0, 8, 12, 2}, Qt::AlignCenter);

  auto* save = new QPushButton(QStringLiteral("Speichern"), this);
  save->setAccessibleDescription(QStringLiteral("Speichert Apple ID, Passwort und Gerät und schließt das Fenster"));
  auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
  cancel->setAccessibleDescription(QStringLiteral("Schließt das Fenster, ohne zu speichern"));
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(5, 12, 5, 12);
  buttons->setSpacing(10);
  buttons->addStretch();
  for (QPushButton* button : {save, cancel}) {
    set_width_in_chars(button, 12);
    buttons->addWidget(button);
  }
  buttons->addStretch();
  grid->addLayout(buttons, 5, 0, 1, 2);

  // Cut with "…" rather than widening the dialog when a text is too long; the tooltip has it whole.
  status_var = new ElidedLabel(QString(), this);
  status_var->setAlignment(Qt::AlignCenter);
  status_var->setStyleSheet(QStringLiteral("color: gray;"));
  status_var->setMinimumHeight(status_var->fontMetrics().height());  // no jump when the first text appears
  place(grid, status_var, 6, 0, 2, {0, 0, 0, 8}, Qt::AlignCenter);

  // Below every fixed control, and taking no room at all while hidden: without a known date the
  // dialog keeps its size to the pixel.
  trust_var = new ElidedLabel(QString(), this);
  trust_var->setContentsMargins(12, 0, 12, 8);
  trust_var->setVisible(false);
  grid->addWidget(trust_var, 7, 0, 1, 2);
  if (!configured_id.empty()) _show_trust_end(saved_trust_end(configured_id));

  // Screen readers name each field by its label; the names leave out the colon.
  const struct {
    QLabel* label;
    QWidget* field;
    const char* name;
  } fields[] = {{apple_id_label, apple_id_var, "Apple ID (E-Mail)"},
                {password_label, pw_entry, "Passwort"},
                {device_label, device_combo, "iOS-Gerät (Standard)"}};
  for (const auto& field : fields) {
    field.label->setBuddy(field.field);
    field.field->setAccessibleName(QString::fromUtf8(field.name));
  }
  device_combo->setAccessibleDescription(QStringLiteral("Wählbar nach „Anmelden & Geräte laden“"));

  // Return has no meaning here: no button becomes the default.
  for (QPushButton* button : {login, save, cancel}) button->setAutoDefault(false);
  connect(login, &QPushButton::clicked, this, [this] { _login(); });
  connect(save, &QPushButton::clicked, this, [this] { _save(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  exec();
}

void SettingsDialog::_login() {
  const std::string apple_id = apple_id_var->text().trimmed().toStdString();
  std::string password = pw_entry->text().toStdString();
  WipeOnExit wipe_password(password);
  if (apple_id.empty() || password.empty()) {
    show_message_box(this, QMessageBox::Warning, QStringLiteral("Fehlende Angaben"),
                     QStringLiteral("Bitte Apple ID und Passwort eingeben."));
    return;
  }

  status_var->setText(QStringLiteral("Verbinde mit iCloud …"));
  // The sign-in keeps this thread busy, so draw the status now. Clicks wait until it is over rather
  // than starting a second sign-in inside this one.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

  // Another run of this account may be working with its session files right now: wait for it to
  // seal them, as for the sign-in itself, with the status drawn and clicks held back.
  SessionDoor door(apple_id);
  door.open([] {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return false;
  });

  std::optional<std::string> failure;
  try {
    // The user typed this password: have Apple check it now, not when the saved session runs out.
    api = get_api(
        client_, door, password,
        [this] {
          TwoFADialog dialog(this);
          return dialog.result;
        },
        SignIn::check_password);
    std::vector<DeviceEntry> devices = list_ios_devices(*api);

    QStringList entries;
    for (const DeviceEntry& device : devices) entries << utf8(device.name + " (" + device.model + ")");
    std::string saved_id;
    {
      std::lock_guard lock(config_lock_);
      saved_id = config_text(config, "device_id");
    }
    int preselected = devices.empty() ? -1 : 0;
    for (size_t i = 0; !saved_id.empty() && i < devices.size(); ++i) {
      if (devices[i].id == saved_id) {
        preselected = static_cast<int>(i);
        break;
      }
    }

    // The list and the entries change together, so a position in one is the same in the other.
    _devices = std::move(devices);
    device_combo->clear();
    device_combo->addItems(entries);
    device_combo->setEnabled(true);
    if (preselected >= 0) device_combo->setCurrentIndex(preselected);
    status_var->setText(QStringLiteral("%1 iOS-Gerät(e) gefunden.").arg(_devices.size()));
    _show_trust_end(api->trust_ends());
  } catch (const std::exception& error) {
    failure = failure_message(error);
  }

  // Seal before any box is shown, so the plain session files live no longer than the sign-in.
  // Sealed with the lock let go, so other runs need not wait for the box below either.
  try {
    door.close();
  } catch (const std::exception&) {
    // Sealing deletes the plain files even when it fails; there is nothing the user could do.
  }

  if (failure) {
    status_var->clear();
    show_message_box(this, QMessageBox::Critical, QStringLiteral("Fehler"), utf8(*failure));
  }
}

void SettingsDialog::_show_trust_end(std::optional<TrustEnd> end) {
  trust_var->setText(end ? trust_end_sentence(*end) : QString());
  trust_var->setVisible(end.has_value());
}

void SettingsDialog::_save() {
  const std::string apple_id = apple_id_var->text().trimmed().toStdString();
  if (apple_id.empty()) {
    show_message_box(this, QMessageBox::Warning, QStringLiteral("Fehlende Angaben"),
                     QStringLiteral("Bitte Apple ID eingeben."));
    return;
  }
  std::string password = pw_entry->text().toStdString();
  WipeOnExit wipe_password(password);
  const int selected = device_combo->currentIndex();

  try {
    Config to_write;
    {
      std::lock_guard lock(config_lock_);
      if (selected >= 0 && static_cast<size_t>(selected) < _devices.size()) {
        const DeviceEntry& device = _devices[static_cast<size_t>(selected)];
        config["device_id"] = device.id;
        config["device_name"] = device.name;
        config["device_model"] = device.model;
      }
      config["apple_id"] = apple_id;
      to_write = config;
    }
    set_password(KEYRING_SERVICE, apple_id, password);
    save_config(to_write);
  } catch (const std::exception& error) {
    // Without a word the dialog would just refuse to close; say what went wrong and let the user retry.
    show_message_box(this, QMessageBox::Critical, QStringLiteral("Fehler"), utf8(error.what()));
    return;
  }
  accept();
}

}  // namespace corvala

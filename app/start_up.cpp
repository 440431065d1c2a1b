#include "app/start_up.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <QFont>
#include <QFontMetrics>
#include <QString>

#include "app/desktop_identity.h"
#include "app/termination_signals.h"
#include "dialogs/message_box.h"
#include "storage/error.h"
#include "storage/keyring_advice.h"
#include "storage/leftover_temporaries.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

// Qt reads the system's font list and matches a font on first use: work the first paint needs
// anyway, done here while the keyring may still be answering on the configuration's thread.
void prepare_fonts() { QFontMetrics(QFont(QStringLiteral("Helvetica"), 9)).height(); }

// Tells the user why no window opens, in an error box of its own.
void refuse_to_start(const std::string& why) {
  apply_desktop_entry();
  apply_application_icon();  // a main window would give it after its first paint
  show_message_box(nullptr, QMessageBox::Critical, QStringLiteral("Fehler"),
                   QString::fromStdString(why + "\n\nCorvala wird beendet."));
}

}  // namespace

std::unique_ptr<App> open_app(ICloudClient& client, std::future<Config>* config_loading) {
  remove_stale_temporaries();
  prepare_fonts();
  try {
    if (config_loading && config_loading->valid()) return std::make_unique<App>(client, config_loading->get());
    return std::make_unique<App>(client);
  } catch (const KeyringUnavailable& e) {
    // Not the file's fault: the user is told which keyring to bring back, and the file stays.
    std::cerr << "corvala: " << e.what() << '\n';
    refuse_to_start(keyring_unavailable_message(quoted(CONFIG_PATH)));
  } catch (const std::exception& e) {
    std::cerr << "corvala: " << e.what() << '\n';
    refuse_to_start("Die Einstellungsdatei " + quoted(CONFIG_PATH) + " kann nicht gelesen werden.");
  }
  return nullptr;
}

std::future<Config> start_loading_config() { return std::async(std::launch::async, load_config); }

StartUp::StartUp(std::future<Config> config_loading)
    : config_loading_(std::move(config_loading)), application_(argc_, argv_) {
  quit_main_loop_on_termination_signals();
}

int StartUp::run(OnDemandClient& client) { return run(client, Hooks{}); }

int StartUp::run(OnDemandClient& client, const Hooks& hooks) {
  auto app = open_app(client, &config_loading_);
  int status = 1;
  bool finished = true;
  if (app) {
    App* started = app.get();
    app->when_idle_after_first_paint([&client, started, hooks] {
      if (hooks.prefetch_client) client.prefetch();
      if (hooks.warm_up) started->start_warm_up();
    });
    if (hooks.window_built) hooks.window_built(*app);
    status = hooks.run_instead ? hooks.run_instead(*app) : app->run();
    finished = app->workers_finished();
  }
  if (hooks.ended) hooks.ended();
  if (!finished) std::_Exit(status);
  return status;
}

}  // namespace corvala

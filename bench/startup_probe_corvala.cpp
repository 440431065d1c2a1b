// Corvala's own start-up, the one main() runs, up to the main window's first paint, with its phases
// marked. Arguments:
//   --save-config   writes a configuration with a chosen device (through the keyring) and ends;
//   --time-config   loads the configuration once on its own before the App does, to time that part.
#include <cstring>
#include <future>
#include <optional>

#include <QLabel>

#include "app/on_demand_client.h"
#include "app/start_up.h"
#include "app/std_streams.h"
#include "bench/startup_first_paint.h"
#include "storage/settings_store.h"

namespace {

// Tells the benchmark which label the window shows, so it knows the saved configuration was read.
std::string device_shown(QWidget* window) {
  for (auto* label : window->findChildren<QLabel*>())
    if (label->text().startsWith(QStringLiteral("Gerät: "))) return "device shown\n";
  return "no device\n";
}

}  // namespace

int main(int argc, char** argv) {
  corvala::bench::mark("main");
  corvala::bind_unconnected_std_streams();
  if (argc == 2 && std::strcmp(argv[1], "--save-config") == 0) {
    corvala::save_config({{"apple_id", "bench@example.com"},
                          {"device_id", "bench-phone"},
                          {"device_name", "Annas iPhone"},
                          {"device_model", "iPhone 15 Pro"}});
    return 0;
  }
  const bool time_config = argc == 2 && std::strcmp(argv[1], "--time-config") == 0;

  // As main() does: the configuration loads on its own thread while Qt starts (timed alone: after Qt).
  std::future<corvala::Config> config_loading;
  if (!time_config) {
    config_loading = std::async(std::launch::async, [] {
      auto config = corvala::load_config();
      corvala::bench::mark("config");
      return config;
    });
  }
  corvala::StartUp start_up(std::move(config_loading));
  corvala::bench::mark("qapplication");
  if (time_config) {
    (void)corvala::load_config();
    corvala::bench::mark("config");
  }
  corvala::OnDemandClient client;
  corvala::bench::mark("client");
  std::optional<corvala::bench::FirstPaint> first_paint;  // ends the process once the window is painted
  return start_up.run(client, {.window_built = [&](corvala::App& app) {
                        corvala::bench::mark("window");
                        first_paint.emplace(app.root, device_shown);
                      }});
}

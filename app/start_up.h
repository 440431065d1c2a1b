#pragma once
#include <functional>
#include <future>
#include <memory>

#include <QApplication>

#include "app/app.h"
#include "app/on_demand_client.h"

namespace corvala {

// Creates the App. When the configuration file exists but cannot be read, tells the user in a
// "Fehler" box and returns null: the program then ends with status 1 instead of silently, since a
// windowed program's standard error goes nowhere. A keyring that could not be asked for the file's
// key gets a message of its own, naming the keyring and what to do; the file is left as it is.
// With config_loading, the App takes the record that load began (see start_loading_config) instead of
// loading it itself; its failure gets the same box.
std::unique_ptr<App> open_app(ICloudClient& client, std::future<Config>* config_loading = nullptr);

// Begins load_config on its own thread, so the keyring's answer comes while the toolkit starts. Called
// right after the standard streams are bound, before StartUp.
std::future<Config> start_loading_config();

// The start that the program, the sandbox and the start-up benchmark share, so the last two run
// exactly what ships. Made first thing in main: it creates the QApplication (with the program name
// only; the program reads no command-line arguments) and lets the requests to end the process that
// a desktop session sends stop the main loop instead.
class StartUp {
 public:
  struct Hooks {
    std::function<void(App&)> window_built{};  // the main window exists; the loop has not started
    std::function<void()> ended{};             // the loop has ended, or the window could not be opened
    // Off only for the benchmark that measures what loading the web client ahead saves.
    bool prefetch_client = true;
    // Then the press's work ahead (App::start_warm_up); off for benchmarks that start it themselves.
    bool warm_up = true;
    // Runs the App in place of its main window (corvala --ring) and returns the exit status.
    std::function<int(App&)> run_instead{};
  };

  // With config_loading (from start_loading_config) the window is built from that record once it is
  // there; without, run loads the configuration itself.
  explicit StartUp(std::future<Config> config_loading = {});
  StartUp(const StartUp&) = delete;
  StartUp& operator=(const StartUp&) = delete;

  // Opens the App against client, runs the main loop and returns the exit status. Once the window
  // has been painted and the loop is idle, the client is loaded ahead (OnDemandClient::prefetch), so
  // the first Return does not wait for it. When a request is stuck in a call that ignored the cancel,
  // the process ends here, after `ended`: destroying the App would pull objects from under that
  // worker. Its session files are sealed by then.
  int run(OnDemandClient& client, const Hooks& hooks);
  int run(OnDemandClient& client);  // with no hooks

 private:
  int argc_ = 1;
  char program_name_[8] = "corvala";
  char* argv_[2] = {program_name_, nullptr};
  std::future<Config> config_loading_;
  QApplication application_;
};

}  // namespace corvala

#include <iostream>

#include "app/command_line.h"
#include "app/on_demand_client.h"
#include "app/process_hardening.h"
#include "app/ring_command.h"
#include "app/start_up.h"
#include "app/std_streams.h"
#include "app/taskbar_tasks.h"

int main(int argc, char** argv) {
  corvala::harden_process();
  corvala::bind_unconnected_std_streams();
  // --help and a wrong option end here, before the toolkit and the keyring are touched.
  const auto command_line = corvala::read_command_line(argc, argv, std::cout, std::cerr);
  if (command_line.exit_status) return *command_line.exit_status;
  corvala::set_app_user_model_id();  // before the first window

  corvala::StartUp start_up(corvala::start_loading_config());  // the keyring answers while Qt starts
  corvala::TaskbarTasksUpdate taskbar_tasks;
  corvala::OnDemandClient client;  // Apple's; loaded once the window is up (StartUp::run), or by the ring
  corvala::StartUp::Hooks hooks;
  if (command_line.ring) hooks.run_instead = [](corvala::App& app) { return corvala::ring_without_window(app); };
  return start_up.run(client, hooks);
}

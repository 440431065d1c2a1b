#include "app/on_demand_client.h"
#include "app/process_hardening.h"
#include "app/start_up.h"
#include "app/std_streams.h"

// argc and argv go unused, but Qt's Windows entry point calls main with them.
int main(int, char**) {
  corvala::harden_process();
  corvala::bind_unconnected_std_streams();
  corvala::StartUp start_up(corvala::start_loading_config());  // the keyring answers while Qt starts
  corvala::OnDemandClient client;  // Apple's; loaded once the window is up (StartUp::run)
  return start_up.run(client);
}

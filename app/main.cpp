#include "app/process_hardening.h"
#include "app/start_up.h"
#include "app/std_streams.h"
#include "icloud/web/web_client.h"

// argc and argv go unused, but Qt's Windows entry point calls main with them.
int main(int, char**) {
  corvala::harden_process();
  corvala::bind_unconnected_std_streams();
  corvala::StartUp start_up;
  corvala::web::WebClient client;  // Apple's production endpoints
  return start_up.run(client);
}

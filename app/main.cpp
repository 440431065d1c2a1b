#include "app/start_up.h"
#include "app/std_streams.h"
#include "icloud/web/web_client.h"

int main() {
  corvala::bind_unconnected_std_streams();
  corvala::StartUp start_up;
  corvala::web::WebClient client;  // Apple's production endpoints
  return start_up.run(client);
}

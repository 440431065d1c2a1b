// The entry of the web client module, which the program loads at its first sign-in or ring (Linux).
#include "app/web_client_loader.h"
#include "icloud/web/web_client.h"

// Its name is kWebClientEntry.
extern "C" __attribute__((visibility("default"))) corvala::ICloudClient* corvala_make_web_client() {
  return new corvala::web::WebClient();  // Apple's production endpoints
}

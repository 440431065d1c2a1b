/*
 * Creates the linked-in client directly, so no module has to be found at run time.
 */
#include "app/web_client_loader.h"

#include "icloud/web/web_client.h"

namespace corvala {

std::unique_ptr<ICloudClient> load_web_client(const web::Endpoints& endpoints) {
  return std::make_unique<web::WebClient>(endpoints);
}

}  // namespace corvala

#pragma once
#include <string>
#include <vector>

namespace corvala::web {

// Where the web client finds Apple. The defaults are Apple's production hosts; only code can pass
// other values (tests and the sandbox point them at the fake server). There is no user setting.
struct Endpoints {
  std::string auth_root = "https://idmsa.apple.com";
  std::string home = "https://www.icloud.com";
  std::string setup = "https://setup.icloud.com/setup/ws/1";

  // Used after accountLogin answers with domainToUse (China mainland accounts).
  std::string auth_root_cn = "https://idmsa.apple.com.cn";
  std::string home_cn = "https://www.icloud.com.cn";
  std::string setup_cn = "https://setup.icloud.com.cn/setup/ws/1";

  // Trust anchors (a PEM file) used instead of the system store; empty: the system store.
  // Verification is never switched off.
  std::string ca_file;
  // libcurl CURLOPT_RESOLVE entries, "host:port:address".
  std::vector<std::string> resolve;
};

}  // namespace corvala::web

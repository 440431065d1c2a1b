#pragma once
// How the web client introduces itself to Apple: a current desktop Safari and the iCloud web app's
// build labels. Apple has refused sign-ins from clients that kept an old browser string or old
// labels, so every request uses this one set; refresh it with each release.
// Checked: December 2026 (Safari 26.1 on macOS; web build labels as last seen, September 2026).
namespace corvala::web {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.1 Safari/605.1.15";
constexpr const char* kClientBuildNumber = "2534Project66";
constexpr const char* kClientMasteringNumber = "2534B22";

}  // namespace corvala::web

#pragma once
// The sandbox's made-up Apple account: who signs in, with what, and which devices it has.
#include <string>

#include "fake_apple/fake_icloud.h"

namespace corvala::sandbox {

inline constexpr const char* kDemoAppleId = "demo@example.com";
inline constexpr const char* kDemoPassword = "demo";
inline constexpr const char* kDemoCode = "123456";

// Device ids as the fake hands them out; the iPad is the one the quick start rings.
inline constexpr const char* kDemoIphoneId = "demo-iphone";
inline constexpr const char* kDemoIpadId = "demo-ipad";
inline constexpr const char* kDemoIpodId = "demo-ipod";
inline constexpr const char* kDemoMacId = "demo-mac";
inline constexpr const char* kDemoWatchId = "demo-watch";
inline constexpr const char* kDemoFamilyIphoneId = "demo-family-iphone";
inline constexpr const char* kDemoIpadName = "Annas iPad";

// The account: two-factor on, an iPhone, an iPad, an iPod touch, a Mac, an Apple Watch and the
// iPhone of a family member.
testing::FakeAccount demo_account();

// What the sandbox prints on start: the demo credentials and the steps to ring the iPad.
std::string demo_banner();

}  // namespace corvala::sandbox

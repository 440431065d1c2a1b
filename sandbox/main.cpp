// corvala-sandbox: the shipped program (App, dialogs, storage, and the web client module from
// libexec/corvala beside it, loaded as the program loads it) against the fake Apple in this process,
// with a demo account and a throw-away settings folder.
// --trust-lapsed: start as a user who set up a month ago and whose trust has run out since.
// --needs-code: start as a user who saved the iPad and the password and has no session yet: Apple asks
// for a code. --ring: as the program's own, against the fake.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/command_line.h"
#include "app/on_demand_client.h"
#include "app/process_hardening.h"
#include "app/ring_command.h"
#include "app/start_up.h"
#include "app/web_client_loader.h"
#include "fake_apple/fake_icloud.h"
#include "sandbox/demo_account.h"
#include "sandbox/demo_keyring.h"
#include "sandbox/lapsed_trust.h"
#include "sandbox/throwaway_appdata.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"

int main(int argc, char** argv) {
  corvala::harden_process();  // in the re-run child too: a new program image is dumpable again
  const auto command_line = corvala::read_command_line(
      argc, argv, std::cout, std::cerr,
      {{"--trust-lapsed", "als Nutzer, der vor einem Monat eingerichtet hat (Vertrauen abgelaufen)"},
       {"--needs-code", "als Nutzer mit gespeichertem Gerät, ohne Sitzung: Apple fragt nach dem Code"}});
  if (command_line.exit_status) return *command_line.exit_status;
  const bool trust_lapsed = command_line.extra.contains("--trust-lapsed");
  const bool needs_code = command_line.extra.contains("--needs-code");
  corvala::sandbox::run_in_throwaway_appdata(argv);
  // Ctrl+C, or a SIGTERM the parent passes on, ends the loop: the demo password is still removed.
  corvala::StartUp start_up;

  corvala::testing::FakeICloud fake;
  fake.enrol(corvala::sandbox::demo_account());
  // The demo account lets Find My ring on the password alone, as Apple's web "Find Devices" does.
  if (!needs_code) fake.set(&corvala::testing::Switches::pause2fa, corvala::testing::Pause2fa::on);
  fake.on_play_sound([](const corvala::testing::PlaySoundCall& call) {
    const std::string line = "ringing " + (call.device_name.empty() ? call.device_id : call.device_name) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  std::fputs(corvala::sandbox::demo_banner().c_str(), stdout);
  std::fflush(stdout);

  // The program's own client, only pointed at the fake.
  corvala::OnDemandClient client([&fake] { return corvala::load_web_client(fake.endpoints()); });
  // Before the App: it reads the configuration this writes.
  if (trust_lapsed) {
    corvala::sandbox::set_up_demo_with_lapsed_trust(fake, client);
    std::fputs("\nSet up a month ago, trust run out since: press Return, Annas iPad rings without a code.\n", stdout);
    std::fflush(stdout);
  }
  if (needs_code) {
    corvala::save_config(corvala::Config{{"apple_id", corvala::sandbox::kDemoAppleId},
                                         {"device_id", corvala::sandbox::kDemoIpadId},
                                         {"device_name", corvala::sandbox::kDemoIpadName},
                                         {"device_model", "iPad Air"}});
    corvala::set_password(corvala::KEYRING_SERVICE, corvala::sandbox::kDemoAppleId, corvala::sandbox::kDemoPassword);
    std::fputs("\nSet up, no session yet: a ring asks for the code 123456.\n", stdout);
    std::fflush(stdout);
  }
  corvala::StartUp::Hooks hooks;
  if (command_line.ring) hooks.run_instead = [](corvala::App& app) { return corvala::ring_without_window(app); };
  // Only a save reaches the keyring; without one there is nothing to remove.
  hooks.ended = [] {
    if (std::filesystem::exists(corvala::CONFIG_PATH)) corvala::sandbox::forget_demo_password();
  };
  return start_up.run(client, hooks);
}

/*
 * Hands App the desktop notification as its announcer, then turns the RequestEnd it returns into a
 * line on standard error and an exit status.
 */
#include "app/ring_command.h"

#include <iostream>

#include "app/desktop_notification.h"

namespace corvala {

int ring_without_window(App& app) { return ring_without_window(app, show_desktop_notification); }

int ring_without_window(App& app, const App::Announce& announce) {
  QString said;
  const auto end = app.run_without_window(announce, &said);
  said.replace(QLatin1Char('\n'), QLatin1Char(' '));  // one line, whatever the box said
  switch (end) {
    case App::RequestEnd::rang:
      break;
    case App::RequestEnd::failed:
      std::cerr << "corvala: Signalton nicht abgespielt: "
                << (said.isEmpty() ? std::string("abgebrochen.") : said.toStdString()) << '\n';
      break;
    case App::RequestEnd::not_set_up:
      std::cerr << "corvala: noch nicht eingerichtet: " << said.toStdString() << '\n';
      break;
  }
  // The enumerator's value is the exit status, so renumbering RequestEnd changes what callers of
  // the command see.
  return static_cast<int>(end);
}

}  // namespace corvala

#pragma once
// ring_bench's Return table: the time from the Return key event to the first request reaching the
// fake Apple, and to its playSound, for a ring after a restart of the program (bench_return_probe, a
// new process each time), with the web client module loaded ahead as shipped and without.
namespace corvala::bench {

// Prints the table; needs a Secret Service session (scripts/with-test-session), else says so and
// returns false.
bool print_return_to_request();

}  // namespace corvala::bench

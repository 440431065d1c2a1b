#pragma once
// ring_bench's link table: Return → playSound with the fake Apple behind a link of 50 ms round trips
// (fake_apple/delay_proxy.h: 25 ms each way, a TCP connect and a TLS handshake one round trip each),
// one line per row:
//   link 50 ms, <row>: Return → playSound <N> ms = <R> round trips, <K> requests
namespace corvala::bench {

// Prints the table; the rows that restart the program need a Secret Service session
// (scripts/with-test-session). False when a row failed.
bool print_link_table();

}  // namespace corvala::bench

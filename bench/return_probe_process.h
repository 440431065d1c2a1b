#pragma once
// The Return probe (bench_return_probe) as a process of its own, for the Return and link tables: a
// restarted program each time.
#include <string>
#include <vector>

namespace corvala::bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the probe prints its Return moment in.
long long monotonic_ns();

// Runs the probe with these arguments and returns its standard output; empty when it failed.
std::string run_probe(const std::vector<std::string>& arguments);

}  // namespace corvala::bench

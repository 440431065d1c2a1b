#pragma once

namespace corvala {

// Keeps the Apple password and the session tokens inside this process as far as the system allows:
// no core file and no other process of the same user reading the memory (Linux), and no DLL taken
// from the program's own or the current folder, nor a process handle other programs could read
// or write with (Windows). Call first thing in main, before the toolkit starts and before any
// secret is read. Failures are not fatal: the program then runs as it would without this step.
void harden_process();

}  // namespace corvala

#pragma once

namespace corvala::sandbox {

// The program's paths are fixed from APPDATA before main runs, so a fresh APPDATA needs a fresh
// process: the first call makes a temporary folder, runs this program again in a child with
// APPDATA set to it, removes the folder when the child has ended and exits with the child's status.
// In the child it returns, after checking that every path of the program lies in that folder.
void run_in_throwaway_appdata(char** argv);

}  // namespace corvala::sandbox

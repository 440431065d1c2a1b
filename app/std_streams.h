#pragma once

namespace corvala {

// Binds each of standard input, output and error that is not connected to anything to the null
// device (input for reading, the others for writing). Call first thing in main: otherwise the next
// file the program opens could take the place of a missing stream, and diagnostics meant for
// standard error would land in it.
void bind_unconnected_std_streams();

}  // namespace corvala

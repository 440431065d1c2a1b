#include "app/std_streams.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace corvala {
namespace {

// A GUI-subsystem program started without a console has no standard handles and the C runtime's
// streams are not attached to anything.
bool connected(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void bind_to_null(DWORD which, FILE* stream, const char* mode) {
  if (connected(which)) return;
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "NUL", mode, stream) != 0 || reopened == nullptr) return;
  const intptr_t os_handle = _get_osfhandle(_fileno(stream));
  if (os_handle != -1) SetStdHandle(which, reinterpret_cast<HANDLE>(os_handle));
}

}  // namespace

void bind_unconnected_std_streams() {
  bind_to_null(STD_INPUT_HANDLE, stdin, "r");
  bind_to_null(STD_OUTPUT_HANDLE, stdout, "w");
  bind_to_null(STD_ERROR_HANDLE, stderr, "w");
}

}  // namespace corvala

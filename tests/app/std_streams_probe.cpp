// Started by the test with its standard descriptors closed. Exits 0 only when, after the binding,
// reads and writes on the three streams succeed and a newly opened file does not take their place.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "app/std_streams.h"

int main() {
  corvala::bind_unconnected_std_streams();
  char byte = 0;
  if (read(0, &byte, 1) != 0) return 10;  // the null device reads as end of file
  if (write(1, "x", 1) != 1) return 11;
  if (write(2, "x", 1) != 1) return 12;
  if (std::fprintf(stdout, "standard output\n") < 0 || std::fflush(stdout) != 0) return 13;
  if (std::fprintf(stderr, "standard error\n") < 0) return 14;
  const int fd = open("/dev/null", O_RDONLY);
  if (fd <= 2) return 15;
  close(fd);
  return 0;
}

#include "app/std_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace corvala {

void bind_unconnected_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd == -1 || null_fd == fd) continue;  // open takes the lowest free number, normally fd itself
    dup2(null_fd, fd);
    close(null_fd);
  }
}

}  // namespace corvala

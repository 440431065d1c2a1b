#pragma once
#include <stdexcept>

namespace corvala {

// Every layer reports failures with this type; what() is the German message the user sees.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace corvala

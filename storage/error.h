#pragma once
#include <stdexcept>

namespace corvala {

// Every layer reports failures with this type; what() is the German message the user sees.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The keyring that holds what the data needs could not be asked, or its user did not let it answer.
// Unlike a damaged file, the data may well open later, so nobody may take it for lost.
struct KeyringUnavailable : Error {
  using Error::Error;
};

}  // namespace corvala

#pragma once
// The words the Secret Service client and its callers share: attributes, a secret with its content
// type, and the ways a keyring call fails.
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "storage/secret.h"

namespace corvala::secret_service {

using Attributes = std::map<std::string, std::string>;

struct Secret {
  SecretBytes bytes;
  std::string content_type;
};

// The service is not there, refused a call or answered in a form this client does not know. The
// text is English and says why; callers turn it into a German message for the user.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service took a call but did not answer it in time. Asking again, on a new connection, would
// only wait as long once more.
class Unanswered : public Failure {
 public:
  Unanswered() : Failure("no answer in time") {}
};

// The outcome of asking a person, which a fresh connection would only ask again: callers report it
// and nothing retries it.
class PersonsAnswer : public Failure {
 public:
  using Failure::Failure;
};

// Items match, but stay locked: the service could not unlock them, or the user declined.
class StillLocked : public PersonsAnswer {
 public:
  StillLocked() : PersonsAnswer("still locked") {}
};

// The service waited on a person (its unlock or access dialog) longer than this client waits; its
// prompt has been dismissed.
class NoAnswer : public PersonsAnswer {
 public:
  NoAnswer() : PersonsAnswer("no answer from the person asked") {}
};

// Writes the English cause of a failure to standard error, before a caller turns it into the German
// message the user sees.
inline void report(const Failure& failure) { std::cerr << "corvala: keyring: " << failure.what() << '\n'; }

}  // namespace corvala::secret_service

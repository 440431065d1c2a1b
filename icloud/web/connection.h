#pragma once
// One account's line to Apple: the HTTP client with its cookie jar, the saved session state, and
// the headers each of Apple's services expects. Every response updates the state, which is then
// written to disk, so a restart after any step picks up from the files alone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "icloud/web/endpoints.h"
#include "icloud/web/http.h"
#include "icloud/web/session_state.h"

namespace corvala::web {

struct Hosts {
  std::string auth_root;  // idmsa
  std::string home;       // www.icloud
  std::string setup;      // setup.icloud .../setup/ws/1
};

class Connection {
 public:
  // Whether responses are written to the state files as they arrive (the normal case), or only once
  // resume_persistence() says the run is worth keeping.
  enum class Persistence { immediate, deferred };

  // Reads the state files of apple_id in dir; a missing, empty, unreadable or foreign state means a
  // fresh start (the cookie jar is then not trusted either).
  Connection(const Endpoints& endpoints, const std::filesystem::path& dir, std::string_view apple_id,
             std::shared_ptr<CancelState> cancel, std::shared_ptr<std::atomic<std::uint64_t>> request_counter,
             Persistence persistence = Persistence::immediate);

  SessionState& state() { return state_; }
  const std::string& account() const { return state_.account; }
  Hosts hosts() const;
  bool has_web_session_cookie();
  // The web session cookie Apple no longer takes: not sent along with a new session.
  void drop_web_session_cookie();

  // Who the idmsa request is for: the sign-in itself, or the two-factor and trust calls that the
  // browser makes from the iCloud page.
  enum class Caller { sign_in, verify };
  HttpResponse idmsa(std::string_view method, std::string_view path, const std::string* body, Caller caller,
                     std::string_view accept = "application/json, text/javascript");
  HttpResponse bootstrap_sign_in();  // GET authorize/signin
  HttpResponse setup(std::string_view path, const std::string& body);
  HttpResponse find_my(std::string_view path, const std::string& body, bool fresh_connection = false);

  // Forgets tokens and cookies after Apple refused them for good (and writes that down, whatever
  // the persistence).
  void forget_credentials();
  // True while the sign-in replays what an earlier run saved (cookies, idmsa session, tokens).
  bool replays_saved_state() const { return replays_saved_state_; }
  // Drops everything an earlier run left (cookies, session token, idmsa session, trust token), keeps
  // the client id, and writes that down: the next sign-in starts clean.
  void start_clean();
  // What of an incomplete run is still written back on top of the files it began with.
  enum class Keep {
    nothing,
    new_trust,    // a trust token this run was given (and the client id it was given to): it cost a code
    new_sign_in,  // that trust and the session token this run was given: reusing the token later spares a
                  // password sign-in, and with it Apple's e-mail about it
  };
  // Apple handed out an incomplete web session: nothing of this run is kept. The state files get back
  // the very bytes they held when the run began, the cookies and the state in memory follow them, and
  // nothing is written from now on, except what `keep` names. trusted_until dates what is kept when
  // Apple dated it in the same answer.
  void discard_run(Keep keep = Keep::nothing, std::string_view trusted_until = {});
  // Writes the state and cookie files now, unless persistence is deferred.
  void persist();
  // From now on every response is written again; writes the current state at once.
  void resume_persistence();
  bool persisting() const { return persisting_; }

 private:
  std::vector<std::string> idmsa_headers(Caller caller, std::string_view accept) const;
  std::vector<std::string> icloud_headers() const;
  std::string web_query() const;
  void absorb_idmsa_headers(const HttpResponse& response);
  // Apple has locked the account: nothing more goes out in this run and nothing of it is kept.
  void stop_if_account_locked(const HttpResponse& response);
  // Sends to idmsa; a China account whose global idmsa host cannot be reached moves, for this
  // sign-in, to the China one.
  HttpResponse send_to_idmsa(const std::function<HttpRequest()>& build);

  // The state files' bytes as the run found them; none where a file was missing.
  struct FilesAtStart {
    std::optional<std::string> cookie_jar;
    std::optional<std::string> session;
    ~FilesAtStart();
  };

  Endpoints endpoints_;
  StateFiles files_;
  FilesAtStart at_start_;
  SessionState state_;
  std::unique_ptr<HttpClient> http_;
  bool persisting_ = true;
  bool china_idmsa_ = false;
  bool replays_saved_state_ = false;
};

}  // namespace corvala::web

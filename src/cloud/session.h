// The person's sign-in with the OpenID Connect issuer: the refresh token (kept in a TokenStore),
// the current access token and its expiry, and the issuer's discovered endpoints. One lock
// serialises all token work, so a refresh is never run twice at once and every cloud call made
// meanwhile waits for it and then uses its token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace ostrel::cloud {

// A source of access tokens for cloud calls.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

// Where the refresh token lives between runs (the system keychain in the engine).
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The saved refresh token; empty when none is saved.
  virtual base::Result<std::string> Load() = 0;
  virtual base::Status Save(const std::string& refresh_token) = 0;
  // Deleting a missing token succeeds.
  virtual base::Status Delete() = 0;
};

// A refresh runs at most this long, whatever the caller's context.
inline constexpr std::chrono::seconds kRefreshTimeout{30};
// An access token is reused only while strictly more than this is left before it expires.
inline constexpr std::chrono::seconds kRefreshMargin{30};
// The most bytes read of an answer of the issuer.
inline constexpr size_t kMaxAuthAnswerBytes = 1 << 20;

// The token endpoint refused the refresh token ("invalid_grant").
inline constexpr base::ErrorKind kErrInvalidGrant{"invalid grant"};

// The issuer's endpoints, from its discovery document.
struct Endpoints {
  std::string authorization;
  std::string token;
  std::string revocation;  // may be empty
};

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds
};

// A form posted to the issuer, by field name.
using Form = std::map<std::string, std::string>;

class Session : public Credentials {
 public:
  // `refresh_token` is the one the store held (empty: signed out). No network call is made.
  Session(std::string issuer, std::string client_id, std::shared_ptr<TokenStore> store,
          std::string refresh_token, std::shared_ptr<http::Client> http,
          std::shared_ptr<base::Clock> clock);

  // The access token, refreshed first when it has 30 seconds or less left. kErrSignedOut when
  // no refresh token is held or the issuer refused it (the sign-in is then forgotten).
  base::Result<std::string> Token(const base::Context& ctx) override;

  // Whether a refresh token is held.
  bool SignedIn(const base::Context& ctx);

  // Revokes the refresh token when the issuer allows it (its failures are ignored), forgets the
  // sign-in and deletes it from the store; the store's failure is the result.
  base::Status SignOut(const base::Context& ctx);

  // The OAuth client id (a public client).
  const std::string& client_id() const { return client_id_; }

  // For the browser sign-in: the issuer's endpoints, under the session's lock.
  base::Result<Endpoints> Discover(const base::Context& ctx);
  // For the browser sign-in: asks the token endpoint with `form` and keeps the tokens of its
  // answer, all under the session's lock.
  base::Status ExchangeForTokens(const base::Context& ctx, Form form);

 private:
  // Holds the session's lock; waiting for it ends when the context ends.
  class Lock {
   public:
    explicit Lock(Session& s) : s_(s) {}
    base::Status Acquire(const base::Context& ctx);
    ~Lock();

   private:
    Session& s_;
    bool held_ = false;
  };

  // All below: the caller holds the lock.
  base::Result<Endpoints> DiscoverLocked(const base::Context& ctx);
  base::Result<TokenResponse> RequestTokens(const base::Context& ctx, Form form);
  // Posts `form` (with the client id) to `endpoint`; the body of a 200 answer.
  base::Result<std::string> Post(const base::Context& ctx, const std::string& endpoint, Form form);
  base::Status Keep(const TokenResponse& answer);
  void Forget();

  const std::string issuer_;
  const std::string client_id_;
  const std::shared_ptr<TokenStore> store_;
  const std::shared_ptr<http::Client> http_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex busy_mu_;  // guards busy_
  std::condition_variable busy_cv_;
  bool busy_ = false;  // the session's lock is held

  // Guarded by the session's lock (busy_).
  std::string refresh_token_;
  std::string access_token_;
  base::Clock::time_point expires_at_{};
  std::optional<Endpoints> endpoints_;
};

// The form as "application/x-www-form-urlencoded" text, fields in name order.
std::string EncodeForm(const Form& form);

}  // namespace ostrel::cloud

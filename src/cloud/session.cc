/*
 * Runs the sign-in of one client with its issuer: finds the endpoints, trades a refresh token or a
 * browser sign-in's form for new tokens, and ends the sign-in. A public call first takes the
 * session's lock, a flag with a condition variable, and holds it through its network requests.
 * Under it, a token request goes from discovery through the form post to JSON decoding. New
 * refresh tokens are then saved to the store before memory changes, so a failed save leaves the
 * session as it was. An issuer's invalid_grant during a refresh clears the sign-in; other failures
 * leave it for a later try.
 */
#include "cloud/session.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/errors.h"
#include "http/query.h"

namespace ostrel::cloud {
namespace {

using json = nlohmann::json;

// Gives "404 Not Found", or just "404" when the response has no reason text.
std::string StatusText(const http::ClientResponse& resp) {
  std::string text = std::to_string(resp.status);
  if (!resp.reason.empty()) text += " " + resp.reason;
  return text;
}

// Strips every trailing slash, so "/issuer//" becomes "/issuer" and a path can be appended with
// exactly one.
std::string TrimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// With exceptions off, a parse failure comes back as a discarded value, so it is tested first to
// tell bad JSON from valid JSON of another shape, such as "[]".
base::Result<json> ParseObject(std::string_view body, std::string_view what) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("decode " + std::string(what) + ": invalid JSON");
  if (!doc.is_object()) return base::Fail("decode " + std::string(what) + ": not a JSON object");
  return doc;
}

// A text member: absent or null reads as empty; another type is an error.
base::Status ReadText(const json& doc, const char* key, std::string_view what, std::string* out) {
  auto it = doc.find(key);
  // Leaves *out untouched, so the empty string of a fresh result struct stands for a missing
  // member.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Fail("decode " + std::string(what) + ": \"" + key + "\" is not a string");
  }
  *out = it->get<std::string>();
  return {};
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    // Empty only before the first field: each field adds at least its "=", even with an empty name
    // and value.
    if (!out.empty()) out += '&';
    http::AppendQueryEscaped(out, name);
    out += '=';
    http::AppendQueryEscaped(out, value);
  }
  return out;
}

Session::Session(std::string issuer, std::string client_id, std::shared_ptr<TokenStore> store,
                 std::string refresh_token, std::shared_ptr<http::Client> http,
                 std::shared_ptr<base::Clock> clock)
    : issuer_(std::move(issuer)),
      client_id_(std::move(client_id)),
      store_(std::move(store)),
      http_(std::move(http)),
      clock_(std::move(clock)),
      refresh_token_(std::move(refresh_token)) {}

// busy_mu_ is held just long enough to test and set the flag; busy_ itself stays set across
// network requests. That is what lets a waiter leave when its context ends, which blocking on a
// plain mutex would not.
base::Status Session::Lock::Acquire(const base::Context& ctx) {
  std::unique_lock lock(s_.busy_mu_);
  if (!ctx.Wait(lock, s_.busy_cv_, [&] { return !s_.busy_; })) {
    return base::Fail(*ctx.Err());
  }
  s_.busy_ = true;
  held_ = true;
  return {};
}

Session::Lock::~Lock() {
  // A Lock whose Acquire failed must not clear busy_: the flag then belongs to another caller.
  if (!held_) return;
  {
    std::lock_guard lock(s_.busy_mu_);
    s_.busy_ = false;
  }
  s_.busy_cv_.notify_one();
}

base::Result<std::string> Session::Token(const base::Context& ctx) {
  Lock lock(*this);
  if (auto s = lock.Acquire(ctx); !s) return base::Fail(s.error());
  if (refresh_token_.empty()) return base::Fail(kErrSignedOut);
  // Tested after the lock is taken, so a caller that waited out another's refresh finds the new
  // token here and sends nothing. An empty token is ruled out first, because Forget leaves
  // expires_at_ as it was.
  if (!access_token_.empty() && expires_at_ - clock_->Now() > kRefreshMargin) {
    return access_token_;
  }
  // Callers waiting on the lock rely on this refresh: the caller giving up must not end it.
  auto [refresh_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRefreshTimeout);
  base::ScopedCancel end(cancel);
  auto answer = RequestTokens(refresh_ctx,
                              {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token_}});
  if (!answer) {
    // A time-out, a server error or a bad answer says nothing about the refresh token, so it stays
    // for the next call.
    if (!answer.error().Is(kErrInvalidGrant)) return base::Fail(std::move(answer.error()));
    // Memory is cleared before the store, so the session is signed out even when the delete fails.
    Forget();
    if (auto deleted = store_->Delete(); !deleted) {
      // The delete's error is attached as the cause, so Is() matches both kErrSignedOut and the
      // store's own kind.
      return base::Fail(
          base::Error::Caused(kErrSignedOut,
                              std::string(kErrSignedOut.name()) +
                                  ", but its sign-in was not deleted: " + deleted.error().Message(),
                              deleted.error()));
    }
    return base::Fail(kErrSignedOut);
  }
  // An issuer that does not rotate refresh tokens answers a refresh without one: the held
  // one stays good.
  if (answer->refresh_token.empty() && !answer->access_token.empty()) {
    // Bypasses Keep, which would refuse an answer without a refresh token. The store needs no
    // write, as the token it holds has not changed.
    access_token_ = answer->access_token;
    expires_at_ = clock_->Now() + std::chrono::seconds(answer->expires_in);
    return access_token_;
  }
  if (auto kept = Keep(*answer); !kept) return base::Fail(std::move(kept.error()));
  return access_token_;
}

bool Session::SignedIn(const base::Context& ctx) {
  Lock lock(*this);
  // A caller that gives up waiting learns nothing: not signed in as far as it can tell.
  if (!lock.Acquire(ctx)) return false;
  // Read under the lock, so a refresh in progress is waited for and its outcome counts.
  return !refresh_token_.empty();
}

base::Status Session::SignOut(const base::Context& ctx) {
  Lock lock(*this);
  if (auto s = lock.Acquire(ctx); !s) return s;
  // With no refresh token there is nothing to revoke, so the issuer is not contacted. Otherwise
  // discovery and revocation share one 30-second limit.
  if (!refresh_token_.empty()) {
    // Every cloud call waits on the lock: an issuer that does not answer holds it no longer
    // than a refresh may.
    auto [bounded, cancel] = base::WithTimeout(ctx, kRefreshTimeout);
    base::ScopedCancel end(cancel);
    if (auto endpoints = DiscoverLocked(bounded); endpoints && !endpoints->revocation.empty()) {
      // Revocation is a courtesy to the issuer: the sign-in goes either way.
      (void)Post(bounded, endpoints->revocation,
                 {{"token", refresh_token_}, {"token_type_hint", "refresh_token"}});
    }
  }
  // Comes after the post, whose form needs refresh_token_.
  Forget();
  return store_->Delete();
}

base::Result<Endpoints> Session::Discover(const base::Context& ctx) {
  Lock lock(*this);
  if (auto s = lock.Acquire(ctx); !s) return base::Fail(s.error());
  auto [bounded, cancel] = base::WithTimeout(ctx, kRefreshTimeout);
  base::ScopedCancel end(cancel);
  return DiscoverLocked(bounded);
}

// Unlike a refresh, this ends when the caller's context does. The answer must carry both tokens,
// and a refusal, invalid_grant included, leaves the current sign-in alone.
base::Status Session::ExchangeForTokens(const base::Context& ctx, Form form) {
  Lock lock(*this);
  if (auto s = lock.Acquire(ctx); !s) return s;
  auto [bounded, cancel] = base::WithTimeout(ctx, kRefreshTimeout);
  base::ScopedCancel end(cancel);
  auto answer = RequestTokens(bounded, std::move(form));
  if (!answer) return base::Fail(std::move(answer.error()));
  return Keep(*answer);
}

base::Result<Endpoints> Session::DiscoverLocked(const base::Context& ctx) {
  // Set once by a complete discovery and then reused for the session's life; a failed one leaves
  // it unset, so the next call asks again.
  if (endpoints_) return *endpoints_;
  http::ClientRequest req;
  req.method = "GET";
  req.url = TrimSlashes(issuer_) + "/.well-known/openid-configuration";
  req.max_response_bytes = kMaxAuthAnswerBytes;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  if (resp->status != 200) return base::Fail("auth server discovery: " + StatusText(*resp));
  auto doc = ParseObject(resp->body, "the discovery document");
  if (!doc) return base::Fail(std::move(doc.error()));
  Endpoints found;
  constexpr std::string_view kWhat = "the discovery document";
  if (auto s = ReadText(*doc, "authorization_endpoint", kWhat, &found.authorization); !s) {
    return base::Fail(s.error());
  }
  if (auto s = ReadText(*doc, "token_endpoint", kWhat, &found.token); !s) {
    return base::Fail(s.error());
  }
  if (auto s = ReadText(*doc, "revocation_endpoint", kWhat, &found.revocation); !s) {
    return base::Fail(s.error());
  }
  // The revocation endpoint is optional; SignOut skips the revocation without it.
  if (found.authorization.empty() || found.token.empty()) {
    return base::Fail("auth server discovery: endpoints missing");
  }
  endpoints_ = found;
  return found;
}

base::Result<TokenResponse> Session::RequestTokens(const base::Context& ctx, Form form) {
  auto endpoints = DiscoverLocked(ctx);
  if (!endpoints) return base::Fail(std::move(endpoints.error()));
  auto body = Post(ctx, endpoints->token, std::move(form));
  if (!body) return base::Fail(std::move(body.error()));
  constexpr std::string_view kWhat = "the token answer";
  auto doc = ParseObject(*body, kWhat);
  if (!doc) return base::Fail(std::move(doc.error()));
  TokenResponse answer;
  if (auto s = ReadText(*doc, "access_token", kWhat, &answer.access_token); !s) {
    return base::Fail(s.error());
  }
  if (auto s = ReadText(*doc, "refresh_token", kWhat, &answer.refresh_token); !s) {
    return base::Fail(s.error());
  }
  // Absent or null leaves 0, so the token counts as expired at once and the next Token call
  // refreshes. Both 3600.0 and "3600" are refused, as neither is a JSON integer.
  if (auto it = doc->find("expires_in"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Fail("decode the token answer: \"expires_in\" is not a whole number");
    }
    answer.expires_in = it->get<int64_t>();
  }
  return answer;
}

base::Result<std::string> Session::Post(const base::Context& ctx, const std::string& endpoint,
                                        Form form) {
  // The form is this call's own copy, and the assignment replaces any client_id the caller put in
  // it.
  form["client_id"] = client_id_;  // a public client: no secret
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeForm(form);
  req.max_response_bytes = kMaxAuthAnswerBytes;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  // Any other status is a failure, even another 2xx.
  if (resp->status == 200) return std::move(resp->body);
  std::string code;
  // An error body need not be JSON. If it does not parse to an object with a text "error", code
  // stays empty and the message ends with a space after the status text.
  json doc = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) {
      code = it->get<std::string>();
    }
  }
  // Told apart by the code alone, whatever the status, because Token signs out on this kind.
  if (code == "invalid_grant") return base::Fail(kErrInvalidGrant);
  return base::Fail("auth server: " + StatusText(*resp) + " " + code);
}

base::Status Session::Keep(const TokenResponse& answer) {
  // A sign-in needs its refresh token: an answer without one keeps the old tokens.
  if (answer.access_token.empty() || answer.refresh_token.empty()) {
    return base::Fail("the auth server returned no refresh token");
  }
  // Saved before any member changes: on failure the held refresh token, access token and expiry
  // all stay as they were, and the new ones are dropped.
  if (auto saved = store_->Save(answer.refresh_token); !saved) {
    return base::Fail(saved.error().Wrap("save the sign-in"));
  }
  refresh_token_ = answer.refresh_token;
  access_token_ = answer.access_token;
  // The lifetime is counted from the moment the answer is kept: 3600 gives an expiry one hour from
  // now.
  expires_at_ = clock_->Now() + std::chrono::seconds(answer.expires_in);
  return {};
}

// expires_at_ may stay, since Token ignores it while the access token is empty. The endpoints
// belong to the issuer, not to the sign-in, and are kept too.
void Session::Forget() {
  refresh_token_.clear();
  access_token_.clear();
}

}  // namespace ostrel::cloud

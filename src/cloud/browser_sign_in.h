// A sign-in through the system browser: a loopback listener that the browser comes back to, at
// a path of the caller's, for at most ten minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cloud {

inline constexpr std::chrono::minutes kSignInTimeout{10};
// How long requests still in flight may take once the outcome is known.
inline constexpr std::chrono::seconds kSignInShutdownGrace{5};

inline constexpr base::ErrorKind kSignInTimedOut{"the browser did not return in time"};
// What `complete` fails with (as a cause) for a request that does not prove to be the browser's
// return, such as one with another state: any local program can reach the listener, so such a
// request gets 400 and the failed page, and the listener waits on for the right return or the
// time-out.
inline constexpr base::ErrorKind kNotTheReturn{"not the browser's return"};

// The query parameters of the browser's return, decoded, in their order.
using QueryValues = std::multimap<std::string, std::string>;

// The first value of `name`, or nullopt.
std::optional<std::string> FirstValue(const QueryValues& query, std::string_view name);

// 26 characters of the base32 alphabet (A to Z, 2 to 7) from a secure random source.
base::Result<std::string> RandomText();

// Given the redirect address, returns the address that the person opens in the browser (empty:
// nothing needs the browser).
using SignInStart =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& redirect)>;
// Given the query of the browser's return, returns the outcome of the sign-in.
using SignInComplete = std::function<base::Status(const base::Context& ctx, const QueryValues&)>;

class BrowserSignIn {
 public:
  // The address for the browser; empty when nothing needs the browser.
  const std::string& url() const { return url_; }

  // The outcome, once recorded. When ctx ends first, its error becomes the outcome (unless one
  // was recorded meanwhile) and the listener closes.
  base::Status Wait(const base::Context& ctx);

  // Waits until the listener has closed (the outcome is known and requests in flight ended).
  base::Status WaitClosed(const base::Context& ctx);

  // Records the outcome; the first one wins. Returns the recorded outcome.
  base::Status Record(base::Status outcome);
  std::optional<base::Status> outcome() const;

 private:
  friend base::Result<std::shared_ptr<BrowserSignIn>> StartBrowserSignIn(const base::Context&,
                                                                         const std::string&,
                                                                         const SignInStart&,
                                                                         SignInComplete);
  struct Serving;

  std::string url_;
  mutable std::mutex mu_;  // guards outcome_, closed_
  std::condition_variable cv_;
  std::optional<base::Status> outcome_;
  bool closed_ = false;
};

// Listens on 127.0.0.1 at a free port, makes the redirect address "http://" + that address +
// `path`, and calls `start` with it. Then, until the outcome is known or ten minutes have
// passed, serves the browser: another path gets 404; the first request on `path` runs
// `complete` with its query under the sign-in's own context (ten minutes, whatever becomes of
// the caller's), later ones see its outcome, and each gets the sign-in page in the browser's
// language. A failing `start` closes the listener and is the error; an empty address from it
// finishes the sign-in at once.
base::Result<std::shared_ptr<BrowserSignIn>> StartBrowserSignIn(const base::Context& ctx,
                                                                const std::string& path,
                                                                const SignInStart& start,
                                                                SignInComplete complete);

// The page that the browser shows: `completed` chooses the text, `accept_language` its language
// (the first listed that has texts, "en" when none).
std::string SignInPage(bool completed, std::string_view accept_language);

}  // namespace ostrel::cloud

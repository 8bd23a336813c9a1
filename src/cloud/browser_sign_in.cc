/*
 * Runs one browser sign-in over a loopback HTTP server, from making the redirect address to
 * closing the port. StartBrowserSignIn binds the port, asks the caller for the address to open and
 * hands the listener to a detached thread. A completed return, the time-out and a waiter who gives
 * up all go through Record, where the first outcome wins. Recording wakes the waiters and the
 * serving thread, which then shuts the server down and marks the sign-in closed.
 */
#include "cloud/browser_sign_in.h"

#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <string>
#include <thread>
#include <utility>

#include "http/server.h"

namespace ostrel::cloud {
namespace {

struct PageTexts {
  std::string_view language;
  std::string_view completed;
  std::string_view failed;
};

// The first entry is the fallback of TextsFor, so its place matters. The language codes must be
// lower case, as tags are lowered before they are compared.
constexpr PageTexts kPageTexts[] = {
    {"en", "Signed in. You can close this tab and return to Ostrel.",
     "Sign-in was not completed. Return to Ostrel to try again."},
    {"it", "Accesso effettuato. Puoi chiudere questa scheda e tornare ad Ostrel.",
     "L'accesso non è stato completato. Torna ad Ostrel per riprovare."},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tries the entries in the order listed and ignores their q weights: "fr-FR, IT;q=0.8" gives "fr",
// which has no texts, then "it".
const PageTexts& TextsFor(std::string_view accept_language) {
  while (!accept_language.empty()) {
    size_t comma = accept_language.find(',');
    std::string_view entry = accept_language.substr(0, comma);
    accept_language = comma == std::string_view::npos ? "" : accept_language.substr(comma + 1);
    std::string tag(Trim(entry));
    for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tag = tag.substr(0, tag.find(';'));
    tag = tag.substr(0, tag.find('-'));
    // The second trim is needed because the cut at ';' can leave a space: " it ; q=0.1" is "it "
    // by now.
    tag = std::string(Trim(tag));
    for (const auto& t : kPageTexts) {
      if (t.language == tag) return t;
    }
  }
  return kPageTexts[0];
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view target) {
  QueryValues query;
  // A target that does not parse gives an empty query, so the completion still runs and sees no
  // parameters.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return query;
  // The multimap puts equal keys in order of insertion, which FirstValue relies on.
  for (auto param : url->params()) query.emplace(param.key, param.value);
  return query;
}

}  // namespace

std::optional<std::string> FirstValue(const QueryValues& query, std::string_view name) {
  // lower_bound, not find: of equal keys, find may give any, lower_bound the first inserted.
  auto it = query.lower_bound(std::string(name));
  // lower_bound may stop at the next greater key: a search for "complete" lands on "completion",
  // so the name has to be compared.
  if (it == query.end() || it->first != name) return std::nullopt;
  return it->second;
}

base::Result<std::string> RandomText() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  // 256 is a multiple of 32, so the low five bits of each byte are uniform.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail("read the secure random source");
  std::string text;
  // Byte 200 gives 200 & 31 = 8, the letter I. With five bits a character, the 26 characters carry
  // 130 random bits.
  for (unsigned char b : bytes) text += kAlphabet[b & 31];
  return text;
}

std::string SignInPage(bool completed, std::string_view accept_language) {
  const PageTexts& t = TextsFor(accept_language);
  std::string page = "<!DOCTYPE html>\n<html lang=\"";
  // The language comes from the table, not from the request's header, so it is written without
  // escaping.
  page += t.language;
  page +=
      "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<title>Ostrel</title>\n</head>\n"
      "<body style=\"font-family: system-ui, -apple-system, sans-serif; text-align: center; "
      "margin-top: 4rem\">\n<p>";
  page += EscapeHtml(completed ? t.completed : t.failed);
  page += "</p>\n</body>\n</html>\n";
  return page;
}

// Callers must go on with the returned status, not their argument: a completion that ends after
// the time-out gets the time-out back, and its page shows the failed text.
base::Status BrowserSignIn::Record(base::Status outcome) {
  std::lock_guard lock(mu_);
  if (!outcome_) {
    outcome_ = std::move(outcome);
    cv_.notify_all();
  }
  return *outcome_;
}

std::optional<base::Status> BrowserSignIn::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

base::Status BrowserSignIn::Wait(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (ctx.Wait(lock, cv_, [&] { return outcome_.has_value(); })) return *outcome_;
  }
  // The lock is released by now, as Record takes it again. An outcome recorded in between is
  // returned instead of the context's error.
  return Record(base::Fail(*ctx.Err()));
}

// Unlike in Wait, a context that ends here only stops this wait; the sign-in itself goes on.
base::Status BrowserSignIn::WaitClosed(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(lock, cv_, [&] { return closed_; })) return base::Fail(*ctx.Err());
  return {};
}

// State shared by the serving thread and the request handler. Run holds it by shared pointer,
// which also keeps the sign-in alive after the caller has let go of it.
struct BrowserSignIn::Serving {
  std::shared_ptr<BrowserSignIn> sign_in;
  std::string path;
  SignInComplete complete;
  base::Context completion_ctx = base::Context::Background();
  base::CancelFunc end_completion;
  // Held while `complete` runs: one return is looked at at a time, and one refused as not
  // the browser's leaves the path to the next.
  std::mutex completing;
  std::unique_ptr<http::Server> server;

  void Handle(const base::Context&, http::Request& req, http::ResponseWriter& w) {
    if (req.path() != path) {
      w.SetStatus(404);
      w.headers().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Send("404 page not found");
      return;
    }
    base::Status outcome;
    {
      std::lock_guard lock(completing);
      // Looked at only after taking the lock: a second request waits for a running completion,
      // then finds its outcome here and does not run it again.
      if (auto recorded = sign_in->outcome()) {
        outcome = *recorded;
      } else {
        outcome = complete(completion_ctx, ParseQuery(req.target));
        if (!outcome && outcome.error().Is(kNotTheReturn)) {
          w.SetStatus(400);
          w.headers().Set("Content-Type", "text/html; charset=utf-8");
          w.headers().Set("Cache-Control", "no-store");
          (void)w.Send(SignInPage(false, req.headers.Value("Accept-Language")));
          return;
        }
        outcome = sign_in->Record(std::move(outcome));
      }
    }
    // A failed sign-in also answers 200; the outcome only chooses the text of the page.
    w.SetStatus(200);
    w.headers().Set("Content-Type", "text/html; charset=utf-8");
    w.headers().Set("Cache-Control", "no-store");
    (void)w.Send(SignInPage(outcome.has_value(), req.headers.Value("Accept-Language")));
  }

  // Serves until the outcome is known or the completion context ends, then closes.
  static void Run(std::shared_ptr<Serving> s, http::Listener listener) {
    // Capturing the locals by reference works because this thread is joined before Run returns.
    std::thread serve([&] { (void)s->server->Serve(std::move(listener)); });
    BrowserSignIn& in = *s->sign_in;
    {
      std::unique_lock lock(in.mu_);
      s->completion_ctx.Wait(lock, in.cv_, [&] { return in.outcome_.has_value(); });
    }
    // Takes effect only if the wait ended without an outcome; otherwise Record keeps the earlier
    // one.
    in.Record(base::Fail(kSignInTimedOut));
    // After a time-out the completion context has already ended, so the grace period needs a
    // context free of that end.
    auto [grace, cancel] =
        base::WithTimeout(base::WithoutCancel(s->completion_ctx), kSignInShutdownGrace);
    (void)s->server->Shutdown(grace);
    cancel();
    // A completion still running past the grace is cut short, so that closing can end.
    s->end_completion();
    s->server->Close();
    // Joined before closed_ is set, so that WaitClosed returns only after serving has ended.
    serve.join();
    std::lock_guard lock(in.mu_);
    in.closed_ = true;
    in.cv_.notify_all();
  }
};

base::Result<std::shared_ptr<BrowserSignIn>> StartBrowserSignIn(const base::Context& ctx,
                                                                const std::string& path,
                                                                const SignInStart& start,
                                                                SignInComplete complete) {
  // Port 0 lets the system pick a free port. Binding comes before `start`, because the redirect
  // address must contain the real port.
  auto listener = http::Listener::Tcp("127.0.0.1", 0);
  if (!listener) return base::Fail(listener.error().Wrap("listen for the browser"));
  std::string redirect = "http://" + listener->address() + path;
  auto url = start(ctx, redirect);
  if (!url) return base::Fail(std::move(url.error()));

  auto sign_in = std::make_shared<BrowserSignIn>();
  sign_in->url_ = std::move(*url);
  if (sign_in->url_.empty()) {
    sign_in->Record({});
    // No other thread has this object yet, so closed_ can be set without the lock.
    sign_in->closed_ = true;
    return sign_in;
  }

  auto serving = std::make_shared<BrowserSignIn::Serving>();
  serving->sign_in = sign_in;
  serving->path = path;
  serving->complete = std::move(complete);
  // Drops the caller's cancellation but keeps the context's values, such as its clock.
  auto [completion_ctx, end] = base::WithTimeout(base::WithoutCancel(ctx), kSignInTimeout);
  serving->completion_ctx = completion_ctx;
  serving->end_completion = end;
  // The handler holds a raw pointer because Serving owns the server: a shared one would form a
  // cycle and neither would be freed.
  serving->server = std::make_unique<http::Server>(
      [s = serving.get()](const base::Context& rctx, http::Request& req, http::ResponseWriter& w) {
        s->Handle(rctx, req, w);
      });
  std::thread(BrowserSignIn::Serving::Run, serving, std::move(*listener)).detach();
  return sign_in;
}

}  // namespace ostrel::cloud

/*
 * Runs one authorization-code sign-in from fresh secrets to tokens. SignIn draws the verifier and
 * the state, then gives StartBrowserSignIn two callbacks: start builds the authorization address,
 * and complete checks what the browser brings back and has the session exchange the code. The
 * redirect address passes from the first callback to the second through a shared string, so the
 * token request repeats exactly what the authorization request named.
 */
#include "cloud/sign_in.h"

#include <utility>

#include "base/crypto.h"
#include "cloud/browser_sign_in.h"

namespace ostrel::cloud {

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, 4n/3 rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char keeps a byte above 0x7f from being sign-extended over its
  // neighbours in n.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two give three, the missing bits being zero: "f"
  // becomes "Zg".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t n = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    if (left == 2) out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

std::string PkceChallenge(std::string_view verifier) {
  auto digest = base::Sha256(verifier);
  return Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Status SignIn(const std::shared_ptr<Session>& session, const base::Context& ctx,
                    const OpenAddress& open) {
  auto first = RandomText();
  if (!first) return base::Fail(std::move(first.error()));
  auto second = RandomText();
  if (!second) return base::Fail(std::move(second.error()));
  auto state = RandomText();
  if (!state) return base::Fail(std::move(state.error()));
  // PKCE asks for a verifier of at least 43 characters, so two random texts are joined.
  std::string verifier = *first + *second;

  // Set by start before the listener serves, read by complete afterwards.
  auto redirect = std::make_shared<std::string>();
  // Captures locals of SignIn by reference, so it must not run after SignIn returns.
  auto start = [&](const base::Context& start_ctx,
                   const std::string& redirect_to) -> base::Result<std::string> {
    auto endpoints = session->Discover(start_ctx);
    if (!endpoints) return base::Fail(std::move(endpoints.error()));
    *redirect = redirect_to;
    return endpoints->authorization + "?" +
           EncodeForm({{"client_id", session->client_id()},
                       {"redirect_uri", redirect_to},
                       {"response_type", "code"},
                       {"scope", std::string(kSignInScope)},
                       {"state", *state},
                       {"code_challenge", PkceChallenge(verifier)},
                       {"code_challenge_method", "S256"}});
  };
  // Holds the session: the listener may outlive this call by the shutdown grace.
  auto complete = [session, redirect, state = *state, verifier](
                      const base::Context& complete_ctx, const QueryValues& query) -> base::Status {
    // Checked before anything else, so that not even an error ends the sign-in without the state.
    // A missing state counts as a wrong one.
    if (FirstValue(query, "state").value_or("") != state) {
      return base::Fail(base::Error(kErrSignInOtherState).CausedBy(base::Error(kNotTheReturn)));
    }
    // Comes before the code, so a refusal that also carries a code is never exchanged.
    if (auto refused = FirstValue(query, "error")) {
      return base::Fail("sign-in refused: " + *refused);
    }
    auto code = FirstValue(query, "code");
    if (!code || code->empty()) return base::Fail(kErrSignInNoCode);
    return session->ExchangeForTokens(complete_ctx, {{"grant_type", "authorization_code"},
                                                     {"code", *code},
                                                     {"redirect_uri", *redirect},
                                                     {"code_verifier", verifier}});
  };

  auto sign_in =
      StartBrowserSignIn(ctx, std::string(kSignInCallbackPath), start, std::move(complete));
  if (!sign_in) return base::Fail(std::move(sign_in.error()));
  // An empty std::function would throw when called.
  if (open) open((*sign_in)->url());
  return (*sign_in)->Wait(ctx);
}

}  // namespace ostrel::cloud

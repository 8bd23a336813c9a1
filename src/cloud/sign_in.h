// The person's sign-in through the system browser: OAuth 2.0 authorization code with PKCE
// (S256), the browser coming back to a loopback listener at "/callback".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/session.h"

namespace ostrel::cloud {

// The path of the person's sign-in on the loopback listener.
inline constexpr std::string_view kSignInCallbackPath = "/callback";
// The scopes asked for: an identity and a refresh token.
inline constexpr std::string_view kSignInScope = "openid profile email offline_access";

// The browser came back with a state other than the one sent.
inline constexpr base::ErrorKind kErrSignInOtherState{"sign-in returned another state"};
// The browser came back without an authorization code.
inline constexpr base::ErrorKind kErrSignInNoCode{"sign-in returned no code"};

// Receives the authorization address that the person opens in the browser.
using OpenAddress = std::function<void(const std::string& address)>;

// The person's sign-in: discovers the issuer, listens on 127.0.0.1 at "/callback", hands
// `open` the authorization address and waits until the browser comes back (its code is then
// exchanged for tokens, which the session keeps and the store saves), ten minutes pass
// (kSignInTimedOut) or ctx ends (its error). Each sign-in has its own listener, verifier and
// state; the token exchanges of the session run one at a time.
base::Status SignIn(const std::shared_ptr<Session>& session, const base::Context& ctx,
                    const OpenAddress& open);

// The PKCE challenge of a verifier: SHA-256 of it in unpadded base64url.
std::string PkceChallenge(std::string_view verifier);

// Unpadded base64url (RFC 4648, section 5) of bytes.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace ostrel::cloud

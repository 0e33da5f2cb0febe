// The browser sign-in through a one-shot listener on the loopback address (PKCE, S256): the
// browser is sent to the server's sign-in start page and comes back to the listener with a
// code, which the caller redeems with the code's verifier in a request of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tarnwick_app {
class ShellServices;
}

namespace tarnwick_app::admin {

using tarnwick_core::Result;

struct SignInCode {
  std::string code;
  std::string verifier;
};

inline constexpr std::chrono::seconds kSignInLimit{300};

// Binds 127.0.0.1 on a port the system picks, opens "{server}/oidc/start?purpose=app&port=
// {}&code_challenge={}&app_state={}" through the shell, and waits up to `limit` for the
// callback that carries the state token. The listener is closed however it ends.
boost::asio::awaitable<Result<SignInCode>> browser_sign_in(
    ShellServices& shell, std::string server_url, std::chrono::milliseconds limit = kSignInLimit);

// The query of a callback as (key, value) pairs in the browser's order; pieces that do not
// decode are dropped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query(std::string_view query);

// 32 random bytes as unpadded URL-safe base64 (43 characters).
std::string random_url_token();
// Unpadded URL-safe base64 of SHA-256 over the text.
std::string pkce_challenge(std::string_view verifier);

}  // namespace tarnwick_app::admin

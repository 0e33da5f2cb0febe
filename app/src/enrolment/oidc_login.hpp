// Browser sign-in with PKCE: a one-shot HTTP listener on 127.0.0.1, the system browser sent
// to "{server}/oidc/start" with an S256 challenge and a random state token, and a wait of up
// to 5 minutes for the browser to come back with a code. The caller redeems the code and
// the verifier with the server in its own request; this flow never talks to the server.
//
// Connections to the listener are served each in a task of its own with a read limit of
// 10 s, so a silent connection (a port scanner, a browser's pre-connect) cannot hold up the
// sign-in. At most 16 are open at once: a new one closes the oldest that has sent nothing
// (else the oldest), so connections held open by another local user cannot keep the
// browser's callback out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/command.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_app {

struct SignInCode {
  std::string code;
  std::string verifier;
};

inline constexpr std::chrono::seconds kSignInLimit{300};
inline constexpr std::chrono::seconds kCallbackReadLimit{10};
inline constexpr std::size_t kMaxCallbackConnections = 16;
inline constexpr std::size_t kCallbackHeadBytes = 8192;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Opens the browser through `shell`; times on `clock` (scaled down in tests).
boost::asio::awaitable<Result<SignInCode>> browser_sign_in(
    ShellServices& shell, std::string server_url,
    tarnwick_core::runtime::Clock& clock = tarnwick_core::runtime::system_clock());

// 32 random bytes as unpadded URL-safe base64 (43 characters).
std::string random_url_token();
// Unpadded URL-safe base64 of SHA-256 over the verifier's characters.
std::string pkce_challenge(std::string_view verifier);
std::string sign_in_start_url(std::string_view server_url, unsigned port,
                              std::string_view challenge, std::string_view state);

// The query's pairs in order; pieces whose key or value does not decode are dropped.
QueryPairs parse_query(std::string_view query);
// "+" is a blank, "%XX" a byte, a "%" with fewer than two characters after it stays; the
// result must be UTF-8. None when it fails.
std::optional<std::string> percent_decode(std::string_view component);

// What the listener answers to one request head: the response bytes, and the query pairs
// when it was the callback with the expected state.
struct CallbackReply {
  std::string response;
  std::optional<QueryPairs> pairs;
};
CallbackReply answer_callback(std::string_view head, std::string_view expected_state);

}  // namespace tarnwick_app

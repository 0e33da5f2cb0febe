// Device sign-in: the user signs an enrolled device in again, with a password or through the
// browser, by one POST to "{server}/device/sign-in" with the device token as bearer. The
// answer is when the sign-in expires; it also goes into the process-wide login-expiry slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/http_client.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

struct DeviceSignInRequest {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> mfa_code;
  std::optional<std::string> sso_code;
  std::optional<std::string> sso_verifier;
};

// Compact JSON with the present keys only, in field order; "{}" with none.
std::string write_device_sign_in_request(const DeviceSignInRequest& request);

// The expiry in Unix seconds, or none.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> sign_in_device(
    tls::HttpClient& client, std::string server_url, std::string device_token,
    DeviceSignInRequest request);

}  // namespace tarnwick_core

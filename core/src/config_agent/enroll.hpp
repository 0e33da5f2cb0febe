// Enrolment with the coordination server: one POST of the device's public key and setup key
// (and the user's proof, when the key requires a user) to "{server}/enroll", answered with
// the device's identity in the mesh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record_reader.hpp"
#include "tls/http_client.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

struct EnrollRequest {
  std::string setup_key;
  std::string public_key_b64;
  std::string device_name;
  std::string platform;
  std::string client_version;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> mfa_code;
  std::optional<std::string> sso_code;
  std::optional<std::string> sso_verifier;
  bool ephemeral = false;
};

struct EnrollResponse {
  std::string device_id;
  std::string device_token;
  std::string tunnel_ip;
  std::uint8_t tunnel_prefix = 0;
  std::uint16_t stun_port = 0;
  std::string server_version;
  bool pending_approval = false;
};

// What this build reports as its platform.
inline constexpr std::string_view kEnrollPlatform = "linux";

// How long an enrolment or a device sign-in waits for the server's whole answer.
inline constexpr std::chrono::seconds kCoordinationRequestLimit{30};

// Compact JSON, keys in field order, absent optional keys left out.
std::string write_enroll_request(const EnrollRequest& request);

// The server address without its trailing slashes, followed by `path`.
std::string coordination_url(std::string_view server_url, std::string_view path);

// Whether `body` holds `word` with a double quote right before and right after it.
bool body_names(std::string_view body, std::string_view word);

// `limit` bounds the wait for the whole answer; it runs out with the client's transport text.
boost::asio::awaitable<Result<EnrollResponse>> enroll_device(
    tls::HttpClient& client, std::string server_url, EnrollRequest request,
    std::chrono::milliseconds limit = kCoordinationRequestLimit);

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::EnrollResponse> =
    std::tuple{
        json::required("device_id", &EnrollResponse::device_id),
        json::required("device_token", &EnrollResponse::device_token),
        json::required("tunnel_ip", &EnrollResponse::tunnel_ip),
        json::required("tunnel_prefix", &EnrollResponse::tunnel_prefix),
        json::required("stun_port", &EnrollResponse::stun_port),
        json::field("server_version", &EnrollResponse::server_version),
        json::field("pending_approval", &EnrollResponse::pending_approval),
    };

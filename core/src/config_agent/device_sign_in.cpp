/*
 * Signs a device in with one POST and sorts the answer by status. A 2xx answer is decoded and its
 * expiry published in the status slot before it is returned; every other path returns an error and
 * leaves that slot alone. The two record_fields specialisations tell the JSON reader which key
 * fills which member.
 */
#include "config_agent/device_sign_in.hpp"

#include <tuple>

#include "config_agent/control_status.hpp"
#include "config_agent/enroll.hpp"
#include "json/record_reader.hpp"
#include "json/writer.hpp"
#include "tls/answer_text.hpp"

namespace tarnwick_core {
namespace {

struct SignInResponse {
  std::optional<std::int64_t> login_expires_at;
};

struct ErrorBody {
  std::optional<std::string> error;
};

}  // namespace
}  // namespace tarnwick_core

// Both specialisations must stand before the reads below, since a template has to be specialised
// before the first use that would instantiate it.
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::SignInResponse> =
    std::tuple{json::field("login_expires_at", &tarnwick_core::SignInResponse::login_expires_at)};
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ErrorBody> =
    std::tuple{json::field("error", &tarnwick_core::ErrorBody::error)};

namespace tarnwick_core {

std::string write_device_sign_in_request(const DeviceSignInRequest& r) {
  json::Writer w;
  w.begin_object();
  // Pointers avoid copying the values. The test below is for presence, not content: a password set
  // to an empty string is still written, while an unset one leaves no key.
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"username", &r.username},
      {"password", &r.password},
      {"mfa_code", &r.mfa_code},
      {"sso_code", &r.sso_code},
      {"sso_verifier", &r.sso_verifier}};
  for (const auto& [key, value] : keys)
    if (*value) w.key(key).value(**value);
  w.end_object();
  return std::move(w).text();
}

// The strings and the request are held by value, so they stay alive across the co_await; client is
// a reference and must outlive the whole call.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> sign_in_device(
    tls::HttpClient& client, std::string server_url, std::string device_token,
    DeviceSignInRequest request) {
  tls::HttpRequest http;
  http.method = "POST";
  http.url = coordination_url(server_url, "/device/sign-in");
  http.headers = {{"Authorization", "Bearer " + std::string(device_token)},
                  {"Content-Type", "application/json"}};
  http.body = write_device_sign_in_request(request);
  http.timeout = kCoordinationRequestLimit;
  auto response = co_await client.send(std::move(http));
  if (!response) co_return std::move(response).take_error();
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    auto decoded = json::read_json<SignInResponse>(response->body);
    if (!decoded) co_return fail("error decoding response body: {}", decoded.error());
    // A 2xx answer without an expiry clears one that an earlier answer set.
    set_login_expires_at(decoded->login_expires_at.value_or(kNoLoginExpiry));
    co_return decoded->login_expires_at;
  }
  // Checked before the general error; a 401 whose body does not match falls through to it.
  if (status == 401 && body_names(response->body, "mfa_required"))
    co_return fail("MFA_REQUIRED: enter the code from your authenticator app");
  if (status == 404)
    co_return fail("this server is too old to sign a device in again - update the server");
  // The server's own message when the body is an object with a string "error".
  std::string detail = tls::shown_body(response->content_type, response->body, status);
  if (auto doc = json::parse(response->body);
      doc && doc->node(doc->root()).kind == json::Kind::kObject) {
    json::ReadContext ctx{*doc, {}};
    ErrorBody parsed;
    if (json::ValueReader<ErrorBody>::read(ctx, doc->root(), parsed) && parsed.error)
      detail = *parsed.error;
  }
  co_return fail("sign-in failed ({}): {}", tls::status_text(status), detail);
}

}  // namespace tarnwick_core

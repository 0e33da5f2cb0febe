/*
 * Sends one enrolment request and sorts the answer into a decoded identity or an error text.
 * enroll_device checks the server address before anything is sent, builds the URL and JSON body
 * with the helpers above it, and then goes by the HTTP status. No state is kept between calls.
 */
#include "config_agent/enroll.hpp"

#include "json/writer.hpp"
#include "tls/answer_text.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_core {

std::string write_enroll_request(const EnrollRequest& r) {
  json::Writer w;
  w.begin_object()
      .key("setup_key")
      .value(r.setup_key)
      .key("public_key_b64")
      .value(r.public_key_b64)
      .key("device_name")
      .value(r.device_name)
      .key("platform")
      .value(r.platform)
      .key("client_version")
      .value(r.client_version);
  // Pointers into r, so the password and codes are not copied here. The loop leaves out an absent
  // value, but one that is set to an empty string is still written.
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"username", &r.username},
      {"password", &r.password},
      {"mfa_code", &r.mfa_code},
      {"sso_code", &r.sso_code},
      {"sso_verifier", &r.sso_verifier}};
  for (const auto& [key, value] : optional)
    if (*value) w.key(key).value(**value);
  w.key("ephemeral").value(r.ephemeral).end_object();
  return std::move(w).text();
}

std::string coordination_url(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  // No slash is added, so the path must bring its own: "host//" with "/enroll" gives
  // "host/enroll".
  return std::string(server_url) + std::string(path);
}

// A plain text search, not a JSON parse: the quoted word matches as a key or as a value, at any
// depth. The quotes keep "mfa_required" from matching inside a longer word.
bool body_names(std::string_view body, std::string_view word) {
  const std::string quoted = "\"" + std::string(word) + "\"";
  return body.find(quoted) != std::string_view::npos;
}

boost::asio::awaitable<Result<EnrollResponse>> enroll_device(tls::HttpClient& client,
                                                             std::string server_url,
                                                             EnrollRequest request,
                                                             std::chrono::milliseconds limit) {
  // What the person typed is named as typed: the same text about the request's URL would
  // quote "/enroll" after it, an address they never wrote.
  if (!tls::is_web_url(server_url)) co_return Error{tls::not_web_address_text(server_url)};
  tls::HttpRequest http;
  http.method = "POST";
  http.url = coordination_url(server_url, "/enroll");
  http.headers = {{"Content-Type", "application/json"}};
  http.body = write_enroll_request(request);
  http.timeout = limit;
  auto response = co_await client.send(std::move(http));
  if (!response) co_return std::move(response).take_error();
  if (response->status >= 200 && response->status <= 299) {
    auto decoded = json::read_json<EnrollResponse>(response->body);
    // A success status alone is not enough: a body that does not decode into the response record
    // is still an error.
    if (!decoded) co_return fail("error decoding response body: {}", decoded.error());
    co_return decoded;
  }
  // Tested before the MFA case, so a body naming both words asks for the sign-in first. A 401
  // naming neither falls through to the general text below.
  if (response->status == 401 && body_names(response->body, "user_required"))
    co_return fail("USER_REQUIRED: this setup key requires you to sign in");
  if (response->status == 401 && body_names(response->body, "mfa_required"))
    co_return fail("MFA_REQUIRED: enter the code from your authenticator app");
  co_return fail("enroll failed ({}): {}", tls::status_text(response->status),
                 tls::shown_body(response->content_type, response->body, response->status));
}

}  // namespace tarnwick_core

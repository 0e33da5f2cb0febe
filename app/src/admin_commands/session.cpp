// The admin session: password sign-in (with the second-factor exchange), sign-out, and the
// single sign-on through the browser. Each has its own request and status handling rather
// than the shared frame of the declared commands.
#include "admin_commands/session.hpp"

#include <fmt/format.h>

#include "admin_client/http_client.hpp"
#include "admin_client/response.hpp"
#include "admin_client/ui_json.hpp"
#include "admin_client/url.hpp"
#include "admin_commands/account_records.hpp"
#include "bridge/command_args.hpp"
#include "enrolment/oidc_login.hpp"
#include "json/writer.hpp"
#include "tls/answer_text.hpp"

namespace tarnwick_app::admin {
namespace {

namespace asio = boost::asio;
using tarnwick_core::json::Writer;

// Limits for single requests. They are set on the login, the single sign-on query and the code
// exchange; logout sets none of its own.
constexpr std::chrono::seconds kLoginLimit{20};
constexpr std::chrono::seconds kOidcInfoLimit{10};
constexpr std::chrono::seconds kOidcExchangeLimit{15};

// Returns a view into s, so s must outlive the result. For " 12 " first is 1 and the last
// non-space is 2, which gives a length of 2 and the text "12". Spaces inside the text stay, and a
// text of spaces alone gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The paths passed in begin with a slash, so those at the end of the server URL are trimmed first
// to avoid a double one.
std::string url_of(std::string_view server_url, std::string_view path) {
  return std::string(trim_trailing_slashes(server_url)) + std::string(path);
}

// The sign-in body; a blank code is no code, and no code leaves the key out.
struct LoginRequest {
  // All three are views into strings of the caller, which must stay alive until json() has run.
  std::string_view username;
  std::string_view password;
  std::optional<std::string_view> code;

  std::string json() const {
    Writer body;
    // Username and password go out exactly as typed. Only the code is trimmed, since spaces can be
    // a real part of a password.
    body.begin_object().key("username").value(username).key("password").value(password);
    if (code && !trim(*code).empty()) body.key("code").value(trim(*code));
    body.end_object();
    return std::move(body).text();
  }
};

// Signs in with one POST. The first attempt may come without a code; when the server asks for one,
// the caller gets the MFA_REQUIRED error and runs the command again with the code added.
asio::awaitable<CommandResult> admin_login(CommandContext&, std::string text) {
  Result<CommandArgs> parsed = CommandArgs::parse("admin_login", text);
  if (!parsed) co_return std::move(parsed).take_error();
  const CommandArgs& args = *parsed;
  Result<std::string> server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return std::move(server_url).take_error();
  Result<std::string> username = args.required<std::string>("username");
  if (!username) co_return std::move(username).take_error();
  Result<std::string> password = args.required<std::string>("password");
  if (!password) co_return std::move(password).take_error();
  Result<std::optional<std::string>> code = args.optional<std::string>("code");
  if (!code) co_return std::move(code).take_error();

  // Borrows from the results above, which live in the coroutine frame and so outlast the json()
  // call below.
  const LoginRequest login{*username, *password, *code};
  AdminRequest request = http_post(url_of(*server_url, "/login"));
  request.json_body = login.json();
  // A client of its own per attempt, with a limit: a slow sign-in never holds the pooled
  // connections that the other admin commands use.
  request.limit = kLoginLimit;
  request.own_connection = true;
  Result<AdminReply> reply = co_await send_admin_request(std::move(request));
  if (!reply) co_return std::move(reply).take_error();
  // Handled before the general reading of the reply, because a 401 has two meanings here: a code
  // is still needed, or the credentials are wrong.
  if (reply->status == 401) {
    // A plain search of the body text, not a JSON parse, so the word is found wherever it stands.
    // The quotes are part of the search and keep longer words from matching.
    if (body_text(*reply).find("\"mfa_required\"") != std::string::npos) {
      co_return Error{"MFA_REQUIRED: enter the code from your authenticator app"};
    }
    co_return Error{"UNAUTHORIZED: wrong username, password or code"};
  }
  Result<LoginResponse> session = read_admin_json<LoginResponse>(*reply);
  if (!session) co_return std::move(session).take_error();
  co_return to_ui_json(*session);
}

// Ends the session on the server that belongs to the token. Success carries no data and is
// reported as the JSON text null.
asio::awaitable<CommandResult> admin_logout(CommandContext&, std::string text) {
  Result<CommandArgs> parsed = CommandArgs::parse("admin_logout", text);
  if (!parsed) co_return std::move(parsed).take_error();
  const CommandArgs& args = *parsed;
  Result<std::string> server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return std::move(server_url).take_error();
  Result<std::string> token = args.required<std::string>("token");
  if (!token) co_return std::move(token).take_error();
  AdminRequest request = http_post(url_of(*server_url, "/logout"));
  add_bearer_token(request, std::move(*token));
  Result<AdminReply> reply = co_await send_admin_request(std::move(request));
  if (!reply) co_return std::move(reply).take_error();
  // A session that had already ended is signed out all the same.
  if ((reply->status >= 200 && reply->status <= 299) || reply->status == 401) {
    co_return std::string("null");
  }
  // Any other status is an error that shows both the status and the body, so the reason given by
  // the server is not lost.
  co_return fail(
      "logout failed ({}): {}", status_text(reply->status),
      tarnwick_core::tls::shown_body(reply->content_type, body_text(*reply), reply->status));
}

// Asks whether the server offers single sign-on. Bad arguments are still reported as errors; only
// a failed request, status or body falls back to the default OidcInfo.
asio::awaitable<CommandResult> admin_oidc_info(CommandContext&, std::string text) {
  Result<CommandArgs> parsed = CommandArgs::parse("admin_oidc_info", text);
  if (!parsed) co_return std::move(parsed).take_error();
  const CommandArgs& args = *parsed;
  Result<std::string> server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return std::move(server_url).take_error();
  AdminRequest request = http_get(url_of(*server_url, "/oidc/info"));
  request.limit = kOidcInfoLimit;
  Result<AdminReply> reply = co_await send_admin_request(std::move(request));
  // Whatever goes wrong, the server simply offers no single sign-on.
  OidcInfo info;
  // The reply itself is tested first, as the tests after it read its fields. The default info is
  // replaced only once the whole record has been read.
  if (reply && reply->status >= 200 && reply->status <= 299 && reply->body_complete) {
    if (Result<OidcInfo> read = tarnwick_core::json::read_json<OidcInfo>(reply->body)) {
      info = std::move(*read);
    }
  }
  co_return to_ui_json(info);
}

// Runs in two stages: the browser sign-in yields a code and its verifier, then one POST exchanges
// both for a session. The context is held by reference while the browser is open, so it must
// outlive the command.
asio::awaitable<CommandResult> admin_oidc_sign_in(CommandContext& ctx, std::string text) {
  Result<CommandArgs> parsed = CommandArgs::parse("admin_oidc_sign_in", text);
  if (!parsed) co_return std::move(parsed).take_error();
  const CommandArgs& args = *parsed;
  Result<std::string> server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return std::move(server_url).take_error();
  Result<SignInCode> signed_in = co_await tarnwick_app::browser_sign_in(ctx.shell, *server_url);
  if (!signed_in) co_return std::move(signed_in).take_error();

  // The verifier goes along with the code because, in the PKCE scheme, the server uses it to check
  // that the code is redeemed by the client that began the sign-in.
  Writer body;
  body.begin_object()
      .key("code")
      .value(signed_in->code)
      .key("code_verifier")
      .value(signed_in->verifier)
      .end_object();
  AdminRequest request = http_post(url_of(*server_url, "/oidc/exchange"));
  set_json_value_body(request, std::move(body));
  // Covers the exchange alone. The time the user spends in the browser comes before it and does
  // not count.
  request.limit = kOidcExchangeLimit;
  Result<AdminReply> reply = co_await send_admin_request(std::move(request));
  // Failures are worded for this stage, because the user has already finished in the browser when
  // they appear.
  if (!reply) co_return fail("could not reach the server: {}", reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("the server did not accept the sign-in ({})", status_text(reply->status));
  }
  // Checked before parsing, so a shortened body and one that is no OidcSession end in the same
  // decoding error.
  if (!reply->body_complete) co_return decoding_error(reply->url);
  Result<OidcSession> session = tarnwick_core::json::read_json<OidcSession>(reply->body);
  if (!session) co_return decoding_error(reply->url);
  co_return to_ui_json(*session);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. Each
// handler copies its arguments into a string, because the coroutine can still be running after the
// viewed text is gone.
const std::vector<CommandEntry>& session_commands() {
  static const std::vector<CommandEntry> entries = {
      {"admin_login", [](CommandContext& ctx,
                         std::string_view args) { return admin_login(ctx, std::string(args)); }},
      {"admin_logout", [](CommandContext& ctx,
                          std::string_view args) { return admin_logout(ctx, std::string(args)); }},
      {"admin_oidc_info",
       [](CommandContext& ctx, std::string_view args) {
         return admin_oidc_info(ctx, std::string(args));
       }},
      {"admin_oidc_sign_in",
       [](CommandContext& ctx, std::string_view args) {
         return admin_oidc_sign_in(ctx, std::string(args));
       }},
  };
  return entries;
}

}  // namespace tarnwick_app::admin

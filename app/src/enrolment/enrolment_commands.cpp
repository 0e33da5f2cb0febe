/*
 * Enrols the device with a server and later renews its sign-in, each time on the user's proof: a
 * typed name, password and code, or a sign-in in the browser. Enrolment settles the key pair
 * first, then gathers the proof, sends the request and saves the reply together with what was kept
 * of the old configuration. Signing in again needs a saved configuration with a device token and
 * answers with the new expiry. Folder and keyring work goes through run_with_keyring, and the new
 * configuration is saved only after the server has replied, so a refused enrolment does not
 * overwrite the earlier one.
 */
#include "enrolment/enrolment_commands.hpp"

#include "bridge/command_args.hpp"
#include "config/log.hpp"
#include "config/tunnel_config.hpp"
#include "config_agent/control_status.hpp"
#include "config_agent/device_sign_in.hpp"
#include "config_agent/enroll.hpp"
#include "control_msg/client_msg.hpp"
#include "enrolment/oidc_login.hpp"
#include "json/writer.hpp"
#include "profiles/config_folder.hpp"
#include "runtime/blocking_roles.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

// The result is a view into the caller's text and must not outlive it. For " ab " the first kept
// index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2; a text of white space only gives
// an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// User name and code: trimmed, absent when empty. The password is never trimmed.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  // A code of "  " becomes absent, while " 123 456 " becomes "123 456", because inner spaces stay.
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}
// Spaces may belong to a password, so "  " is kept and only a text of length zero is absent.
std::optional<std::string> nonempty_or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// The user's proof as the page gave it.
struct Proof {
  std::optional<std::string> username, password, mfa_code;
  bool sso = false;
};

// All four arguments may be missing, and no combination is refused here: a proof with nothing in
// it still goes on to the request.
Result<Proof> read_proof(const CommandArgs& args) {
  Proof proof;
  auto username = args.optional<std::string>("username");
  if (!username) return std::move(username).take_error();
  auto password = args.optional<std::string>("password");
  if (!password) return std::move(password).take_error();
  auto mfa = args.optional<std::string>("mfaCode");
  if (!mfa) return std::move(mfa).take_error();
  auto sso = args.optional<bool>("sso");
  if (!sso) return std::move(sso).take_error();
  proof.username = trimmed_or_none(*username);
  proof.password = nonempty_or_none(*password);
  proof.mfa_code = trimmed_or_none(*mfa);
  proof.sso = sso->value_or(false);
  return proof;
}

// The browser sign-in when the page asked for it: its code and verifier replace the user's
// name, password and code.
template <class Request>
asio::awaitable<Result<void>> fill_proof(Request& request, const Proof& proof, CommandContext& ctx,
                                         const std::string& server_url) {
  // The template is tied to its request types only by member names, so EnrollRequest and
  // DeviceSignInRequest must both keep these three and the two sso members below.
  if (!proof.sso) {
    request.username = proof.username;
    request.password = proof.password;
    request.mfa_code = proof.mfa_code;
    co_return Result<void>{};
  }
  // The reference parameters are used again after this suspension. Both callers await this
  // coroutine at once with objects from their own frames, which keeps them alive; starting it
  // detached would not.
  auto signed_in = co_await browser_sign_in(ctx.shell, server_url);
  if (!signed_in) co_return std::move(signed_in).take_error();
  request.sso_code = std::move(signed_in->code);
  request.sso_verifier = std::move(signed_in->verifier);
  co_return Result<void>{};
}

// What enrolment keeps of the saved configuration: the identity, the port and auto-connect.
struct Kept {
  std::string private_key_b64;
  std::string public_key_b64;
  // The port and auto-connect values used when no configuration is saved.
  std::uint16_t listen_port = 51820;
  bool auto_connect = true;
  // The profile folder found at the start, reused for the save, so the reply lands in the same
  // profile even if the active one changes during the sign-in or the request.
  std::filesystem::path folder;
};

// Tries the sources of an identity in order: the saved configuration's key, then the keystore's
// key if there is no configuration at all, then a new pair. A new pair is not stored here;
// enroll_command saves it after the server's reply, so an attempt that fails before that drops it.
Result<Kept> keep_or_create_identity(const std::filesystem::path& config_folder) {
  auto folder = active_profile_dir(config_folder);
  if (!folder) return std::move(folder).take_error();
  auto saved = tc::load_config(*folder);
  if (!saved) return std::move(saved).take_error();
  Kept kept;
  kept.folder = *folder;
  if (*saved) {
    kept.listen_port = (*saved)->listen_port;
    kept.auto_connect = (*saved)->auto_connect;
  }
  if (*saved && !(*saved)->private_key_b64.empty()) {
    // The public key is derived afresh from the private one. A saved key it cannot be derived from
    // ends the enrolment with an error instead of quietly giving the device a new identity.
    auto pub = tc::derive_public_key((*saved)->private_key_b64);
    if (!pub) return std::move(pub).take_error();
    kept.private_key_b64 = (*saved)->private_key_b64;
    kept.public_key_b64 = *pub;
    return kept;
  }
  if (!*saved) {
    // No config.json (lost, or damaged and set aside): the keystore may still hold the
    // identity, and enrolling with it keeps this one device one device on the server.
    auto stored = tc::stored_private_key(*folder);
    // A keystore that cannot be read stops the enrolment, since a key might still be in it. A key
    // that was read but yields no public key falls through to a new pair.
    if (!stored) return std::move(stored).take_error();
    if (*stored) {
      if (auto pub = tc::derive_public_key(**stored); pub) {
        kept.private_key_b64 = std::move(**stored);
        kept.public_key_b64 = std::move(*pub);
        return kept;
      }
    }
  }
  // Logged only when a configuration exists without its key; a first enrolment gets its new
  // identity without this line.
  if (*saved) {
    tc::log_line(
        "[tarnwick] no private key stored for this install - generating a new identity. "
        "This device will appear on the server as a new enrollment.");
  }
  tc::KeyPair pair = tc::generate_keypair();
  kept.private_key_b64 = std::move(pair.private_key_b64);
  kept.public_key_b64 = std::move(pair.public_key_b64);
  return kept;
}

asio::awaitable<CommandResult> enroll_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("wg_enroll", args_json);
  if (!args) co_return std::move(args).take_error();
  auto server_url = args->required<std::string>("serverUrl");
  if (!server_url) co_return std::move(server_url).take_error();
  auto setup_key = args->required<std::string>("setupKey");
  if (!setup_key) co_return std::move(setup_key).take_error();
  auto device_name = args->required<std::string>("deviceName");
  if (!device_name) co_return std::move(device_name).take_error();
  // The arguments are read in full before the first await, so a malformed call reaches neither the
  // keyring nor the server.
  auto proof = read_proof(*args);
  if (!proof) co_return std::move(proof).take_error();

  auto identity = [folder = ctx.config_dir] { return keep_or_create_identity(folder); };
  auto kept = co_await tc::runtime::run_with_keyring(ctx.pools, std::move(identity));
  if (!kept) co_return std::move(kept).take_error();

  tc::EnrollRequest request;
  request.setup_key = *setup_key;
  // Of the pair, only the public key goes into the request; the private key goes from kept
  // straight into the saved configuration.
  request.public_key_b64 = kept->public_key_b64;
  request.device_name = *device_name;
  request.platform = tc::kEnrollPlatform;
  request.client_version = tc::current_client_version();
  // Comes after the identity step, so a keyring failure is reported before the user is sent
  // through a browser sign-in.
  if (auto filled = co_await fill_proof(request, *proof, ctx, *server_url); !filled)
    co_return std::move(filled).take_error();

  // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
  const std::unique_ptr<tc::tls::HttpClient> client = tc::tls::coordination_http_client();
  auto sending = tc::enroll_device(*client, *server_url, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::move(reply).take_error();
  // A reply without a version leaves the known one as it is, whereas the approval flag is
  // overwritten either way. Both are set before the save and stay set if it fails.
  if (!reply->server_version.empty()) tc::set_server_version(reply->server_version);
  tc::set_pending_approval(reply->pending_approval);

  // Built from an empty configuration: a setting that is neither in Kept nor in the reply returns
  // to its default when a device enrols again.
  tc::TunnelConfig config;
  config.private_key_b64 = kept->private_key_b64;
  config.listen_port = kept->listen_port;
  config.tunnel_address = reply->tunnel_ip;
  config.tunnel_prefix = reply->tunnel_prefix;
  config.server_url = *server_url;
  config.device_id = reply->device_id;
  config.device_token = reply->device_token;
  config.stun_port = reply->stun_port;
  config.auto_connect = kept->auto_connect;
  // The configuration is copied, not moved, because it is written out as the answer after the
  // save.
  auto save = [folder = kept->folder, config] { return tc::save_config(folder, config); };
  if (auto saved = co_await tc::runtime::run_with_keyring(ctx.pools, std::move(save)); !saved)
    co_return std::move(saved).take_error();
  // A refusal of the old credentials says nothing about these.
  tc::clear_control_rejected();
  co_return tc::write_tunnel_config(config, /*pretty=*/false);
}

asio::awaitable<CommandResult> sign_in_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("wg_device_sign_in", args_json);
  if (!args) co_return std::move(args).take_error();
  auto proof = read_proof(*args);
  if (!proof) co_return std::move(proof).take_error();

  auto load = [folder = ctx.config_dir] { return load_saved_config(folder); };
  auto saved = co_await tc::runtime::run_with_keyring(ctx.pools, std::move(load));
  if (!saved) co_return std::move(saved).take_error();
  if (!*saved) co_return tc::fail("this device is not enrolled");
  // Checked before the proof is gathered, so nobody goes through a browser sign-in for a request
  // that could not be sent without the token.
  if (!(*saved)->device_token)
    co_return tc::fail("this device has no credentials - enrol it again");
  const std::string server_url = (*saved)->server_url;

  tc::DeviceSignInRequest request;
  if (auto filled = co_await fill_proof(request, *proof, ctx, server_url); !filled)
    co_return std::move(filled).take_error();
  const std::unique_ptr<tc::tls::HttpClient> client = tc::tls::coordination_http_client();
  auto sending =
      tc::sign_in_device(*client, server_url, *(*saved)->device_token, std::move(request));
  auto expiry = co_await std::move(sending);
  if (!expiry) co_return std::move(expiry).take_error();
  tc::json::Writer w;
  // The answer is the expiry alone as a JSON value. No configuration is saved after a sign-in, so
  // the stored key and token stay as they were.
  w.value(*expiry);
  co_return std::move(w).text();
}

}  // namespace

CommandTable enrolment_commands() {
  static const CommandEntry table[] = {
      {"wg_enroll", logging_failures("enrolment", enroll_command)},
      {"wg_device_sign_in", logging_failures("device sign-in", sign_in_command)},
  };
  return table;
}

}  // namespace tarnwick_app

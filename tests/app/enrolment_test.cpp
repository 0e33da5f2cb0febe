// Enrolment, device sign-in and the browser sign-in with PKCE against the coordination
// double on loopback, with the real keyring (scripts/with-keyring.sh). The "browser" is curl,
// which follows the double's redirect from the start URL to the loopback callback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "app/command_fixture.hpp"
#include "config/log.hpp"
#include "config/tunnel_config.hpp"
#include "config_agent/control_status.hpp"
#include "config_agent/device_sign_in.hpp"
#include "config_agent/enroll.hpp"
#include "control_msg/client_msg.hpp"
#include "device_config/key_commands.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "enrolment/oidc_login.hpp"
#include "profiles/config_folder.hpp"
#include "support/coord_server.hpp"
#include "support/coro.hpp"
#include "support/keyring.hpp"
#include "support/netns_lab.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_app {
namespace {

namespace json = boost::json;
namespace tc = tarnwick_core;
using namespace std::chrono_literals;

// Opens each URL with curl in the background, following redirects, the way a browser would
// come back to the loopback listener. `before` runs first, for a test's own visit.
class ScriptedBrowser : public ShellServices {
 public:
  // Runs on the thread that open_url starts, so whatever it captures must outlive the browser
  // object, whose destructor waits for that thread.
  std::function<void(const std::string& url)> before;
  // When false, the URL is still recorded and `before` still runs, but curl never visits it, so no
  // callback reaches the listener.
  bool follow = true;

  // Joins the visits because a joinable std::thread must not be destroyed, and because the threads
  // read `before` and `follow` through `this`. Curl's --max-time bounds its share of the wait at
  // 20 seconds per URL.
  ~ScriptedBrowser() override {
    for (auto& t : threads_) t.join();
  }
  // Records the URL and returns without waiting for the visit, so the sign-in that called it can
  // go on to wait for the callback this same visit will bring. It reports success even if curl
  // later fails; a test notices that through the sign-in's result.
  Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    // The view is copied into a string here because the thread may still be using the URL after
    // the caller's buffer is gone.
    threads_.emplace_back([this, target = std::string(url)] {
      if (before) before(target);
      if (follow)
        tarnwick_test::sh(fmt::format("curl -s -L --max-time 20 '{}' > /dev/null", target));
    });
    return {};
  }
  void notify(std::string_view, std::string_view) override {}

  // Filled by open_url on its caller's thread, not by the curl threads, so a test may read it once
  // the sign-in has returned while a visit is still running.
  std::vector<std::string> opened;

 private:
  std::vector<std::thread> threads_;
};

// Gives each test a coordination double of its own, so recorded requests, issued tokens and server
// modes do not carry over from one test to the next. Tests change the double's behaviour with
// mode(), run a command, then read back what was sent with requests() or last_body().
class Enrolment : public tarnwick_test::CommandFixture {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_KEYRING();
    tarnwick_test::CoordServer::Options options;
    options.work_dir = dir_.path().string();
    options.setup_keys = {"sk-good"};
    server_ = std::make_unique<tarnwick_test::CoordServer>(options);
    ctx_.config_dir = folder();
  }

  // Builds the page's arguments for wg_enroll. A member of `extra` replaces the default of the
  // same name, so {"setupKey", "sk-bad"} takes the place of "sk-good", and other names are added.
  // The server address ends in a slash on purpose, so that each enrolment also exercises the
  // trimming of it.
  std::string enroll_args(json::object extra = {}) {
    json::object args{{"serverUrl", server_->server_url() + "/"},
                      {"setupKey", "sk-good"},
                      {"deviceName", "laptop"}};
    for (auto& [k, v] : extra) args[k] = v;
    return json::serialize(args);
  }
  void mode(std::string_view path, json::object body) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
    // the double in its earlier mode and the failure recorded.
    ASSERT_EQ(server_->post(path, body).status, 200);
  }
  json::array requests(std::string_view path) {
    return server_->get(fmt::format("/control/requests?path={}", path))
        .body.at("requests")
        .as_array();
  }
  // Parses the text of the newest recorded request for the path. With no request it gives an empty
  // object, so a following at() throws instead of comparing against a stale value.
  json::object last_body(std::string_view path) {
    const json::array all = requests(path);
    return all.empty() ? json::object()
                       : json::parse(all.back().at("body").as_string()).as_object();
  }

  std::unique_ptr<tarnwick_test::CoordServer> server_;
};

// Compares whole texts, not parsed objects, so the order of the members and the absence of unset
// ones are both part of the check. Optional credentials sit between client_version and ephemeral,
// which is written even when false.
TEST(EnrolmentBodies, GoldenRequestTexts) {
  tc::EnrollRequest r;
  r.setup_key = "sk-1";
  r.public_key_b64 = "q8CT1ZU0JTn4x5M0wnrCvmSLBu+u54g/tRqlk4RbnU0=";
  r.device_name = "laptop";
  r.platform = std::string(tc::kEnrollPlatform);
  r.client_version = "0.18.0";
  EXPECT_EQ(
      tc::write_enroll_request(r),
      R"({"setup_key":"sk-1","public_key_b64":"q8CT1ZU0JTn4x5M0wnrCvmSLBu+u54g/tRqlk4RbnU0=",)"
      R"("device_name":"laptop","platform":"linux","client_version":"0.18.0","ephemeral":false})");
  r.username = "ann";
  // A single blank is a password like any other: the writer must neither trim it nor take it for
  // an unset one.
  r.password = " ";
  r.mfa_code = "123456";
  EXPECT_EQ(
      tc::write_enroll_request(r),
      R"({"setup_key":"sk-1","public_key_b64":"q8CT1ZU0JTn4x5M0wnrCvmSLBu+u54g/tRqlk4RbnU0=",)"
      R"("device_name":"laptop","platform":"linux","client_version":"0.18.0",)"
      R"("username":"ann","password":" ","mfa_code":"123456","ephemeral":false})");
  // Starts from the request with credentials and clears them, so the expected text shows that the
  // browser's code and verifier take the same place before ephemeral.
  tc::EnrollRequest sso = r;
  sso.username = sso.password = sso.mfa_code = std::nullopt;
  sso.sso_code = "c0de";
  sso.sso_verifier = "v3r";
  EXPECT_EQ(
      tc::write_enroll_request(sso),
      R"({"setup_key":"sk-1","public_key_b64":"q8CT1ZU0JTn4x5M0wnrCvmSLBu+u54g/tRqlk4RbnU0=",)"
      R"("device_name":"laptop","platform":"linux","client_version":"0.18.0",)"
      R"("sso_code":"c0de","sso_verifier":"v3r","ephemeral":false})");
  // With nothing set the body is still a JSON object, not an empty text.
  EXPECT_EQ(tc::write_device_sign_in_request({}), "{}");
  EXPECT_EQ(tc::write_device_sign_in_request({"ann", "pw", "123456", std::nullopt, std::nullopt}),
            R"({"username":"ann","password":"pw","mfa_code":"123456"})");
}

// Enrols, changes the port and auto-connect the way the page does, then enrols again. What the
// user chose and the key must survive the second run, while the token must be replaced.
TEST_F(Enrolment, FirstEnrolmentThenReEnrolmentKeepsTheKeyPortAndAutoConnect) {
  const json::value first =
      ok(enrolment_commands(), "wg_enroll",
         enroll_args({{"username", "   "}, {"mfaCode", ""}, {"password", " "}}));
  // Six of the seven members are checked below. The count makes the test fail if another one, such
  // as a key or a token, starts to reach the page.
  EXPECT_EQ(first.as_object().size(), 7u);
  EXPECT_EQ(first.at("listen_port"), 51820);
  EXPECT_EQ(first.at("auto_connect"), true);
  EXPECT_EQ(first.at("tunnel_address"), "10.77.0.1");
  EXPECT_EQ(first.at("tunnel_prefix"), 16);
  // The page gets the address back as it was typed, slash included; the slash is dropped just for
  // the request.
  EXPECT_EQ(first.at("server_url"), json::value(server_->server_url() + "/"));
  EXPECT_EQ(first.at("device_id"), "laptop");
  EXPECT_EQ(tc::known_server_version(), "0.18.0-test");
  // The request went to the address without its slash; the blanks and the empty code were
  // left out, the one-blank password sent as it is.
  const json::array sent = requests("/enroll");
  ASSERT_EQ(sent.size(), 1u);
  // The result has two layers: an error when loading fails, and an empty optional when nothing is
  // saved. Both must be ruled out before the configuration is dereferenced.
  auto saved = load_saved_config(folder());
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // Deriving the public key from the saved private key ties the two together: the key the server
  // was sent must belong to the one that was stored.
  const std::string pub = *tc::derive_public_key((*saved)->private_key_b64);
  EXPECT_EQ(
      sent.at(0).at("body").as_string(),
      fmt::format(R"({{"setup_key":"sk-good","public_key_b64":"{}","device_name":"laptop",)"
                  R"("platform":"linux","client_version":"{}","password":" ","ephemeral":false}})",
                  pub, tc::current_client_version()));
  EXPECT_EQ(sent.at(0).at("content_type"), "application/json");
  // Enrolment is authorised by the setup key in the body, as the device has no token yet. The
  // double shows a missing header as null.
  EXPECT_TRUE(sent.at(0).at("authorization").is_null());

  // The page changes the port and auto-connect; a re-enrolment keeps them and the key.
  ASSERT_TRUE(ok(key_commands(), "wg_save_config",
                 json::serialize(json::object{{"config",
                                               {{"listen_port", 51999},
                                                {"auto_connect", false},
                                                {"server_url", server_->server_url()}}}}))
                  .is_null());
  // These arguments name neither a port nor auto-connect, so the values in the answer can come
  // only from the saved configuration.
  const json::value again = ok(enrolment_commands(), "wg_enroll", enroll_args());
  EXPECT_EQ(again.at("listen_port"), 51999);
  EXPECT_EQ(again.at("auto_connect"), false);
  // The same public key as the first time, so the server can recognise the device instead of
  // listing a second one.
  EXPECT_EQ(last_body("/enroll").at("public_key_b64"), json::value(pub));
  auto resaved = load_saved_config(folder());
  EXPECT_EQ((*resaved)->private_key_b64, (*saved)->private_key_b64);
  EXPECT_NE((*resaved)->device_token, (*saved)->device_token);  // the new token is kept
}

// A saved configuration with settings but no private key: enrolment makes a new key, says so in
// the log, and still keeps the settings.
TEST_F(Enrolment, ASavedConfigurationWithoutAKeyGetsANewIdentity) {
  tc::TunnelConfig keyless;
  keyless.listen_port = 52000;
  keyless.server_url = "https://old.test";
  ASSERT_TRUE(tc::save_config(folder(), keyless).ok());
  // The process's log, as the program keeps it: the note is in the file, not on stderr alone.
  const auto log = dir_.path() / "tarnwick.log";
  // The log has to be opened before the command runs, or the note about the new identity would not
  // be in this file.
  tc::start_logging_at(log);
  const json::value enrolled = ok(enrolment_commands(), "wg_enroll", enroll_args());
  const std::string logged = file(log);
  EXPECT_NE(logged.find("[tarnwick] no private key stored for this install - generating a new "
                        "identity. This device will appear on the server as a new enrollment."),
            std::string::npos)
      << logged;
  EXPECT_TRUE(tc::line_after_time(logged).has_value()) << logged;
  EXPECT_EQ(enrolled.at("listen_port"), 52000);
  auto saved = load_saved_config(folder());
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // Compares what was sent with what was saved, so a key that was generated and sent but never
  // stored would fail here.
  EXPECT_EQ(last_body("/enroll").at("public_key_b64"),
            json::value(*tc::derive_public_key((*saved)->private_key_b64)));
}

// A config.json that cannot be read is set aside; the identity the keyring still holds is the
// one the next enrolment sends, so the server does not get a second device for this machine.
TEST_F(Enrolment, ADamagedConfigurationKeepsTheKeyringIdentity) {
  // The first enrolment puts the private key in the keyring; its public half, as the server saw
  // it, is the reference for the rest of the test.
  ok(enrolment_commands(), "wg_enroll", enroll_args());
  const json::value first_key = last_body("/enroll").at("public_key_b64");
  // Overwrites the file with JSON that breaks off in the middle. The temporary stream is closed at
  // the end of this statement, so the text is on disk before the next load.
  std::ofstream(folder() / "config.json", std::ios::trunc) << "{\"listen_port\": 51820, trunc";

  const std::string why = error(key_commands(), "wg_load_config");
  // rfind with position 0 is a starts-with test. The name of the set-aside file has an ending that
  // varies, so the message is checked by its beginning and its end.
  EXPECT_EQ(why.rfind("the saved configuration could not be read and was set aside as " +
                          (folder() / "config.json.damaged-").string(),
                      0),
            0u)
      << why;
  EXPECT_TRUE(
      why.ends_with(" - join the mesh again; this device keeps its identity from the "
                    "keyring"))
      << why;
  EXPECT_FALSE(std::filesystem::exists(folder() / "config.json"));
  // Said once: the next load is an unenrolled device like any other.
  EXPECT_TRUE(ok(key_commands(), "wg_load_config").is_null());

  ::testing::internal::CaptureStderr();
  // The command needs to find the key in the keyring although config.json is gone. Stderr is
  // captured around it to show that the note about a new identity is not given.
  const json::value again = ok(enrolment_commands(), "wg_enroll", enroll_args());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("new identity"), std::string::npos);
  EXPECT_EQ(last_body("/enroll").at("public_key_b64"), first_key);
  auto saved = load_saved_config(folder());
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // The stored key is checked as well as the sent one, because the configuration was written anew
  // by this enrolment.
  EXPECT_EQ(json::value(*tc::derive_public_key((*saved)->private_key_b64)), first_key);
}

// A mode whose 200 reply is a well-formed enrolment reply with `changes`, without `drop`.
json::object reply(json::object changes, std::string_view drop = {}) {
  json::object body{{"device_id", "d"},
                    {"device_token", "t"},
                    {"tunnel_ip", "10.77.0.9"},
                    {"tunnel_prefix", 16},
                    {"stun_port", 1}};
  for (auto& [k, v] : changes) body[k] = v;
  // Erased after the changes are applied, so `drop` wins if a member is named in both.
  if (!drop.empty()) body.erase(drop);
  return {{"reply", body}};
}

// Runs one enrolment per server answer and compares the error the user would see: replies with a
// known code, plain HTTP failures, and 200 replies whose body does not decode.
TEST_F(Enrolment, ServerModes) {
  struct Case {
    // A string picks one of the double's named behaviours, a number is the HTTP status to fail
    // with, and an object from reply() is the body to send with 200.
    json::value mode;
    std::string error;  // empty: enrolled; ends with "*": a prefix
  };
  // The case that succeeds has to stay last. It writes config.json, and the failing cases check
  // that no such file exists.
  const std::vector<Case> cases = {
      {"user_required", "USER_REQUIRED: this setup key requires you to sign in"},
      {"mfa_required", "MFA_REQUIRED: enter the code from your authenticator app"},
      {403, "enroll failed (403 Forbidden): expired"},
      {500, "enroll failed (500 Internal Server Error): boom"},
      {reply({}, "stun_port"), "error decoding response body: missing field `stun_port`"},
      {reply({{"server_version", nullptr}}), "error decoding response body: *"},
      {reply({{"tunnel_prefix", 300}}), "error decoding response body: *"},
      {reply({{"pending_approval", true}}), ""},
  };
  for (const Case& c : cases) {
    mode("/control/enroll_mode", {{"mode", c.mode}});
    // A setup key with a text of its own, so that the search further down can tell whether it
    // leaked into an error message.
    auto result =
        call(enrolment_commands(), "wg_enroll", enroll_args({{"setupKey", "sk-secret-1"}}));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(tc::pending_approval());
      continue;
    }
    ASSERT_FALSE(result.ok()) << json::serialize(c.mode);
    if (c.error.back() == '*') {
      // Drops the star and compares the start alone, because the rest of the message is the JSON
      // decoder's own detail. "error decoding response body: *" thus accepts any text after the
      // colon and blank.
      EXPECT_EQ(result.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(result.error().find("sk-secret-1"), std::string::npos);
    // A failed enrolment must leave nothing behind that a later start would take for an enrolled
    // device.
    EXPECT_FALSE(std::filesystem::exists(folder() / "config.json")) << json::serialize(c.mode);
  }
  // A reply without the key clears the flag again.
  mode("/control/enroll_mode", {{"mode", "ok"}});
  EXPECT_TRUE(call(enrolment_commands(), "wg_enroll", enroll_args()).ok());
  EXPECT_FALSE(tc::pending_approval());
  // A wrong setup key is the server's 403.
  EXPECT_EQ(error(enrolment_commands(), "wg_enroll", enroll_args({{"setupKey", "sk-bad"}})),
            "enroll failed (403 Forbidden): invalid setup key");
}

// Calls enroll_device directly to pass a limit of 500 ms; the double holds its reply back for
// longer than that, so the limit is what ends the wait.
TEST_F(Enrolment, ASlowServerIsNotWaitedForForever) {
  mode("/control/enroll_mode", {{"mode", "slow"}, {"delay", 30}});
  auto client = tc::tls::coordination_http_client();
  tc::EnrollRequest request;
  request.setup_key = "sk-good";
  boost::asio::io_context ioc;
  const auto reply = tarnwick_test::run_to_end(
      ioc, tc::enroll_device(*client, server_->server_url(), request, 500ms));
  ASSERT_FALSE(reply.ok());
  // The message names host and port, as server_of gives them, instead of the full request address.
  EXPECT_EQ(reply.error(), fmt::format("the server at {} did not answer in time",
                                       tc::tls::server_of(server_->server_url())));
}

// The page may send a user name and password along with `sso`; the browser sign-in takes their
// place, and they must not go out to the server.
TEST_F(Enrolment, BrowserSignInEnrolmentSendsOnlyTheCodeAndVerifier) {
  ScriptedBrowser browser;
  // A separate context is needed to put the scripted browser in the place of the fixture's shell;
  // profile folder, helper and pools stay the fixture's.
  CommandContext ctx{helper_.link(), pools_, folder(), browser};
  auto result = call_in(ctx, enrolment_commands(), "wg_enroll",
                        enroll_args({{"sso", true}, {"username", "ann"}, {"password", "pw"}}));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(browser.opened.size(), 1u);
  const json::object body = last_body("/enroll");
  EXPECT_FALSE(body.contains("username"));
  EXPECT_FALSE(body.contains("password"));
  // 43 characters is what 32 bytes take in base64url without padding (256 bits / 6, rounded up),
  // and the shortest verifier RFC 7636 allows.
  EXPECT_EQ(body.at("sso_verifier").as_string().size(), 43u);
  // The double checked the challenge against the verifier and let the code be used once.
  EXPECT_EQ(requests("/oidc/start").size(), 1u);
}

// One browser sign-in run to its end on the fixture's io_context.
Result<SignInCode> sign_in(boost::asio::io_context& io, ShellServices& shell,
                           const std::string& server, tc::runtime::Clock& clock) {
  // Stays empty until the coroutine has finished, which is why it is dereferenced after run_to_end
  // and not before.
  std::optional<Result<SignInCode>> out;
  // The lambda is kept in a named variable because its captures live in the closure, not in the
  // coroutine's frame; a temporary could be gone while the coroutine is suspended.
  auto run = [&]() -> boost::asio::awaitable<void> {
    out.emplace(co_await browser_sign_in(shell, server, clock));
  };
  tarnwick_test::run_to_end(io, run());
  return std::move(*out);
}

// The port of a start URL.
int start_port(const std::string& url) {
  std::smatch m;
  // For "...start?purpose=app&port=40123&code_challenge=..." the first group is "40123" and the
  // result 40123. Without a port in the URL the result is 0.
  return std::regex_search(url, m, std::regex("port=([0-9]+)")) ? std::stoi(m[1]) : 0;
}

TEST_F(Enrolment, PkceStartUrlAndTokens) {
  ScriptedBrowser browser;
  // Three trailing slashes on the server address; the pattern below has "/oidc/start" directly
  // after the bare address, so all three must be removed.
  auto signed_in =
      sign_in(io_, browser, server_->server_url() + "///", tc::runtime::system_clock());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  const std::string url = browser.opened.at(0);
  // The doubled braces are fmt's escape and reach the regex as {43}. The first group captures the
  // challenge, the second the state, and regex_match requires the whole URL to fit, with no
  // further parameters.
  const std::regex shape(
      fmt::format("{}/oidc/"
                  "start\\?purpose=app&port=[0-9]+&code_challenge=([A-Za-z0-9_-]{{43}})&app_state=("
                  "[A-Za-z0-9_-]{{43}})",
                  server_->server_url()));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
  // The URL carries the hash of the verifier; the verifier itself is sent later, with the
  // enrolment, so that the server can compare the two.
  EXPECT_EQ(m[1].str(), pkce_challenge(signed_in->verifier));
  // The state is readable in the URL, so using the verifier for it would give away the very value
  // the challenge is there to hide.
  EXPECT_NE(m[2].str(), signed_in->verifier);
  EXPECT_EQ(signed_in->verifier.size(), 43u);
  EXPECT_FALSE(signed_in->code.empty());
  // RFC 7636's own example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(Enrolment, PkceWrongStateAndASilentConnectionDoNotStopTheSignIn) {
  ScriptedBrowser browser;
  // All of this finishes before curl follows the real URL on the same thread, so the listener has
  // met the silent connection, the wrong state and the unknown path by the time the genuine
  // callback arrives.
  browser.before = [](const std::string& url) {
    const int port = start_port(url);
    // A connection that says nothing, kept open past the sign-in's end.
    static int silent = -1;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // release() takes the descriptor out of the asio socket, so the end of this block does not
    // close the connection.
    silent = s.release();
    // A callback with a state that is not the one sent: 400, and the wait goes on.
    const std::string wrong =
        tarnwick_test::sh(
            fmt::format("curl -s -o /dev/null -w '%{{http_code}}' "
                        "'http://127.0.0.1:{}/callback?code=abc&state=wrong' | grep -q 400",
                        port)) == 0
            ? "400"
            : "?";
    // The pipeline's exit status is that of grep, so "400" here means curl printed that status and
    // "?" stands for any other outcome.
    EXPECT_EQ(wrong, "400");
    // Browsers ask for an icon on their own; that request gets a 404 and must not end the wait for
    // the callback either.
    EXPECT_EQ(tarnwick_test::sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' "
                                            "'http://127.0.0.1:{}/favicon.ico' | grep -q 404",
                                            port)),
              0);
    (void)silent;
  };
  auto signed_in = sign_in(io_, browser, server_->server_url(), tc::runtime::system_clock());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
}

TEST_F(Enrolment, PkceAnErrorFromTheServerIsTheWholeText) {
  mode("/control/oidc_mode", {{"mode", "error"}});
  ScriptedBrowser browser;
  auto signed_in = sign_in(io_, browser, server_->server_url(), tc::runtime::system_clock());
  ASSERT_FALSE(signed_in.ok());
  // The server's word is passed on with no prefix of the client's own.
  EXPECT_EQ(signed_in.error(), "access_denied");
}

TEST_F(Enrolment, PkceWithoutABrowserGivesUpAfterFiveMinutes) {
  ScriptedBrowser nobody;
  nobody.follow = false;
  tc::runtime::SystemClock fast(1200.0);  // 300 s in a quarter of a second
  auto signed_in = sign_in(io_, nobody, server_->server_url(), fast);
  ASSERT_FALSE(signed_in.ok());
  EXPECT_EQ(signed_in.error(), "the sign-in was not finished in the browser within 5 minutes");
  // The listener is gone with the sign-in.
  const int port = start_port(nobody.opened.at(0));
  // Curl exits with 0 for any HTTP answer, even an error status, so a failure means that no answer
  // came from the port.
  EXPECT_NE(
      tarnwick_test::sh(fmt::format("curl -s --max-time 2 http://127.0.0.1:{}/ >/dev/null", port)),
      0);
}

// Feeds request heads straight to answer_callback, without sockets, and checks status, page and
// decoded query pairs.
TEST(CallbackRequests, AnswersAndQueries) {
  const std::string state = "S";
  struct Case {
    std::string head;
    std::string status_line;
    std::optional<std::string> code;   // the first "code" of the returned pairs
    std::optional<std::string> error;  // the first "error"
  };
  // Longer than 8192 bytes, so the cut below falls within the X header and no blank line ends the
  // head. The request line alone must be enough to find the code.
  const std::string big = "GET /callback?state=S&code=big HTTP/1.1\r\nX: " + std::string(9000, 'x');
  // The state is what separates 400 from 200: "code=abc" without it, or with a wrong one, is
  // refused. Decoding cases: "a+b%21" becomes "a b!", a lone "%" at the end stays as it is, and
  // "%zz" yields no code although the request is answered with 200. A callback without a query is
  // a 404 like any unknown path.
  const std::vector<Case> cases = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", {}, {}},
      {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", {}, {}},
      {"", "HTTP/1.1 404 Not Found", {}, {}},
      {"GET /callback?code=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}},
      {"GET /callback?code=abc&state=wrong HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}},
      {"GET /callback?state=S&error=access_denied HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK",
       {},
       "access_denied"},
      {"GET /callback?state=S&error=a+b%21 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, "a b!"},
      {"GET /callback?state=S&code=x&error=y HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "x", "y"},
      {"GET /callback?state=S&code=1&code=2 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "1", {}},
      {"GET /callback?state=S&code=%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, {}},
      {"GET /callback?state=S&code=50% HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "50%", {}},
      {"GET /callback?state=S HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, {}},
      {big.substr(0, 8192), "HTTP/1.1 200 OK", "big", {}},
  };
  for (const Case& c : cases) {
    const CallbackReply reply = answer_callback(c.head, state);
    EXPECT_EQ(reply.response.substr(0, reply.response.find("\r\n")), c.status_line) << c.head;
    if (c.status_line != "HTTP/1.1 200 OK") {
      EXPECT_FALSE(reply.pairs.has_value());
      // These are the sizes of the whole response. The status lines have 22 and 24 characters, and
      // 42 bytes follow in both: 22 + 42 = 64 and 24 + 42 = 66.
      EXPECT_EQ(reply.response.size(), c.status_line.find("404") != std::string::npos ? 64u : 66u);
      continue;
    }
    ASSERT_TRUE(reply.pairs.has_value()) << c.head;
    // Returns the earliest pair with the key, so "code=1&code=2" gives "1", and nullopt when the
    // key is missing.
    auto first = [&](std::string_view key) -> std::optional<std::string> {
      for (const auto& [k, v] : *reply.pairs)
        if (k == key) return v;
      return std::nullopt;
    };
    EXPECT_EQ(first("code"), c.code) << c.head;
    EXPECT_EQ(first("error"), c.error) << c.head;
    const std::string page = reply.response.substr(reply.response.find("\r\n\r\n") + 4);
    // The size tells which page was shown: 307 bytes for the error page, 304 for the other. A
    // callback with both code and error gets the error page, and one with neither gets the
    // 304-byte page.
    EXPECT_EQ(page.size(), c.error ? 307u : 304u);
    // The length must match the body in bytes, or a browser would cut the page short or wait for
    // more.
    EXPECT_NE(reply.response.find(fmt::format("content-length: {}\r\n", page.size())),
              std::string::npos);
  }
}

// Covers the refusal before enrolment, each kind of server answer, the browser sign-in, and a
// profile that has lost its token.
TEST_F(Enrolment, DeviceSignIn) {
  EXPECT_EQ(error(enrolment_commands(), "wg_device_sign_in", "{}"), "this device is not enrolled");
  // The refusal is made locally: without an enrolment there is no server to ask and no token to
  // show.
  EXPECT_TRUE(requests("/device/sign-in").empty());
  ASSERT_TRUE(call(enrolment_commands(), "wg_enroll", enroll_args()).ok());
  auto saved = load_saved_config(folder());
  const std::string token = *(*saved)->device_token;

  struct Case {
    json::object mode;
    std::string args;
    std::string answer;  // the JSON value, or the error text
    bool ok;
  };
  // Two successes, with and without an expiry, then four failures. The arguments also cover the
  // authenticator code: null is left out of the request, and " 123456 " is sent without its
  // blanks.
  const std::vector<Case> cases = {
      {{{"mode", "ok"}, {"expires_at", 1900000000}},
       R"({"username":"ann","password":"pw","mfaCode":null})",
       "1900000000",
       true},
      {{{"mode", "ok"}, {"expires_at", "absent"}},
       R"({"username":"ann","password":"pw","mfaCode":" 123456 "})",
       "null",
       true},
      {{{"mode", "mfa_required"}},
       "{}",
       "MFA_REQUIRED: enter the code from your authenticator app",
       false},
      {{{"mode", "wrong_password"}},
       "{}",
       "sign-in failed (401 Unauthorized): wrong password",
       false},
      {{{"mode", 404}},
       "{}",
       "this server is too old to sign a device in again - update the server",
       false},
      {{{"mode", 500}}, "{}", "sign-in failed (500 Internal Server Error): oops", false},
  };
  for (const Case& c : cases) {
    mode("/control/sign_in_mode", c.mode);
    auto result = call(enrolment_commands(), "wg_device_sign_in", c.args);
    EXPECT_EQ(result.ok(), c.ok) << c.args;
    // On success the answer is the JSON text of the expiry, a bare number or "null"; on failure it
    // is the error text.
    EXPECT_EQ(result ? *result : result.error(), c.answer);
  }
  // The slot follows the last successful sign-in: the reply without an expiry emptied it.
  EXPECT_EQ(tc::login_expires_at(), tc::kNoLoginExpiry);
  const json::array sent = requests("/device/sign-in");
  // One request for each of the six cases; the attempt made before enrolment added none.
  ASSERT_EQ(sent.size(), 6u);
  // Unlike enrolment, signing in is authorised by the device token that enrolment stored.
  EXPECT_EQ(sent.at(0).at("authorization"), json::value("Bearer " + token));
  EXPECT_EQ(sent.at(0).at("body"), R"({"username":"ann","password":"pw"})");
  EXPECT_EQ(sent.at(1).at("body"), R"({"username":"ann","password":"pw","mfa_code":"123456"})");

  // Through the browser only the code and the verifier go.
  mode("/control/sign_in_mode", {{"mode", "ok"}, {"expires_at", 1900000001}});
  ScriptedBrowser browser;
  CommandContext ctx{helper_.link(), pools_, folder(), browser};
  auto sso =
      call_in(ctx, enrolment_commands(), "wg_device_sign_in", R"({"sso":true,"username":"ann"})");
  ASSERT_TRUE(sso.ok()) << sso.error();
  EXPECT_EQ(*sso, "1900000001");
  EXPECT_EQ(tc::login_expires_at(), 1900000001);
  const json::object body = last_body("/device/sign-in");
  EXPECT_EQ(body.size(), 2u);
  EXPECT_TRUE(body.contains("sso_code") && body.contains("sso_verifier"));

  // A profile whose token is gone from the keyring.
  tc::TunnelConfig no_token = **saved;
  no_token.device_token.reset();
  // Opens the profile's own secret store and removes the token alone; config.json stays, so the
  // profile still counts as enrolled.
  auto store = tc::open_secret_store(folder());
  (*store)->delete_secret("device_token");
  // The message differs from the one at the start of the test: there is a configuration now, but
  // nothing to authorise a request with.
  EXPECT_EQ(error(enrolment_commands(), "wg_device_sign_in", "{}"),
            "this device has no credentials - enrol it again");
}

}  // namespace
}  // namespace tarnwick_app

namespace tarnwick_app {
namespace {

// The coordination client trusts what the system store holds (here SSL_CERT_FILE): the
// double's certificate is accepted with its own CA and refused with an unrelated one.
// Only web addresses reach the opener: a server address of another scheme would have it run a
// file, a desktop entry or a handler of someone else's choosing.
TEST_F(Enrolment, PkceHandsOnlyWebAddressesToTheBrowser) {
  // The list has near misses as well as foreign schemes: a leading blank, an empty address, and
  // "httpx", which a bare prefix test for "http" would let through.
  for (const std::string hostile :
       {"file:///tmp/run-me.desktop#", "javascript:alert(1)//", "ftp://127.0.0.1/",
        "tarnssh://connect?x=", " http://127.0.0.1/", "", "httpx://127.0.0.1/"}) {
    ScriptedBrowser browser;
    auto signed_in = sign_in(io_, browser, hostile, tc::runtime::system_clock());
    ASSERT_FALSE(signed_in.ok()) << hostile;
    EXPECT_EQ(signed_in.error(), fmt::format("could not open the browser: the server address '{}' "
                                             "is not an http:// or https:// address",
                                             hostile));
    // An error alone is not enough; the opener must not have been called at all.
    EXPECT_TRUE(browser.opened.empty()) << hostile;
  }
  // The scheme in any letter case is still a web address.
  ScriptedBrowser browser;
  std::string upper = server_->server_url();
  upper.replace(0, 4, "HTTP");
  auto signed_in = sign_in(io_, browser, upper, tc::runtime::system_clock());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
}

// Another local user holding the listener's connection slots open with nothing sent must not
// keep the browser's callback out.
TEST_F(Enrolment, PkceHeldIdleConnectionsDoNotKeepTheCallbackOut) {
  // Declared before the browser so that it is destroyed after it: the browser's destructor joins
  // the thread that writes to this vector.
  std::vector<int> held;
  ScriptedBrowser browser;
  browser.before = [&held](const std::string& url) {
    const int port = start_port(url);
    boost::asio::io_context io;
    // Twice the listener's limit, so its slots are taken and more connections are queued before
    // the real callback comes.
    for (std::size_t i = 0; i < 2 * kMaxCallbackConnections; ++i) {
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      // The raw descriptor is kept so that the connection stays open after `s` is destroyed; the
      // test closes it itself.
      held.push_back(s.release());
    }
  };
  // Fast enough that a failure does not cost the full five minutes, slow enough that the held
  // connections outlast the browser's visit (their read limit is 10 s / 3).
  tc::runtime::SystemClock fast(3.0);
  auto signed_in = sign_in(io_, browser, server_->server_url(), fast);
  // Closed before the assertion, because a failed ASSERT returns from the test and would leave the
  // descriptors open.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
}

TEST(TransportErrors, PlainWordsNamingTheServer) {
  namespace tls = tc::tls;
  // Only host and port are kept; path and query are dropped. A missing port is filled in from the
  // scheme, 443 for https and 80 for http.
  EXPECT_EQ(tls::server_of("http://10.99.0.3:44380/enroll"), "10.99.0.3:44380");
  EXPECT_EQ(tls::server_of("https://coord.example/api?x=1"), "coord.example:443");
  // The user name and password in front of the host are removed, so they cannot turn up in an
  // error message. The brackets of an IPv6 address stay, to keep its colons apart from the port's.
  EXPECT_EQ(tls::server_of("HTTP://user:pw@[fd00::1]/login"), "[fd00::1]:80");
  EXPECT_EQ(tls::server_of("http://[fd00::1]:8080"), "[fd00::1]:8080");
  // An address that is not http or https comes back unchanged.
  EXPECT_EQ(tls::server_of("file:///etc/passwd"), "file:///etc/passwd");

  // A port nothing listens on, on loopback: the words of the issue a newcomer met.
  auto client = tc::tls::coordination_http_client();
  tc::EnrollRequest request;
  request.setup_key = "sk";
  boost::asio::io_context ioc;
  auto refused =
      tarnwick_test::run_to_end(ioc, tc::enroll_device(*client, "http://127.0.0.1:1", request));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not reach the server at 127.0.0.1:1: nothing answers there");
  auto unknown = tarnwick_test::run_to_end(
      ioc, tc::enroll_device(*client, "http://no-such-host.invalid:8787", request));
  // The .invalid domain is reserved and never resolves, so this tests a failed name lookup as
  // opposed to a refused connection.
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(),
            "could not reach the server at no-such-host.invalid:8787: the name does not exist");

  // An address that is none is quoted as typed, never with the request's path after it; a
  // trailing slash is still an address.
  for (const std::string typed :
       {"not a u", "http://not a u", "file:///etc/passwd", "ftp://10.0.0.1", "http://", ""}) {
    auto refused_address =
        tarnwick_test::run_to_end(ioc, tc::enroll_device(*client, typed, request));
    ASSERT_FALSE(refused_address.ok()) << typed;
    EXPECT_EQ(refused_address.error(), "'" + typed + "' is not an http:// or https:// address");
  }
  // Shows that the address was accepted: the failure is the refused connection, not the complaint
  // about the address, in spite of the capital scheme and two trailing slashes.
  auto slashed =
      tarnwick_test::run_to_end(ioc, tc::enroll_device(*client, "HTTP://127.0.0.1:1//", request));
  ASSERT_FALSE(slashed.ok());
  EXPECT_EQ(slashed.error(), "could not reach the server at 127.0.0.1:1: nothing answers there");
}

// Sends the same request twice to a TLS double, first with an unrelated CA in SSL_CERT_FILE and
// then with the double's own.
TEST(CoordinationClient, TrustsOnlyTheSystemStore) {
  tarnwick_test::TempDir dir;
  tarnwick_test::CoordServer::Options options;
  options.work_dir = dir.path().string();
  options.tls = true;
  options.setup_keys = {"sk-tls"};
  tarnwick_test::CoordServer server(options);
  const std::string unrelated = tarnwick_test::make_unrelated_ca(dir.path().string());
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string because setenv may invalidate the pointer getenv returned; from here on
  // `before` serves only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  tc::EnrollRequest request;
  request.setup_key = "sk-tls";
  request.public_key_b64 = tc::generate_keypair().public_key_b64;
  request.device_name = "tls";

  ::setenv("SSL_CERT_FILE", unrelated.c_str(), 1);
  boost::asio::io_context ioc;
  // One client makes both calls while the variable changes in between, so the test also requires
  // that trust is read anew for a request and not fixed when the client is created.
  const auto client = tc::tls::coordination_http_client();
  auto refused =
      tarnwick_test::run_to_end(ioc, tc::enroll_device(*client, server.server_url(), request));
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  auto accepted =
      tarnwick_test::run_to_end(ioc, tc::enroll_device(*client, server.server_url(), request));
  // The environment belongs to the whole process. It is restored before the assertions, since a
  // failed ASSERT would return and leave later tests with this test's CA.
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_FALSE(refused.ok());
  // The certificate failure has a wording of its own, so the user can tell it from a server that
  // does not answer.
  EXPECT_EQ(refused.error(),
            fmt::format("could not reach the server at {} securely: its certificate is not trusted",
                        tc::tls::server_of(server.server_url())));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->device_id, "tls");
}

}  // namespace
}  // namespace tarnwick_app

// The admin session's own flows: the password sign-in with its second-factor exchange, the
// sign-out, and the single sign-on through a scripted browser and the loopback listener.
#include <curl/curl.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin/admin_fixture.hpp"
#include "enrolment/oidc_login.hpp"
#include "support/coro.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_test {
namespace {

namespace json = boost::json;

// Exercises password sign-in, sign-out and single sign-on through call(), checking both the result
// text and what the double received. Replies are scripted where a test needs a particular answer
// and otherwise come from the double itself. For single sign-on, shell_.on_open passes the start
// URL to a ScriptedBrowser, whose thread visits the loopback listener while call() is still
// waiting for the callback. The browser's pages belong to that thread until finish() has joined
// it, so they may be read only afterwards.
class AdminSessionTest : public AdminTest {
 protected:
  // The address gets one trailing slash, which must not show up in the request target. The code
  // key is left out unless a code is given, so an absent code and a blank one are separate inputs.
  std::string login_args(std::string_view username, std::string_view password,
                         std::optional<std::string_view> code = {}) {
    json::object args{
        {"serverUrl", server().server_url() + "/"}, {"username", username}, {"password", password}};
    if (code) args["code"] = *code;
    return json::serialize(args);
  }
};

TEST_F(AdminSessionTest, PasswordSignInAndTheSecondFactorExchange) {
  struct Case {
    std::string args;
    std::string_view sent;
    // Compared as a prefix because a token ends in a part that the table doesn't fix. The error
    // cases are written out in full.
    std::string_view result_prefix;
  };
  // The code is trimmed: " 123456\t" is sent as 123456, and one made of blanks is dropped from the
  // request altogether. User name and password go out exactly as typed, so " admin" keeps its
  // blank and is refused.
  const Case cases[] = {
      {login_args("admin", "secret-pw"), R"({"username":"admin","password":"secret-pw"})",
       R"({"token":"tok-admin-)"},
      {login_args("admin", "secret-pw", "   "), R"({"username":"admin","password":"secret-pw"})",
       R"({"token":"tok-admin-)"},
      {login_args("mfa-admin", "secret-pw"), R"({"username":"mfa-admin","password":"secret-pw"})",
       "error: MFA_REQUIRED: enter the code from your authenticator app"},
      {login_args("mfa-admin", "secret-pw", " 123456\t"),
       R"({"username":"mfa-admin","password":"secret-pw","code":"123456"})",
       R"({"token":"tok-mfa-admin-)"},
      {login_args("mfa-admin", "secret-pw", "654321"),
       R"({"username":"mfa-admin","password":"secret-pw","code":"654321"})",
       "error: UNAUTHORIZED: wrong username, password or code"},
      {login_args(" admin", "secret-pw "), R"({"username":" admin","password":"secret-pw "})",
       "error: UNAUTHORIZED: wrong username, password or code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    server().clear();
    const std::string got = outcome(call("admin_login", c.args));
    EXPECT_TRUE(got.starts_with(c.result_prefix)) << got;
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/login");
    EXPECT_EQ(requests[0].body, c.sent);
    // There is no session yet at this point, so no token may be sent along.
    EXPECT_EQ(requests[0].header("Authorization"), nullptr);
  }
  // The table checks just the start of a result; this covers its end, with the expiry and the role
  // that the server gave to another user.
  const std::string ok = *call("admin_login", login_args("reader", "secret-pw"));
  EXPECT_TRUE(ok.ends_with(R"(,"expires_at":1700003600,"role":"user"})")) << ok;
}

TEST_F(AdminSessionTest, SignInLooksForTheQuotedMarkerOnly) {
  struct Case {
    int status;
    std::string_view body;
    std::string_view expected;
  };
  // The 401 cases differ by the quotes around mfa_required: with them the user is asked for a
  // code, without them the sign-in simply failed. The 200 reply lacks the role and can't be read.
  // The "$" holds the place of the double's address, which is known only at run time.
  const Case cases[] = {
      {401, R"({"error":"mfa_required"})",
       "error: MFA_REQUIRED: enter the code from your authenticator app"},
      {401, "mfa_required", "error: UNAUTHORIZED: wrong username, password or code"},
      {401, "", "error: UNAUTHORIZED: wrong username, password or code"},
      {503, "busy", "error: SERVICE_UNAVAILABLE: busy"},
      {403, "no", "error: request failed (403 Forbidden): no"},
      {200, R"({"token":"t","expires_at":1})",
       "error: error decoding response body for url ($/login)"},
  };
  for (const Case& c : cases) {
    server().script("POST", "/login",
                    json::array{json::object{{"status", c.status}, {"body", c.body}}});
    std::string expected(c.expected);
    // Cases without a "$" pass through unchanged, and at most one is replaced.
    if (auto at = expected.find('$'); at != std::string::npos) {
      expected.replace(at, 1, server().server_url());
    }
    EXPECT_EQ(outcome(call("admin_login", login_args("admin", "secret-pw"))), expected) << c.body;
  }
}

TEST_F(AdminSessionTest, SignInUsesAConnectionOfItsOwn) {
  const std::string list =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", server().server_url());
  ASSERT_TRUE(call("admin_list_users", list));
  ASSERT_TRUE(call("admin_login", login_args("admin", "secret-pw")));
  ASSERT_TRUE(call("admin_list_users", list));
  const auto r = server().requests();
  ASSERT_EQ(r.size(), 3u);
  // The listings before and after share one kept-alive connection, while the sign-in between them
  // used another. The last check matters as much as the first: signing in must not close or
  // replace the connection the other commands reuse.
  EXPECT_NE(r[1].conn, r[0].conn);
  EXPECT_EQ(r[2].conn, r[0].conn);
}

TEST_F(AdminSessionTest, SignOut) {
  const std::string args =
      fmt::format(R"({{"serverUrl":"{}//","token":"tok-admin"}})", server().server_url());
  struct Case {
    int status;
    std::string_view body;
    std::string_view expected;
  };
  // A 401 counts as signed out, since the session is already gone, and the text of a 200 is
  // ignored. Other failures have a wording of their own, "logout failed", in place of the general
  // "request failed".
  const Case cases[] = {
      {204, "", "null"},
      {200, "bye", "null"},
      {401, "gone", "null"},
      {500, "", "error: logout failed (500 Internal Server Error): "},
      {503, "busy", "error: logout failed (503 Service Unavailable): busy"},
  };
  for (const Case& c : cases) {
    server().clear();
    server().script_any(json::array{json::object{{"status", c.status}, {"body", c.body}}});
    EXPECT_EQ(outcome(call("admin_logout", args)), c.expected);
    const auto r = server().requests();
    ASSERT_EQ(r.size(), 1u);
    // The arguments end the address in two slashes, so an exact target here shows that both were
    // removed.
    EXPECT_EQ(r[0].target, "/logout");
    EXPECT_EQ(r[0].body, "");
    EXPECT_EQ(r[0].header("Content-Type"), nullptr);
    ASSERT_NE(r[0].header("Authorization"), nullptr);
    EXPECT_EQ(*r[0].header("Authorization"), "Bearer tok-admin");
  }
}

TEST_F(AdminSessionTest, SingleSignOnInfoIsNeverAnError) {
  const std::string args = fmt::format(R"({{"serverUrl":"{}/"}})", server().server_url());
  EXPECT_EQ(outcome(call("admin_oidc_info", args)), R"({"enabled":true,"name":"Example ID"})");
  // One answer covers each kind of failure: an error status, a missing enabled, an enabled that is
  // a number instead of a boolean, and a broken connection. The caller can't tell them apart.
  const std::string off = R"({"enabled":false,"name":null})";
  for (json::object reply : {json::object{{"status", 404}, {"body", "nf"}},
                             json::object{{"status", 200}, {"body", "{}"}},
                             json::object{{"status", 200}, {"body", "{\"enabled\":1}"}},
                             json::object{{"reset", "before"}}}) {
    // libcurl sends a GET once more on a fresh connection when a kept-alive one broke
    // before any reply; the second answer is the same fault.
    server().script("GET", "/oidc/info", json::array{reply, reply});
    EXPECT_EQ(outcome(call("admin_oidc_info", args)), off) << json::serialize(reply);
    // A reply that arrives intact uses up just one of the two scripted answers. Clearing keeps the
    // spare one out of the next round.
    server().clear();
  }
  server().script("GET", "/oidc/info",
                  json::array{json::object{{"status", 200}, {"body", R"({"enabled":true})"}}});
  // The name may be missing without turning single sign-on off; it is then reported as null.
  EXPECT_EQ(outcome(call("admin_oidc_info", args)), R"({"enabled":true,"name":null})");
  // This address is not the double's, so the request fails to connect and leaves no trace in its
  // list.
  EXPECT_EQ(outcome(call("admin_oidc_info", R"({"serverUrl":"http://127.0.0.1:1"})")), off);
  ASSERT_FALSE(server().requests().empty());
  EXPECT_EQ(server().requests().at(0).header("Authorization"), nullptr);
}

// A browser as far as the sign-in needs one: it opens the start URL, follows the server's
// redirect to the loopback callback, and reads the page. Before that it may visit wrong
// paths of the listener.
class ScriptedBrowser {
 public:
  // Must be filled in before open(), because the browser's thread reads it without a lock.
  std::vector<std::string> detours;  // paths requested on the listener first
  std::string opened;
  // One entry for each detour, in the same order, as the status, a blank and the body.
  std::vector<std::string> detour_pages;
  std::string last_page;

  // Returns at once and leaves the browsing to a thread. Done in place it would hold up the
  // sign-in, which has to carry on to answer the callback. The URL is copied into the thread, as
  // the view may not outlive this call.
  tarnwick_core::Result<void> open(std::string_view url) {
    opened = url;
    thread_ = std::thread([this, u = std::string(url)] { run(u); });
    return {};
  }
  // Joins first, because destroying a std::thread that is still joinable ends the program and the
  // thread uses this object's members.
  ~ScriptedBrowser() { finish(); }
  // Waits until the browser is done with its pages.
  void finish() {
    // The check allows finish() to be called twice, by the test and then by the destructor, and
    // also when no URL was ever opened.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // libcurl's write callback, static because the library takes a plain function pointer. Returning
  // anything but the number of bytes offered would make it abort the transfer.
  static std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  // Returns the status and body as one text, "404 " for an empty 404. When following redirects the
  // status is that of the last page. If no reply comes the status stays 0, so a failed fetch shows
  // up in the comparison instead of being reported here.
  std::string get(const std::string& url, bool follow) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ScriptedBrowser::keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Puts an end to a fetch that gets no answer, so that finish() can't wait for it forever.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return fmt::format("{} {}", status, body);
  }
  void run(const std::string& url) {
    // Takes the digits between "port=" and the next "&": from "port=40123&x" it gets 40123. The
    // URL has to contain "port=", which the sign-in test checks for.
    const std::size_t p = url.find("port=") + 5;
    const std::string port = url.substr(p, url.find('&', p) - p);
    for (const std::string& path : detours) {
      detour_pages.push_back(get("http://127.0.0.1:" + port + path, false));
    }
    // Comes after the detours, since a good callback completes the sign-in and the listener has no
    // more reason to wait.
    last_page = get(url, true);
  }
  std::thread thread_;
};

TEST_F(AdminSessionTest, SingleSignOnThroughTheBrowser) {
  ScriptedBrowser browser;
  // Another path, a callback without a query, one without a state and one with a wrong state. The
  // expected pages further down are in this order: two 404s, then two 400s.
  browser.detours = {"/favicon.ico", "/callback", "/callback?code=abc",
                     "/callback?code=abc&state=wrong"};
  shell_.on_open = [&](std::string_view url) { return browser.open(url); };
  const std::string result = outcome(
      call("admin_oidc_sign_in", fmt::format(R"({{"serverUrl":"{}///"}})", server().server_url())));
  EXPECT_TRUE(result.starts_with(R"({"token":"tok-sso-)")) << result;
  EXPECT_TRUE(result.ends_with(R"(,"expires_at":1700003600,"role":"admin","username":"alice"})"));

  EXPECT_TRUE(browser.opened.starts_with(server().server_url() + "/oidc/start?purpose=app&port="))
      << browser.opened;
  // call() can return before the browser has read its last page, so the thread must be joined
  // before the pages are looked at.
  browser.finish();
  // Other paths and callbacks without the right state were turned away, and it kept waiting.
  EXPECT_EQ(browser.detour_pages, (std::vector<std::string>{"404 ", "404 ", "400 ", "400 "}));
  EXPECT_TRUE(browser.last_page.starts_with("200 <!doctype html>")) << browser.last_page;
  EXPECT_NE(browser.last_page.find("<p>You are signed in to Tarnwick. You can close this tab.</p>"),
            std::string::npos);
  const auto requests = server().requests();
  // The detours went to the client's own listener and so don't appear in the double's list.
  ASSERT_EQ(requests.size(), 2u);  // the start page and the exchange
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/oidc/exchange");
  EXPECT_EQ(requests[1].header("Authorization"), nullptr);
  const json::object exchange = json::parse(requests[1].body).as_object();
  ASSERT_EQ(exchange.size(), 2u);
  EXPECT_TRUE(requests[1].body.starts_with(R"({"code":")"));
  // The verifier is the one whose challenge went into the start URL.
  const std::string challenge =
      tarnwick_app::pkce_challenge(json::value_to<std::string>(exchange.at("code_verifier")));
  // With "&app_state=" directly behind it the whole challenge has to match, not just its
  // beginning.
  EXPECT_NE(requests[0].target.find("&code_challenge=" + challenge + "&app_state="),
            std::string::npos);
}

TEST_F(AdminSessionTest, SingleSignOnFailures) {
  const std::string args = fmt::format(R"({{"serverUrl":"{}"}})", server().server_url());
  {
    // Each block has a browser of its own, which is joined when the block ends. The next block
    // sets on_open again before it is called, so the reference captured here isn't used after
    // that.
    ScriptedBrowser browser;
    shell_.on_open = [&](std::string_view url) { return browser.open(url); };
    server().set_oidc({{"error", "access denied!"}});
    EXPECT_EQ(outcome(call("admin_oidc_sign_in", args)), "error: access denied!");
    // Takes the error back, since the double is not cleared between blocks and the following ones
    // must get as far as the exchange.
    server().set_oidc({{"error", nullptr}});
  }
  {
    ScriptedBrowser browser;
    shell_.on_open = [&](std::string_view url) { return browser.open(url); };
    // The body looks like it holds a token, but the 401 decides. The error text gives the status
    // and leaves the body out.
    server().script("POST", "/oidc/exchange",
                    json::array{json::object{{"status", 401}, {"body", "{\"token\":\"x\"}"}}});
    EXPECT_EQ(outcome(call("admin_oidc_sign_in", args)),
              "error: the server did not accept the sign-in (401 Unauthorized)");
  }
  {
    ScriptedBrowser browser;
    shell_.on_open = [&](std::string_view url) { return browser.open(url); };
    // The reply has a token, an expiry and a role but no username, which single sign-on needs, so
    // the record can't be read.
    server().script(
        "POST", "/oidc/exchange",
        json::array{json::object{{"status", 200},
                                 {"body", R"({"token":"t","expires_at":1,"role":"admin"})"}}});
    EXPECT_EQ(outcome(call("admin_oidc_sign_in", args)),
              "error: error decoding response body for url (" + server().server_url() +
                  "/oidc/exchange)");
  }
  {
    ScriptedBrowser browser;
    shell_.on_open = [&](std::string_view url) { return browser.open(url); };
    // One broken reply is enough here, whereas the GET above needed two: a POST is not simply
    // repeated, as it may already have taken effect. The error text tells the user so.
    server().script("POST", "/oidc/exchange", json::array{json::object{{"reset", "before"}}});
    EXPECT_EQ(outcome(call("admin_oidc_sign_in", args)),
              "error: could not reach the server: the connection to the server at " +
                  tarnwick_core::tls::server_of(server().server_url()) +
                  " broke off - the request may have reached it");
  }
  // Fails before any browser exists, so no callback can come. The command has to return the
  // shell's error rather than wait on its listener.
  shell_.on_open = [](std::string_view) -> tarnwick_core::Result<void> {
    return tarnwick_core::Error{"no browser here"};
  };
  EXPECT_EQ(outcome(call("admin_oidc_sign_in", args)),
            "error: could not open the browser: no browser here");
}

}  // namespace
}  // namespace tarnwick_test

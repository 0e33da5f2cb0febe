// What a person reads of an answer that is not the server's JSON, and of a failure at a proxy:
// the proxy named, the page's gist and never its markup, the credentials never.
#include "tls/answer_text.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

#include "tls/transport_error.hpp"

namespace tarnwick_core::tls {
namespace {

// Debian's tinyproxy's page, as it answers a request it could not pass on.
constexpr const char* kTinyproxyPage = R"(<?xml version="1.0" encoding="UTF-8" ?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">
<html>
<head><title>500 Unable to connect</title></head>
<body>
<h1>Unable to connect</h1>
<p>Tinyproxy was unable to connect to the remote web server.</p>
</body>
</html>
)";

TEST(AnswerText, ABodyIsReducedToItsTitleOrFirstLineOfText) {
  const std::string long_line(300, 'x');
  const struct {
    const char* what;
    const char* content_type;
    std::string body;
    int status;
    std::string gist;
  } cases[] = {
      {"a page's title, its status left out", "text/html", kTinyproxyPage, 500,
       "Unable to connect"},
      {"no title: the first text of the body", "text/html",
       "<html><head><style>p{}</style></head><body>\n<!-- x --><h1>Bad  &amp; gone</h1><p>more"
       "</p></body></html>",
       502, "Bad & gone"},
      {"markup without a type", "", "  <html><title>Down for maintenance. Back soon.</title>", 503,
       "Down for maintenance."},
      {"plain text: its first line, one sentence", "text/plain",
       "\n\nupstream timed out! retry later\nsecond line", 504, "upstream timed out!"},
      {"brackets from entities go too", "text/html", "<title>a &lt;b&gt; c</title>", 500, "a b c"},
      {"a long line is cut at a blank", "text/plain", "word " + long_line, 500, "word..."},
      {"nothing to say", "text/html", "<html><body></body></html>", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(body_gist(c.content_type, c.body, c.status), c.gist);
  }
  EXPECT_TRUE(is_json_body("application/problem+json", "x"));
  EXPECT_TRUE(is_json_body("", " {\"error\":1}"));
  EXPECT_FALSE(is_markup_body("", "[\"<a>\"]"));
  EXPECT_TRUE(is_markup_body("application/xhtml+xml; charset=utf-8", "x"));
  EXPECT_EQ(shown_body("text/plain", "not found\nat all", 404), "not found\nat all");
}

// Through a proxy that forwards the request, only what is surely the proxy's is put on it; any
// other error page is the server's, with the proxy beside it, Via or not.
TEST(AnswerText, OnlyWhatIsSurelyTheProxysIsPutOnTheProxy) {
  TransferTrace forwarded;
  forwarded.proxy = "127.0.0.1:3128";
  forwarded.server = "admin.example:80";
  forwarded.forwarded = true;
  TransferTrace with_credentials = forwarded;
  with_credentials.credentials = true;
  TransferTrace passed_on = forwarded;
  passed_on.via = true;
  TransferTrace tunnelled = forwarded;
  tunnelled.forwarded = false;
  TransferTrace challenged = passed_on;
  challenged.proxy_authenticate = true;
  const struct {
    const char* what;
    TransferTrace trace;
    int status;
    const char* content_type;
    std::string body;
    std::optional<std::string> text;
  } cases[] = {
      {"407", forwarded, 407, "text/html", "<title>407 Proxy Authentication Required</title>",
       "the proxy at 127.0.0.1:3128 asks for credentials (407 Proxy Authentication Required)"},
      {"407 with credentials", with_credentials, 407, "", "",
       "the proxy at 127.0.0.1:3128 refused the credentials given for it"},
      {"a 401 with Proxy-Authenticate", challenged, 401, "application/json", "{}",
       "the proxy at 127.0.0.1:3128 asks for credentials (401 Unauthorized)"},
      {"a 401 wall without Proxy-Authenticate, credentials given", with_credentials, 401,
       "text/html", "<title>Sign in</title>",
       "the server at admin.example:80 answered 401 Unauthorized through the proxy at "
       "127.0.0.1:3128: Sign in"},
      {"a page without Via", forwarded, 500, "text/html", kTinyproxyPage,
       "the server at admin.example:80 answered 500 Internal Server Error through the proxy at "
       "127.0.0.1:3128: Unable to connect"},
      {"a page passed on", passed_on, 502, "text/html", "<title>Bad gateway</title>",
       "the server at admin.example:80 answered 502 Bad Gateway through the proxy at "
       "127.0.0.1:3128: Bad gateway"},
      {"a text", forwarded, 404, "text/plain", "not found\n",
       "the server at admin.example:80 answered 404 Not Found through the proxy at "
       "127.0.0.1:3128: not found"},
      {"no body", forwarded, 503, "", "",
       "the server at admin.example:80 answered 503 Service Unavailable through the proxy at "
       "127.0.0.1:3128"},
      {"the server's JSON", forwarded, 409, "application/json", "{\"error\":\"taken\"}",
       std::nullopt},
      {"through a tunnel every answer is the server's", tunnelled, 407, "text/html", "<p/>",
       std::nullopt},
      {"a success", forwarded, 200, "text/html", "<p/>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxy_answer_text(c.trace, c.status, c.content_type, c.body), c.text);
  }
}

// Failures at the proxy before any answer, by how far the transfer got.
TEST(AnswerText, FailuresAtAProxyNameTheProxyOnEveryPath) {
  const std::string http_url = "http://admin.example:8080/admin/users";
  const std::string https_url = "https://admin.example/admin/users";
  TransferTrace tunnel;
  tunnel.proxy = "p.corp:3128";
  tunnel.request_left = false;
  tunnel.connect_sent = true;
  TransferTrace refused = tunnel;
  refused.connect_status = 407;
  TransferTrace refused_given = tunnel;
  refused_given.connect_status = 401;
  refused_given.credentials = true;
  TransferTrace forwarded;
  forwarded.proxy = "p.corp:3128";
  forwarded.forwarded = true;
  TransferTrace tls_proxy;
  tls_proxy.proxy = "p.corp:443";
  tls_proxy.proxy_tls = true;
  tls_proxy.request_left = false;
  TransferTrace unknown_ca = tls_proxy;
  unknown_ca.proxy_verify = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  TransferTrace expired = tls_proxy;
  expired.proxy_verify = X509_V_ERR_CERT_HAS_EXPIRED;
  TransferTrace opened = tunnel;
  opened.connect_status = 200;
  TransferTrace answered = opened;
  answered.heard_through_tunnel = true;
  const struct {
    const char* what;
    std::string url;
    int code;
    TransferTrace trace;
    const char* text;
  } cases[] = {
      {"CONNECT 407", https_url, CURLE_RECV_ERROR, refused,
       "the proxy at p.corp:3128 asks for credentials (407 Proxy Authentication Required)"},
      {"CONNECT 401, credentials given", https_url, CURLE_RECV_ERROR, refused_given,
       "the proxy at p.corp:3128 refused the credentials given for it"},
      {"forwarded, silent", http_url, CURLE_OPERATION_TIMEDOUT, forwarded,
       "no answer through the proxy at p.corp:3128 from the server at admin.example:8080 in "
       "time"},
      {"forwarded, closed", http_url, CURLE_GOT_NOTHING, forwarded,
       "the proxy at p.corp:3128 closed the connection without answering - the request may "
       "have reached the server at admin.example:8080"},
      {"HTTPS proxy, unknown CA", https_url, CURLE_PEER_FAILED_VERIFICATION, unknown_ca,
       "could not reach the proxy at p.corp:443 securely: its certificate is signed by an "
       "unknown authority"},
      {"HTTPS proxy, another name", http_url, CURLE_PEER_FAILED_VERIFICATION, tls_proxy,
       "could not reach the proxy at p.corp:443 securely: its certificate is for another name"},
      {"HTTPS proxy, expired", https_url, CURLE_PEER_FAILED_VERIFICATION, expired,
       "could not reach the proxy at p.corp:443 securely: its certificate has expired"},
      // A tunnel the proxy opened, then nothing came back through it.
      {"CONNECT 200, then closed", https_url, CURLE_SSL_CONNECT_ERROR, opened,
       "could not reach the server at admin.example:443 through the proxy at p.corp:3128, which "
       "closed the tunnel before the server answered"},
      {"CONNECT 200, then a broken connection", https_url, CURLE_RECV_ERROR, opened,
       "could not reach the server at admin.example:443 through the proxy at p.corp:3128, which "
       "closed the tunnel before the server answered"},
      {"CONNECT 200, then silence", https_url, kConnectTimedOut, opened,
       "could not connect to the server at admin.example:443 in time through the proxy at "
       "p.corp:3128, which opened the tunnel but passed no answer back"},
      // The server answered through it: its handshake is what failed.
      {"CONNECT 200, the server's handshake failed", https_url, CURLE_SSL_CONNECT_ERROR, answered,
       "could not reach the server at admin.example:443 securely: the secure connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transport_error_text(c.url, c.code, 0, c.trace), c.text);
  }
  // Past the proxy's TLS, the server's certificate is the server's.
  TransferTrace through = unknown_ca;
  through.connect_sent = true;
  EXPECT_EQ(transport_error_text(https_url, CURLE_PEER_FAILED_VERIFICATION, 0, through),
            "could not reach the server at admin.example:443 securely: its certificate is not "
            "trusted");
  // A part of the trust store that could not be read may have held the server's CA.
  through.trust_unread = "the trust store's SSL_CERT_DIR entry /x could not be read: gone";
  EXPECT_EQ(transport_error_text(https_url, CURLE_PEER_FAILED_VERIFICATION, 0, through),
            "could not reach the server at admin.example:443 securely: its certificate is not "
            "trusted (the trust store's SSL_CERT_DIR entry /x could not be read: gone)");
}

}  // namespace
}  // namespace tarnwick_core::tls

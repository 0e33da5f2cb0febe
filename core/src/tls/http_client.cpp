/*
 * Sends one HTTP request through a libcurl easy handle and turns the outcome into a response or an
 * error text. The factory at the end probes once whether libcurl accepts the system trust store
 * and fixes the answer in the client it makes. Each send then builds an Exchange that owns what
 * libcurl points into, looks up the names, sets the options, waits for the shared driver to finish
 * the transfer, and reads the result off the handle. A proxy's own answer is checked before
 * libcurl's code, and that before the status. The status functions at the end are plain table
 * lookups that share no state with this.
 */
#include "tls/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "config/log.hpp"
#include "tls/answer_text.hpp"
#include "tls/curl_transfers.hpp"
#include "tls/transfer_names.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_core::tls {
namespace {

namespace asio = boost::asio;

// The bodies the coordination server sends are small; a bound keeps a hostile one from
// filling memory.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// Frees the whole chain from its head, so the pointer that owns it must always hold the first
// node.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's write callback, called once per piece of body as it arrives. Returning fewer bytes
// than were offered makes libcurl abort the transfer. A body of exactly 4,194,304 bytes passes;
// with 4,194,000 bytes held, a further piece of 400 is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

// What libcurl reads and writes during one exchange, kept until it lets go of the handle.
struct Exchange : CurlTransfer {
  // libcurl does not copy the body given as CURLOPT_POSTFIELDS, so the request has to live as long
  // as the transfer.
  HttpRequest request;
  // Kept here for the same reason: CURLOPT_HTTPHEADER stores the pointer, not a copy of the list.
  HeaderList headers;
  HttpResponse response;
};

// A request without a limit of its own still waits at most this long for its names.
constexpr std::chrono::milliseconds kNameLookupLimit{30'000};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(bool system_trust) : system_trust_(system_trust) {}

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    // Shared with the driver, which may still hold it after an aborted caller's coroutine frame is
    // gone. Nothing libcurl points into may therefore be a local of this function.
    auto x = std::make_shared<Exchange>();
    x->request = std::move(request);
    const HttpRequest& r = x->request;
    CURL* h = x->easy();
    if (h == nullptr)
      co_return fail("could not reach the server at {}: out of memory", server_of(r.url));
    for (const auto& [name, value] : r.headers) {
      const std::string line = name + ": " + value;
      // Copies the line and returns the head of the list: a new one for the first header, the same
      // pointer afterwards. On failure the old list is untouched and still owned by the Exchange.
      curl_slist* next = curl_slist_append(x->headers.get(), line.c_str());
      if (next == nullptr)
        co_return fail("could not reach the server at {}: out of memory", server_of(r.url));
      (void)x->headers.release();
      // The release above has to come first: from the second header on, next equals the pointer
      // already held, and reset would free the very list it is about to keep.
      x->headers.reset(next);
    }
    // The names are looked up here, and only the proxy's where one applies; what the lookup
    // took comes off the request's own limit.
    const auto began = std::chrono::steady_clock::now();
    // The lookup may use up the request's whole limit, or 30 seconds when it has none.
    auto looking = look_up_transfer_names(h, r.url, r.timeout.value_or(kNameLookupLimit));
    auto names = co_await std::move(looking);
    if (!names) co_return std::move(names).take_error();
    x->set_names(std::move(*names));
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // TLS 1.2 and 1.3 as the control channel's configuration has them, whatever the
    // machine's OpenSSL defaults would let through.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    // A 3xx answer comes back to the caller as an ordinary response with its status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl would resolve dot segments itself and ask for /b when the URL says
    // /a/../b.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // CUSTOMREQUEST changes just the method word; these options are what attach a body. A POST
    // with an empty body still takes this branch, so that it announces a length of 0, and a DELETE
    // with a body keeps its own method word. The explicit size lets the body contain zero bytes.
    if (r.method == "POST" || !r.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, x->headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x->response.body);
    if (r.timeout) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      // With a limit of 10,000 ms and a lookup that took 2,500, libcurl gets 7,500. The floor of 1
      // matters because libcurl reads 0 as no limit at all.
      const auto left = std::max(std::chrono::milliseconds(1), *r.timeout - spent);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (system_trust_) {
      if (auto trusted = x->trust_system_store(); !trusted)
        co_return fail("could not reach the server at {}: {}", server_of(r.url), trusted.error());
      if (!x->trust_problem().empty() && x->uses_tls(r.url)) co_return Error{x->trust_problem()};
    }

    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto performing = perform(x);
    const CURLcode code = co_await std::move(performing);
    // Stays 0 when no status line arrived.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The string belongs to the handle, so it is copied into the response while the handle is
    // still alive.
    char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) x->response.content_type = content_type;
    const TransferTrace trace = trace_of(*x);
    // A proxy that refuses a request may close before it has all of it: its answer still
    // says why.
    if (auto from_proxy = proxy_answer_text(trace, static_cast<int>(status),
                                            x->response.content_type, x->response.body))
      co_return Error{std::move(*from_proxy)};
    // A status may already have been received here: a 200 whose body outgrew kMaxBody still ends
    // as an error, and the partial body is dropped.
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      // A request held back from going out twice reads as the broken connection it met.
      const int shown = x->refused_resend() ? CURLE_SEND_ERROR : timeout_code(*x, code, os_errno);
      co_return Error{transport_error_text(r.url, shown, os_errno, trace)};
    }
    // Statuses such as 404 or 500 are successes at this level; judging them is left to the caller.
    x->response.status = static_cast<int>(status);
    co_return std::move(x->response);
  }

 private:
  bool system_trust_;
};

// Whether this libcurl lets the client set its trust the way the TLS configuration does.
Result<void> check_custom_trust() {
  // Never performed: the handle exists just to see whether the trust option is accepted.
  CurlTransfer probe;
  return probe.trust_system_store();
}

}  // namespace

std::unique_ptr<HttpClient> coordination_http_client() {
  if (auto trust = check_custom_trust(); !trust) {
    log_line("[tarnwick] custom-trust HTTP client failed to build ({}) - using system trust only",
             trust.error());
    return std::make_unique<CurlClient>(false);
  }
  return std::make_unique<CurlClient>(true);
}

// The views point at string literals, so they stay valid for the life of the process.
std::string_view status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Gives "401 Unauthorized" for 401, but the bare "599" for a status the table lacks.
std::string status_text(int status) {
  const std::string_view reason = status_reason(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace tarnwick_core::tls

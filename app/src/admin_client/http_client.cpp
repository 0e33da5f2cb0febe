#include "admin_client/http_client.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "admin_client/url.hpp"
#include "tls/answer_text.hpp"
#include "tls/curl_transfers.hpp"
#include "tls/transfer_names.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_app::admin {
namespace {

namespace asio = boost::asio;
using tarnwick_core::tls::CurlTransfer;
using tarnwick_core::tls::trace_of;

// A reply larger than this is cut off and counts as unreadable; the admin API's lists are
// small, and a broken server must not fill the memory.
constexpr std::size_t kMaxBody = 32u << 20;

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// One request and what arrives of its reply, kept until libcurl lets go of the handle.
struct Transfer : CurlTransfer {
  AdminRequest request;
  std::string authorization;
  HeaderList headers;
  curl_socket_t socket = CURL_SOCKET_BAD;  // on the driver thread
  AdminReply reply;
  bool headers_done = false;
  bool too_large = false;
  std::size_t header_bytes = 0;
  // The silence check: bytes moved either way so far, and when the count last changed.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool silent = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->reply.body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->reply.body.append(data, n);
  return n;
}

// The empty line after the headers of the final (non-1xx) response: the reply has arrived.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t->header_bytes += line.size();
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  if (line.starts_with("HTTP/")) t->headers_done = false;
  return size * count;
}

// A body larger than this may wait in the socket's send queue after libcurl handed it over;
// such a request gets a connection of its own, whose socket the silence check can look at.
constexpr std::size_t kQueuedBody = 16 * 1024;

// The socket of a connection made for the transfer (libcurl tells no transfer the socket of a
// kept connection while it runs).
int on_socket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// The bytes the kernel still holds in the transfer's send queue (not sent, or not taken by
// the server yet); 0 when the transfer's socket is not known.
curl_off_t queued_bytes(const Transfer& t) {
  int queued = 0;
  if (t.socket == CURL_SOCKET_BAD || ::ioctl(t.socket, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// libcurl calls this at least once a second while a transfer runs (the driver wakes it that
// often). A transfer is ended only when no byte has moved for the whole silence limit: a
// rate limit would cut off a slow server that is still sending. Until the connection is made
// the connect's own limit applies. libcurl counts a request's bytes once the kernel took them;
// they move on as the send queue shrinks.
int on_progress(void* user, curl_off_t, curl_off_t dl_now, curl_off_t, curl_off_t ul_now) {
  auto* t = static_cast<Transfer*>(user);
  const auto connected = t->connected_at();
  if (!connected) return 0;
  t->last_move = std::max(t->last_move, *connected);
  const curl_off_t moved =
      dl_now + ul_now + static_cast<curl_off_t>(t->header_bytes) - queued_bytes(*t);
  const auto now = std::chrono::steady_clock::now();
  if (moved != t->moved) {
    t->moved = moved;
    t->last_move = now;
    return 0;
  }
  if (now - t->last_move < t->request.silence_limit) return 0;
  t->silent = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  return "GET";
}

Error send_error(std::string_view url, int curl_code, long os_errno,
                 const tarnwick_core::tls::TransferTrace& trace) {
  return Error{tarnwick_core::tls::transport_error_text(url, curl_code, os_errno, trace)};
}
Error decoding_error(std::string_view url) {
  return fail("error decoding response body for url ({})", url);
}
Error builder_error(std::string_view url) {
  return fail("builder error for url ({})", url);
}

asio::awaitable<Result<AdminReply>> send_admin_request(AdminRequest request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  const AdminRequest& r = t->request;
  if (r.bearer && !usable_header_value(*r.bearer)) co_return builder_error(r.url);
  CURL* c = t->easy();
  if (!c) co_return builder_error(r.url);

  t->reply.url = r.url;
  // The names are looked up here (only the proxy's where one applies), within the request's
  // limit or the connect's, and libcurl is handed their addresses; the server's name still
  // goes into the request and the TLS checks.
  const std::chrono::milliseconds connect_budget = r.limit ? *r.limit : r.connect_limit;
  const auto began = std::chrono::steady_clock::now();
  {
    auto looking = tarnwick_core::tls::look_up_transfer_names(c, r.url, connect_budget);
    auto names = co_await std::move(looking);
    if (!names) co_return std::move(names).take_error();
    t->set_names(std::move(*names));
  }
  // The system's store, as enrolment trusts it: a server with a CA of its own in
  // SSL_CERT_FILE is trusted here too.
  if (!t->trust_system_store()) co_return builder_error(r.url);
  if (!t->trust_problem().empty() && t->uses_tls(r.url)) co_return Error{t->trust_problem()};
  // What the lookup took comes off the connect's limit.
  const auto left = std::max(std::chrono::milliseconds(1),
                             connect_budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - began));
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Only web addresses: a typed "file:" or other scheme must not read or reach anything else.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (r.limit) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  } else {
    // No limit on the whole exchange: a slow, live transfer runs to its end. A dead server
    // is given up on when no connection to it is made, or nothing moves for a minute.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, t.get());
  if (r.own_connection) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  } else if (r.json_body && r.json_body->size() > kQueuedBody) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());

  curl_slist* raw_headers = nullptr;
  if (r.bearer) {
    t->authorization = "Authorization: Bearer " + *r.bearer;
    raw_headers = curl_slist_append(raw_headers, t->authorization.c_str());
  }
  // libcurl would add a form type to a POST by itself, and an Expect header to a large one.
  raw_headers = curl_slist_append(raw_headers,
                                  r.json_body ? "Content-Type: application/json" : "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  t->headers.reset(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());

  if (r.method == Method::kPost || r.json_body) {
    const std::string_view body = r.json_body ? std::string_view(*r.json_body) : "";
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (r.method != Method::kGet && r.method != Method::kPost) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(r.method).data());
  }

  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto performing = tarnwick_core::tls::perform(t);
  const CURLcode rc = co_await std::move(performing);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type) t->reply.content_type = content_type;
  // An answer the proxy made itself is no reply of the server's, whatever followed its head.
  if (t->headers_done) {
    if (auto from_proxy = tarnwick_core::tls::proxy_answer_text(
            trace_of(*t), static_cast<int>(status), t->reply.content_type, t->reply.body))
      co_return Error{std::move(*from_proxy)};
  }

  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    co_return builder_error(r.url);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && t->silent)) {
    // Out of time at any stage, the body included: never a reply whose body seems broken.
    // The lookup was made above, so libcurl ran out of time connecting or after.
    const int code =
        t->connected() ? CURLE_OPERATION_TIMEDOUT : tarnwick_core::tls::kConnectTimedOut;
    co_return send_error(r.url, code, os_errno, trace_of(*t));
  }
  if (rc != CURLE_OK) {
    // A reply whose head arrived but whose body broke off is still a reply.
    if (!t->headers_done || status < 200) {
      // A request held back from going out twice reads as the broken connection it met.
      co_return send_error(r.url, t->refused_resend() ? CURLE_SEND_ERROR : rc, os_errno,
                           trace_of(*t));
    }
    t->reply.body_complete = false;
  }
  if (t->too_large) t->reply.body_complete = false;
  t->reply.status = static_cast<int>(status);
  co_return std::move(t->reply);
}

}  // namespace tarnwick_app::admin

#include "admin_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "admin_client/url.hpp"
#include "runtime/blocking_pool.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_app::admin {
namespace {

// A reply larger than this is cut off and counts as unreadable; the admin API's lists are
// small, and a broken server must not fill the memory.
constexpr std::size_t kMaxBody = 32u << 20;
// Idle handles kept for reuse; each holds its own open connections.
constexpr std::size_t kMaxIdleHandles = 8;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;

// The process-wide client. libcurl keeps open connections in the easy handle that used them;
// sharing one connection cache between threads is a documented hazard of libcurl, so each
// transfer takes an idle handle (the most recently used first, whose connection is warm) and
// gives it back afterwards. Name lookups and TLS sessions are shared through a share handle,
// which libcurl supports across threads with the locks below.
class SharedClient {
 public:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;
  // Kept until the process ends: handles given back after static destruction began would
  // otherwise meet a freed share.

  CURLSH* share() const { return share_; }

  EasyHandle take() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle h) {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<EasyHandle> idle_;
};

SharedClient& admin_http_client() {
  // Built once, on first use, by whichever thread comes first; never destroyed.
  static SharedClient* client = new SharedClient;  // NOLINT: lives for the process
  return *client;
}

struct Transfer {
  AdminReply reply;
  bool headers_done = false;
  bool too_large = false;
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
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  if (line.starts_with("HTTP/")) t->headers_done = false;
  return size * count;
}

// The body reaches libcurl through a reader that cannot rewind. libcurl resends a request
// on a kept-alive connection that broke before any reply came, which for a POST or PATCH
// that the server did receive would run it twice; a body that cannot be rewound turns that
// resend into a failure instead.
struct Upload {
  std::string_view data;
  std::size_t sent = 0;
};

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->data.size() - u->sent);
  std::memcpy(buffer, u->data.data() + u->sent, n);
  u->sent += n;
  return n;
}

int refuse_rewind(void*, curl_off_t, int) {
  return CURL_SEEKFUNC_FAIL;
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

Error send_error(std::string_view url, int curl_code, long os_errno) {
  return Error{tarnwick_core::tls::transport_error_text(url, curl_code, os_errno)};
}
Error decoding_error(std::string_view url) {
  return fail("error decoding response body for url ({})", url);
}
Error builder_error(std::string_view url) {
  return fail("builder error for url ({})", url);
}

Result<AdminReply> send_blocking(const AdminRequest& request) {
  if (request.bearer && !usable_header_value(*request.bearer)) return builder_error(request.url);
  SharedClient& client = admin_http_client();
  EasyHandle h = request.own_connection ? EasyHandle(curl_easy_init()) : client.take();
  if (!h) return builder_error(request.url);
  CURL* c = h.get();
  curl_easy_reset(c);

  Transfer t;
  t.reply.url = request.url;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only web addresses: a typed "file:" or other scheme must not read or reach anything else.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  if (!request.own_connection) curl_easy_setopt(c, CURLOPT_SHARE, client.share());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  curl_slist* raw_headers = nullptr;
  std::string authorization;
  if (request.bearer) {
    authorization = "Authorization: Bearer " + *request.bearer;
    raw_headers = curl_slist_append(raw_headers, authorization.c_str());
  }
  // libcurl would add a form type to a POST by itself, and an Expect header to a large one.
  raw_headers = curl_slist_append(
      raw_headers, request.json_body ? "Content-Type: application/json" : "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  HeaderList headers(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  Upload upload{request.json_body ? std::string_view(*request.json_body) : std::string_view()};
  if (request.method == Method::kPost || request.json_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &refuse_rewind);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != Method::kGet && request.method != Method::kPost) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
  }

  const CURLcode rc = curl_easy_perform(c);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type) t.reply.content_type = content_type;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (!request.own_connection) client.give_back(std::move(h));

  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return builder_error(request.url);
  }
  if (rc != CURLE_OK) {
    // A reply whose head arrived but whose body broke off is still a reply.
    if (!t.headers_done || status < 200) return send_error(request.url, rc, os_errno);
    t.reply.body_complete = false;
  }
  if (t.too_large) t.reply.body_complete = false;
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

boost::asio::awaitable<Result<AdminReply>> send_admin_request(
    tarnwick_core::runtime::BlockingPool& pool, AdminRequest request) {
  auto work = [r = std::move(request)] { return send_blocking(r); };
  co_return co_await pool.run(std::move(work));
}

}  // namespace tarnwick_app::admin

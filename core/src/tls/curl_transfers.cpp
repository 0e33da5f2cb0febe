#include "tls/curl_transfers.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "connect/address_race.hpp"
#include "runtime/wakeup.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_core::tls {

namespace asio = boost::asio;

// The once-only rule, as libcurl callbacks on each transfer.
struct TransferHooks {
  // With CURLOPT_VERBOSE, libcurl reports here what it wrote to the socket, after the write:
  // the only place that says whether any byte of the request has left. An HTTP proxy's
  // CONNECT shows here too, but before the prereq call; a SOCKS handshake does not show.
  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    if (type == CURLINFO_TEXT) {
      note_attempt(*t, std::string_view(data, size));
      return 0;
    }
    // What comes in before the request is sent is the proxy's answer to CONNECT, then what
    // the tunnel passes back (the server's TLS handshake).
    if (type == CURLINFO_HEADER_IN && !t->sending_request_) {
      t->tunnel_reply_seen_ = true;
      t->heard_through_tunnel_ = false;
      return 0;
    }
    if (type == CURLINFO_SSL_DATA_IN || type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) {
      if (t->tunnel_reply_seen_) t->heard_through_tunnel_ = true;
      return 0;
    }
    if (type != CURLINFO_HEADER_OUT && type != CURLINFO_DATA_OUT) return 0;
    if (t->sending_request_) {
      t->bytes_sent_ += size;
    } else {
      t->connect_sent_ = true;
    }
    return 0;
  }

  // libcurl says which address it tries ("  Trying [::1]:443...") and how each failed
  // ("connect to ::1 port 443 failed: Connection refused"), in its own words, and nowhere else:
  // a failed connect then names every address with its reason, as the program's other
  // connections do.
  static void note_attempt(CurlTransfer& t, std::string_view text) {
    constexpr std::string_view kTrying = "  Trying ";
    constexpr std::string_view kConnectTo = "connect to ";
    constexpr std::string_view kFailed = " failed: ";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with(kTrying) && text.ends_with("...")) {
      text.remove_prefix(kTrying.size());
      text.remove_suffix(3);
      if (t.attempts_.size() < CurlTransfer::kAttemptsKept)
        t.attempts_.push_back({std::string(text), {}});
      return;
    }
    const std::size_t port_at = text.find(" port ");
    const std::size_t failed_at = text.find(kFailed);
    if (!text.starts_with(kConnectTo) || port_at == std::string_view::npos ||
        failed_at == std::string_view::npos || failed_at < port_at)
      return;
    const std::string_view address = text.substr(kConnectTo.size(), port_at - kConnectTo.size());
    const std::string_view port = text.substr(port_at + 6, failed_at - port_at - 6);
    const std::string endpoint = address.find(':') == std::string_view::npos
                                     ? fmt::format("{}:{}", address, port)
                                     : fmt::format("[{}]:{}", address, port);
    for (auto& [tried, reason] : t.attempts_) {
      if (tried == endpoint && reason.empty()) {
        reason = text.substr(failed_at + kFailed.size());
        return;
      }
    }
  }

  // Called before each attempt to send the request, the first included, once its connection
  // is made (through the proxy's tunnel, TLS included) or a kept one taken.
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<CurlTransfer*>(self);
    t->connected_at_ = std::chrono::steady_clock::now();
    if (t->bytes_sent_ == 0) {
      t->sending_request_ = true;
      return CURL_PREREQFUNC_OK;
    }
    t->refused_resend_ = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // A new connection for a second attempt: what it writes before the prereq call (a proxy's
  // CONNECT) is not the request, which may not have left at all the first time.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<CurlTransfer*>(self);
    t->sending_request_ = false;
    t->tunnel_reply_seen_ = false;
    t->heard_through_tunnel_ = false;
    // Close-on-exec: a program started meanwhile must not hold the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // libcurl calls this for each new TLS connection, on the driver thread: the shared store is
  // handed over, never read again here. It is the store verification uses, not the
  // connection's own: libcurl puts a store of its own there after this call (the one it
  // keeps for all connections from the first), and changes its flags.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* self) {
    return SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                          static_cast<CurlTransfer*>(self)->trust_.get()) == 1
               ? CURLE_OK
               : CURLE_OUT_OF_MEMORY;
  }

  static void install(CurlTransfer& t) {
    curl_easy_setopt(t.easy_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(t.easy_, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(t.easy_, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(t.easy_, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(t.easy_, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(t.easy_, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(t.easy_, CURLOPT_OPENSOCKETDATA, &t);
    // The other family is tried beside the first after the same delay as every other
    // connection of the program gives an address.
    curl_easy_setopt(t.easy_, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS,
                     static_cast<long>(connect::kAttemptDelay.count()));
    // A transfer that ends or is taken out while its name lookup still runs would otherwise
    // wait, on the one driver thread, for the system resolver to give up (half a minute with
    // name servers that drop queries), and every other transfer with it. The lookup's thread
    // is left to end by itself and free what it holds.
    curl_easy_setopt(t.easy_, CURLOPT_QUICK_EXIT, 1L);
  }
};

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer between its caller and the driver. The caller's wake-up lives in the caller's
// frame; the driver reaches it only through `done`, which the frame unhooks when it goes.
class Driver;

struct Entry {
  std::shared_ptr<CurlTransfer> transfer;
  Driver* driver = nullptr;
  std::mutex mutex;
  runtime::detail::Wakeup* done = nullptr;  // under `mutex`
  CURLcode result = CURLE_OK;               // written before `done` fires
};

class Driver {
 public:
  Driver() : multi_(curl_multi_init()) {
    thread_ = std::thread([this] { loop(); });
  }
  // Lives until the process ends: its thread never stops (see driver()).

  void submit(std::shared_ptr<Entry> entry) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(entry));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Entry> entry) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(entry));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void loop() {
    std::vector<std::shared_ptr<Entry>> added;
    std::vector<std::shared_ptr<Entry>> dropped;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        dropped.swap(cancelled_);
      }
      for (std::shared_ptr<Entry>& e : added) {
        CURL* easy = e->transfer->easy();
        const CURLMcode rc = curl_multi_add_handle(multi_, easy);
        if (rc != CURLM_OK) {
          finish(*e, CURLE_FAILED_INIT);
          continue;
        }
        running_.emplace(easy, std::move(e));
      }
      added.clear();
      // Added above in the same round when the cancel came quickly.
      for (const std::shared_ptr<Entry>& e : dropped) {
        CURL* easy = e->transfer->easy();
        if (running_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
      }
      dropped.clear();

      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = running_.find(msg->easy_handle);
        if (it == running_.end()) continue;
        std::shared_ptr<Entry> e = std::move(it->second);
        running_.erase(it);
        const CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        finish(*e, result);
      }
      // libcurl shortens the wait to its own next time-out; a submit or cancel wakes it.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void finish(Entry& e, CURLcode result) {
    std::lock_guard lock(e.mutex);
    e.result = result;
    if (e.done) e.done->fire();
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> incoming_;               // under `mutex_`
  std::vector<std::shared_ptr<Entry>> cancelled_;              // under `mutex_`
  std::unordered_map<CURL*, std::shared_ptr<Entry>> running_;  // driver thread only
  std::thread thread_;
};

// The network namespace of the calling thread, as the inode of its handle; 0 when unknown.
ino_t caller_namespace() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// One driver per network namespace, started by the first caller from there: its thread, and
// so every socket it opens, lives in that namespace, as a blocking call made by the caller
// would have. Drivers are never destroyed, so a transfer that ends during static destruction
// still finds its own.
Driver& driver() {
  static std::mutex mutex;
  static auto* drivers = new std::map<ino_t, Driver*>;  // NOLINT: lives for the process
  const ino_t ns = caller_namespace();
  std::lock_guard lock(mutex);
  Driver*& d = (*drivers)[ns];
  if (d == nullptr) {
    global_init();
    d = new Driver;  // NOLINT: lives for the process
  }
  return *d;
}

}  // namespace

CurlTransfer::CurlTransfer() {
  global_init();
  easy_ = curl_easy_init();
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
}

Result<void> CurlTransfer::trust_system_store() {
  if (easy_ == nullptr) return fail("could not create a handle");
  const CURLcode code =
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &TransferHooks::on_ssl_context);
  if (code != CURLE_OK) return fail("{}", curl_easy_strerror(code));
  trust_ = system_trust_store(&trust_problem_, &trust_unread_);
  if (!trust_) return fail("out of memory");
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  // An HTTPS proxy is verified against the same store (the callback serves its handshake too).
  curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
  return {};
}

bool CurlTransfer::uses_tls(std::string_view url) const {
  std::string scheme(url.substr(0, url.find(':')));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https" || (names_.proxy && names_.proxy->is_https());
}

asio::awaitable<CURLcode> perform(std::shared_ptr<CurlTransfer> transfer) {
  if (!transfer->easy()) co_return CURLE_FAILED_INIT;
  TransferHooks::install(*transfer);
  runtime::detail::Wakeup done(co_await asio::this_coro::executor);
  auto entry = std::make_shared<Entry>();
  entry->transfer = std::move(transfer);
  const runtime::detail::LentWakeup lent(done, entry->mutex, entry->done);
  entry->driver = &driver();
  entry->driver->submit(entry);
  if (!co_await done.wait()) {
    entry->driver->cancel(entry);
    runtime::detail::throw_cancelled();
  }
  CURLcode result = CURLE_OK;
  {
    std::lock_guard lock(entry->mutex);
    result = entry->result;
  }
  co_return result;
}

namespace {

// Whether the transfer's host is an address, which needs no lookup.
bool host_is_address(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return false;
  CURLU* parts = curl_url();
  if (parts == nullptr) return false;
  bool address = false;
  char* host = nullptr;
  if (curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view name(host);
    boost::system::error_code ec;
    (void)asio::ip::make_address(name, ec);
    address = name.starts_with('[') || !ec;
    curl_free(host);
  }
  curl_url_cleanup(parts);
  return address;
}

}  // namespace

int timeout_code(const CurlTransfer& transfer, CURLcode code, long& os_errno) {
  if (code != CURLE_OPERATION_TIMEDOUT || transfer.easy() == nullptr) return code;
  if (transfer.connected()) return code;
  // Only the proxy's name is looked up then, and before libcurl starts.
  if (transfer.proxy()) return kConnectTimedOut;
  // libcurl notes when its lookup ended; an empty address alone would also stand for a
  // connect that never completed.
  curl_off_t looked_up = 0;
  curl_easy_getinfo(transfer.easy(), CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
  char* address = nullptr;
  curl_easy_getinfo(transfer.easy(), CURLINFO_PRIMARY_IP, &address);
  const bool lookup_ended =
      looked_up > 0 || (address != nullptr && *address != '\0') || host_is_address(transfer.easy());
  if (lookup_ended) return kConnectTimedOut;
  os_errno = ETIMEDOUT;
  return CURLE_COULDNT_RESOLVE_HOST;
}

TransferTrace trace_of(const CurlTransfer& transfer) {
  // libcurl's connect time is set only once the proxy's tunnel is up too.
  TransferTrace trace;
  trace.request_left = transfer.request_left();
  trace.trust_unread = transfer.trust_unread_;
  const std::optional<Proxy>& proxy = transfer.proxy();
  if (!proxy && transfer.attempts_.size() > 1) {
    for (const auto& [endpoint, reason] : transfer.attempts_) {
      if (!trace.addresses.empty()) trace.addresses += ", ";
      trace.addresses += fmt::format("{}: {}", endpoint, reason.empty() ? "no answer" : reason);
    }
  }
  if (!proxy || transfer.easy() == nullptr) return trace;
  CURL* easy = transfer.easy();
  trace.proxy = proxy->authority();
  trace.heard_through_tunnel = transfer.heard_through_tunnel_;
  trace.socks = proxy->is_socks();
  trace.credentials = proxy->has_credentials;
  trace.proxy_tls = proxy->is_https();
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  trace.forwarded = !trace.socks && url != nullptr && std::string_view(url).starts_with("http:");
  if (url != nullptr) trace.server = server_of(url);
  trace.connect_sent = transfer.connect_sent_;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &trace.connect_status);
  long socks_error = 0;
  curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &socks_error);
  trace.socks_error = static_cast<int>(socks_error);
  if (trace.proxy_tls)
    curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &trace.proxy_verify);
  curl_header* header = nullptr;
  const unsigned origins = CURLH_HEADER | CURLH_CONNECT;
  trace.proxy_authenticate =
      curl_easy_header(easy, "Proxy-Authenticate", 0, origins, -1, &header) == CURLHE_OK;
  trace.via = curl_easy_header(easy, "Via", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
  return trace;
}

}  // namespace tarnwick_core::tls

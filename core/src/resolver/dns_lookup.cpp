#include "resolver/dns_lookup.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick_core::resolver {

namespace asio = boost::asio;

namespace {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

Answer answer_of(int status, const ares_addrinfo* result, Family family) {
  switch (status) {
    case ARES_SUCCESS:
      break;
    case ARES_ENOTFOUND:
      return Answer::failed(Failure::kNoSuchName);
    case ARES_ENODATA:
      return Answer::failed(Failure::kNoAddress);
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
      return Answer::failed(Failure::kNoAnswer);
    default:
      return Answer::failed(Failure::kOther, ares_strerror(status));
  }
  std::vector<asio::ip::address> addresses;
  for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6 && family == Family::kAny &&
               node->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  return Answer::found(std::move(addresses));
}

// The C library's own time-out and attempts, and its name server when resolv.conf names none.
constexpr int kSystemTimeoutMs = 5000;
constexpr int kSystemAttempts = 2;
constexpr const char* kSystemServer = "127.0.0.1";

// resolv.conf's servers as c-ares reads them: "1.2.3.4,[2001:db8::1]:53".
std::string servers_csv(const ResolvConf& conf) {
  if (conf.servers.empty()) return kSystemServer;
  std::string csv;
  for (const auto& server : conf.servers) {
    if (!csv.empty()) csv += ',';
    csv += server.find(':') == std::string::npos ? server : "[" + server + "]:53";
  }
  return csv;
}

}  // namespace

DnsLookup::DnsLookup(const asio::any_io_executor& executor, Done done)
    : executor_(executor), done_(std::move(done)), timer_(executor) {}

DnsLookup::~DnsLookup() {
  over_ = true;
  close_channel();
}

std::shared_ptr<DnsLookup> DnsLookup::start(const asio::any_io_executor& executor,
                                            const std::string& name, Family family,
                                            const ResolvConf& conf, Done done) {
  init_library();
  auto lookup = std::make_shared<DnsLookup>(executor, std::move(done));
  lookup->family_ = family;
  ares_options options{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  options.sock_state_cb = &DnsLookup::on_socket_state;
  options.sock_state_cb_data = lookup.get();
  // Every setting c-ares would read from a file is given, so that it reads none: DNS only
  // ("b"), resolv.conf's search list and ndots, no sort list, and the servers set below.
  options.lookups = const_cast<char*>("b");
  options.ndots = conf.ndots;
  std::vector<char*> domains;
  for (const auto& domain : conf.search) domains.push_back(const_cast<char*>(domain.c_str()));
  options.domains = domains.data();
  options.ndomains = static_cast<int>(domains.size());
  options.nsort = 0;
  options.nservers = 0;
  mask |= ARES_OPT_LOOKUPS | ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_SORTLIST |
          ARES_OPT_SERVERS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // The C library's time-out and attempts when resolv.conf gives none.
  options.timeout = conf.retry.timeout_ms.value_or(kSystemTimeoutMs);
  options.tries = conf.retry.attempts.value_or(kSystemAttempts);
  const int status = ares_init_options(&lookup->channel_, &options, mask);
  const int servers = status == ARES_SUCCESS
                          ? ares_set_servers_ports_csv(lookup->channel_, servers_csv(conf).c_str())
                          : status;
  if (status != ARES_SUCCESS || servers != ARES_SUCCESS) {
    if (status == ARES_SUCCESS) ares_destroy(lookup->channel_);
    lookup->channel_ = nullptr;
    lookup->answer_ = Answer::failed(Failure::kOther, ares_strerror(servers));
    lookup->settle();
    return lookup;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = family == Family::kIpv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ares_getaddrinfo(lookup->channel_, name.c_str(), nullptr, &hints, &DnsLookup::on_answer,
                   lookup.get());
  lookup->settle();
  return lookup;
}

void DnsLookup::cancel() {
  over_ = true;
  close_channel();
}

void DnsLookup::close_channel() {
  timer_.cancel();
  if (channel_ != nullptr) {
    ares_channel channel = channel_;
    channel_ = nullptr;
    // Answers its query with ARES_EDESTRUCTION (ignored: over_) and closes its sockets, each
    // reported to on_socket_state first.
    ares_destroy(channel);
  }
  for (auto& [fd, watch] : sockets_) {
    if (watch.descriptor) (void)watch.descriptor->release();
  }
  sockets_.clear();
}

void DnsLookup::on_answer(void* arg, int status, int, ares_addrinfo* result) {
  auto* self = static_cast<DnsLookup*>(arg);
  if (!self->over_ && !self->answer_) self->answer_ = answer_of(status, result, self->family_);
  if (result) ares_freeaddrinfo(result);
}

void DnsLookup::on_socket_state(void* data, int fd, int readable, int writable) {
  auto* self = static_cast<DnsLookup*>(data);
  if (!readable && !writable) {
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) return;
    // Its waits end with operation_aborted; c-ares closes the socket itself.
    if (it->second.descriptor) (void)it->second.descriptor->release();
    self->sockets_.erase(it);
    return;
  }
  Watch& watch = self->sockets_[fd];
  if (!watch.descriptor) {
    watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->executor_, fd);
    watch.id = ++self->next_watch_;
  }
  watch.read = readable != 0;
  watch.write = writable != 0;
  // Armed after c-ares returns: a wait may not begin inside its call.
  asio::post(self->executor_, [weak = self->weak_from_this(), fd] {
    if (auto lookup = weak.lock()) lookup->arm(fd);
  });
}

void DnsLookup::arm(int fd) {
  auto it = sockets_.find(fd);
  if (over_ || it == sockets_.end()) return;
  Watch& watch = it->second;
  const std::uint64_t id = watch.id;
  const auto ready = [self = shared_from_this(), fd, id](bool readable) {
    return [self, fd, id, readable](const boost::system::error_code& ec) {
      auto found = self->sockets_.find(fd);
      if (found == self->sockets_.end() || found->second.id != id) return;
      (readable ? found->second.reading : found->second.writing) = false;
      if (ec || self->over_ || self->channel_ == nullptr) return;
      ares_process_fd(self->channel_, readable ? fd : ARES_SOCKET_BAD,
                      readable ? ARES_SOCKET_BAD : fd);
      self->settle();
      self->arm(fd);
    };
  };
  if (watch.read && !watch.reading) {
    watch.reading = true;
    watch.descriptor->async_wait(asio::posix::descriptor_base::wait_read, ready(true));
  }
  if (watch.write && !watch.writing) {
    watch.writing = true;
    watch.descriptor->async_wait(asio::posix::descriptor_base::wait_write, ready(false));
  }
}

void DnsLookup::settle() {
  if (over_) return;
  if (answer_) {
    over_ = true;
    Answer answer = std::move(*answer_);
    answer_.reset();
    close_channel();
    // The caller may drop its last hold on this lookup inside `done`.
    Done done = std::move(done_);
    done(std::move(answer));
    return;
  }
  if (channel_ == nullptr) return;
  timeval wait{};
  if (ares_timeout(channel_, nullptr, &wait) == nullptr) return;
  timer_.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->over_ || self->channel_ == nullptr) return;
    ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    self->settle();
  });
}

}  // namespace tarnwick_core::resolver

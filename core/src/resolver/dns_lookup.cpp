#include "resolver/dns_lookup.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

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
  // The C library's order before its sort: the A answer's addresses, then the AAAA answer's,
  // each as the server gave them (c-ares lists them as the answers came).
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const asio::ip::address& a) { return a.is_v4(); });
  return Answer::found(std::move(addresses));
}

// How much a failure of one try tells: a server that answered with a failure says most, a
// refused connection less, silence least.
constexpr int kSilent = 1;
constexpr int kConnectionRefused = 2;
constexpr int kNoSocket = 3;
constexpr int kServerFailed = 4;

// The C library's time-out and attempts, and its name server when resolv.conf names none.
constexpr int kSystemTimeoutMs = 5000;
constexpr int kSystemAttempts = 2;
constexpr const char* kSystemServer = "127.0.0.1";

// The rcode behind c-ares's status for an answer that is not one; 0 for any other status.
int rcode_of(int status) {
  switch (status) {
    case ARES_EFORMERR:
      return 1;
    case ARES_ESERVFAIL:
      return 2;
    case ARES_ENOTIMP:
      return 4;
    case ARES_EREFUSED:
      return 5;
    default:
      return 0;
  }
}

// c-ares's sockets as the system's, but for noting a refused connection (c-ares 1.18 ends only
// the query whose send or receive met it, and the other of the pair would wait out its time)
// and a socket that could not be made, which c-ares reports as a refused connection too.
ares_socket_t open_socket(int domain, int type, int protocol, void* lookup) {
  const int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) DnsLookup::socket_failed(lookup, errno);
  return fd;
}
int close_socket(ares_socket_t fd, void*) {
  return ::close(fd);
}
// Leaves errno as it was, for c-ares to read.
template <class Result>
Result noting_refused(Result done, void* lookup) {
  if (done < 0 && errno == ECONNREFUSED) DnsLookup::connection_refused(lookup);
  return done;
}
int connect_socket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length, void* lookup) {
  return noting_refused(::connect(fd, to, length), lookup);
}
ares_ssize_t receive_from(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                          sockaddr* from, ares_socklen_t* from_length, void* lookup) {
  return noting_refused(::recvfrom(fd, buffer, length, flags, from, from_length), lookup);
}
ares_ssize_t send_vector(ares_socket_t fd, const iovec* parts, int count, void* lookup) {
  return noting_refused(::writev(fd, parts, count), lookup);
}
constexpr ares_socket_functions kSocketFunctions{open_socket, close_socket, connect_socket,
                                                 receive_from, send_vector};

}  // namespace

void DnsLookup::connection_refused(void* lookup) {
  static_cast<DnsLookup*>(lookup)->refused_ = true;
}

void DnsLookup::socket_failed(void* lookup, int error) {
  static_cast<DnsLookup*>(lookup)->socket_error_ = error;
}

std::string no_socket_text(int error) {
  return fmt::format("cannot open a socket to ask the name server: {}", std::strerror(error));
}

std::vector<DnsTry> try_schedule(const ResolvConf& conf, std::size_t first) {
  const int timeout_s = std::max(1, conf.retry.timeout_ms.value_or(kSystemTimeoutMs) / 1000);
  const int attempts = std::max(1, conf.retry.attempts.value_or(kSystemAttempts));
  const std::size_t count = std::max<std::size_t>(1, conf.servers.size());
  std::vector<DnsTry> tries;
  for (int round = 0; round < attempts; ++round) {
    for (std::size_t shift = 0; shift < count; ++shift) {
      const std::size_t server = (first + shift) % count;
      // The C library's share: the time doubled once per server index, divided among the
      // servers, at least a second.
      int seconds = timeout_s << server;
      if (server > 0) seconds /= static_cast<int>(count);
      tries.push_back({server, std::chrono::seconds(std::max(1, seconds))});
    }
  }
  return tries;
}

std::size_t first_server(const ResolvConf& conf) {
  if (!conf.rotate || conf.servers.size() < 2) return 0;
  // As the C library does, from a start of chance, so that processes started together do
  // not all begin with the same server.
  static std::atomic<std::size_t> next{std::random_device{}()};
  return next.fetch_add(1, std::memory_order_relaxed) % conf.servers.size();
}

std::string server_failure_text(const asio::ip::address& server, int rcode) {
  const std::string at = server.to_string();
  switch (rcode) {
    case -1:
      return fmt::format("the name server at {} refused the connection", at);
    case 1:
      return fmt::format("the name server at {} could not read the question (FORMERR)", at);
    case 2:
      return fmt::format("the name server at {} failed to answer (SERVFAIL)", at);
    case 4:
      return fmt::format("the name server at {} does not answer such questions (NOTIMP)", at);
    case 5:
      return fmt::format("the name server at {} refused to answer (REFUSED)", at);
    default:
      return fmt::format("the name server at {} failed (rcode {})", at, rcode);
  }
}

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
  lookup->name_ = name;
  lookup->family_ = family;
  lookup->conf_ = conf;
  for (const std::string& server : conf.servers) {
    boost::system::error_code ec;
    // A link-local server's zone names its device; the address alone is asked.
    const auto address = asio::ip::make_address(server.substr(0, server.find('%')), ec);
    if (!ec) lookup->servers_.push_back(address);
  }
  if (lookup->servers_.empty()) lookup->servers_.push_back(asio::ip::make_address(kSystemServer));
  lookup->tries_ = try_schedule(conf, first_server(conf));
  lookup->begin_try();
  lookup->settle();
  return lookup;
}

void DnsLookup::on_silence(std::function<bool()> make_way) {
  make_way_ = std::move(make_way);
}

void DnsLookup::resume() {
  if (over_ || !parked_) return;
  parked_ = false;
  begin_try();
  settle();
}

void DnsLookup::begin_try() {
  close_channel();
  if (next_try_ >= tries_.size()) {
    answer_ = heard_rank_ > kSilent ? Answer::failed(Failure::kOther, heard_text_)
                                    : Answer::failed(Failure::kNoAnswer);
    return;
  }
  const DnsTry& now = tries_[next_try_];
  std::vector<char*> domains;
  for (std::string& domain : conf_.search) domains.push_back(domain.data());
  // Everything given, so that c-ares reads no file of its own; one try, no doubling.
  ares_options options{};
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_SERVERS |
                   ARES_OPT_NOROTATE | ARES_OPT_SOCK_STATE_CB;
  // A failing server's answer comes back to be named, not taken as a refused connection.
  options.flags = ARES_FLAG_NOCHECKRESP;
  options.timeout = static_cast<int>(now.wait.count());
  options.tries = 1;
  options.ndots = conf_.ndots;
  options.domains = domains.data();
  options.ndomains = static_cast<int>(domains.size());
  options.lookups = const_cast<char*>("b");  // DNS only: the resolver read the hosts file
  options.nsort = 0;
  options.nservers = 0;
  options.sock_state_cb = &DnsLookup::on_socket_state;
  options.sock_state_cb_data = this;
  int status = ares_init_options(&channel_, &options, mask);
  if (status != ARES_SUCCESS) {
    channel_ = nullptr;
    answer_ = Answer::failed(Failure::kOther, ares_strerror(status));
    return;
  }
  refused_ = false;
  socket_error_ = 0;
  ares_set_socket_functions(channel_, &kSocketFunctions, this);
  const asio::ip::address& server = servers_[now.server];
  ares_addr_port_node node{};
  node.family = server.is_v4() ? AF_INET : AF_INET6;
  if (server.is_v4()) {
    const auto bytes = server.to_v4().to_bytes();
    std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
  } else {
    const auto bytes = server.to_v6().to_bytes();
    std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
  }
  status = ares_set_servers_ports(channel_, &node);
  if (status != ARES_SUCCESS) {
    answer_ = Answer::failed(Failure::kOther, ares_strerror(status));
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = family_ == Family::kIpv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  // Sorted by the resolver with every source's answer, by gai.conf.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel_, name_.c_str(), nullptr, &hints, &DnsLookup::on_answer, this);
}

void DnsLookup::heard(int rank, std::string text) {
  if (rank > heard_rank_) {
    heard_rank_ = rank;
    heard_text_ = std::move(text);
  }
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
  if (!self->over_ && !self->answer_ && status != ARES_EDESTRUCTION) {
    const asio::ip::address& server = self->servers_[self->tries_[self->next_try_].server];
    self->silent_ = status == ARES_ETIMEOUT;
    if (status == ARES_ETIMEOUT) {
      self->heard(kSilent, {});
      self->try_again_ = true;
    } else if (status == ARES_ECONNREFUSED && self->socket_error_ != 0) {
      // Not the server's doing: this process could not make a socket to ask it.
      self->heard(kNoSocket, no_socket_text(self->socket_error_));
      self->try_again_ = true;
    } else if (status == ARES_ECONNREFUSED) {
      self->heard(kConnectionRefused, server_failure_text(server, -1));
      self->try_again_ = true;
    } else if (const int rcode = rcode_of(status); rcode != 0) {
      // The C library asks the next server too, and so do we.
      self->heard(kServerFailed, server_failure_text(server, rcode));
      self->try_again_ = true;
    } else {
      self->answer_ = answer_of(status, result, self->family_);
    }
  }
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
  while (!over_) {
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
    // The server's port is closed: its other query need not wait for an answer either.
    if (refused_ && !try_again_) {
      heard(kConnectionRefused, server_failure_text(servers_[tries_[next_try_].server], -1));
      try_again_ = true;
    }
    if (!try_again_) break;
    // Out of c-ares's calls, so its channel may go.
    try_again_ = false;
    ++next_try_;
    if (silent_ && !refused_ && next_try_ < tries_.size() && make_way_ && make_way_()) {
      // Holds no socket until resumed.
      close_channel();
      parked_ = true;
      return;
    }
    begin_try();
  }
  if (over_) return;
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

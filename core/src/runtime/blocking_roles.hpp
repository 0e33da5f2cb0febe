// The blocking work of a process, split by role, each role on threads of its own: a slow job
// of one role never delays a job of another. Nothing here waits on the network: requests
// to servers and name lookups hold no thread at all (tls/curl_transfers.hpp,
// resolver/resolver.hpp), and pings each run on a thread of their own (run_on_own_thread), so
// a command answered from local state never queues behind a server that does not answer. Password
// checks have a pool of their own in the gateway (reverse_proxy/state.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core::runtime {

// How long a command waits for the keyring before it gives up. A locked keyring holds a
// call until someone answers its unlock prompt (or the bus gives up after 25 s); the person
// at the window hears why well before that. A call that goes on after the limit still
// ends, and what it read stays cached (config/secret_store.hpp), so asking again after
// unlocking answers at once.
inline constexpr std::chrono::seconds kKeyringLimit{10};
inline constexpr std::string_view kKeyringSilent = "the keyring did not answer: is it locked?";

struct BlockingRoles {
  // Host-network commands (routes, addresses, NAT, resolver files, the packet device): one
  // thread, so that they run in the order they were handed over.
  BlockingPool host_network{1};
  // File reads and writes and other short local work (settings, profiles).
  BlockingPool files{2};
  // Keyring calls, apart from the files: a keyring that does not answer holds only the
  // commands that need a secret. A call whose command gave up before it started is dropped.
  BlockingPool keyring{2, BlockingPool::Abandoned::kSkip};
  std::chrono::milliseconds keyring_limit = kKeyringLimit;  // shorter only in tests
  // Scans of the process table.
  BlockingPool process_scans{1};
};

// Runs `work`, which needs the keyring and answers a Result, on the keyring's threads; after
// the roles' keyring limit the caller gets kKeyringSilent instead.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_with_keyring(BlockingRoles& roles, F work) {
  auto running = roles.keyring.run_within(roles.keyring_limit, std::move(work));
  auto answered = co_await std::move(running);
  if (!answered) co_return Error{std::string(kKeyringSilent)};
  co_return std::move(*answered);
}

// The process-wide roles, for callers that were given none (tools, tests); built on first use
// and never destroyed, since detached work may still run at exit.
BlockingRoles& process_blocking_roles();

}  // namespace tarnwick_core::runtime

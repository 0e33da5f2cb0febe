// The blocking work of a process, split by role, each role on threads of its own: a slow job
// of one role never delays a job of another. Nothing here waits on the network: requests
// to servers hold no thread at all (tls/curl_transfers.hpp), and name lookups and pings each
// run on a thread of their own (run_on_own_thread), so a command answered from local state
// never queues behind a server that does not answer. Password checks have a pool of their own
// in the gateway (reverse_proxy/state.hpp).
#pragma once

#include "runtime/blocking_pool.hpp"

namespace tarnwick_core::runtime {

struct BlockingRoles {
  // Host-network commands (routes, addresses, NAT, resolver files, the packet device): one
  // thread, so that they run in the order they were handed over.
  BlockingPool host_network{1};
  // Keystore calls, file reads and writes, and other short local work.
  BlockingPool keystore_files{2};
  // Scans of the process table.
  BlockingPool process_scans{1};
};

// The process-wide roles, for callers that were given none (tools, tests); built on first use
// and never destroyed, since detached work may still run at exit.
BlockingRoles& process_blocking_roles();

}  // namespace tarnwick_core::runtime

// The session's sending half as the tests see it: each message's JSON text, in order, and a
// switch that makes the next send fail.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config_agent/dispatch.hpp"
#include "control_msg/client_msg.hpp"

namespace tarnwick_test {

class RecordingSender final : public tarnwick_core::MessageSender {
 public:
  std::vector<std::string> sent;
  std::string fail_next;  // when not empty: the next send fails with this text

  boost::asio::awaitable<tarnwick_core::Result<void>> send(
      const tarnwick_core::ClientMsg& message) override {
    if (!fail_next.empty()) co_return tarnwick_core::Error{std::exchange(fail_next, {})};
    sent.push_back(tarnwick_core::serialize_client_msg(message));
    co_return tarnwick_core::Result<void>{};
  }
};

}  // namespace tarnwick_test

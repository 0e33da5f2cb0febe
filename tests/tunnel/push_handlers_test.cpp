#include "tunnel/push_handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config_agent/recording_sender.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// dns_config pushes through the dispatch into a run whose resolver folder is a scratch
// folder: whether a push started a resolver-file reconcile shows in files written again
// after the test removed them.
class DnsConfigPush : public ::testing::Test {
 protected:
  DnsConfigPush() {
    run_->tunnel_address = asio::ip::make_address_v4("100.64.0.5");
    run_->dns_state = std::make_shared<dataplane::RwCell<DnsState>>();
    run_->resolver_lock = std::make_shared<ResolverLock>();
    run_->resolver_dir = dir_.path();
  }

  // Dispatches the push and runs until everything it started has ended.
  void push(DnsConfig config) {
    DispatchContext context{handlers_, applied_, "", private_key_, state_, sender_, {}, {}, log_};
    tarnwick_test::run_to_end(ioc_, dispatch_push(ServerPush{std::move(config)}, context));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void remove_files() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
  }

  asio::io_context ioc_;
  tarnwick_test::TempDir dir_;
  runtime::BlockingPool pool_{1};
  std::shared_ptr<RunningTunnel> run_ = std::make_shared<RunningTunnel>();
  TunnelPushHandlers handlers_{run_, ioc_.get_executor(), pool_, nullptr};
  AppliedPeerKeys applied_;
  crypto::SecretBytes<32> private_key_;
  ControlSessionState state_;
  tarnwick_test::RecordingSender sender_;
  LogSink log_ = [](std::string_view) {};
};

TEST_F(DnsConfigPush, TheSameContentAgainStartsNoResolverSync) {
  const DnsConfig first{
      {{"nas.home", "10.0.0.7"}, {"printer.home", "10.0.0.8"}},
      {{{"10.0.0.53"}, {"corp.example", "lab.example"}}, {{"10.0.0.54"}, {"ops.example"}}}};
  push(first);
  const std::vector<std::string> written = files();
  EXPECT_EQ(written, (std::vector<std::string>{"corp.example", "lab.example", "mesh", "nas.home",
                                               "ops.example", "printer.home"}));

  // The same content, the records in another order: nothing is written again.
  remove_files();
  DnsConfig same = first;
  std::swap(same.records[0], same.records[1]);
  push(same);
  EXPECT_TRUE(files().empty());

  // The nameserver entries in another order, and the domains inside one: each is a change.
  DnsConfig reordered = first;
  std::swap(reordered.nameservers[0], reordered.nameservers[1]);
  push(reordered);
  EXPECT_EQ(files(), written);
  remove_files();
  DnsConfig domains = reordered;
  std::swap(domains.nameservers[1].domains[0], domains.nameservers[1].domains[1]);
  push(domains);
  EXPECT_EQ(files(), written);
}

}  // namespace
}  // namespace tarnwick_core::tunnel

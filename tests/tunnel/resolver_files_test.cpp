#include "tunnel/resolver_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

const asio::ip::address_v4 kTunnel = asio::ip::make_address_v4("100.64.0.5");
const std::string kOwn =
    "# managed by Tarnwick - removed when the tunnel stops\nnameserver 100.64.0.5\n";

TEST(ResolverNames, Validity) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"mesh", true},      {"corp.example", true},        {"a-1.b2", true},
      {"", false},         {"Corp.example", false},       {"under_score.example", false},
      {".leading", false}, {"trailing.", false},          {"sp ace", false},
      {"../etc", false},   {std::string(253, 'a'), true}, {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_resolver_name(c.name), c.valid) << c.name;
}

TEST(ResolverNames, WantedOrderDropsRepeatsAndInvalidNames) {
  DnsState dns;
  dns.nameservers = {{{"zeta.example", "under_score.example", "mesh"}, {kTunnel}},
                     {{"alpha.example", "zeta.example"}, {kTunnel}}};
  dns.records = {{"nas.home", kTunnel}, {"alpha.example", kTunnel}, {".bad", kTunnel}};
  EXPECT_THAT(wanted_resolver_names(dns),
              ElementsAre("mesh", "alpha.example", "zeta.example", "alpha.example", "nas.home"));
  EXPECT_THAT(wanted_resolver_names(DnsState{}), ElementsAre("mesh"));
}

// Thousands of pushed names make at most kMaxResolverFiles files; what was refused or left out
// is counted for the sync's lines.
TEST(ResolverNames, AtMostTheLimitOfFilesWithTheRestCounted) {
  DnsState dns;
  DnsNameservers many{{}, {kTunnel}};
  for (int i = 0; i < 5000; ++i) many.domains.push_back(fmt::format("d{:04}.example", i));
  many.domains.push_back("Bad_Name");
  dns.nameservers = {many};
  dns.records = {{"nas.home", kTunnel}};
  const ResolverNames names = resolver_names(dns);
  ASSERT_EQ(names.wanted.size(), kMaxResolverFiles);
  EXPECT_EQ(names.wanted.front(), "mesh");
  EXPECT_EQ(names.wanted.back(), fmt::format("d{:04}.example", kMaxResolverFiles - 2));
  EXPECT_EQ(names.refused, 1u);
  EXPECT_EQ(names.left_out, 5000 - (kMaxResolverFiles - 1) + 1);
}

class ResolverSyncTest : public ::testing::Test {
 protected:
  void sync(const DnsState& state, fs::path dir = {}) {
    dns_->value = state;
    run(sync_resolver_files(ResolverSync{dir.empty() ? dir_.path() : dir,
                                         kTunnel,
                                         dns_,
                                         lock_,
                                         nullptr,
                                         [this](std::string_view l) { lines_.emplace_back(l); },
                                         {},
                                         nullptr}));
  }
  void run(asio::awaitable<void> body) { tarnwick_test::run_to_end(ioc_, std::move(body)); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() / name) << content;
  }
  std::string read(const std::string& name) { return tarnwick_test::read_file(dir_.path() / name); }
  std::string summary(const std::string& names) const {
    return "[tarnwick] " + dir_.path().string() + ": " + names + " -> 100.64.0.5";
  }

  asio::io_context ioc_;
  tarnwick_test::TempDir dir_;
  std::shared_ptr<dataplane::RwCell<DnsState>> dns_ =
      std::make_shared<dataplane::RwCell<DnsState>>();
  std::shared_ptr<ResolverLock> lock_ = std::make_shared<ResolverLock>();
  Lines lines_;
};

TEST_F(ResolverSyncTest, WritesWantedFilesAndLeavesForeignOnes) {
  write("mesh", "nameserver 192.0.2.1\n");           // foreign, but "mesh" is always ours
  write("corp.example", "nameserver 192.0.2.53\n");  // foreign with a wanted name
  write("old.example", std::string(kOwn));           // ours, no longer wanted
  write("marker.example", "# managed by Tarnwick - removed when the tunnel stops and more\n");
  write("other.example", "search example\n");  // foreign, not wanted
  DnsState dns;
  dns.nameservers = {{{"corp.example", "lab.example"}, {kTunnel}}};
  sync(dns);

  EXPECT_EQ(read("mesh"), kOwn);
  EXPECT_EQ(read("lab.example"), kOwn);
  EXPECT_EQ(read("corp.example"), "nameserver 192.0.2.53\n");
  EXPECT_EQ(read("other.example"), "search example\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "old.example"));
  EXPECT_FALSE(fs::exists(dir_.path() / "marker.example"));  // the beginning is what counts
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] " + (dir_.path() / "corp.example").string() +
                                      " exists and is not Tarnwick's - leaving it; corp.example "
                                      "is not routed to the mesh",
                                  summary("mesh, corp.example, lab.example")));

  // Teardown removes ours, leaves the rest, and a reconcile queued behind it writes nothing.
  run(close_and_remove_resolver_files(*lock_, dir_.path(), {}));
  EXPECT_FALSE(fs::exists(dir_.path() / "mesh"));
  EXPECT_FALSE(fs::exists(dir_.path() / "lab.example"));
  EXPECT_TRUE(fs::exists(dir_.path() / "corp.example"));
  EXPECT_TRUE(fs::exists(dir_.path() / "other.example"));
  lines_.clear();
  sync(dns);
  EXPECT_FALSE(fs::exists(dir_.path() / "mesh"));
  EXPECT_TRUE(lines_.empty());
}

// Whoever can write the resolver folder must not be able to make the tunnel write, truncate
// or remove a file elsewhere through a link named like one of ours.
TEST_F(ResolverSyncTest, LinksUnderOurNamesAreReplacedOrLeftNeverFollowed) {
  tarnwick_test::TempDir outside;
  const fs::path precious = outside.path() / "precious";
  const fs::path marked = outside.path() / "marked";
  std::ofstream(precious) << "keep me\n";
  std::ofstream(marked) << kOwn;
  fs::create_symlink(precious, dir_.path() / "mesh");
  fs::create_symlink(marked, dir_.path() / "lab.example");
  fs::create_symlink(marked, dir_.path() / "old.example");
  DnsState dns;
  dns.nameservers = {{{"lab.example"}, {kTunnel}}};
  sync(dns);

  EXPECT_EQ(tarnwick_test::read_file(precious), "keep me\n");
  EXPECT_EQ(tarnwick_test::read_file(marked), kOwn);
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "mesh"));
  EXPECT_EQ(read("mesh"), kOwn);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "lab.example"));  // not ours: left, with its line
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "old.example"));
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] " + (dir_.path() / "lab.example").string() +
                                      " exists and is not Tarnwick's - leaving it; lab.example "
                                      "is not routed to the mesh",
                                  summary("mesh, lab.example")));

  run(close_and_remove_resolver_files(*lock_, dir_.path(), {}));
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::exists(marked));
}

TEST_F(ResolverSyncTest, DirectoryThatCannotBeMadeEndsTheReconcile) {
  write("blocker", "a file where the directory should be");
  sync(DnsState{}, dir_.path() / "blocker" / "resolver");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0],
              ::testing::StartsWith("[tarnwick] failed to create " +
                                    (dir_.path() / "blocker" / "resolver").string() + ": "));
}

}  // namespace
}  // namespace tarnwick_core::tunnel

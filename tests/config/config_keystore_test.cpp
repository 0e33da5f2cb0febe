// The device configuration against the real keyring (run through scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/secret_store.hpp"
#include "config/tunnel_config.hpp"
#include "support/keyring.hpp"
#include "support/netns_lab.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace tarnwick_core {
namespace {

using tarnwick_test::TempDir;

TunnelConfig enrolled() {
  TunnelConfig c;
  c.private_key_b64 = generate_keypair().private_key_b64;
  c.device_token = "tok-" + c.private_key_b64.substr(0, 8);
  c.tunnel_address = "100.64.0.9";
  c.tunnel_prefix = 10;
  c.server_url = "https://coord.test";
  c.device_id = "dev-9";
  return c;
}

// The seven keys of the written form, in order, then the fingerprint of the secrets.
void expect_written_form(const std::string& text, const TunnelConfig& c) {
  const std::string seven = write_tunnel_config(c);
  ASSERT_GT(text.size(), seven.size());
  EXPECT_EQ(text.substr(0, seven.size() - 2), seven.substr(0, seven.size() - 2));
  const auto object = boost::json::parse(text).as_object();
  EXPECT_EQ(object.size(), 8u);
  ASSERT_TRUE(object.contains("secrets_fingerprint"));
  EXPECT_EQ(object.at("secrets_fingerprint").as_string().size(), 32u);
}

// What a load in a fresh process finds: "SERVER_URL KEY TOKEN", or "none".
std::string load_fresh(const std::filesystem::path& folder) {
  const auto out = folder.parent_path() / (folder.filename().string() + "-load.out");
  tarnwick_test::Child loader({TARNWICK_SAVE_LOOP_HELPER, "load", folder.string()}, out);
  const int status = loader.wait();
  std::string text = tarnwick_test::read_file(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return status == 0 ? text : "failed: " + text;
}

// The key the helper's save n stores.
std::string key_of(unsigned long n) {
  std::array<std::uint8_t, 32> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>((n >> (8 * i)) & 0xff);
  return base64_encode(raw);
}

TEST(ConfigKeystore, SaveThenLoadRoundTripsBothSecrets) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  ASSERT_TRUE(save_config(dir.path(), c).ok());

  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, c);

  // config.json holds the seven keys of the written form and the secrets' fingerprint,
  // pretty, no secrets.
  std::string text = read_file(config_file_path(dir.path())).value();
  expect_written_form(text, c);
  EXPECT_EQ(text.find(c.private_key_b64), std::string::npos);
  EXPECT_EQ(text.find(*c.device_token), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // The keystore entry is a plain Secret Service item that other tools find.
  std::string id = read_file(dir / "install_id").value();
  EXPECT_EQ(tarnwick_test::secret_tool_lookup(id + ":private_key"),
            std::make_pair(0, c.private_key_b64));
  EXPECT_EQ(tarnwick_test::secret_tool_lookup(id + ":device_token"),
            std::make_pair(0, *c.device_token));
  // The copy a save keeps while it runs is gone once it has finished.
  EXPECT_NE(tarnwick_test::secret_tool_lookup(id + ":private_key_previous").first, 0);
  EXPECT_NE(tarnwick_test::secret_tool_lookup(id + ":device_token_previous").first, 0);
  // No temporary file of the atomic write is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(ConfigKeystore, SavingWithoutSecretsKeepsTheStoredOnes) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  ASSERT_TRUE(save_config(dir.path(), c).ok());
  TunnelConfig public_part = c;
  public_part.private_key_b64.clear();
  public_part.device_token.reset();
  public_part.listen_port = 41000;
  ASSERT_TRUE(save_config(dir.path(), public_part).ok());

  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->private_key_b64, c.private_key_b64);
  EXPECT_EQ((*loaded)->device_token, c.device_token);
  EXPECT_EQ((*loaded)->listen_port, 41000);
}

TEST(ConfigKeystore, SecretsLeftInConfigJsonAreMovedOnLoad) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  std::ofstream(config_file_path(dir.path()))
      << R"({"private_key_b64":")" << c.private_key_b64 << R"(","listen_port":51820,)"
      << R"("tunnel_address":"100.64.0.9","tunnel_prefix":10,"server_url":"https://coord.test",)"
      << R"("device_id":"dev-9","device_token":")" << *c.device_token
      << R"(","stun_port":8788,"auto_connect":true})";

  auto first = load_config(dir.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(**first, c);
  expect_written_form(read_file(config_file_path(dir.path())).value(), c);

  auto second = load_config(dir.path());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, c);
}

TEST(ConfigKeystore, EmptyObjectLoadsDefaultsAndMissingFileLoadsNone) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  auto none = load_config(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  std::ofstream(config_file_path(dir.path())) << "{}";
  auto defaults = load_config(dir.path());
  ASSERT_TRUE(defaults.ok() && defaults->has_value()) << (defaults ? "" : defaults.error());
  EXPECT_EQ(**defaults, TunnelConfig{});
}

// A save that was cut short after it stored the new secrets, but before config.json: the
// load pairs config.json with the secrets it was written with, and the next save starts from
// them. Also files of an earlier crash are cleaned up.
TEST(ConfigKeystore, ASaveCutShortBeforeConfigJsonLoadsTheFinishedOne) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig first = enrolled();
  ASSERT_TRUE(save_config(dir.path(), first).ok());
  const std::string id = read_file(dir / "install_id").value();
  // What the cut-short save had done: the old pair kept, the new pair stored. Written as the
  // program writes its entries: an item stored by another tool carries other attributes and
  // would stand beside the program's own instead of replacing it.
  const auto keystore = keystore_secret_store(id);
  const TunnelConfig second = enrolled();
  ASSERT_TRUE(keystore->set("private_key_previous", first.private_key_b64).ok());
  ASSERT_TRUE(keystore->set("device_token_previous", *first.device_token).ok());
  ASSERT_TRUE(keystore->set("private_key", second.private_key_b64).ok());
  ASSERT_TRUE(keystore->set("device_token", *second.device_token).ok());
  std::ofstream(dir / "config.json.tmp-left") << "half";

  const std::string first_pair =
      fmt::format("{} {} {}", first.server_url, first.private_key_b64, *first.device_token);
  EXPECT_EQ(load_fresh(dir.path()), first_pair);

  TunnelConfig public_part = first;
  public_part.private_key_b64.clear();
  public_part.device_token.reset();
  ASSERT_TRUE(save_config(dir.path(), public_part).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp-left"));
  EXPECT_EQ(load_fresh(dir.path()), first_pair);
}

TEST(ConfigKeystore, AnUnparseableConfigIsKeptAsideBeforeStartingFresh) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  std::ofstream(config_file_path(dir.path())) << "{\"listen_port\": \"damaged";
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(std::filesystem::exists(config_file_path(dir.path())));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with("config.json.damaged-")) continue;
    ++kept;
    EXPECT_EQ(read_file(e.path()).value(), "{\"listen_port\": \"damaged");
  }
  EXPECT_EQ(kept, 1);
  // A second damaged file does not replace the first one kept.
  std::ofstream(config_file_path(dir.path())) << "[";
  ASSERT_TRUE(load_config(dir.path()).ok());
  kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    kept += e.path().filename().string().starts_with("config.json.damaged-") ? 1 : 0;
  EXPECT_EQ(kept, 2);
}

// The first line a child writes to the pipe read as `fd`, or why none came.
// A hang guard only: a slow machine just makes the line come later.
std::string first_line(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 120'000) != 1) return "no line within two minutes";
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return "the saver ended without a line";
  const std::string text(buffer, static_cast<std::size_t>(n));
  return text.substr(0, text.find('\n'));
}

// Runs `count` kill rounds on the configuration folder `folder`: a child saves configurations
// in a loop and is killed a random while after its first finished save, then a load in a fresh
// process must find config.json and both secrets of one save. Saves are numbered from `first`
// on (save n carries n in its server address, key and token). Empty, or what went wrong.
std::string kill_rounds(const std::filesystem::path& folder, const std::filesystem::path& fifo,
                        int count, unsigned long first, unsigned seed) {
  std::mt19937 random(seed);
  for (int round = 0; round < count; ++round) {
    const std::string where = fmt::format("{} round {}: ", folder.filename().string(), round);
    {
      // The reading end is open before the child opens the writing end, so neither blocks.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return where + "the pipe did not open";
      tarnwick_test::Child saver({TARNWICK_SAVE_LOOP_HELPER, "save", folder.string(),
                                  std::to_string(first + round * 100000UL)},
                                 fifo);
      if (!saver.started()) {
        ::close(fd);
        return where + "the saver did not start";
      }
      const std::string line = first_line(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      ::kill(saver.pid(), SIGKILL);
      saver.wait();
      ::close(fd);
      if (!line.starts_with("saved ")) return where + line;
    }
    std::istringstream out(load_fresh(folder));
    std::string url, key, token;
    out >> url >> key >> token;
    if (url == "none") return where + "nothing saved";
    // Save n: "https://s{n}.test", key_of(n), token "n".
    if (url != fmt::format("https://s{}.test", token) || key != key_of(std::stoul(token)))
      return where + "two saves mixed: " + out.str();
  }
  return {};
}

// A child saves configurations in a loop and is killed at random moments; a load in a fresh
// process (no cache of the secrets) must then find config.json and both secrets of one save.
// Each kill comes a random while after the child's first finished save, not a random while
// after its start: on a slow machine a kill timed from the start can land before anything was
// ever saved, and the rounds then check nothing. 150 rounds, 30 under the sanitizers. A round
// mostly waits (for a process to start, for the keyring to answer), so three folders, each
// with its own secrets in the keyring, take their rounds side by side.
TEST(ConfigKeystore, KillsDuringSavesNeverMixTwoSaves) {
  TARNWICK_REQUIRE_KEYRING();
  constexpr int kLanes = 3;
  const int total = tarnwick_test::rounds(150);
  TempDir dir;
  std::random_device seeds;
  std::vector<std::string> failures(kLanes);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    const auto folder = dir / fmt::format("lane{}", lane);
    const auto fifo = dir / fmt::format("saves{}", lane);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int count = total / kLanes + (lane < total % kLanes ? 1 : 0);
    lanes.emplace_back([&failures, lane, folder, fifo, count, seed = seeds()] {
      failures[lane] = kill_rounds(folder, fifo, count, lane * 100'000'000UL, seed);
    });
  }
  for (auto& lane : lanes) lane.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tarnwick_core

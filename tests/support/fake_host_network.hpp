// A host that records what the route, exit-node and translation code asks of it instead of
// doing it ("forwarding 1" for the switch). Commands succeed unless listed in `failures`; the
// routing tool's default-route output, interface indexes and name lookups are whatever the test
// puts in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "underlay/host_network.hpp"

namespace tarnwick_test {

class FakeHostNetwork final : public tarnwick_core::underlay::HostNetwork {
 public:
  // "ip -4 route add 10.20.0.0/16 dev utun7", "bind eth0", "unbind", "lookup relay.example".
  std::vector<std::string> commands;
  std::vector<std::string> logs;
  std::map<std::string, std::string> failures;  // command text -> its error text
  std::optional<std::string> bind_failure;
  std::string default_route_output = "[]";
  // The standard output of other commands that are read, by command text; the routing tool's
  // default-route output for any command not listed.
  std::map<std::string, std::string> outputs;
  std::map<std::string, unsigned, std::less<>> indexes;
  std::map<std::string, boost::asio::ip::address_v4> names;
  // Standard input of each run_with_input call, in order.
  std::vector<std::string> inputs;
  // nftables tables of family ip as `nft` keeps them: name -> comment ("" for none). `nft -f -`
  // makes the table its script declares first (an existing one keeps its comment), `nft
  // delete table ip NAME` removes one, and the two listings are answered from it.
  std::map<std::string, std::string> nft_tables;
  // What the forwarding switch reads; none: it cannot be read.
  std::optional<std::string> forwarding = "0\n";

  boost::asio::awaitable<tarnwick_core::Result<void>> run(std::string program,
                                                          std::vector<std::string> args) override {
    const std::string text = command_text(program, args);
    commands.push_back(text);
    if (auto it = failures.find(text); it != failures.end()) {
      co_return tarnwick_core::Error{it->second};
    }
    if (program == kNft && args.size() == 4 && args[0] == "delete" && args[2] == "ip") {
      if (nft_tables.erase(args[3]) == 0) {
        co_return tarnwick_core::fail("Error: No such file or directory");
      }
    }
    co_return tarnwick_core::Result<void>{};
  }

  boost::asio::awaitable<tarnwick_core::Result<std::string>> output(
      std::string program, std::vector<std::string> args) override {
    const std::string text = command_text(program, args);
    commands.push_back(text);
    if (auto it = failures.find(text); it != failures.end()) {
      co_return tarnwick_core::Error{it->second};
    }
    if (auto it = outputs.find(text); it != outputs.end()) co_return it->second;
    if (program == kNft && args == std::vector<std::string>{"list", "tables", "ip"}) {
      std::string listing;
      for (const auto& [name, comment] : nft_tables) listing += "table ip " + name + "\n";
      co_return listing;
    }
    if (program == kNft && args.size() == 5 && args[0] == "-t") {
      const auto it = nft_tables.find(args[4]);
      if (it == nft_tables.end()) co_return tarnwick_core::fail("Error: No such file or directory");
      std::string listing = "table ip " + it->first + " {\n";
      if (!it->second.empty()) listing += "\tcomment \"" + it->second + "\"\n";
      co_return listing + "}\n";
    }
    co_return default_route_output;
  }

  boost::asio::awaitable<tarnwick_core::Result<std::string>> run_with_input(
      std::string program, std::vector<std::string> args, std::string input) override {
    if (program == "/usr/sbin/ip" && args == std::vector<std::string>{"-force", "-batch", "-"}) {
      co_return run_ip_batch(input);
    }
    const std::string text = command_text(program, args);
    commands.push_back(text);
    inputs.push_back(input);
    if (auto it = failures.find(text); it != failures.end()) {
      co_return tarnwick_core::Error{it->second};
    }
    if (program == kNft) load_nft_table(input);
    co_return std::string();
  }

  boost::asio::awaitable<tarnwick_core::Result<std::string>> ip_forwarding() override {
    if (!forwarding) co_return tarnwick_core::fail("forwarding switch unreadable");
    co_return *forwarding;
  }

  boost::asio::awaitable<tarnwick_core::Result<void>> set_ip_forwarding(bool on) override {
    const std::string text = on ? "forwarding 1" : "forwarding 0";
    commands.push_back(text);
    if (auto it = failures.find(text); it != failures.end()) {
      co_return tarnwick_core::Error{it->second};
    }
    forwarding = on ? "1\n" : "0\n";
    co_return tarnwick_core::Result<void>{};
  }

  tarnwick_core::Result<unsigned> interface_index(std::string_view name) override {
    if (name.find('\0') != std::string_view::npos) {
      return tarnwick_core::fail("Invalid interface name");
    }
    if (auto it = indexes.find(name); it != indexes.end()) return it->second;
    return tarnwick_core::fail("No such device");
  }

  bool has_interface(unsigned index) override {
    for (const auto& [name, i] : indexes) {
      if (i == index) return true;
    }
    return false;
  }

  tarnwick_core::Result<void> bind_to_device(const tarnwick_core::underlay::UnderlaySocket&,
                                             std::string_view name) override {
    commands.push_back(name.empty() ? std::string("unbind") : "bind " + std::string(name));
    if (bind_failure) return tarnwick_core::Error{*bind_failure};
    return {};
  }

  boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> lookup_ipv4(
      std::string host) override {
    commands.push_back("lookup " + host);
    if (auto it = names.find(host); it != names.end()) co_return it->second;
    co_return std::nullopt;
  }

  void log(std::string_view line) override { logs.emplace_back(line); }

  // What the journal was told, in order: "+ " and the change before it is made, "- " and the
  // change once it was undone.
  std::vector<std::string> journal;
  void before_changes(std::span<const tarnwick_core::underlay::HostChange> changes) override {
    for (const auto& change : changes) journal.push_back("+ " + describe(change));
  }
  void changes_undone(std::span<const tarnwick_core::underlay::HostChange> changes) override {
    for (const auto& change : changes) journal.push_back("- " + describe(change));
  }

  // `ip -force -batch -` as the tool runs it: each line on its own, recorded in `commands` as
  // the single command with the family option the tool reads off the prefix ("ip -4 route add
  // 10.20.0.0/16 dev utun7"); a line listed in `failures` writes its error and "Command failed
  // -:N" to standard error, and the others still run.
  std::vector<std::string> batches;
  // When set, the batch tool does not run at all and fails with this text.
  std::optional<std::string> batch_failure;

  tarnwick_core::Result<std::string> run_ip_batch(const std::string& input) {
    batches.push_back(input);
    if (batch_failure) return tarnwick_core::Error{*batch_failure};
    std::string errors;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < input.size()) {
      const std::size_t end = input.find('\n', start);
      const std::string line = input.substr(start, end - start);
      start = end == std::string::npos ? input.size() : end + 1;
      ++number;
      const std::string prefix = line.substr(line.find(' ', line.find(' ') + 1) + 1);
      const bool v6 = prefix.substr(0, prefix.find(' ')).find(':') != std::string::npos;
      const std::string text = std::string(v6 ? "ip -6 " : "ip -4 ") + line;
      commands.push_back(text);
      if (auto it = failures.find(text); it != failures.end()) {
        errors += it->second + "\nCommand failed -:" + std::to_string(number) + "\n";
      }
    }
    if (errors.empty()) return std::string();
    errors.pop_back();
    return tarnwick_core::Error{errors};
  }

  void clear() {
    commands.clear();
    logs.clear();
    batches.clear();
    journal.clear();
  }

 private:
  static constexpr const char* kNft = "/usr/sbin/nft";

  // "table ip NAME" (or "table ip NAME {") first, and a "comment \"...\"" line; a script that
  // deletes the table in between makes it afresh, otherwise an existing one keeps its comment.
  void load_nft_table(const std::string& script) {
    const std::string head = "table ip ";
    if (script.rfind(head, 0) != 0) return;
    const std::size_t end = script.find_first_of(" \n", head.size());
    const std::string name = script.substr(head.size(), end - head.size());
    std::string comment;
    const std::string mark = "\tcomment \"";
    if (const std::size_t at = script.find(mark); at != std::string::npos) {
      const std::size_t from = at + mark.size();
      comment = script.substr(from, script.find('"', from) - from);
    }
    if (script.find("\ndelete table ip " + name + "\n") != std::string::npos) {
      nft_tables.insert_or_assign(name, comment);
    } else {
      nft_tables.emplace(name, comment);
    }
  }

  static std::string command_text(const std::string& program,
                                  const std::vector<std::string>& args) {
    std::string text = program == "/usr/sbin/ip" ? "ip" : program;
    for (const auto& a : args) text += " " + a;
    return text;
  }
};

}  // namespace tarnwick_test

#include "resolver/host_sources.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnwick_core::resolver {

namespace {

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool HostSources::has_other_source() const {
  return std::any_of(order.begin(), order.end(),
                     [](const std::string& s) { return s != "files" && s != "dns"; });
}

bool HostSources::has_mdns() const {
  return std::any_of(order.begin(), order.end(),
                     [](const std::string& s) { return s.starts_with("mdns"); });
}

HostSources parse_host_sources(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || lower_text(word) != "hosts:") continue;
    HostSources sources;
    bool in_action = false;
    while (words >> word) {
      // "[NOTFOUND=return]" and the like, possibly split over several words.
      if (word.starts_with('[')) in_action = true;
      if (!in_action) sources.order.push_back(lower_text(word));
      if (word.ends_with(']')) in_action = false;
    }
    if (!sources.order.empty()) return sources;
  }
  return HostSources{{"files", "dns"}};
}

HostSources read_host_sources(const std::string& path) {
  std::ifstream file(path);
  if (!file) return HostSources{{"files", "dns"}};
  std::ostringstream text;
  text << file.rdbuf();
  return parse_host_sources(text.str());
}

namespace {

void take_retry_words(std::istringstream& words, RetryOptions& options) {
  std::string word;
  while (words >> word) {
    int value = 0;
    if (word.starts_with("timeout:")) {
      if (std::sscanf(word.c_str() + 8, "%d", &value) == 1 && value >= 0)
        options.timeout_ms = std::min(value, 30) * 1000;
    } else if (word.starts_with("attempts:")) {
      if (std::sscanf(word.c_str() + 9, "%d", &value) == 1 && value >= 1)
        options.attempts = std::min(value, 5);
    }
  }
}

}  // namespace

RetryOptions parse_retry_options(std::string_view resolv_conf, std::string_view res_options) {
  RetryOptions options;
  std::istringstream lines{std::string(resolv_conf)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    if (words >> word && word == "options") take_retry_words(words, options);
  }
  std::istringstream env{std::string(res_options)};
  take_retry_words(env, options);
  // A time-out of 0 is taken as the C library takes it: the smallest it allows.
  if (options.timeout_ms && *options.timeout_ms == 0) options.timeout_ms = 1000;
  return options;
}

RetryOptions read_retry_options(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  const char* env = std::getenv("RES_OPTIONS");
  return parse_retry_options(text.str(), env ? env : "");
}

bool is_mdns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() < 6) return false;
  return lower_text(name.substr(name.size() - 6)) == ".local";
}

}  // namespace tarnwick_core::resolver

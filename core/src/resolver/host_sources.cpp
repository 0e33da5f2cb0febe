#include "resolver/host_sources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "util/ip_network.hpp"

namespace tarnwick_core::resolver {

namespace ip = boost::asio::ip;

namespace {

// ASCII only, as the C library compares host names; no locale lookup per byte (a block list's
// hosts file is megabytes).
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of `line` up to a '#', split at white space.
std::vector<std::string_view> words_of(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The C library's names of statuses and actions, in any case.
bool named(std::string_view word, std::string_view name) {
  return word.size() == name.size() && lower_text(word) == lower_text(name);
}

std::optional<SourceStatus> status_named(std::string_view word) {
  if (named(word, "success")) return SourceStatus::kSuccess;
  if (named(word, "notfound")) return SourceStatus::kNotFound;
  if (named(word, "unavail")) return SourceStatus::kUnavail;
  if (named(word, "tryagain")) return SourceStatus::kTryAgain;
  return std::nullopt;
}

std::optional<SourceAction> action_named(std::string_view word) {
  if (named(word, "return")) return SourceAction::kReturn;
  if (named(word, "continue")) return SourceAction::kContinue;
  if (named(word, "merge")) return SourceAction::kMerge;
  return std::nullopt;
}

// A line's sources as the C library reads them: `source ["[" ("!"? STATUS "=" action)+ "]"]`
// repeated. None when it cannot be read (an unknown status or action, a bracket left open or
// empty): the C library then takes no line of the file.
std::optional<std::vector<HostSource>> sources_of(std::string_view line) {
  std::vector<HostSource> sources;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && is_space(line[i])) ++i;
  };
  const auto word_until = [&](std::string_view stops) {
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]) && stops.find(line[i]) == std::string_view::npos)
      ++i;
    return line.substr(start, i - start);
  };
  for (;;) {
    skip_space();
    if (i >= line.size()) return sources;
    const std::string_view name = word_until("[");
    // A bracket where a source's name should be ends the line's sources.
    if (name.empty()) return sources;
    HostSource source{std::string(name)};
    skip_space();
    if (i < line.size() && line[i] == '[') {
      ++i;
      skip_space();
      do {
        const bool negated = i < line.size() && line[i] == '!';
        if (negated) ++i;
        const auto status = status_named(word_until("=]"));
        if (!status) return std::nullopt;
        skip_space();
        if (i >= line.size() || line[i] != '=') return std::nullopt;
        ++i;
        skip_space();
        const auto action = action_named(word_until("=]"));
        if (!action) return std::nullopt;
        if (negated) {
          const SourceAction kept = source.after(*status);
          source.on.fill(*action);
          source.on[static_cast<int>(*status)] = kept;
        } else {
          source.on[static_cast<int>(*status)] = *action;
        }
        skip_space();
      } while (i < line.size() && line[i] != ']');
      if (i >= line.size()) return std::nullopt;
      ++i;
    }
    sources.push_back(std::move(source));
  }
}

// The databases of the C library's nsswitch.conf, by their exact names: a line of one of them
// that cannot be read spoils the file, a line of any other is not read.
bool is_database(std::string_view name) {
  static constexpr std::string_view kDatabases[] = {
      "aliases",  "ethers", "group",     "gshadow",   "hosts", "initgroups", "netgroup",
      "networks", "passwd", "protocols", "publickey", "rpc",   "services",   "shadow"};
  return std::find(std::begin(kDatabases), std::end(kDatabases), name) != std::end(kDatabases);
}

}  // namespace

std::vector<std::string> HostSources::order() const {
  std::vector<std::string> names;
  for (const auto& source : sources) names.push_back(source.name);
  return names;
}

bool HostSources::has_other_source() const {
  return std::any_of(sources.begin(), sources.end(),
                     [](const HostSource& s) { return s.name != "files" && s.name != "dns"; });
}

bool HostSources::has_mdns() const {
  return std::any_of(sources.begin(), sources.end(),
                     [](const HostSource& s) { return s.name.starts_with("mdns"); });
}

HostSources parse_host_sources(std::string_view text) {
  std::optional<std::vector<HostSource>> hosts;
  bool spoiled = false;
  // Only whole lines: the C library stops at a last line without its newline, unread.
  while (!spoiled) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]) && line[i] != ':') ++i;
    // A name alone still counts (its newline ends it): an empty line of sources.
    if (i == start) continue;
    const std::string_view database = line.substr(start, i - start);
    while (i < line.size() && (is_space(line[i]) || line[i] == ':')) ++i;
    if (!is_database(database)) continue;
    auto sources = sources_of(line.substr(i));
    if (!sources) {
      spoiled = true;
    } else if (database == "hosts") {
      hosts = std::move(*sources);
    }
  }
  HostSources found;
  if (spoiled) return found;
  if (hosts) {
    found.sources = std::move(*hosts);
  } else {
    found.sources = {HostSource{"files"}, HostSource{"dns"}};
  }
  return found;
}

bool parse_host_conf_multi(std::string_view text) {
  bool multi = false;
  for_each_line(text, [&](std::string_view line) {
    const auto words = words_of(line);
    if (words.size() < 2 || !named(words[0], "multi")) return;
    const std::string value = lower_text(words[1]);
    if (value.starts_with("on")) multi = true;
    if (value.starts_with("off")) multi = false;
  });
  return multi;
}

namespace {

void take_retry_words(const std::vector<std::string_view>& words, RetryOptions& options) {
  for (const std::string_view word_view : words) {
    const std::string word(word_view);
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

std::vector<std::string_view> option_words(std::string_view line) {
  auto words = words_of(line);
  if (words.empty() || words.front() != "options") return {};
  words.erase(words.begin());
  return words;
}

}  // namespace

RetryOptions parse_retry_options(std::string_view resolv_conf, std::string_view res_options) {
  RetryOptions options;
  for_each_line(resolv_conf,
                [&](std::string_view line) { take_retry_words(option_words(line), options); });
  take_retry_words(words_of(res_options), options);
  // A time-out of 0 is taken as the C library takes it: the smallest it allows.
  if (options.timeout_ms && *options.timeout_ms == 0) options.timeout_ms = 1000;
  return options;
}

namespace {

// The C library's bounds: three name servers, six search domains, ndots up to 15.
constexpr std::size_t kMaxServers = 3;
constexpr std::size_t kMaxSearch = 6;
constexpr int kMaxNdots = 15;

void take_other_options(const std::vector<std::string_view>& words, ResolvConf& conf) {
  for (const std::string_view word : words) {
    int value = 0;
    if (word.starts_with("ndots:")) {
      const std::string digits(word.substr(6));
      if (std::sscanf(digits.c_str(), "%d", &value) == 1 && value >= 0)
        conf.ndots = std::min(value, kMaxNdots);
    } else if (word == "rotate") {
      conf.rotate = true;
    }
  }
}

std::vector<std::string> search_of(const std::vector<std::string_view>& domains) {
  std::vector<std::string> search;
  for (const auto domain : domains) {
    if (search.size() < kMaxSearch) search.emplace_back(domain);
  }
  return search;
}

}  // namespace

ResolvConf parse_resolv_conf(std::string_view text, std::string_view res_options,
                             const char* local_domain, std::string_view host_domain) {
  ResolvConf conf;
  bool search_given = false;
  for_each_line(text, [&](std::string_view line) {
    // resolv.conf's comments begin a line with '#' or ';'.
    if (const auto semi = line.find(';'); semi != std::string_view::npos)
      line = line.substr(0, semi);
    const auto words = words_of(line);
    if (words.empty()) return;
    if (words[0] == "nameserver" && words.size() >= 2) {
      boost::system::error_code ec;
      (void)ip::make_address(std::string(words[1]), ec);
      if (!ec && conf.servers.size() < kMaxServers) conf.servers.emplace_back(words[1]);
    } else if ((words[0] == "search" || words[0] == "domain") && words.size() >= 2) {
      // The last of "search" and "domain" wins, as the C library reads them.
      conf.search = words[0] == "domain" ? std::vector<std::string>{std::string(words[1])}
                                         : search_of({words.begin() + 1, words.end()});
      search_given = true;
    } else if (words[0] == "options") {
      take_other_options(option_words(line), conf);
    }
  });
  if (local_domain != nullptr) {
    conf.search = search_of(words_of(local_domain));
  } else if (!search_given && !host_domain.empty()) {
    conf.search = {std::string(host_domain)};
  }
  take_other_options(words_of(res_options), conf);
  conf.retry = parse_retry_options(text, res_options);
  return conf;
}

HostsFile::HostsFile() : text_(std::make_unique<std::string>()) {}

HostsFile HostsFile::parse(std::string_view text) {
  HostsFile file;
  *file.text_ = lower_text(text);
  const std::string_view lower = *file.text_;
  file.index_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t at = 0;
  // The next word of the line from `at`, as its offset and length; none at the line's end or
  // a comment.
  const auto next_word = [&](std::size_t& start, std::size_t& length) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size() || text[at] == '\n' || text[at] == '#') return false;
    start = at;
    while (at < text.size() && !is_space(text[at]) && text[at] != '\n' && text[at] != '#') ++at;
    length = at - start;
    return true;
  };
  while (at < text.size()) {
    std::size_t start = 0, length = 0;
    if (next_word(start, length) && length < 64) {
      // The address as written (a scope's interface name keeps its case).
      char written[64];
      std::memcpy(written, text.data() + start, length);
      written[length] = '\0';
      boost::system::error_code ec;
      // Each family's own reader: the general one tries IPv6 first, for every IPv4 line.
      const ip::address address = std::memchr(written, ':', length) != nullptr
                                      ? ip::address(ip::make_address_v6(written, ec))
                                      : ip::address(ip::make_address_v4(written, ec));
      while (!ec && next_word(start, length)) {
        file.index_[lower.substr(start, length)].push_back(address);
      }
    }
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (auto& [name, addresses] : file.index_) keep_first_of_each(addresses);
  return file;
}

std::span<const ip::address> HostsFile::find(std::string_view name) const {
  const auto it = index_.find(lower_text(name));
  if (it == index_.end()) return {};
  return {it->second.data(), it->second.size()};
}

bool is_mdns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() < 6) return false;
  return lower_text(name.substr(name.size() - 6)) == ".local";
}

}  // namespace tarnwick_core::resolver

#include "tls/answer_text.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tls/http_client.hpp"

namespace tarnwick_core::tls {

namespace {

constexpr std::size_t kMaxGist = 160;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

char first_visible(std::string_view body) {
  for (const char c : body)
    if (!blank(c) && c != '\xEF' && c != '\xBB' && c != '\xBF') return c;  // a BOM too
  return 0;
}

// The few entities error pages use; others stay as written, without their "&".
std::string decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&#160;", " "}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [name, value] : kNamed) {
        if (text.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Blanks folded to one space, control characters and angle brackets gone, trimmed.
std::string tidy(std::string_view text) {
  std::string out;
  for (const char c : decode_entities(text)) {
    if (c == '<' || c == '>') continue;
    const bool space = blank(c) || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F;
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The page's text with its tags, scripts, styles and comments left out, lines kept.
std::string markup_text(std::string_view page) {
  const std::string lower = lower_case(page);
  std::string out;
  std::size_t i = 0;
  while (i < page.size()) {
    if (page[i] != '<') {
      out += page[i++];
      continue;
    }
    std::string_view closing = ">";
    if (lower.compare(i, 4, "<!--") == 0) closing = "-->";
    if (lower.compare(i, 7, "<script") == 0) closing = "</script>";
    if (lower.compare(i, 6, "<style") == 0) closing = "</style>";
    if (lower.compare(i, 6, "<head>") == 0 || lower.compare(i, 6, "<head ") == 0)
      closing = "</head>";
    const std::size_t end = lower.find(closing, i);
    if (end == std::string::npos) break;
    i = end + closing.size();
    // Block elements end a line of text.
    out += '\n';
  }
  return out;
}

std::string first_line(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = tidy(text.substr(at, end - at));
    if (!line.empty()) return line;
    at = end + 1;
  }
  return {};
}

std::string page_title(std::string_view page) {
  const std::string lower = lower_case(page);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return {};
  const std::size_t start = lower.find('>', open);
  const std::size_t end = lower.find("</title", start == std::string::npos ? open : start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return tidy(page.substr(start + 1, end - start - 1));
}

// Up to the end of its first sentence, and at most kMaxGist characters, cut at a blank.
std::string one_sentence(std::string text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == '.' || text[i] == '!' || text[i] == '?') && text[i + 1] == ' ') {
      text.resize(i + 1);
      break;
    }
  }
  if (text.size() <= kMaxGist) return text;
  std::size_t cut = text.rfind(' ', kMaxGist);
  if (cut == std::string::npos || cut == 0) cut = kMaxGist;
  // Never in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// ": GIST", or nothing when there is no gist.
std::string gist_suffix(std::string_view gist) {
  return gist.empty() ? std::string() : fmt::format(": {}", gist);
}

bool has_word(std::string_view content_type, std::string_view word) {
  return lower_case(content_type).find(word) != std::string::npos;
}

}  // namespace

bool is_json_body(std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) return has_word(content_type, "json");
  const char c = first_visible(body);
  return c == '{' || c == '[';
}

bool is_markup_body(std::string_view content_type, std::string_view body) {
  if (has_word(content_type, "html") || has_word(content_type, "xml")) return true;
  return !is_json_body(content_type, body) && first_visible(body) == '<';
}

std::string body_gist(std::string_view content_type, std::string_view body, int status) {
  std::string gist;
  if (is_markup_body(content_type, body)) {
    gist = page_title(body);
    if (gist.empty()) gist = first_line(markup_text(body));
  } else {
    gist = first_line(body);
  }
  // A title often repeats the status the text already gives.
  const std::string code = std::to_string(status);
  if (gist.starts_with(code + " ")) gist.erase(0, code.size() + 1);
  return one_sentence(std::move(gist));
}

std::string shown_body(std::string_view content_type, std::string_view body, int status) {
  if (!is_markup_body(content_type, body)) return std::string(body);
  return body_gist(content_type, body, status);
}

std::string status_with_gist(std::string_view status_text, std::string_view gist) {
  return std::string(status_text) + gist_suffix(gist);
}

std::string proxy_credentials_text(const TransferTrace& trace, int status) {
  if (trace.credentials)
    return fmt::format("the proxy at {} refused the credentials given for it", trace.proxy);
  return fmt::format("the proxy at {} asks for credentials ({})", trace.proxy, status_text(status));
}

std::optional<std::string> proxy_answer_text(const TransferTrace& trace, int status,
                                             std::string_view content_type, std::string_view body) {
  // Through a tunnel or SOCKS every answer is the server's: the proxy only passes bytes on.
  if (trace.proxy.empty() || !trace.forwarded || status < 400) return std::nullopt;
  // 407 is only ever a proxy's status, and Proxy-Authenticate only ever a proxy's field.
  if (status == 407 || (status == 401 && trace.proxy_authenticate))
    return proxy_credentials_text(trace, status);
  // The server's API speaks JSON: its callers read that as the answer it is.
  if (is_json_body(content_type, body)) return std::nullopt;
  // Nothing else says whose page it is: a proxy that adds no Via passes a server's page on
  // just as it sends one of its own. The server is named, the proxy beside it.
  return fmt::format("the server at {} answered {} through the proxy at {}{}", trace.server,
                     status_text(status), trace.proxy,
                     gist_suffix(body_gist(content_type, body, status)));
}

}  // namespace tarnwick_core::tls

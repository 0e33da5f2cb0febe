/*
 * Turns an admin reply into success or an error text. check_admin_response decides by status; for
 * a failure it takes the body through body_text, which brings it to UTF-8 by the reply's charset,
 * and quotes it, or its gist when it is markup. lossy_utf8 is the fallback for bodies and also
 * serves the sign-in listener.
 */
#include "admin_client/response.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "tls/answer_text.hpp"
#include "tls/http_client.hpp"

namespace tarnwick_app::admin {
namespace {

// The "charset" parameter of a Content-Type, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  // 'text/html; Charset="ISO-8859-1"; x=y' gives "iso-8859-1": lower-cased, cut at the next ";",
  // then freed of quotes and blanks.
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string value = lower.substr(pos + 8);
  value = value.substr(0, value.find(';'));
  std::erase_if(value, [](char c) { return c == '"' || c == ' ' || c == '\t'; });
  return value;
}

void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

// Another charset through iconv; none when the name is unknown to it.
std::optional<std::string> convert(std::string_view in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Four bytes of output for each byte of input, and some to spare, so that running out of room is
  // not what stops a pass.
  std::string chunk(4 * in.size() + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = chunk.data();
    std::size_t room = chunk.size();
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(chunk.data(), static_cast<std::size_t>(dst - chunk.data()));
    // iconv stops at a sequence it cannot read, with `src` and `left` at that place. One byte is
    // replaced by U+FFFD and skipped, and the next pass goes on behind it, so the loop always
    // moves forward.
    if (r == static_cast<std::size_t>(-1)) {
      if (left == 0) break;
      append_replacement(out);
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// UTF-8 with every malformed sequence as U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a stray
    // continuation byte.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
      // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC, the euro sign.
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
      // Overlong forms, surrogates and values past U+10FFFF are malformed too.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      append_replacement(out);
      // Only one byte is skipped, so a good character right after a broken one is kept. E2 82 at
      // the end of the text becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

std::string status_text(int status) {
  const std::string_view reason = tarnwick_core::tls::status_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// A body that broke off counts as empty. A charset iconv does not know falls back to reading the
// bytes as UTF-8.
std::string body_text(const AdminReply& reply) {
  if (!reply.body_complete) return {};
  const std::string charset = charset_of(reply.content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (std::optional<std::string> text = convert(reply.body, charset)) return *text;
  }
  return lossy_utf8(reply.body);
}

// 401 has a fixed text of its own and is tested first. Any 2xx passes without a look at the body,
// even an incomplete one, so a caller that reads the body must check that itself.
Result<void> check_admin_response(const AdminReply& reply) {
  if (reply.status == 401) return Error{std::string(kUnauthorized)};
  if (reply.status >= 200 && reply.status <= 299) return {};
  const std::string body = body_text(reply);
  // A web server's error page (a reverse proxy's before a server that is down) is said as
  // what it is, by its gist: never its markup.
  if (tarnwick_core::tls::is_markup_body(reply.content_type, body)) {
    const std::string answered =
        fmt::format("the server answered {}",
                    tarnwick_core::tls::status_with_gist(
                        status_text(reply.status),
                        tarnwick_core::tls::body_gist(reply.content_type, body, reply.status)));
    // 503 keeps the same prefix for markup and plain bodies, so it can be told from other failures
    // by its text.
    if (reply.status == 503) return fail("SERVICE_UNAVAILABLE: {}", answered);
    return Error{answered};
  }
  if (reply.status == 503) return fail("SERVICE_UNAVAILABLE: {}", body);
  return fail("request failed ({}): {}", status_text(reply.status), body);
}

// 405 must be caught before the general check, which would report it as a plain failed request.
Result<void> check_edit_supported(const AdminReply& reply, std::string_view what) {
  if (reply.status == 405) {
    return fail("this coordination server can't edit {} - update it to a newer version", what);
  }
  return check_admin_response(reply);
}

}  // namespace tarnwick_app::admin

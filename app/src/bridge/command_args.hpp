// The arguments of one command call, read by name with the strict record reader's rules.
// Every reader names the command and the camelCase key in its error, so the page learns
// which argument was wrong:
//   invalid args `{key}` for command `{command}`: {reason}
// An optional argument that is absent or null reads as none; keys nobody reads are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/document.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_app {

using tarnwick_core::Error;
using tarnwick_core::Result;

class CommandArgs {
 public:
  // `json` is the arguments object as the page sent it; an empty text reads as {}.
  CommandArgs(std::string_view command, std::string_view json);

  Result<std::string> text(std::string_view key) const { return required<std::string>(key); }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return optional<std::string>(key);
  }
  Result<std::int64_t> i64(std::string_view key) const { return required<std::int64_t>(key); }
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const {
    return optional<std::int64_t>(key);
  }
  Result<std::uint16_t> u16(std::string_view key) const { return required<std::uint16_t>(key); }
  Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const {
    return optional<std::uint16_t>(key);
  }
  Result<bool> boolean(std::string_view key) const { return required<bool>(key); }
  Result<std::optional<bool>> optional_boolean(std::string_view key) const {
    return optional<bool>(key);
  }
  // Any JSON value, handed on as compact JSON text (null included).
  Result<std::string> json_value(std::string_view key) const;

  // A value of any type the record reader knows: records (TunnelConfig, AppSettings, ...),
  // lists, scalars.
  template <class T>
  Result<T> required(std::string_view key) const {
    return read<T>(key, true);
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return read<std::optional<T>>(key, false);
  }

  std::string_view command() const { return command_; }

 private:
  // The index of the key's value, none when absent; an error when the arguments are not
  // readable at all or hold the key twice.
  Result<std::optional<std::uint32_t>> find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;

  template <class T>
  Result<T> read(std::string_view key, bool is_required) const {
    Result<std::optional<std::uint32_t>> found = find(key);
    if (!found) return std::move(found).take_error();
    if (!*found) {
      if (is_required) return missing(key);
      return T{};
    }
    tarnwick_core::json::ReadContext ctx{*doc_, {}};
    T out{};
    if (!tarnwick_core::json::ValueReader<T>::read(ctx, **found, out)) {
      return invalid(key, ctx.error);
    }
    return out;
  }
  Error missing(std::string_view key) const;

  std::string command_;
  std::optional<tarnwick_core::json::Document> doc_;
  std::string parse_error_;
};

}  // namespace tarnwick_app

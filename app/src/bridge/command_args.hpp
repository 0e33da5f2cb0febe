// The arguments of one UI command: the page's JSON object, read key by key with the strict
// record reader. Every failure is one text that names the key and the command, so the page
// learns which argument was wrong:
//   "invalid args `{key}` for command `{command}`: {reason}"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/document.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_app {

using tarnwick_core::Result;

// The value of a command that answers nothing.
inline constexpr std::string_view kJsonNull = "null";
// A text as the JSON string the page receives.
std::string json_string(std::string_view text);

class CommandArgs {
 public:
  // An empty text reads as an object without members.
  static Result<CommandArgs> parse(std::string_view command, std::string_view args_json);

  // Missing key: the reason is "command {command} missing required key {key}".
  template <class T>
  Result<T> required(std::string_view key) const {
    const std::optional<std::uint32_t> node = find(key);
    if (!node) return missing(key);
    if (repeated(key)) return duplicate(key);
    return read<T>(key, *node);
  }

  // Any JSON value, handed on unchanged as compact JSON text (null included); with
  // `sorted_keys` the members of every object in it in ascending byte order of their keys.
  Result<std::string> json_value(std::string_view key, bool sorted_keys = false) const;

  // Absent or null reads as none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const std::optional<std::uint32_t> node = find(key);
    if (node && repeated(key)) return duplicate(key);
    if (!node || doc_.node(*node).kind == tarnwick_core::json::Kind::kNull)
      return std::optional<T>{};
    auto value = read<T>(key, *node);
    if (!value) return std::move(value).take_error();
    return std::optional<T>(std::move(value).value());
  }

  // The invalid-args text for an argument a command refuses for a reason of its own.
  tarnwick_core::Error invalid(std::string_view key, std::string_view reason) const;

 private:
  CommandArgs(std::string_view command, tarnwick_core::json::Document doc)
      : command_(command), doc_(std::move(doc)) {}

  // The value node of the member named `key`. A key given twice is refused when read, as
  // the record reader refuses a repeated field.
  std::optional<std::uint32_t> find(std::string_view key) const;
  bool repeated(std::string_view key) const;
  tarnwick_core::Error missing(std::string_view key) const;
  tarnwick_core::Error duplicate(std::string_view key) const;

  template <class T>
  Result<T> read(std::string_view key, std::uint32_t node) const {
    tarnwick_core::json::ReadContext ctx{doc_, {}};
    T out{};
    if (!tarnwick_core::json::ValueReader<T>::read(ctx, node, out)) return invalid(key, ctx.error);
    return out;
  }

  std::string command_;
  tarnwick_core::json::Document doc_;
};

}  // namespace tarnwick_app

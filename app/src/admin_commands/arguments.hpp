// The arguments of one UI command: the JSON object the page sent, read key by key with the
// strict reader's rules and the command bridge's error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/document.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_app::admin {

using tarnwick_core::Error;
using tarnwick_core::fail;
using tarnwick_core::Result;

class Arguments {
 public:
  // Arguments that are not a JSON object read as an empty object: every required key is
  // then missing.
  Arguments(std::string_view command, std::string_view json_text);

  // A required argument: missing or null fails with "command {} missing required key {}",
  // the wrong JSON type with the reader's text, both inside the bridge's invalid-args text.
  template <class T>
  Result<T> required(std::string_view key) const {
    std::optional<std::uint32_t> node = find(key);
    if (!node) return missing(key);
    T out{};
    if (Result<void> r = read_node(key, *node, out); !r) return std::move(r).take_error();
    return out;
  }

  // An optional argument: missing or null is none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    std::optional<std::uint32_t> node = find(key);
    if (!node || doc_.node(*node).kind == tarnwick_core::json::Kind::kNull) {
      return std::optional<T>{};
    }
    T out{};
    if (Result<void> r = read_node(key, *node, out); !r) return std::move(r).take_error();
    return std::optional<T>(std::move(out));
  }

  // Any JSON value, written back compact as it came (required; null is a value here).
  Result<std::string> json_value(std::string_view key) const;

  // The bridge's text for an argument the command refuses for a reason of its own.
  Error invalid(std::string_view key, std::string_view reason) const;

 private:
  std::optional<std::uint32_t> find(std::string_view key) const;
  Error missing(std::string_view key) const;
  template <class T>
  Result<void> read_node(std::string_view key, std::uint32_t node, T& out) const {
    tarnwick_core::json::ReadContext ctx{doc_, {}};
    if (!tarnwick_core::json::ValueReader<T>::read(ctx, node, out)) return invalid(key, ctx.error);
    return {};
  }

  std::string command_;
  tarnwick_core::json::Document doc_;
  bool is_object_ = false;
};

// One node of a parsed document as compact JSON text; with `sorted_keys` the members of every
// object in it in ascending byte order of their keys.
std::string write_node(const tarnwick_core::json::Document& doc, std::uint32_t index,
                       bool sorted_keys = false);

}  // namespace tarnwick_app::admin

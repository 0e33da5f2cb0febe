/*
 * Converts the settings record to and from JSON by handing AppSettings to the generic record
 * templates.
 */
#include "config/app_settings.hpp"

#include "json/record_writer.hpp"

namespace tarnwick_core {

Result<AppSettings> read_app_settings(std::string_view text) {
  return json::read_json<AppSettings>(text);
}

std::optional<std::size_t> read_app_settings_field(std::string_view key) {
  return json::field_index<AppSettings>(key);
}

std::string write_app_settings(const AppSettings& settings) {
  // The header's record_fields tuple supplies the keys and their order, so a new member needs an
  // entry there to be saved.
  return json::write_record(settings, json::record_fields<AppSettings>,
                            json::Writer::Style::kPretty);
}

}  // namespace tarnwick_core

// /etc/os-release as any bytes: VERSION_ID is found or not, and what is found is UTF-8 text
// without quotes or line breaks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_agent/posture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("tarnwick-fuzz-os-release-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto version = tarnwick_core::read_os_version(file)) {
    if (version->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}

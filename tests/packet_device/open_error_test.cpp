// The error of a /dev/net/tun the helper may not open: capabilities do not bypass file
// permissions, so the text says what the device's mode is and how to fix it.
#include <gtest/gtest.h>

#include <cerrno>

#include "packet_device/packet_device.hpp"

namespace tarnwick_core::packet_device {
namespace {

TEST(TunOpenError, NamesTheDeviceItsModeAndTheFix) {
  const DeviceNode node{0600, "root", "root"};
  EXPECT_EQ(tun_open_error(EACCES, node),
            "failed to open /dev/net/tun: Permission denied (the device is mode 0600, owner "
            "root:root, and network capabilities do not bypass file permissions): make it "
            "usable with `sudo chmod 0666 /dev/net/tun`, as the usual udev rule does");
  // Other failures, or a device that could not be looked at, keep the plain text.
  EXPECT_EQ(tun_open_error(ENOENT, node), "failed to open /dev/net/tun: No such file or directory");
  EXPECT_EQ(tun_open_error(EACCES, std::nullopt), "failed to open /dev/net/tun: Permission denied");
}

}  // namespace
}  // namespace tarnwick_core::packet_device

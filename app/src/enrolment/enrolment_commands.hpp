// Joining this device to a mesh (wg_enroll) and signing an enrolled device in again
// (wg_device_sign_in), with a password or through the browser.
#pragma once

#include "bridge/command.hpp"

namespace tarnwick_app {

// wg_enroll, wg_device_sign_in.
CommandTable enrolment_commands();

}  // namespace tarnwick_app

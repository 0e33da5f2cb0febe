// The system bus. Nothing of the program's own uses it, but what runs under it reaches for it:
// the web view asks RealtimeKit for thread priorities there, and systemd-resolved, which takes
// the mesh names from the tunnel, is reached over it. A start without one says so in one line
// instead of leaving it to the libraries' assertions about a connection that is not there.
#pragma once

namespace tarnwick_shell {

// Runs once, before the toolkit starts. True when the system bus answered.
bool check_system_bus();

}  // namespace tarnwick_shell

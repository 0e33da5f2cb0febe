// Socket buffers larger than the system's default limit allows.
#pragma once

namespace tarnwick_core::platform {

// Sets the socket's receive (or send) buffer to `bytes`. The FORCE variant of the option passes
// the system's limit (net.core.rmem_max / wmem_max, a fraction of what a burst needs) when the
// process may (CAP_NET_ADMIN); otherwise the plain one gets what the limit allows. Failures are
// ignored: the socket works with a smaller buffer.
void enlarge_receive_buffer(int fd, int bytes);
void enlarge_send_buffer(int fd, int bytes);

}  // namespace tarnwick_core::platform

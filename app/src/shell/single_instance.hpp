// One running program per user: the first launch holds an flock on instance.lock in the
// user's runtime folder and listens on instance.sock beside it; a later launch finds the lock
// taken, asks the first over the socket to show its window, and ends. Needs no session bus,
// so it also works for a program started from a service or under sudo.
#pragma once

#include <filesystem>
#include <functional>

#include "util/result.hpp"

namespace tarnwick_shell {

class SingleInstance {
 public:
  enum class Role { kFirst, kHandedOver };

  // Takes the lock, or hands over to the instance that holds it. On kFirst the guard listens
  // once listen() is called; on kHandedOver the caller ends the process.
  static tarnwick_core::Result<Role> acquire(SingleInstance& guard,
                                             const std::filesystem::path& folder);

  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Calls `on_second_instance` on the GLib main loop for every later launch.
  tarnwick_core::Result<void> listen(std::function<void()> on_second_instance);

 private:
  static int on_connection(int fd, unsigned condition, void* self);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  std::function<void()> on_second_instance_;
};

}  // namespace tarnwick_shell

/*
 * Runs the relay double as a child process and drives it by HTTP control requests. The constructor
 * writes the devices file, starts the child and takes the control address from the JSON line it
 * prints, and later requests go to that address. The waiting and commanding methods send through
 * get or post and turn a status other than 200 into an exception, while get and post themselves
 * hand back the reply unjudged. The child's stdin pipe stays open for as long as the object lives,
 * since its end tells the child to exit.
 */
#include "support/relay_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace tarnwick_test {

namespace json = boost::json;

RelayServer::RelayServer(const Options& options) : netns_(options.netns) {
  const std::string devices = options.work_dir + "/relay-devices.json";
  std::ofstream(devices) << options.devices_json;
  std::vector<std::string> args = {kDoublePython,
                                   std::string(TARNWICK_DOUBLES_DIR) + "/relay_server.py",
                                   "--devices", devices, "--exit-on-stdin-eof"};
  if (!options.host.empty()) args.insert(args.end(), {"--host", options.host});
  // A given certificate takes precedence: with `cert_file` and `tls` both set, no CA is requested.
  // `key_file` has to be set together with `cert_file`.
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  } else if (options.tls) {
    args.insert(args.end(), {"--make-tls", options.work_dir + "/relay-tls"});
  }
  int stdout_fd = -1;
  pid_ = spawn_double(args, stdin_fd_, stdout_fd, options.netns);
  // This blocks until the child reports that it is ready. An empty line counts as a failed start,
  // and nothing after this line is read from the child's stdout.
  const std::string line = read_line(stdout_fd);
  ::close(stdout_fd);
  if (line.empty()) throw std::runtime_error("the relay double did not start");
  const json::object ready = json::parse(line).as_object();
  control_host_ = json::value_to<std::string>(ready.at("control_host"));
  control_port_ = static_cast<int>(ready.at("control_port").as_int64());
  url_ = json::value_to<std::string>(ready.at("url"));
  // The key must be present, as at() throws without it, but its value may be something other than
  // a string, such as null. ca_file_ then stays empty.
  if (ready.at("ca_file").is_string()) ca_file_ = json::value_to<std::string>(ready.at("ca_file"));
}

RelayServer::~RelayServer() {
  // The closed stdin and the SIGTERM both tell the child to end. waitpid then blocks until it has,
  // so no zombie is left behind.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// The target is sent as given, so query values must be escaped beforehand, as wait_frame does with
// url_escape.
ControlReply RelayServer::get(std::string_view path_and_query) {
  return control_request(netns_, control_host_, control_port_, "GET", path_and_query, "");
}

ControlReply RelayServer::post(std::string_view path, const json::value& body) {
  return control_request(netns_, control_host_, control_port_, "POST", path, json::serialize(body));
}

namespace {

// With an empty `field` the whole body is returned. Otherwise the body must be an object holding
// that field, or at() throws as well. `what` opens the error text, as in "events: {...}".
json::value checked(const ControlReply& reply, std::string_view what, std::string_view field) {
  if (reply.status != 200) {
    throw std::runtime_error(fmt::format("{}: {}", what, json::serialize(reply.body)));
  }
  return field.empty() ? reply.body : reply.body.at(field);
}

}  // namespace

json::value RelayServer::wait_frame(std::string_view device, int type, int count,
                                    std::int64_t after, double timeout_s) {
  std::string target = fmt::format("/control/wait?device={}&count={}&after={}&timeout={}",
                                   url_escape(device), count, after, timeout_s);
  // Type 0 is a real filter, so only a negative value leaves the parameter out.
  if (type >= 0) target += fmt::format("&type={}", type);
  return checked(get(target), fmt::format("wait for frame {} of {}", count, device), "frame");
}

json::value RelayServer::wait_event(std::string_view device, std::string_view event, int count,
                                    std::int64_t after, double timeout_s) {
  return checked(
      get(fmt::format("/control/wait_event?device={}&event={}&count={}&after={}&timeout={}",
                      url_escape(device), url_escape(event), count, after, timeout_s)),
      fmt::format("wait for {} event {} #{}", device, event, count), "event");
}

json::value RelayServer::events(std::string_view device) {
  return checked(get("/control/events?device=" + url_escape(device)), "events", "events");
}

// Taken before an action and passed as `after` to a wait, this number keeps earlier frames and
// events from satisfying that wait.
std::int64_t RelayServer::seq() {
  return checked(get("/control/state"), "state", "seq").as_int64();
}

void RelayServer::on_hello(std::string_view device, const json::object& how) {
  json::object body = how;
  // `device` is set last and in a copy, so it replaces a "device" key in `how` and leaves the
  // caller's object unchanged.
  body["device"] = device;
  checked(post("/control/on_hello", body), "on_hello", {});
}

void RelayServer::send(std::string_view device, std::span<const std::uint8_t> bytes) {
  checked(post("/control/send", {{"device", device}, {"hex", to_hex(bytes)}}), "send", {});
}

void RelayServer::close(std::string_view device) {
  checked(post("/control/close", {{"device", device}}), "close", {});
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The width of 2 keeps leading zeros, so the bytes 10 and 255 give "0aff".
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace tarnwick_test

#pragma once
// kubesim's exec: the command runs as a local process (in a pseudo-terminal when a
// terminal was asked for, else on pipes) and speaks the remote-command WebSocket
// channels: 0 stdin, 1 stdout, 2 stderr, 3 the final Status, 4 terminal sizes, and on
// v5 255 to close a stream.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/json/value.h"

namespace bf::kubesim {

// Serves an exec request for `pod` (which exists): checks the query and the container,
// upgrades, and runs the command until it ends or the client leaves.
void serveExec(http::Request& r, http::ResponseWriter& w, const json::Value& pod);

// v5.channel.k8s.io when the client offers it, else v4.channel.k8s.io; "" when it
// offers neither.
std::string chooseExecProtocol(const std::vector<std::string>& offered);

// The Status sent on channel 3 once the command ended with `exitCode`.
std::string exitStatusJson(const std::vector<std::string>& command, int exitCode);

struct WindowSize {
  unsigned short width = 0, height = 0;
};
// A resize message: {"Width": W, "Height": H}.
std::optional<WindowSize> parseWindowSize(std::string_view json);

}  // namespace bf::kubesim

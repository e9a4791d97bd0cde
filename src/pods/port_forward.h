#pragma once
// Port forwards: one long-running `kubectl port-forward` per forward, kept in the
// server's table (Server::pfs under Server::pfMu) until stopped or until it exits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/proc/proc.h"

namespace bf::core {

// One running forward. Its fields never change after it is stored, so it may be
// encoded outside pfMu.
struct PfEntry {
  std::string ID;
  std::string Namespace;
  std::string Pod;
  int64_t PodPort = 0;
  int64_t LocalPort = 0;
  std::string Started;  // RFC 3339, local zone, whole seconds
  std::shared_ptr<proc::Child> cmd;

  void toJson(json::Writer& w) const;
};

}  // namespace bf::core

namespace bf::pods {

// A port on 127.0.0.1 that was free a moment ago.
Result<int> freePort();

struct PfStart {
  std::string ns, pod;
  int64_t podPort = 0, localPort = 0;
};
inline constexpr const char* kPfRequired = "namespace, pod, podPort required";
// Port forwards running at once; each is a kubectl child with its own listener.
inline constexpr size_t kMaxPortForwards = 64;
// The start body; members of the wrong type are an error, missing ones stay zero.
Result<PfStart> decodePfStart(const json::Value& body);
// Empty when the start may go ahead, else the 400 text.
std::string checkPfStart(const PfStart& s);

// "port-forward", "--address", "127.0.0.1", "-n", ns, pod, "LOCAL:POD".
std::vector<std::string> portForwardArgs(const std::string& ns, const std::string& pod,
                                         int64_t podPort, int64_t localPort);

// "pf-<unix nanos>-<local port>"
std::string pfId(int64_t unixNanos, int64_t localPort);
// RFC 3339 in the local zone with whole seconds: "2024-05-01T12:00:00+02:00", or
// "...Z" when the zone's offset is zero.
std::string localRFC3339(int64_t unixSeconds);

// Oldest first by the Started text; encodes the list ([] when empty).
std::string encodePfList(std::vector<std::shared_ptr<core::PfEntry>> entries);

}  // namespace bf::pods

#pragma once
// SPDY/3.1 framing, as `kubectl port-forward` speaks it (inside WebSocket binary
// messages, or after an HTTP upgrade): frames, header blocks and their zlib
// compression with the protocol's preset dictionary.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace bf::kubesim::spdy {

enum : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};
inline constexpr uint8_t kFlagFin = 0x01;

struct Frame {
  bool control = false;
  uint16_t type = 0;       // control frames
  uint8_t flags = 0;
  uint32_t streamId = 0;   // data frames and stream-bound control frames
  std::string payload;     // the bytes after the 8-byte frame head
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The preset dictionary of SPDY/3 header compression.
const std::string& headerDictionary();

// Splits a byte stream into frames; bytes may arrive in any pieces.
class FrameReader {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, if one has arrived.
  std::optional<Frame> next();

 private:
  std::string buf_;
  size_t off_ = 0;
};

// The two directions of header compression: one zlib stream each for the life of the
// connection, every block ending with a sync flush.
class HeaderCodec {
 public:
  HeaderCodec();
  ~HeaderCodec();
  HeaderCodec(const HeaderCodec&) = delete;
  HeaderCodec& operator=(const HeaderCodec&) = delete;
  Result<Headers> decode(std::string_view compressed);
  std::string encode(const Headers& h);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The uncompressed form: pair count, then length-prefixed names and values.
std::string headerBlock(const Headers& h);
Result<Headers> parseHeaderBlock(std::string_view block);

// Whole frames.
std::string dataFrame(uint32_t streamId, std::string_view data, bool fin);
std::string controlFrame(uint16_t type, uint8_t flags, std::string_view payload);
std::string synReply(uint32_t streamId, const std::string& compressedHeaders, bool fin);
std::string rstStream(uint32_t streamId, uint32_t status);
// SYN_STREAM as a client sends it (for tests): ids, priority 0.
std::string synStream(uint32_t streamId, const std::string& compressedHeaders, bool fin);

uint32_t readU32(std::string_view s, size_t at);
void putU32(std::string& out, uint32_t v);

// The first value of a header (names are lower case on the wire).
std::string headerValue(const Headers& h, std::string_view name);

}  // namespace bf::kubesim::spdy

// The shell's pure part: the browser's messages, the Origin check and the cutting of
// output into whole-character frames.
#include <algorithm>

#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/json/value.h"
#include "pods/shell.h"

namespace bf::pods {

namespace {

// A JSON integer that fits 16 unsigned bits; a fraction, an exponent form or a
// negative number does not.
std::optional<uint16_t> dimension(const json::Value& v) {
  if (v.isNull()) return uint16_t{0};
  if (v.kind() != json::Value::Kind::Int) return std::nullopt;
  int64_t n = v.asInt();
  if (n < 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

std::optional<kube::TerminalSize> parseResize(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Value& v = *parsed;
  kube::TerminalSize size;
  if (v.isNull()) return size;  // decodes to nothing: both stay 0
  if (!v.isObject()) return std::nullopt;
  for (const auto& [key, member] : v.asObject()) {
    std::string k = toLower(key);
    if (k != "cols" && k != "rows") continue;
    auto d = dimension(member);
    if (!d) return std::nullopt;
    (k == "cols" ? size.width : size.height) = *d;
  }
  return size;
}

ShellMessage parseShellMessage(std::string_view data) {
  ShellMessage m;
  if (data.size() < 2 || data[1] != ':') return m;
  if (data[0] == '0') {
    m.kind = ShellMessage::Kind::Input;
    m.input = data.substr(2);
  } else if (data[0] == '1') {
    if (auto s = parseResize(data.substr(2))) {
      m.kind = ShellMessage::Kind::Resize;
      m.size = *s;
    }
  }
  return m;
}

bool originAllowed(bool hasOrigin, std::string_view origin, std::string_view host) {
  if (!hasOrigin) return true;
  // The authority of an absolute URL ("scheme://authority/..."); anything else
  // ("null", a bare name) has no host and matches no request.
  std::string_view authority;
  auto colon = origin.find(':');
  if (colon != std::string_view::npos && colon > 0 && origin.substr(colon + 1, 2) == "//") {
    authority = origin.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
  }
  return toLower(authority) == toLower(host);
}

std::vector<std::string> utf8Frames(std::string& carry, std::string_view in, bool last) {
  std::string joined;
  std::string_view data = in;
  if (!carry.empty()) {
    joined = std::move(carry);
    joined.append(in);
    data = joined;
  }
  carry.clear();
  std::vector<std::string> frames;
  std::string cur;
  cur.reserve(std::min(data.size(), kShellChunk));
  size_t i = 0;
  while (i < data.size()) {
    const utf8::Sequence q = utf8::decode(data, i);
    if (q.kind == utf8::Sequence::Kind::Truncated && !last) {
      carry.assign(data.substr(i));
      break;
    }
    std::string_view piece = q.valid() ? data.substr(i, q.width) : utf8::kReplacementBytes;
    i += q.width;
    if (cur.size() + piece.size() > kShellChunk) {
      frames.push_back(std::move(cur));
      cur.clear();
    }
    cur.append(piece);
  }
  if (!cur.empty()) frames.push_back(std::move(cur));
  return frames;
}

}  // namespace bf::pods

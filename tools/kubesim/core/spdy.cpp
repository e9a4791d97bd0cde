/*
 * Turns a SPDY byte stream into frames and header lists, and builds the frames that go back.
 * Incoming bytes pass through FrameReader, and the compressed part of a header-bearing payload
 * then goes to HeaderCodec::decode(), which inflates it and calls parseHeaderBlock(). Outgoing
 * headers take the reverse path through headerBlock() and encode() into synReply() or synStream().
 * The codec's zlib streams carry history from block to block, so each connection needs its own
 * codec, and blocks must be decoded in arrival order and sent in the order they were encoded.
 */
#include "core/spdy.h"

#include <zlib.h>

#include <cstring>

namespace bf::kubesim::spdy {

const std::string& headerDictionary() {
  // Length-prefixed header names and common values, then a run of common texts.
  static const std::string dict = [] {
    const char* words[] = {
        "options", "head", "post", "put", "delete", "trace", "accept", "accept-charset",
        "accept-encoding", "accept-language", "accept-ranges", "age", "allow",
        "authorization", "cache-control", "connection", "content-base", "content-encoding",
        "content-language", "content-length", "content-location", "content-md5",
        "content-range", "content-type", "date", "etag", "expect", "expires", "from", "host",
        "if-match", "if-modified-since", "if-none-match", "if-range", "if-unmodified-since",
        "last-modified", "location", "max-forwards", "pragma", "proxy-authenticate",
        "proxy-authorization", "range", "referer", "retry-after", "server", "te", "trailer",
        "transfer-encoding", "upgrade", "user-agent", "vary", "via", "warning",
        "www-authenticate", "method", "get", "status", "200 OK", "version", "HTTP/1.1", "url",
        "public", "set-cookie", "keep-alive", "origin"};
    std::string d;
    for (const char* w : words) {
      // The same four-byte prefix as in headerBlock(), so that a name in a block can match the
      // dictionary together with its length. Both ends need identical bytes, as zlib compares a
      // checksum of the dictionary.
      putU32(d, static_cast<uint32_t>(std::strlen(w)));
      d += w;
    }
    d += "100101201202205206300302303304305306307402405406407408409410411412413414415416417"
         "502504505203 Non-Authoritative Information204 No Content301 Moved Permanently"
         "400 Bad Request401 Unauthorized403 Forbidden404 Not Found500 Internal Server Error"
         "501 Not Implemented503 Service UnavailableJan Feb Mar Apr May Jun Jul Aug Sept Oct "
         "Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMTchunked,text/html,image/png,"
         "image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
         "text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-"
         "1,utf-,*,enq=0.";
    return d;
  }();
  return dict;
}

// Big-endian; the caller makes sure that four bytes exist at `at`. Without the step through
// unsigned char, a byte such as 0xff could sign-extend and set all the higher bits.
uint32_t readU32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Consumes nothing until a whole frame is there. One feed() may complete several frames, so call
// this until it returns nullopt.
std::optional<Frame> FrameReader::next() {
  if (buf_.size() - off_ < 8) return std::nullopt;
  std::string_view s(buf_);
  s.remove_prefix(off_);
  // The second word holds the flags in its top byte and the length in the other 24 bits: 01 00 00
  // 05 is flag 1 with 5 payload bytes.
  uint32_t len = readU32(s, 4) & 0xffffff;
  if (s.size() < 8 + static_cast<size_t>(len)) return std::nullopt;
  Frame f;
  f.control = (static_cast<unsigned char>(s[0]) & 0x80) != 0;
  f.flags = static_cast<uint8_t>(s[4]);
  if (f.control) {
    f.type = static_cast<uint16_t>((static_cast<unsigned char>(s[2]) << 8) |
                                   static_cast<unsigned char>(s[3]));
  } else {
    f.streamId = readU32(s, 0) & 0x7fffffff;
  }
  f.payload.assign(s.substr(8, len));
  // Control frames carry the stream id at the start of the payload, not in the head. SETTINGS and
  // PING are left out because their first word is an entry count or a ping id. For GOAWAY the word
  // is the last accepted stream.
  if (f.control && f.payload.size() >= 4 && f.type != kSettings && f.type != kPing) {
    f.streamId = readU32(f.payload, 0) & 0x7fffffff;
  }
  off_ += 8 + len;
  // Drop what was read once it is most of the buffer.
  if (off_ > 65536 && off_ * 2 > buf_.size()) {
    // Fewer bytes are moved than have been read, so the cost stays in proportion to the input. The
    // frame owns a copy of its payload, but `s` must not be used after this.
    buf_.erase(0, off_);
    off_ = 0;
  }
  return f;
}

// The two flags record which stream was set up, so that the destructor ends only those. The
// deflater takes its dictionary here, before any data; the inflater can take it only once the
// incoming stream asks for it.
struct HeaderCodec::Impl {
  z_stream in{};
  z_stream out{};
  bool inOk = false, outOk = false;
  Impl() {
    inOk = inflateInit(&in) == Z_OK;
    outOk = deflateInit(&out, Z_DEFAULT_COMPRESSION) == Z_OK;
    const auto& d = headerDictionary();
    if (outOk) {
      deflateSetDictionary(&out, reinterpret_cast<const Bytef*>(d.data()),
                           static_cast<uInt>(d.size()));
    }
  }
  ~Impl() {
    if (inOk) inflateEnd(&in);
    if (outOk) deflateEnd(&out);
  }
};

HeaderCodec::HeaderCodec() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
HeaderCodec::~HeaderCodec() = default;

Result<Headers> HeaderCodec::decode(std::string_view compressed) {
  z_stream& z = impl_->in;
  if (!impl_->inOk) return Error("zlib: no inflater");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string plain;
  char buf[4096];
  // Stops when the input is used up and the buffer was not filled. If the output ends exactly at
  // 4096 bytes, one more round runs and Z_BUF_ERROR, meaning no progress was possible, ends the
  // loop. Z_STREAM_END is reported as an error, since the stream is meant to last as long as the
  // connection.
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_SYNC_FLUSH);
    // zlib asks for the dictionary after reading the stream header, so before any output. The
    // retry goes on with the input that is left.
    if (rc == Z_NEED_DICT) {
      const auto& d = headerDictionary();
      if (inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(d.data()),
                               static_cast<uInt>(d.size())) != Z_OK) {
        return Error("zlib: header dictionary mismatch");
      }
      continue;
    }
    plain.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
    if (rc != Z_OK) return Error(std::string("zlib: ") + (z.msg ? z.msg : "inflate failed"));
  }
  return parseHeaderBlock(plain);
}

std::string HeaderCodec::encode(const Headers& h) {
  z_stream& z = impl_->out;
  std::string plain = headerBlock(h);
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  std::string out;
  char buf[4096];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // A sync flush ends the block on a byte boundary, so the peer can decode it at once, and keeps
    // the history for the next block. A full buffer may mean that more output is waiting, hence
    // the loop.
    deflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// One pair "a": "bc" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
std::string headerBlock(const Headers& h) {
  std::string out;
  putU32(out, static_cast<uint32_t>(h.size()));
  for (const auto& [k, v] : h) {
    putU32(out, static_cast<uint32_t>(k.size()));
    out += k;
    putU32(out, static_cast<uint32_t>(v.size()));
    out += v;
  }
  return out;
}

// `at` never passes the end of the block, so b.size() - at cannot wrap, and each length is checked
// against what remains before it is used. The pair count reserves no memory; one that is too large
// ends in an error at the first missing pair.
Result<Headers> parseHeaderBlock(std::string_view b) {
  if (b.size() < 4) return Error("short header block");
  uint32_t n = readU32(b, 0);
  size_t at = 4;
  Headers h;
  for (uint32_t i = 0; i < n; ++i) {
    std::string parts[2];
    for (auto& p : parts) {
      if (b.size() - at < 4) return Error("short header block");
      uint32_t len = readU32(b, at);
      at += 4;
      if (b.size() - at < len) return Error("short header block");
      p.assign(b.substr(at, len));
      at += len;
    }
    h.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return h;
}

// The data must be shorter than 2^24 bytes, because its size shares a word with the flags. The
// cleared top bit of the first word marks a data frame.
std::string dataFrame(uint32_t streamId, std::string_view data, bool fin) {
  std::string out;
  out.reserve(8 + data.size());
  putU32(out, streamId & 0x7fffffff);
  putU32(out, (static_cast<uint32_t>(fin ? kFlagFin : 0) << 24) |
                  static_cast<uint32_t>(data.size()));
  out.append(data);
  return out;
}

std::string controlFrame(uint16_t type, uint8_t flags, std::string_view payload) {
  std::string out;
  // The top bit marks a control frame, which FrameReader::next() tests first. The payload has the
  // same 24-bit limit as in dataFrame().
  out.push_back(static_cast<char>(0x80));
  out.push_back(3);  // version
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  putU32(out, (static_cast<uint32_t>(flags) << 24) | static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The stream id travels uncompressed ahead of the headers, so only the bytes after those four
// belong to decode().
std::string synReply(uint32_t streamId, const std::string& compressedHeaders, bool fin) {
  std::string p;
  putU32(p, streamId);
  p += compressedHeaders;
  return controlFrame(kSynReply, fin ? kFlagFin : 0, p);
}

std::string synStream(uint32_t streamId, const std::string& compressedHeaders, bool fin) {
  std::string p;
  putU32(p, streamId);
  // No associated stream. With the id, priority and slot, 4 + 4 + 1 + 1 = 10 bytes precede the
  // compressed headers.
  putU32(p, 0);
  p.push_back(0);  // priority
  p.push_back(0);  // slot
  p += compressedHeaders;
  return controlFrame(kSynStream, fin ? kFlagFin : 0, p);
}

std::string rstStream(uint32_t streamId, uint32_t status) {
  std::string p;
  putU32(p, streamId);
  putU32(p, status);
  return controlFrame(kRstStream, 0, p);
}

// The comparison is exact, so pass the name in lower case. A missing header and an empty one both
// give "".
std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) {
      // Several values travel NUL-separated: the first counts.
      return v.substr(0, v.find('\0'));
    }
  }
  return {};
}

}  // namespace bf::kubesim::spdy

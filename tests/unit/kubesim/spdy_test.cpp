/*
 * Builds SPDY frames in memory, compares some with their exact bytes, and reads others back
 * through FrameReader and HeaderCodec. Header compression keeps state from one block to the next.
 * Blocks must therefore be decoded in the order they were encoded, by one codec.
 */
#include "core/spdy.h"

#include <gtest/gtest.h>

namespace bf::kubesim::spdy {
namespace {

TEST(Spdy, FramesSurviveAnySplit) {
  HeaderCodec client, server;
  std::string wire = synStream(1, client.encode({{"streamtype", "error"}, {"port", "8080"},
                                                 {"requestid", "0"}}),
                               false);
  wire += dataFrame(3, "GET / HTTP/1.1\r\n\r\n", true);
  wire += controlFrame(kPing, 0, std::string("\0\0\0\x07", 4));
  wire += synStream(5, client.encode({{"streamtype", "data"}, {"port", "8080"}, {"requestid", "1"}}),
                    false);
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, wire.size()}) {
    FrameReader rd;
    // The first block on the wire opens a new compression stream, so every step size needs a fresh
    // decoder.
    HeaderCodec dec;
    std::vector<Frame> got;
    for (size_t i = 0; i < wire.size(); i += step) {
      rd.feed(std::string_view(wire).substr(i, step));
      while (auto f = rd.next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 4u) << step;
    EXPECT_TRUE(got[0].control);
    EXPECT_EQ(got[0].type, kSynStream);
    EXPECT_EQ(got[0].streamId, 1u);
    // Skips the fixed SYN_STREAM fields before the header block: two 4-byte stream ids and 2 bytes
    // for priority and slot.
    auto h = dec.decode(std::string_view(got[0].payload).substr(10));
    ASSERT_TRUE(h.ok()) << h.error().text;
    EXPECT_EQ(headerValue(*h, "streamtype"), "error");
    EXPECT_EQ(headerValue(*h, "port"), "8080");
    EXPECT_FALSE(got[1].control);
    EXPECT_EQ(got[1].streamId, 3u);
    EXPECT_EQ(got[1].flags, kFlagFin);
    EXPECT_EQ(got[1].payload, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got[2].type, kPing);
    EXPECT_EQ(readU32(got[2].payload, 0), 7u);
    // The second block continues the same compression stream.
    auto h2 = dec.decode(std::string_view(got[3].payload).substr(10));
    ASSERT_TRUE(h2.ok()) << h2.error().text;
    EXPECT_EQ(headerValue(*h2, "requestid"), "1");
  }
}

TEST(Spdy, HeaderBlocks) {
  Headers h = {{"a", std::string("x\0y", 3)}, {"", ""}};
  auto back = parseHeaderBlock(headerBlock(h));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_EQ(headerValue(h, "a"), "x");  // several values: the first
  // Nothing at all, a count of 1 with no pair after it, and a name length of 9 with two bytes
  // left. The last literal is split because \x09ab would be read as one hex escape.
  for (std::string bad : {std::string(""), std::string("\0\0\0\1", 4),
                          std::string("\0\0\0\1\0\0\0\x09" "ab", 10)}) {
    EXPECT_FALSE(parseHeaderBlock(bad).ok());
  }
  HeaderCodec c;
  EXPECT_FALSE(c.decode("not zlib at all").ok());
}

TEST(Spdy, FrameLayout) {
  // Four bytes of stream id, one of flags (1 is FIN), three of length (2), then the data.
  EXPECT_EQ(dataFrame(5, "hi", true), std::string("\0\0\0\5\1\0\0\2hi", 10));
  EXPECT_EQ(rstStream(3, 1), std::string("\x80\3\0\3\0\0\0\x08\0\0\0\3\0\0\0\1", 16));
  EXPECT_EQ(headerDictionary().substr(0, 11), std::string("\0\0\0\7options", 11));
}

}  // namespace
}  // namespace bf::kubesim::spdy

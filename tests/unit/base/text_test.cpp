/*
 * Compares the ASCII-only case helpers, the errno text and the markup escaper with literal
 * results. Bytes past ASCII are spelled as hex escapes, so the expected bytes do not depend on the
 * encoding of the source.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace bf {
namespace {

TEST(Text, CaseFoldingAndErrorTexts) {
  EXPECT_EQ(toUpper("get-\xC3\xA9x"), "GET-\xC3\xA9X");  // bytes past ASCII untouched
  struct Fold {
    const char *a, *b;
    bool equal;
  } folds[] = {{"Close", "close", true}, {"KEEP-ALIVE", "keep-alive", true}, {"", "", true},
               {"close", "closed", false}, {"\xC3\x89", "\xC3\xA9", false}, {"a1", "A2", false}};
  for (const auto& f : folds) EXPECT_EQ(equalFold(f.a, f.b), f.equal) << f.a << " " << f.b;

  // A capital followed by another capital stays, so "No such" becomes "no such" while "EOF" is
  // kept. A lone "A" has no second letter to mark it as an acronym and is lowered.
  const std::pair<std::string, std::string> firsts[] = {
      {"No such file or directory", "no such file or directory"},
      {"EOF reached", "EOF reached"},  // an acronym keeps its case
      {"A", "a"},
      {"", ""},
      {"already lower", "already lower"},
  };
  for (const auto& [in, want] : firsts) EXPECT_EQ(lowerFirst(in), want) << in;
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
}

TEST(Text, MarkupEscaping) {
  const std::string in = "a<b>&\"c\"'d'";
  EXPECT_EQ(escapeMarkup(in, QuoteRefs::Numeric), "a&lt;b&gt;&amp;&#34;c&#34;&#39;d&#39;");
  EXPECT_EQ(escapeMarkup(in, QuoteRefs::Named), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
  // The output starts non-empty to show that this form appends rather than overwrites.
  std::string out = "x";
  escapeMarkupTo(out, "\xC3\xA9&", QuoteRefs::Named);
  EXPECT_EQ(out, "x\xC3\xA9&amp;");
}

}  // namespace
}  // namespace bf

#pragma once
// Texts for people and for markup: ASCII case beyond strings.h's toLower, error texts in
// the lower-case form our messages use, markup escaping.
#include <string>
#include <string_view>

namespace bf {

// ASCII only: bytes past ASCII are left as they are.
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// An error text in our form ("no such file or directory"): the first letter lowered
// unless the second is a capital too (an acronym stays).
std::string lowerFirst(std::string s);
// strerror(e) in that form.
std::string errnoText(int e);

// Markup escaping of & < > " ': the quotes as numeric references (&#34; &#39;, as Go's
// HTML escaping writes them) or as XML's named ones (&quot; &apos;).
enum class QuoteRefs { Numeric, Named };
void escapeMarkupTo(std::string& out, std::string_view s, QuoteRefs quotes);
std::string escapeMarkup(std::string_view s, QuoteRefs quotes);

}  // namespace bf

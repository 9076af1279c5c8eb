// Cleaning of a free-text catalogue search term before it is matched.
#pragma once

#include <string>
#include <string_view>

namespace zelk::routers::vod {

// The Unicode NFKD form of `text` with every code point above 0x7F dropped: a letter with
// diacritics becomes its base letter, a compatibility character its decomposition, and a character
// without an ASCII decomposition disappears. Invalid UTF-8 counts as U+FFFD, which disappears too.
std::string non_ascii_to_ascii(std::string_view text);

// The search term as the searches see it: lower-cased by the Unicode mapping, folded with
// non_ascii_to_ascii, then without any of the eight characters . , : ? ( ) " ' (and no others;
// nothing is trimmed). The result is ASCII.
std::string clean_search_term(std::string_view search_for);

}  // namespace zelk::routers::vod

// The two searches of the catalogue. Both read the catalogue's JSON text (an array of texts, each
// holding one record as JSON), visit the records in catalogue order, answer each multimedia item
// at most once, and return search items {"name", "selling", "position"} sorted by position with a
// stable sort, so that equal positions keep catalogue order. A failure that ends the search is
// thrown (json::ParseError, json::TypeError, MissingMember, WrongType).
//
// What the searches read of the records is prepared once per catalogue text: decoded, folded and
// sketched, and `name` and `selling` parsed. The last two texts prepared are kept, shared by every
// search, with their prepared records (about 2.3 times the text's size for a catalogue like the
// benchmark's, 24 MB for its 10 MB); a later catalogue is answered from them only when its text is
// byte-identical. A catalogue with a fault anywhere is never kept: it is read record by record as
// the search goes, so that it fails where and as it always did.
//
// A text that the caller shares (a CatalogueText) is kept as it is, not copied; a later search of
// the same shared text finds its records without comparing the bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/json/json.h"

namespace zelk::routers::vod {

using CatalogueText = std::shared_ptr<const std::string>;

// For a cleaned term of one to three characters: the 0-based offset of the term in the lower-cased
// local title, or else in the lower-cased original title, as an integer position.
json::array simple_title_search(std::string_view search_term, std::string_view catalogue);
json::array simple_title_search(std::string_view search_term, const CatalogueText& catalogue);

// For a cleaned term of four characters or more: the patterns of build_search_patterns tried in
// order on the title (weight 10), genres (20), cast (30), directors (40) and synopsis (50); the
// first pattern that matches a field ranks the record at (weight + pattern index) + offset / 1000.
json::array advanced_search(std::string_view search_term, std::string_view catalogue);
json::array advanced_search(std::string_view search_term, const CatalogueText& catalogue);

}  // namespace zelk::routers::vod

// A profile's watching list and the "watching" categories that show it.
#pragma once

#include "app/json/json.h"

namespace zelk::routers::vod {

// The watching list with one entry per series, in stored order: the first entry of each
// `idMultimedia`, and every entry whose `idMultimedia` is null. An empty object or an empty text
// counts as an empty list. Throws (MissingMember, WrongType) for an entry that is not an object or
// lacks `idMultimedia`, and for any other value in place of the list.
json::array dedupe_watching_list(const json::value& watching);

// Sets `vods` of every category whose `theme` is "watching" to `watching`, in place when the
// category has `vods`, else as its last member. Throws when a category is not an object or lacks
// `theme`, or when `categories` is neither an array nor an empty object or text.
void fill_watching_categories(json::value& categories, const json::array& watching);

// Removes every category whose `theme` is "watching", keeping the others in order. Throws as
// fill_watching_categories does.
void remove_watching_categories(json::value& categories);

}  // namespace zelk::routers::vod

/*
 * Prepares a profile's watching list and puts it into, or takes out, the "watching" categories.
 * The category list handler passes the deduplicated list to fill_watching_categories, and calls
 * remove_watching_categories when reading, deduplicating or filling throws. Both category
 * functions pick their targets through is_watching, so they agree on which ones count.
 */
#include "app/routers/vod/watching_list.h"

#include <string>

#include "app/routers/vod/documents.h"
#include "app/routers/vod/seen_ids.h"

namespace zelk::routers::vod {
namespace {

// An empty object or text is walked like an empty list.
bool is_empty_walkable(const json::value& v) {
  return (v.is_object() && v.get_object().empty()) || (json::is_text(v) && v.get_string().empty());
}

bool is_watching(const json::value& category) {
  const json::value& theme = member(category, "theme");
  return json::is_text(theme) && theme.get_string() == "watching";
}

}  // namespace

json::array dedupe_watching_list(const json::value& watching) {
  json::array watchinglist;
  if (is_empty_walkable(watching)) return watchinglist;
  if (!watching.is_array()) throw WrongType("the watching list is not a JSON array");
  SeenIds list_id_multimedia;
  for (const json::value& entry : watching.get_array()) {
    const json::value& id = member(entry, "idMultimedia");
    // A null id names no series, so the entry is kept without being recorded as seen.
    if (id.is_null()) {
      watchinglist.push_back(entry);
      continue;
    }
    const IdKey key = id_key(id);
    // Ids 7, null, 7, 8 leave three later entries out of four: the first 7, the null one and 8.
    if (list_id_multimedia.contains(key)) continue;
    list_id_multimedia.add(key);
    watchinglist.push_back(entry);
  }
  return watchinglist;
}

void fill_watching_categories(json::value& categories, const json::array& watching) {
  if (is_empty_walkable(categories)) return;
  if (!categories.is_array()) throw WrongType("the category list is not an array");
  for (json::value& category : categories.get_array()) {
    if (is_watching(category)) category.get_object()["vods"] = watching;
  }
}

void remove_watching_categories(json::value& categories) {
  if (is_empty_walkable(categories)) return;
  if (!categories.is_array()) throw WrongType("the category list is not an array");
  json::array kept;
  for (json::value& category : categories.get_array()) {
    // The theme is tested before the move, as a moved-from category could no longer be asked for
    // it.
    if (!is_watching(category)) kept.push_back(std::move(category));
  }
  categories = std::move(kept);
}

}  // namespace zelk::routers::vod

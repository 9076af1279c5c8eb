#include "app/routers/vod/search_ranking.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/routers/vod/catalogue_scan.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/search_patterns.h"
#include "app/routers/vod/seen_ids.h"

namespace zelk::routers::vod {
namespace {

struct RankedItem {
  double position;
  json::value item;
};

json::array sorted_items(std::vector<RankedItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const RankedItem& a, const RankedItem& b) { return a.position < b.position; });
  json::array out;
  out.reserve(items.size());
  for (RankedItem& ranked : items) out.push_back(std::move(ranked.item));
  return out;
}

// The search item of a record; nullopt when the record lacks `name` or `selling`.
std::optional<json::value> search_item(const CatalogueRecord& record, json::value position) {
  if (!record.name || !record.selling) return std::nullopt;
  json::object item;
  item.reserve(3);
  item.emplace("name", json::parse(*record.name));
  item.emplace("selling", json::parse(*record.selling));
  item.emplace("position", std::move(position));
  return json::value(std::move(item));
}

// The record's `idmultimedia`, which every record must have.
IdKey record_id(const CatalogueRecord& record) {
  if (!record.is_object) throw WrongType("catalogue record is not an object");
  if (!record.idmultimedia) throw MissingMember("idmultimedia");
  return id_key_from_json_text(*record.idmultimedia);
}

void require_metadata_object(const CatalogueRecord& record) {
  if (record.metadata == CatalogueRecord::Metadata::absent) throw MissingMember("metadata");
  if (record.metadata == CatalogueRecord::Metadata::other) throw WrongType("'metadata' is not an object");
}

// A field folded once per record and reused by every pattern.
struct FoldedField {
  bool ready = false;
  std::string text;
};

class FoldedRecord {
 public:
  void reset(const CatalogueRecord& record) {
    portuguesetitle_.ready = originaltitle_.ready = synopsis_.ready = false;
    reset_list(genres_, record.genres);
    reset_list(casts_, record.casts);
    reset_list(directors_, record.directors);
  }

  FoldedField& portuguesetitle() { return portuguesetitle_; }
  FoldedField& originaltitle() { return originaltitle_; }
  FoldedField& synopsis() { return synopsis_; }
  std::vector<FoldedField>& genres() { return genres_; }
  std::vector<FoldedField>& casts() { return casts_; }
  std::vector<FoldedField>& directors() { return directors_; }

  // The offset of the pattern's leftmost match in a text field, or -1.
  std::ptrdiff_t match(const PatternMatcher& matcher, const JsonTextRef& text, FoldedField& folded) {
    // A text never has more code points than bytes in its JSON form.
    if (text.raw.size() < matcher.min_length()) return -1;
    if (!folded.ready) {
      fold_for_matching(json_text(text, scratch_), folded.text);
      folded.ready = true;
    }
    return matcher.find(folded.text);
  }

 private:
  static void reset_list(std::vector<FoldedField>& folded, const RecordNameList& list) {
    if (folded.size() < list.names.size()) folded.resize(list.names.size());
    for (std::size_t i = 0; i < list.names.size(); ++i) folded[i].ready = false;
  }

  FoldedField portuguesetitle_, originaltitle_, synopsis_;
  std::vector<FoldedField> genres_, casts_, directors_;
  std::string scratch_;
};

}  // namespace

json::array simple_title_search(std::string_view search_term, std::string_view catalogue) {
  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;
  CatalogueRecord record;
  std::string scratch, lowered;

  // The offset of the term in the lower-cased title, or -1.
  const auto title_offset = [&](const RecordField& field, std::string_view member) -> std::ptrdiff_t {
    if (field.kind == RecordField::Kind::absent) throw MissingMember(member);
    if (field.kind == RecordField::Kind::other) throw WrongType("'" + std::string(member) + "' is not a text");
    lower_for_title_search(json_text(field.text, scratch), lowered);
    const std::size_t at = std::string_view(lowered).find(search_term);
    return at == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(at);
  };

  for_each_catalogue_record(catalogue, [&](std::string_view text) {
    scan_catalogue_record(text, record);
    const IdKey id = record_id(record);
    if (multimedias_already_on_return.contains(id)) return;
    require_metadata_object(record);
    std::ptrdiff_t position_search = title_offset(record.portuguesetitle, "portuguesetitle");
    if (position_search < 0) position_search = title_offset(record.originaltitle, "originaltitle");
    if (position_search < 0) return;
    std::optional<json::value> item = search_item(record, json::value(static_cast<std::int64_t>(position_search)));
    if (!item) throw MissingMember(record.name ? "selling" : "name");
    items.push_back({static_cast<double>(position_search), std::move(*item)});
    if (id.truthy) multimedias_already_on_return.add(id);
  });
  return sorted_items(items);
}

json::array advanced_search(std::string_view search_term, std::string_view catalogue) {
  std::vector<PatternMatcher> regex_tests;
  for (const SearchPattern& pattern : build_search_patterns(search_term)) regex_tests.emplace_back(pattern);

  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;
  CatalogueRecord record;
  FoldedRecord folded;

  for_each_catalogue_record(catalogue, [&](std::string_view text) {
    scan_catalogue_record(text, record);
    const IdKey id = record_id(record);
    if (multimedias_already_on_return.contains(id)) return;
    folded.reset(record);

    // Appends the record's item ranked by weight, pattern and offset; false when the record
    // lacks `name` or `selling`, which the step that found the match passes over.
    const auto emit = [&](int weight, std::size_t index, std::ptrdiff_t offset) {
      const double position =
          static_cast<double>(weight + static_cast<long long>(index)) + static_cast<double>(offset) / 1000.0;
      std::optional<json::value> item = search_item(record, json::value(position));
      if (!item) return false;
      items.push_back({position, std::move(*item)});
      if (id.truthy) multimedias_already_on_return.add(id);
      return true;
    };

    const std::array<std::pair<const RecordNameList*, std::vector<FoldedField>*>, 3> lists{{
        {&record.genres, &folded.genres()},
        {&record.casts, &folded.casts()},
        {&record.directors, &folded.directors()},
    }};
    constexpr std::array<const char*, 3> kListNames{"genres", "casts", "directors"};

    for (std::size_t index_regex_testing = 0; index_regex_testing < regex_tests.size(); ++index_regex_testing) {
      const PatternMatcher& regex_expression = regex_tests[index_regex_testing];
      std::ptrdiff_t position_search = -1;

      // Title: the local title, else the original one; a missing or non-text title is passed over.
      if (record.metadata == CatalogueRecord::Metadata::object &&
          record.portuguesetitle.kind == RecordField::Kind::text) {
        const std::ptrdiff_t at =
            folded.match(regex_expression, record.portuguesetitle.text, folded.portuguesetitle());
        if (at >= 0) {
          position_search = at;
        } else if (record.originaltitle.kind == RecordField::Kind::text) {
          const std::ptrdiff_t original =
              folded.match(regex_expression, record.originaltitle.text, folded.originaltitle());
          if (original >= 0) position_search = original;
        }
        if (position_search >= 0 && emit(10, index_regex_testing, position_search)) return;
      }

      // Genres, cast and directors: the list itself must be there to be walked.
      for (std::size_t l = 0; l < lists.size(); ++l) {
        const RecordNameList& list = *lists[l].first;
        require_metadata_object(record);
        if (list.kind == RecordNameList::Kind::absent) throw MissingMember(kListNames[l]);
        if (list.kind == RecordNameList::Kind::not_walkable) {
          throw WrongType("'" + std::string(kListNames[l]) + "' is not iterable");
        }
        const int weight = 20 + 10 * static_cast<int>(l);
        for (std::size_t e = 0; e < list.names.size(); ++e) {
          if (!list.names[e]) continue;
          const std::ptrdiff_t at = folded.match(regex_expression, *list.names[e], (*lists[l].second)[e]);
          if (at < 0) continue;
          position_search = at;
          if (emit(weight, index_regex_testing, position_search)) break;
        }
        if (position_search >= 0) return;
      }

      // Synopsis.
      if (record.synopsis.kind == RecordField::Kind::text) {
        const std::ptrdiff_t at = folded.match(regex_expression, record.synopsis.text, folded.synopsis());
        if (at >= 0 && emit(50, index_regex_testing, at)) return;
      }
    }
  });
  return sorted_items(items);
}

}  // namespace zelk::routers::vod

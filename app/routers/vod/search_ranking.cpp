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

// Literal texts that a pattern's match must contain: a cheap first test on each field, shared
// by the patterns. A match contains its literal parts whole, and so every text found inside one of
// them; when such a text is absent from a field, the pattern is not tried there.
class RequiredTexts {
 public:
  static constexpr std::size_t kMax = 16;

  explicit RequiredTexts(const std::vector<SearchPattern>& patterns) {
    std::vector<std::vector<std::string>> parts;
    for (const SearchPattern& p : patterns) {
      std::vector<std::string> own;
      if (p.kind != SearchPattern::Kind::words) own.push_back(lowered(p.text));
      if (p.kind == SearchPattern::Kind::bridged) own.push_back(lowered(p.suffix));
      for (const std::string& text : own) {
        if (!text.empty() && texts_.size() < kMax &&
            std::find(texts_.begin(), texts_.end(), text) == texts_.end()) {
          texts_.push_back(text);
        }
      }
      parts.push_back(std::move(own));
    }
    for (const std::string& text : texts_) sketches_.push_back(TextSketch::of(text));
    // For each pattern, the shared texts found inside its parts, shortest first.
    for (const std::vector<std::string>& own : parts) {
      std::vector<std::size_t> needs;
      for (std::size_t t = 0; t < texts_.size(); ++t) {
        for (const std::string& part : own) {
          if (part.find(texts_[t]) != std::string::npos) {
            needs.push_back(t);
            break;
          }
        }
      }
      std::sort(needs.begin(), needs.end(),
                [&](std::size_t a, std::size_t b) { return texts_[a].size() < texts_[b].size(); });
      needs_.push_back(std::move(needs));
    }
  }

  const std::string& text(std::size_t t) const { return texts_[t]; }
  const TextSketch& sketch(std::size_t t) const { return sketches_[t]; }
  const std::vector<std::size_t>& needs(std::size_t pattern) const { return needs_[pattern]; }

 private:
  static std::string lowered(std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return s;
  }
  std::vector<std::string> texts_;
  std::vector<TextSketch> sketches_;
  std::vector<std::vector<std::size_t>> needs_;
};

// A field folded once per record and reused by every pattern, with its sketch and what is known
// of the required texts in it (0 unknown, 1 present, -1 absent).
struct FoldedField {
  bool ready = false;
  std::string_view text;  // into `buffer`
  std::string buffer;     // only grows, so that folding never clears it first
  TextSketch sketch;
  std::array<signed char, RequiredTexts::kMax> has{};
};

class FoldedRecord {
 public:
  explicit FoldedRecord(const RequiredTexts& required) : required_(&required) {}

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

  // The offset of the leftmost match of pattern `index` in a text field, or -1.
  std::ptrdiff_t match(const PatternMatcher& matcher, std::size_t index, const JsonTextRef& text, FoldedField& folded) {
    // A text never has more code points than bytes in its JSON form.
    if (text.raw.size() < matcher.min_length()) return -1;
    if (!folded.ready) {
      const std::string_view field = json_text(text, scratch_);
      if (folded.buffer.size() < field.size()) folded.buffer.resize(std::max(field.size(), 2 * folded.buffer.size()));
      folded.text = std::string_view(folded.buffer.data(), fold_for_matching(field, folded.buffer.data()));
      folded.sketch = TextSketch::of(folded.text);
      folded.has.fill(0);
      folded.ready = true;
    }
    for (const std::size_t t : required_->needs(index)) {
      if (folded.has[t] == 0) {
        const bool present = folded.sketch.may_contain(required_->sketch(t)) &&
                             folded.text.find(required_->text(t)) != std::string_view::npos;
        folded.has[t] = present ? 1 : -1;
      }
      if (folded.has[t] < 0) return -1;
    }
    return matcher.find(folded.text, folded.sketch);
  }

 private:
  static void reset_list(std::vector<FoldedField>& folded, const RecordNameList& list) {
    if (folded.size() < list.names.size()) folded.resize(list.names.size());
    for (std::size_t i = 0; i < list.names.size(); ++i) folded[i].ready = false;
  }

  const RequiredTexts* required_;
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
  const std::vector<SearchPattern> patterns = build_search_patterns(search_term);
  std::vector<PatternMatcher> regex_tests;
  for (const SearchPattern& pattern : patterns) regex_tests.emplace_back(pattern);
  const RequiredTexts required(patterns);

  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;
  CatalogueRecord record;
  FoldedRecord folded(required);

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
            folded.match(regex_expression, index_regex_testing, record.portuguesetitle.text, folded.portuguesetitle());
        if (at >= 0) {
          position_search = at;
        } else if (record.originaltitle.kind == RecordField::Kind::text) {
          const std::ptrdiff_t original =
              folded.match(regex_expression, index_regex_testing, record.originaltitle.text, folded.originaltitle());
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
          const std::ptrdiff_t at = folded.match(regex_expression, index_regex_testing, *list.names[e], (*lists[l].second)[e]);
          if (at < 0) continue;
          position_search = at;
          if (emit(weight, index_regex_testing, position_search)) break;
        }
        if (position_search >= 0) return;
      }

      // Synopsis.
      if (record.synopsis.kind == RecordField::Kind::text) {
        const std::ptrdiff_t at = folded.match(regex_expression, index_regex_testing, record.synopsis.text, folded.synopsis());
        if (at >= 0 && emit(50, index_regex_testing, at)) return;
      }
    }
  });
  return sorted_items(items);
}

}  // namespace zelk::routers::vod

#include "app/routers/vod/search_ranking.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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

// A member of a record that the searches read as a text, prepared once: folded for the ranked
// patterns (with its sketch when it is long enough to pay), and for a title lower-cased for the
// title search.
struct PreparedText {
  RecordField::Kind kind = RecordField::Kind::absent;
  std::string folded;
  std::string lowered;
  TextSketch sketch;
};


struct PreparedNames {
  RecordNameList::Kind kind = RecordNameList::Kind::absent;
  std::vector<std::optional<PreparedText>> names;  // per element, its text `name`
};

// What the searches read of one catalogue record, decoded and folded. Preparing cannot fail: the
// record's text was checked whole when it was scanned.
struct PreparedRecord {
  bool is_object = false;
  std::optional<IdKey> id;  // of `idmultimedia`, when present
  std::optional<json::value> name, selling;
  CatalogueRecord::Metadata metadata = CatalogueRecord::Metadata::absent;
  PreparedText portuguesetitle, originaltitle, synopsis;
  PreparedNames genres, casts, directors;
  // The metadata is an object whose three lists can all be walked: then no pattern step can fail,
  // and a pattern that cannot match any text of the record (by `sketch`, all its texts' sketches
  // merged) has no effect on it.
  bool walkable = false;
  TextSketch sketch;
};

void fold_into(std::string_view text, PreparedText& out) {
  out.folded.resize(text.size());
  out.folded.resize(fold_for_matching(text, out.folded.data()));
  out.sketch = TextSketch::of(out.folded);
}

enum class Lowered { no, yes };

void prepare_text(const RecordField& field, Lowered lowered, std::string& scratch, PreparedText& out) {
  out.kind = field.kind;
  out.folded.clear();
  out.lowered.clear();
  out.sketch = {};
  if (field.kind != RecordField::Kind::text) return;
  const std::string_view text = json_text(field.text, scratch);
  fold_into(text, out);
  if (lowered == Lowered::yes) lower_for_title_search(text, out.lowered);
}

void prepare_names(const RecordNameList& list, std::string& scratch, PreparedNames& out) {
  out.kind = list.kind;
  out.names.resize(list.names.size());
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (!list.names[i]) {
      out.names[i].reset();
      continue;
    }
    if (!out.names[i]) out.names[i].emplace();
    out.names[i]->kind = RecordField::Kind::text;
    fold_into(json_text(*list.names[i], scratch), *out.names[i]);
  }
}

void prepare_record(const CatalogueRecord& record, std::string& scratch, PreparedRecord& out) {
  out.is_object = record.is_object;
  out.id.reset();
  if (record.is_object && record.idmultimedia) out.id = id_key_from_json_text(*record.idmultimedia);
  out.name.reset();
  out.selling.reset();
  if (record.name) out.name = json::parse(*record.name);
  if (record.selling) out.selling = json::parse(*record.selling);
  out.metadata = record.metadata;
  prepare_text(record.portuguesetitle, Lowered::yes, scratch, out.portuguesetitle);
  prepare_text(record.originaltitle, Lowered::yes, scratch, out.originaltitle);
  prepare_text(record.synopsis, Lowered::no, scratch, out.synopsis);
  prepare_names(record.genres, scratch, out.genres);
  prepare_names(record.casts, scratch, out.casts);
  prepare_names(record.directors, scratch, out.directors);

  const auto can_walk = [](const PreparedNames& list) {
    return list.kind == RecordNameList::Kind::array || list.kind == RecordNameList::Kind::walkable;
  };
  out.walkable = out.metadata == CatalogueRecord::Metadata::object && can_walk(out.genres) &&
                 can_walk(out.casts) && can_walk(out.directors);
  out.sketch = {};
  for (const PreparedText* text : {&out.portuguesetitle, &out.originaltitle, &out.synopsis}) out.sketch.merge(text->sketch);
  for (const PreparedNames* list : {&out.genres, &out.casts, &out.directors}) {
    for (const std::optional<PreparedText>& name : list->names) {
      if (name) out.sketch.merge(name->sketch);
    }
  }
}

// Every record of a catalogue that holds no fault at all, prepared, with the catalogue's text so
// that a later text is taken for the same only when it is byte-identical.
struct PreparedCatalogue {
  std::string text;
  std::vector<PreparedRecord> records;
};

// The catalogue prepared, or nullptr when any part of it fails to read (then the searches read it
// record by record, and fail where and as they always did).
std::shared_ptr<const PreparedCatalogue> prepare_catalogue(std::string_view catalogue) {
  auto prepared = std::make_shared<PreparedCatalogue>();
  CatalogueRecord record;
  std::string scratch;
  try {
    for_each_catalogue_record(catalogue, [&](std::string_view text) {
      scan_catalogue_record(text, record);
      prepare_record(record, scratch, prepared->records.emplace_back());
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  prepared->text.assign(catalogue);
  return prepared;
}

// The last catalogues prepared (one per catalogue key in practice), shared by every search. A
// search takes one only for a byte-identical text; what it keeps is the text and, per record, the
// folded fields and the parsed `name` and `selling`.
class PreparedCatalogues {
 public:
  static constexpr std::size_t kKept = 2;

  std::shared_ptr<const PreparedCatalogue> find(std::string_view catalogue) const {
    std::array<std::shared_ptr<const PreparedCatalogue>, kKept> kept;
    {
      const std::lock_guard lock(mutex_);
      kept = kept_;
    }
    for (const auto& entry : kept) {
      if (entry && entry->text.size() == catalogue.size() &&
          std::memcmp(entry->text.data(), catalogue.data(), catalogue.size()) == 0) {
        return entry;
      }
    }
    return nullptr;
  }

  void keep(std::shared_ptr<const PreparedCatalogue> entry) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = kKept - 1; i > 0; --i) kept_[i] = std::move(kept_[i - 1]);
    kept_[0] = std::move(entry);
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<const PreparedCatalogue>, kKept> kept_;
};

PreparedCatalogues& prepared_catalogues() {
  static PreparedCatalogues catalogues;
  return catalogues;
}

// Calls on_record with every record of the catalogue in order: from the prepared catalogue of a
// byte-identical text, else from a new preparation, else (for a catalogue with a fault) as each
// record is read, so that the first failure is the one that reading always gave.
template <typename OnRecord>
void for_each_prepared_record(std::string_view catalogue, OnRecord&& on_record) {
  std::shared_ptr<const PreparedCatalogue> prepared = prepared_catalogues().find(catalogue);
  if (!prepared) {
    prepared = prepare_catalogue(catalogue);
    if (prepared) prepared_catalogues().keep(prepared);
  }
  if (prepared) {
    for (const PreparedRecord& record : prepared->records) on_record(record);
    return;
  }
  CatalogueRecord record;
  PreparedRecord current;
  std::string scratch;
  for_each_catalogue_record(catalogue, [&](std::string_view text) {
    scan_catalogue_record(text, record);
    prepare_record(record, scratch, current);
    on_record(current);
  });
}

// What is known of the required texts in one prepared field during one search: 0 unknown,
// 1 present, -1 absent.
using RequiredMemo = std::array<signed char, RequiredTexts::kMax>;

class RecordMatcher {
 public:
  explicit RecordMatcher(const RequiredTexts& required) : required_(&required) {}

  void reset(const PreparedRecord& record) {
    portuguesetitle_.fill(0);
    originaltitle_.fill(0);
    synopsis_.fill(0);
    reset_list(genres_, record.genres);
    reset_list(casts_, record.casts);
    reset_list(directors_, record.directors);
  }

  RequiredMemo& portuguesetitle() { return portuguesetitle_; }
  RequiredMemo& originaltitle() { return originaltitle_; }
  RequiredMemo& synopsis() { return synopsis_; }
  std::vector<RequiredMemo>& genres() { return genres_; }
  std::vector<RequiredMemo>& casts() { return casts_; }
  std::vector<RequiredMemo>& directors() { return directors_; }

  // The offset of the leftmost match of pattern `index` in a prepared text, or -1.
  std::ptrdiff_t match(const PatternMatcher& matcher, std::size_t index, const PreparedText& text,
                       RequiredMemo& memo) const {
    // A folded text never has more characters than bytes.
    if (text.folded.size() < matcher.min_length()) return -1;
    for (const std::size_t t : required_->needs(index)) {
      if (memo[t] == 0) {
        const bool present = text.sketch.may_contain(required_->sketch(t)) &&
                             std::string_view(text.folded).find(required_->text(t)) != std::string_view::npos;
        memo[t] = present ? 1 : -1;
      }
      if (memo[t] < 0) return -1;
    }
    return matcher.find(text.folded, text.sketch);
  }

 private:

  static void reset_list(std::vector<RequiredMemo>& memos, const PreparedNames& list) {
    if (memos.size() < list.names.size()) memos.resize(list.names.size());
    for (std::size_t i = 0; i < list.names.size(); ++i) memos[i].fill(0);
  }

  const RequiredTexts* required_;
  RequiredMemo portuguesetitle_{}, originaltitle_{}, synopsis_{};
  std::vector<RequiredMemo> genres_, casts_, directors_;
};

// The search item of a record; nullopt when the record lacks `name` or `selling`.
std::optional<json::value> search_item(const PreparedRecord& record, json::value position) {
  if (!record.name || !record.selling) return std::nullopt;
  json::object item;
  item.reserve(3);
  item.emplace("name", *record.name);
  item.emplace("selling", *record.selling);
  item.emplace("position", std::move(position));
  return json::value(std::move(item));
}

// The record's `idmultimedia`, which every record must have.
const IdKey& record_id(const PreparedRecord& record) {
  if (!record.is_object) throw WrongType("catalogue record is not an object");
  if (!record.id) throw MissingMember("idmultimedia");
  return *record.id;
}

void require_metadata_object(const PreparedRecord& record) {
  if (record.metadata == CatalogueRecord::Metadata::absent) throw MissingMember("metadata");
  if (record.metadata == CatalogueRecord::Metadata::other) throw WrongType("'metadata' is not an object");
}

}  // namespace

json::array simple_title_search(std::string_view search_term, std::string_view catalogue) {
  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;

  // The offset of the term in the lower-cased title, or -1.
  const auto title_offset = [&](const PreparedText& field, std::string_view member) -> std::ptrdiff_t {
    if (field.kind == RecordField::Kind::absent) throw MissingMember(member);
    if (field.kind == RecordField::Kind::other) throw WrongType("'" + std::string(member) + "' is not a text");
    const std::size_t at = std::string_view(field.lowered).find(search_term);
    return at == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(at);
  };

  for_each_prepared_record(catalogue, [&](const PreparedRecord& record) {
    const IdKey& id = record_id(record);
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
  RecordMatcher folded(required);

  for_each_prepared_record(catalogue, [&](const PreparedRecord& record) {
    const IdKey& id = record_id(record);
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

    const std::array<std::pair<const PreparedNames*, std::vector<RequiredMemo>*>, 3> lists{{
        {&record.genres, &folded.genres()},
        {&record.casts, &folded.casts()},
        {&record.directors, &folded.directors()},
    }};
    constexpr std::array<const char*, 3> kListNames{"genres", "casts", "directors"};

    for (std::size_t index_regex_testing = 0; index_regex_testing < regex_tests.size(); ++index_regex_testing) {
      const PatternMatcher& regex_expression = regex_tests[index_regex_testing];
      if (record.walkable && !regex_expression.may_match(record.sketch)) continue;
      std::ptrdiff_t position_search = -1;

      // Title: the local title, else the original one; a missing or non-text title is passed over.
      if (record.metadata == CatalogueRecord::Metadata::object &&
          record.portuguesetitle.kind == RecordField::Kind::text) {
        const std::ptrdiff_t at =
            folded.match(regex_expression, index_regex_testing, record.portuguesetitle, folded.portuguesetitle());
        if (at >= 0) {
          position_search = at;
        } else if (record.originaltitle.kind == RecordField::Kind::text) {
          const std::ptrdiff_t original =
              folded.match(regex_expression, index_regex_testing, record.originaltitle, folded.originaltitle());
          if (original >= 0) position_search = original;
        }
        if (position_search >= 0 && emit(10, index_regex_testing, position_search)) return;
      }

      // Genres, cast and directors: the list itself must be there to be walked.
      for (std::size_t l = 0; l < lists.size(); ++l) {
        const PreparedNames& list = *lists[l].first;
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
        const std::ptrdiff_t at = folded.match(regex_expression, index_regex_testing, record.synopsis, folded.synopsis());
        if (at >= 0 && emit(50, index_regex_testing, at)) return;
      }
    }
  });
  return sorted_items(items);
}

}  // namespace zelk::routers::vod

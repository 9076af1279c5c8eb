#include "app/routers/vod/search_ranking.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
// patterns, with its sketch, and for a title lower-cased for the title search.
struct PreparedText {
  RecordField::Kind kind = RecordField::Kind::absent;
  std::string_view folded;
  std::string_view lowered;
  TextSketch sketch;
};

// An element of `genres`, `casts` or `directors`: its text `name` folded, when it has one. Names
// are short: they are searched without a sketch of their own.
struct PreparedName {
  bool present = false;
  std::string_view folded;
};

struct PreparedNames {
  RecordNameList::Kind kind = RecordNameList::Kind::absent;
  std::uint32_t first = 0;  // in the store's names
  std::uint32_t count = 0;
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

// The bytes and list elements of prepared records, in blocks that never move, so that a search
// over a whole catalogue allocates little and frees it at once.
class PreparedStore {
 public:
  // Room for at most `size` bytes, filled by write(char*), which returns the length it wrote.
  template <typename Write>
  std::string_view add_text(std::size_t size, Write&& write) {
    if (blocks_.empty() || block_size_ - used_ < size) {
      block_size_ = std::max(kBlockSize, size);
      blocks_.push_back(std::make_unique<char[]>(block_size_));
      used_ = 0;
    }
    char* const at = blocks_.back().get() + used_;
    const std::size_t length = write(at);
    used_ += length;
    return {at, length};
  }

  std::uint32_t name_count() const { return static_cast<std::uint32_t>(names_.size()); }
  PreparedName& add_name() { return names_.emplace_back(); }
  std::span<const PreparedName> names(const PreparedNames& list) const {
    return {names_.data() + list.first, list.count};
  }

  // Forgets every text but keeps the first block, for preparing one record after another.
  void reuse() {
    if (blocks_.size() > 1) blocks_.resize(1);
    if (!blocks_.empty()) block_size_ = kBlockSize;
    used_ = 0;
    names_.clear();
  }

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = kBlockSize;
  std::size_t used_ = 0;
  std::vector<PreparedName> names_;
};

std::string& scratch_lowered() {
  thread_local std::string lowered;
  return lowered;
}

void fold_into(std::string_view text, PreparedStore& store, PreparedText& out) {
  out.folded = store.add_text(text.size(), [&](char* at) { return fold_for_matching(text, at); });
  out.sketch = TextSketch::of(out.folded);
}

enum class Lowered { no, yes };

void prepare_text(const RecordField& field, Lowered lowered, std::string& scratch, PreparedStore& store,
                  PreparedText& out) {
  out = PreparedText{};
  out.kind = field.kind;
  if (field.kind != RecordField::Kind::text) return;
  const std::string_view text = json_text(field.text, scratch);
  fold_into(text, store, out);
  if (lowered == Lowered::yes) {
    // One byte per code point of the lower-cased title, two for U+0130's two bytes.
    out.lowered = store.add_text(text.size(), [&](char* at) {
      lower_for_title_search(text, scratch_lowered());
      std::memcpy(at, scratch_lowered().data(), scratch_lowered().size());
      return scratch_lowered().size();
    });
  }
}

// Folds the list's names; merges their sketches into `sketch`.
void prepare_names(const RecordNameList& list, std::string& scratch, PreparedStore& store, PreparedNames& out,
                   TextSketch& sketch) {
  out.kind = list.kind;
  out.first = store.name_count();
  out.count = static_cast<std::uint32_t>(list.names.size());
  for (const std::optional<JsonTextRef>& name : list.names) {
    PreparedName& element = store.add_name();
    if (!name) continue;
    const std::string_view text = json_text(*name, scratch);
    element.present = true;
    element.folded = store.add_text(text.size(), [&](char* at) { return fold_for_matching(text, at); });
    sketch.add(element.folded);
  }
}

void prepare_record(const CatalogueRecord& record, std::string& scratch, PreparedStore& store, PreparedRecord& out) {
  out.is_object = record.is_object;
  out.id.reset();
  if (record.is_object && record.idmultimedia) out.id = id_key_from_json_text(*record.idmultimedia);
  out.name.reset();
  out.selling.reset();
  if (record.name) out.name = json::parse(*record.name);
  if (record.selling) out.selling = json::parse(*record.selling);
  out.metadata = record.metadata;
  prepare_text(record.portuguesetitle, Lowered::yes, scratch, store, out.portuguesetitle);
  prepare_text(record.originaltitle, Lowered::yes, scratch, store, out.originaltitle);
  prepare_text(record.synopsis, Lowered::no, scratch, store, out.synopsis);
  out.sketch = {};
  prepare_names(record.genres, scratch, store, out.genres, out.sketch);
  prepare_names(record.casts, scratch, store, out.casts, out.sketch);
  prepare_names(record.directors, scratch, store, out.directors, out.sketch);

  const auto can_walk = [](const PreparedNames& list) {
    return list.kind == RecordNameList::Kind::array || list.kind == RecordNameList::Kind::walkable;
  };
  out.walkable = out.metadata == CatalogueRecord::Metadata::object && can_walk(out.genres) &&
                 can_walk(out.casts) && can_walk(out.directors);
  for (const PreparedText* text : {&out.portuguesetitle, &out.originaltitle, &out.synopsis}) out.sketch.merge(text->sketch);
}

// Every record of a catalogue that holds no fault at all, prepared, with the catalogue's text so
// that a later text is taken for the same only when it is byte-identical.
struct PreparedCatalogue {
  CatalogueText text;
  PreparedStore store;
  std::vector<PreparedRecord> records;

  bool holds(std::string_view catalogue) const {
    if (text->size() != catalogue.size()) return false;
    return text->data() == catalogue.data() || std::memcmp(text->data(), catalogue.data(), catalogue.size()) == 0;
  }
};

// A catalogue to search: its text, and the caller's shared string when it has one (else a kept
// preparation holds a copy).
struct SearchedText {
  std::string_view text;
  const CatalogueText* shared = nullptr;
};

// The catalogue prepared, or nullptr when any part of it fails to read (then the searches read it
// record by record, and fail where and as they always did).
std::shared_ptr<const PreparedCatalogue> prepare_catalogue(const SearchedText& searched) {
  const std::string_view catalogue = searched.text;
  auto prepared = std::make_shared<PreparedCatalogue>();
  CatalogueRecord record;
  std::string scratch;
  try {
    for_each_catalogue_record(catalogue, [&](std::string_view text) {
      scan_catalogue_record(text, record);
      prepare_record(record, scratch, prepared->store, prepared->records.emplace_back());
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  prepared->records.shrink_to_fit();
  prepared->text = searched.shared ? *searched.shared : std::make_shared<const std::string>(catalogue);
  return prepared;
}

// The last catalogues prepared (one per catalogue key in practice), shared by every search. A
// search takes one only for a byte-identical text; what it keeps is the text and, per record, the
// folded fields with their sketches and the parsed `name` and `selling`.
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
      if (entry && entry->holds(catalogue)) return entry;
    }
    return nullptr;
  }

  void keep(std::shared_ptr<const PreparedCatalogue> entry) {
    std::shared_ptr<const PreparedCatalogue> dropped;
    {
      const std::lock_guard lock(mutex_);
      dropped = std::move(kept_[kKept - 1]);
      for (std::size_t i = kKept - 1; i > 0; --i) kept_[i] = std::move(kept_[i - 1]);
      kept_[0] = std::move(entry);
    }
    // `dropped` is freed here, outside the lock, unless a search still holds it.
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<const PreparedCatalogue>, kKept> kept_;
};

PreparedCatalogues& prepared_catalogues() {
  static PreparedCatalogues catalogues;
  return catalogues;
}

// The preparations under way, each with the text it prepares. A search that meets a new text
// already being prepared waits for that preparation instead of making its own: when a catalogue
// changes, every search on every thread meets the new text at once, and each preparation holds
// tens of megabytes.
class Preparations {
 public:
  using Result = std::shared_ptr<const PreparedCatalogue>;

  // The preparation of a byte-identical text under way, or none after registering this one.
  std::optional<std::shared_future<Result>> join_or_start(std::string_view text, std::shared_future<Result> own) {
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.text.size() == text.size() && std::memcmp(entry.text.data(), text.data(), text.size()) == 0) {
        return entry.result;
      }
    }
    entries_.push_back({text, std::move(own)});
    return std::nullopt;
  }

  // Ends this text's preparation: its text may go away after this.
  void finish(std::string_view text) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.text.data() == text.data(); });
  }

 private:
  struct Entry {
    std::string_view text;  // the preparing search's catalogue, alive until finish()
    std::shared_future<Result> result;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The prepared catalogue of a byte-identical text: kept, prepared by another search meanwhile, or
// prepared here; nullptr when the catalogue holds a fault.
std::shared_ptr<const PreparedCatalogue> prepared_for(const SearchedText& searched) {
  const std::string_view catalogue = searched.text;
  if (auto kept = prepared_catalogues().find(catalogue)) return kept;
  static Preparations preparations;
  std::promise<Preparations::Result> own;
  if (auto under_way = preparations.join_or_start(catalogue, own.get_future().share())) return under_way->get();
  struct Finish {
    Preparations& preparations;
    std::string_view text;
    ~Finish() { preparations.finish(text); }
  } finish{preparations, catalogue};
  try {
    // A preparation that ended just before this one began has kept the text already.
    Preparations::Result prepared = prepared_catalogues().find(catalogue);
    if (!prepared) {
      prepared = prepare_catalogue(searched);
      if (prepared) prepared_catalogues().keep(prepared);
    }
    own.set_value(prepared);
    return prepared;
  } catch (...) {
    own.set_exception(std::current_exception());
    throw;
  }
}

// Calls on_record(record, store) with every record of the catalogue in order: from the prepared
// catalogue of a byte-identical text, else from a new preparation, else (for a catalogue with a
// fault) as each record is read, so that the first failure is the one that reading always gave.
template <typename OnRecord>
void for_each_prepared_record(const SearchedText& searched, OnRecord&& on_record) {
  const std::string_view catalogue = searched.text;
  const std::shared_ptr<const PreparedCatalogue> prepared = prepared_for(searched);
  if (prepared) {
    for (const PreparedRecord& record : prepared->records) on_record(record, prepared->store);
    return;
  }
  CatalogueRecord record;
  PreparedRecord current;
  PreparedStore store;
  std::string scratch;
  for_each_catalogue_record(catalogue, [&](std::string_view text) {
    scan_catalogue_record(text, record);
    store.reuse();
    prepare_record(record, scratch, store, current);
    on_record(current, store);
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
    return match(matcher, index, text.folded, text.sketch, memo);
  }
  std::ptrdiff_t match(const PatternMatcher& matcher, std::size_t index, const PreparedName& name,
                       RequiredMemo& memo) const {
    return match(matcher, index, name.folded, kAnyText, memo);
  }

 private:
  static inline const TextSketch kAnyText = TextSketch::all();

  std::ptrdiff_t match(const PatternMatcher& matcher, std::size_t index, std::string_view folded,
                       const TextSketch& sketch, RequiredMemo& memo) const {
    // A folded text never has more characters than bytes.
    if (folded.size() < matcher.min_length()) return -1;
    for (const std::size_t t : required_->needs(index)) {
      if (memo[t] == 0) {
        const bool present =
            sketch.may_contain(required_->sketch(t)) && folded.find(required_->text(t)) != std::string_view::npos;
        memo[t] = present ? 1 : -1;
      }
      if (memo[t] < 0) return -1;
    }
    return matcher.find(folded, sketch);
  }


  static void reset_list(std::vector<RequiredMemo>& memos, const PreparedNames& list) {
    if (memos.size() < list.count) memos.resize(list.count);
    for (std::size_t i = 0; i < list.count; ++i) memos[i].fill(0);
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

json::array simple_title_search_in(std::string_view search_term, const SearchedText& catalogue) {
  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;

  // The offset of the term in the lower-cased title, or -1.
  const auto title_offset = [&](const PreparedText& field, std::string_view member) -> std::ptrdiff_t {
    if (field.kind == RecordField::Kind::absent) throw MissingMember(member);
    if (field.kind == RecordField::Kind::other) throw WrongType("'" + std::string(member) + "' is not a text");
    const std::size_t at = std::string_view(field.lowered).find(search_term);
    return at == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(at);
  };

  for_each_prepared_record(catalogue, [&](const PreparedRecord& record, const PreparedStore&) {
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

json::array advanced_search_in(std::string_view search_term, const SearchedText& catalogue) {
  const std::vector<SearchPattern> patterns = build_search_patterns(search_term);
  std::vector<PatternMatcher> regex_tests;
  for (const SearchPattern& pattern : patterns) regex_tests.emplace_back(pattern);
  const RequiredTexts required(patterns);

  std::vector<RankedItem> items;
  SeenIds multimedias_already_on_return;
  RecordMatcher folded(required);

  for_each_prepared_record(catalogue, [&](const PreparedRecord& record, const PreparedStore& store) {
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
        const std::span<const PreparedName> names = store.names(list);
        for (std::size_t e = 0; e < names.size(); ++e) {
          if (!names[e].present) continue;
          const std::ptrdiff_t at = folded.match(regex_expression, index_regex_testing, names[e], (*lists[l].second)[e]);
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

}  // namespace

json::array simple_title_search(std::string_view search_term, std::string_view catalogue) {
  return simple_title_search_in(search_term, SearchedText{catalogue});
}

json::array simple_title_search(std::string_view search_term, const CatalogueText& catalogue) {
  return simple_title_search_in(search_term, SearchedText{*catalogue, &catalogue});
}

json::array advanced_search(std::string_view search_term, std::string_view catalogue) {
  return advanced_search_in(search_term, SearchedText{catalogue});
}

json::array advanced_search(std::string_view search_term, const CatalogueText& catalogue) {
  return advanced_search_in(search_term, SearchedText{*catalogue, &catalogue});
}

}  // namespace zelk::routers::vod

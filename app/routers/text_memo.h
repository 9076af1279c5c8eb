// What a loop derived from a stored text, kept for a later text that is byte-identical: documents
// that change a few times a day and are read by every request (the category tree, a channel's
// programme list) are then not read anew. One per thread: a loop is one thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::routers {

template <class Derived, std::size_t kSize>
class TextMemo {
 public:
  // What was kept for a byte-identical text, or nullptr.
  const Derived* find(std::string_view text) const {
    for (const Entry& entry : entries_) {
      if (entry.kept && entry.text == text) return &entry.derived;
    }
    return nullptr;
  }

  // Keeps `derived` for `text`, in place of the oldest entry.
  const Derived& keep(std::string text, Derived derived) {
    Entry& entry = entries_[next_++ % kSize];
    entry = Entry{std::move(text), std::move(derived), true};
    return entry.derived;
  }

 private:
  struct Entry {
    std::string text;
    Derived derived{};
    bool kept = false;
  };
  std::array<Entry, kSize> entries_{};
  std::size_t next_ = 0;
};

}  // namespace zelk::routers

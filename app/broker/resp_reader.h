// The store's replies as they come off a connection: an incremental RESP2 reader with the limits
// that keep a malformed or hostile stream from taking unbounded memory.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace zelk::broker::resp {

// One RESP reply. Strings are held as the bytes the store sent; checks are the caller's.
struct Reply {
  enum class Type : std::uint8_t { status, error, integer, bulk, nil, array };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;
  std::vector<Reply> elements;
};

// Bytes of spare capacity left after every bulk value (simdjson's padding).
constexpr std::size_t kBlockReadPadding = 64;
// A bulk whose rest is at least this long is read from the socket straight into its own string
// (direct(), then filled()) instead of through the connection's stream buffer.
constexpr std::size_t kDirectRead = 16 * 1024;
constexpr std::size_t kMaxLine = 32 * 1024;
constexpr long long kMaxBulk = 512LL * 1024 * 1024;  // the store's own limit
constexpr long long kMaxElements = 1LL << 24;
constexpr std::size_t kMaxDepth = 8;

// An incremental RESP2 reader: fed the stream buffer piece by piece, it keeps its place inside a
// reply (nested arrays, a bulk half read) between reads.
class RespReader {
 public:
  enum class Status { reply, more, bad };

  // Reads from [p, end) and advances p: a whole reply (take it with take()), or more bytes
  // needed, or bytes that are not RESP.
  Status parse(const char*& p, const char* end) {
    for (;;) {
      if (bulk_) {
        const std::size_t n = std::min<std::size_t>(end - p, bulk_->size() - filled_);
        std::memcpy(bulk_->data() + filled_, p, n);
        p += n;
        filled_ += n;
        if (filled_ < bulk_->size()) return Status::more;
        bulk_ = nullptr;
        crlf_ = 2;
      }
      if (crlf_ > 0) {
        for (; crlf_ > 0 && p < end; ++p, --crlf_) {
          if (*p != (crlf_ == 2 ? '\r' : '\n')) return Status::bad;
        }
        if (crlf_ > 0) return Status::more;
        if (finish_value()) return Status::reply;
        continue;
      }
      // One header line: type byte, text, CRLF.
      // The limit is on the line's text, so that a line is refused alike however it was cut into
      // reads.
      const auto* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
      if (static_cast<std::size_t>((cr == nullptr ? end : cr) - p) > kMaxLine) return Status::bad;
      if (cr == nullptr || cr + 1 == end) return Status::more;
      if (cr[1] != '\n' || cr == p) return Status::bad;
      const char type = *p;
      const std::string_view line(p + 1, cr - p - 1);
      p = cr + 2;
      long long n = 0;
      switch (type) {
        case '+':
        case '-': {
          Reply& r = next_slot();
          r.type = type == '+' ? Reply::Type::status : Reply::Type::error;
          r.text.assign(line);
          break;
        }
        case ':': {
          if (!parse_integer(line, n)) return Status::bad;
          Reply& r = next_slot();
          r.type = Reply::Type::integer;
          r.integer = n;
          break;
        }
        case '$': {
          if (!parse_integer(line, n) || n < -1 || n > kMaxBulk) return Status::bad;
          Reply& r = next_slot();
          if (n == -1) break;  // nil
          r.type = Reply::Type::bulk;
          // Spare room past the value: readers that scan in blocks (the SIMD JSON reader) then
          // work on the value in place instead of on a padded copy.
          r.text.reserve(static_cast<std::size_t>(n) + kBlockReadPadding);
          r.text.resize(static_cast<std::size_t>(n));
          bulk_ = &r.text;
          filled_ = 0;
          continue;
        }
        case '*': {
          if (!parse_integer(line, n) || n < -1 || n > kMaxElements) return Status::bad;
          Reply& r = next_slot();
          if (n == -1) break;  // nil
          r.type = Reply::Type::array;
          if (n == 0) break;
          if (stack_.size() == kMaxDepth) return Status::bad;
          r.elements.reserve(static_cast<std::size_t>(std::min(n, 1024LL)));
          stack_.push_back({&r, static_cast<std::size_t>(n)});
          continue;
        }
        default:
          return Status::bad;
      }
      if (finish_value()) return Status::reply;
    }
  }

  Reply take() { return std::move(root_); }

  // A bulk being read whose rest is large: the socket fills direct() and reports filled(n).
  bool wants_direct() const { return bulk_ != nullptr && bulk_->size() - filled_ >= kDirectRead; }
  boost::asio::mutable_buffer direct() { return boost::asio::buffer(bulk_->data() + filled_, bulk_->size() - filled_); }
  void filled(std::size_t n) { filled_ += n; }

 private:
  struct Frame {
    Reply* array;  // stays put: nothing is added to its parent while it is open
    std::size_t remaining;
  };

  static bool parse_integer(std::string_view s, long long& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  }

  Reply& next_slot() {
    if (stack_.empty()) {
      root_ = Reply{};
      return root_;
    }
    return stack_.back().array->elements.emplace_back();
  }

  // A value is complete: closes the arrays it completes; true when the whole reply is.
  bool finish_value() {
    while (!stack_.empty()) {
      if (--stack_.back().remaining > 0) return false;
      stack_.pop_back();
    }
    return true;
  }

  Reply root_;
  std::vector<Frame> stack_;
  std::string* bulk_ = nullptr;
  std::size_t filled_ = 0;
  int crlf_ = 0;  // bytes of the CRLF after a bulk still to read
};

}  // namespace zelk::broker::resp

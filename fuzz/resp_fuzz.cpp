// The store's reply reader: a stream cut into reads at any points, with long values read straight
// into their strings as a connection reads them, gives the replies of the same stream read whole,
// and refuses it alike when it is not RESP.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/broker/resp_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

using zelk::broker::resp::Reply;
using zelk::broker::resp::RespReader;

bool same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text || a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

struct Outcome {
  std::vector<Reply> replies;
  bool refused = false;
};

// Reads `stream` in pieces whose sizes come from `cuts` in turn (the whole stream at once when
// there are none), the way a connection does: unread bytes stay in a buffer, and the rest of a
// long value goes into its string, what follows it into the buffer.
Outcome read(std::string_view stream, std::string_view cuts) {
  RespReader reader;
  Outcome out;
  std::string buffer;
  std::size_t received = 0, cut = 0;
  for (;;) {
    const char* p = buffer.data();
    const char* end = p + buffer.size();
    for (;;) {
      const auto status = reader.parse(p, end);
      if (status == RespReader::Status::bad) {
        out.refused = true;
        return out;
      }
      if (status == RespReader::Status::more) break;
      out.replies.push_back(reader.take());
    }
    buffer.erase(0, static_cast<std::size_t>(p - buffer.data()));
    if (received == stream.size()) return out;
    std::size_t piece = cuts.empty() ? stream.size() : static_cast<unsigned char>(cuts[cut++ % cuts.size()]) * 97u + 1;
    piece = std::min(piece, stream.size() - received);
    if (reader.wants_direct()) {
      FUZZ_CHECK(buffer.empty());  // the connection starts its buffer afresh for a direct read
      const auto into = reader.direct();
      const std::size_t n = std::min(piece, into.size());
      std::memcpy(into.data(), stream.data() + received, n);
      reader.filled(n);
      received += n;
      piece -= n;
    }
    buffer.append(stream.substr(received, piece));
    received += piece;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The first bytes, up to the first NUL, give the cuts; the rest is the stream.
  const std::string_view input = zelk::fuzz::as_text(data, size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view cuts = input.substr(0, std::min<std::size_t>(split, 16));
  const std::string_view stream = input.substr(std::min(split + 1, input.size()));

  const Outcome whole = read(stream, {});
  const Outcome pieces = read(stream, cuts);
  FUZZ_CHECK(whole.refused == pieces.refused);
  FUZZ_CHECK(whole.replies.size() == pieces.replies.size());
  for (std::size_t i = 0; i < whole.replies.size(); ++i) FUZZ_CHECK(same(whole.replies[i], pieces.replies[i]));
  return 0;
}

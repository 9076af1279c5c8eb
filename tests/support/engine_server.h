// Test harness: a real HTTP/1.1 server standing in for the streaming engine. It listens on one or
// more loopback ports, answers through a handler (files of a folder, or a test's own function), and
// records every request target it receives, so tests can check the exact engine path or that
// nothing was fetched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk::testing {

struct EngineRequest {
  int port = 0;          // the local port it came in on
  std::string method;
  std::string target;    // as received
  std::string host;      // the Host header
};

struct EngineAnswer {
  int status = 200;
  std::string body{};
  std::string content_type{};          // none when empty
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang_up = false;                // close the connection without an answer
  std::string raw{};                   // when set, these bytes go out as the whole answer
  bool close_after = false;            // close the connection after answering, whatever the answer said
};

using EngineHandler = std::function<EngineAnswer(const EngineRequest&)>;

// Answers GET and HEAD with the file under `root` named by the target's path (query ignored,
// segments percent-decoded; "." and ".." segments and anything but regular files are 404). The
// media type follows the extension (.m3u8, .ts, .key, .srt, .vtt). In playlists (.m3u8) each
// placeholder of `replacements` is replaced by its text, so that files can name the engine's own
// address ("@ENGINE_VOD@" -> "127.0.0.1:8171") whatever ports it runs on.
using Replacements = std::vector<std::pair<std::string, std::string>>;
EngineHandler serve_folder(std::string root, Replacements replacements = {});

class EngineServer {
 public:
  // Listens at each port (0: a free one) on each loopback address given (the first address picks a
  // free port, the others share it). Answers 404 until a handler is set.
  explicit EngineServer(std::vector<int> ports = {0}, unsigned threads = 2,
                        std::vector<std::string> addresses = {"127.0.0.1"});
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  int port(std::size_t index = 0) const { return ports_.at(index); }
  const std::vector<int>& ports() const { return ports_; }

  void set_handler(EngineHandler handler);

  // What was received since the last clear, in order.
  std::vector<EngineRequest> requests() const;
  std::vector<std::string> targets() const;
  void clear_requests();
  // Keeps at most this many requests (a long-running stub keeps none).
  void set_record_limit(std::size_t limit);
  // Connections accepted so far.
  std::size_t connections() const;
  // How long a connection may wait for its next request before the server closes it.
  void set_idle_timeout(std::chrono::milliseconds timeout);

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::vector<int> ports_;
};

}  // namespace zelk::testing

#include "exporters/portal/node_identity.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/json/json.h"
#include "exporters/portal/session_core.h"

extern char** environ;

namespace zelk::exporters {

namespace {

constexpr std::size_t kOutputCap = 4 << 20;
constexpr std::size_t kReplyCap = 1 << 20;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Python's str.strip() set of ASCII white space.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// A failure text never carries the node key, even if a library put the URL into it.
std::string without(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<node key>");
  }
  return text;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (body->size() + bytes > kReplyCap) return 0;  // ends the transfer with a write error
  body->append(data, bytes);
  return bytes;
}

}  // namespace

std::string parse_public_ip(std::string_view ip_output) {
  static const re2::RE2 inet(R"(inet (\d+\.\d+\.\d+\.\d+))");
  re2::StringPiece rest(ip_output.data(), ip_output.size());
  std::string address;
  while (re2::RE2::FindAndConsume(&rest, inet, &address)) {
    if (starts_with(address, "10.") || starts_with(address, "192.168.") || starts_with(address, "127.") ||
        starts_with(address, "169.254.")) {
      continue;
    }
    return address;
  }
  return "";
}

std::string run_and_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no command");
  Pipe out;
  if (::pipe2(out.fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(spawned));
  ::close(out.fds[1]);
  out.fds[1] = -1;

  std::string output;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(out.fds[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kOutputCap) output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

std::string get_public_ip_edge(LinePrinter& out, const std::vector<std::string>& argv) {
  try {
    return parse_public_ip(run_and_capture(argv));
  } catch (const std::exception& e) {
    out.line(std::string("get_public_ip_edge e: ") + e.what());
    return "";
  }
}

std::string get_provider_key(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open the node key file " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw std::runtime_error("cannot read the node key file " + path);
  std::string key = text.str();
  std::size_t begin = 0;
  std::size_t end = key.size();
  while (begin < end && is_space(key[begin])) ++begin;
  while (end > begin && is_space(key[end - 1])) --end;
  return key.substr(begin, end - begin);
}

CurlHttpsGetter::CurlHttpsGetter(std::optional<std::string> ca_file, std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds timeout)
    : ca_file_(std::move(ca_file)), connect_timeout_(connect_timeout), timeout_(timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpsReply CurlHttpsGetter::get(const std::string& url) const {
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportError("cannot start an HTTPS request");
  CURL* h = curl.get();
  std::array<char, CURL_ERROR_SIZE> error{};
  HttpsReply reply;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string text = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
    if (code == CURLE_WRITE_ERROR) text = "reply larger than " + std::to_string(kReplyCap) + " bytes";
    throw TransportError(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

ProviderName::ProviderName(std::mutex& mutex, spdlog::logger& log, Options options)
    : mutex_(mutex), log_(log), options_(std::move(options)) {}

void ProviderName::get_provider_name() {
  const UtcTime now = options_.clock();
  {
    std::lock_guard lock(mutex_);
    const bool missing = !provider_ || provider_->empty();
    const bool due = !last_provider_check_ || now - *last_provider_check_ > std::chrono::hours(24);
    if (!missing && !due) return;
  }
  if (!options_.base_url || options_.getter == nullptr) return;

  std::string key;
  try {
    key = get_provider_key(options_.key_file);
  } catch (const std::exception& e) {
    log_.debug("get_provider_name: {}", e.what());
    return;
  }
  HttpsReply reply;
  try {
    reply = options_.getter->get(*options_.base_url + kLookupPath + key);
  } catch (const TransportError& e) {
    log_.debug("Request failed: {}", without(e.what(), key));
    return;
  } catch (const std::exception& e) {
    log_.debug("get_provider_name: {}", without(e.what(), key));
    return;
  }
  // The status is not examined: a body that decodes is the answer.
  json::value decoded;
  try {
    decoded = json::parse(reply.body);
  } catch (const std::exception& e) {
    log_.debug("get_provider_name: reply is not JSON: {}", e.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    last_provider_check_ = now;
  }
  const json::value* data = json::find(decoded, "data");
  if (!decoded.is_object()) {
    log_.debug("get_provider_name: reply is not a JSON object");
    return;
  }
  if (data == nullptr || !data->is_object()) {
    log_.debug("get_provider_name: reply has no object under data");
    return;
  }
  const json::value* client = json::find(*data, "client");
  std::optional<std::string> name;
  if (client != nullptr && !client->is_null()) name = label_text(*client);
  std::lock_guard lock(mutex_);
  provider_ = std::move(name);
}

std::optional<std::string> ProviderName::provider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

std::optional<UtcTime> ProviderName::last_provider_check() const {
  std::lock_guard lock(mutex_);
  return last_provider_check_;
}

}  // namespace zelk::exporters

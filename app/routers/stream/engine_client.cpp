#include "app/routers/stream/engine_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace zelk::stream {

namespace {

// One easy handle per calling thread: it keeps its connections to the engines alive between calls.
struct ThreadHandle {
  CURL* curl = curl_easy_init();
  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  // After a failed transfer, a fresh handle: a failed one can keep state that refuses later options.
  void renew() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = curl_easy_init();
  }
};

ThreadHandle& thread_handle() {
  thread_local ThreadHandle handle;
  if (handle.curl == nullptr) handle.renew();
  if (handle.curl == nullptr) throw EngineError("engine client: libcurl could not create a handle");
  return handle;
}

constexpr long kReadBufferSize = 256 * 1024;
static_assert(kReadBufferSize <= CURL_MAX_READ_SIZE);

struct BodySink {
  CURL* curl;
  std::string* body;
  std::size_t limit;
  bool over_limit = false;
  bool sized = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (!sink->sized) {
    // Size the body once from the announced length, so that a large playlist is not copied as it grows.
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      sink->body->reserve(std::min(static_cast<std::size_t>(length), sink->limit));
    }
  }
  if (bytes > sink->limit - sink->body->size()) {
    sink->over_limit = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, bytes);
  return bytes;
}

template <typename Value>
void set(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw EngineError("engine client: libcurl refused option " + std::to_string(static_cast<int>(option)) + ": " +
                      curl_easy_strerror(code));
  }
}

}  // namespace

EngineClient::EngineClient(EngineOptions options) : options_(options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EngineClient::~EngineClient() = default;

EngineReply EngineClient::get(const std::string& url) const {
  ThreadHandle& handle = thread_handle();
  CURL* curl = handle.curl;
  // A reset keeps the handle's live connections and caches, and drops every option of the last call.
  curl_easy_reset(curl);

  EngineReply reply;
  BodySink sink{curl, &reply.body, options_.body_limit};
  char error_text[CURL_ERROR_SIZE] = {0};

  set(curl, CURLOPT_URL, url.c_str());
  set(curl, CURLOPT_HTTPGET, 1L);
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(curl, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
  set(curl, CURLOPT_PROTOCOLS_STR, "http");
#else
  set(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#endif
  set(curl, CURLOPT_NOPROXY, "*");
  set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The path is built segment by segment and goes out exactly as built.
  set(curl, CURLOPT_PATH_AS_IS, 1L);
  set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.body_limit));
  // Read a playlist in few large reads rather than many 16 KB ones (a hint: a refusal changes nothing else).
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBufferSize);
  set(curl, CURLOPT_WRITEFUNCTION, &write_body);
  set(curl, CURLOPT_WRITEDATA, &sink);
  set(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends with this call
  if (code != CURLE_OK) {
    handle.renew();
    if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
      throw EngineError("engine GET " + url + ": body larger than " + std::to_string(options_.body_limit) +
                        " bytes");
    }
    throw EngineError("engine GET " + url + ": " +
                      (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    reply.content_type = content_type;
  }
  return reply;
}

}  // namespace zelk::stream

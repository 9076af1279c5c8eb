#include "app/broker/redis_client.h"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include <mutex>
#include <vector>

#include "app/text/text.h"

namespace zelk::broker {
namespace {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

std::string where(const Endpoint& e) { return e.host + ":" + std::to_string(e.port); }

// Sends one command and reads its reply; an I/O failure throws (the context is then unusable).
ReplyPtr send(redisContext* c, const Endpoint& e, const std::vector<std::string_view>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (auto a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lengths.data()));
  if (!reply) throw RedisError("redis " + where(e) + ": " + (c->errstr[0] ? c->errstr : "no reply"));
  return ReplyPtr(reply);
}

void expect_ok(const ReplyPtr& reply, const Endpoint& e, const char* what) {
  if (reply->type == REDIS_REPLY_ERROR) {
    throw RedisError("redis " + where(e) + ": " + what + " refused: " + std::string(reply->str, reply->len));
  }
}

ContextPtr connect(const Endpoint& e, const ClientOptions& o, bool blocking_forever) {
  ContextPtr c(redisConnectWithTimeout(e.host.c_str(), e.port, to_timeval(o.connect_timeout)));
  if (!c) throw RedisError("redis " + where(e) + ": cannot allocate a connection");
  if (c->err) throw RedisError("redis " + where(e) + ": " + c->errstr);
  redisSetTimeout(c.get(), blocking_forever ? timeval{0, 0} : to_timeval(o.command_timeout));
  redisEnableKeepAlive(c.get());
  if (e.password) expect_ok(send(c.get(), e, {"AUTH", *e.password}), e, "AUTH");
  if (e.database != 0) {
    const std::string db = std::to_string(e.database);
    expect_ok(send(c.get(), e, {"SELECT", db}), e, "SELECT");
  }
  return c;
}

// The text of a string reply; anything else but nil is an error of the command.
std::optional<std::string> text_reply(const redisReply* r, const Endpoint& e) {
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return std::nullopt;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: {
      std::string s(r->str, r->len);
      if (!text::is_valid_utf8(s)) throw RedisError("redis " + where(e) + ": reply is not UTF-8 text");
      return s;
    }
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_ERROR:
      throw RedisError("redis " + where(e) + ": " + std::string(r->str, r->len));
    default:
      throw RedisError("redis " + where(e) + ": unexpected reply type");
  }
}

}  // namespace

struct RedisClient::Pool {
  std::mutex mutex;
  std::vector<ContextPtr> idle;
  std::mutex blocking_mutex;
  ContextPtr blocking;  // the connection that BRPOP holds
};

RedisClient::RedisClient(Endpoint endpoint, ClientOptions options)
    : endpoint_(std::move(endpoint)), options_(options), pool_(std::make_unique<Pool>()) {}

RedisClient::~RedisClient() = default;

namespace {

// Runs f on one pooled connection (opened on demand). The connection goes back to the pool only
// after a clean exchange; on any failure it is dropped, so a broken one is never reused.
template <typename F>
auto with_connection(RedisClient::Pool& pool, const Endpoint& e, const ClientOptions& o, F&& f) {
  ContextPtr c;
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      c = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!c) c = connect(e, o, false);
  auto result = f(c.get());  // throws on I/O failure: the connection is dropped with c
  // A connection that just read a large reply keeps a reader buffer of that size: drop it rather
  // than hold megabytes per idle connection.
  constexpr std::size_t kMaxRetainedBuffer = 1024 * 1024;
  if (c->reader->buf != nullptr && sdsalloc(c->reader->buf) > kMaxRetainedBuffer) return result;
  std::lock_guard lock(pool.mutex);
  if (pool.idle.size() < o.max_idle_connections) pool.idle.push_back(std::move(c));
  return result;
}

}  // namespace

std::optional<std::string> RedisClient::get(std::string_view key) const {
  auto reply = with_connection(*pool_, endpoint_, options_,
                               [&](redisContext* c) { return send(c, endpoint_, {"GET", key}); });
  return text_reply(reply.get(), endpoint_);
}

std::vector<std::optional<std::string>> RedisClient::get_many(const std::vector<std::string>& keys) const {
  auto replies = with_connection(*pool_, endpoint_, options_, [&](redisContext* c) {
    for (const auto& key : keys) {
      const char* args[] = {"GET", key.data()};
      const size_t lengths[] = {3, key.size()};
      if (redisAppendCommandArgv(c, 2, args, lengths) != REDIS_OK) {
        throw RedisError("redis " + where(endpoint_) + ": " + c->errstr);
      }
    }
    std::vector<ReplyPtr> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK || !reply) {
        throw RedisError("redis " + where(endpoint_) + ": " + (c->errstr[0] ? c->errstr : "no reply"));
      }
      out.emplace_back(static_cast<redisReply*>(reply));
    }
    return out;
  });
  std::vector<std::optional<std::string>> values;
  values.reserve(replies.size());
  for (const auto& reply : replies) values.push_back(text_reply(reply.get(), endpoint_));
  return values;
}

void RedisClient::scan(std::string_view pattern, const std::function<void(std::string_view)>& on_key) const {
  std::string cursor = "0";
  do {
    auto reply = with_connection(*pool_, endpoint_, options_, [&](redisContext* c) {
      return send(c, endpoint_, {"SCAN", cursor, "MATCH", pattern});
    });
    if (reply->type == REDIS_REPLY_ERROR) text_reply(reply.get(), endpoint_);
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING || reply->element[1]->type != REDIS_REPLY_ARRAY) {
      throw RedisError("redis " + where(endpoint_) + ": unexpected SCAN reply");
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* keys = reply->element[1];
    for (std::size_t i = 0; i < keys->elements; ++i) {
      auto key = text_reply(keys->element[i], endpoint_);
      if (key) on_key(*key);
    }
  } while (cursor != "0");
}

std::string RedisClient::brpop_forever(std::string_view list) const {
  std::lock_guard lock(pool_->blocking_mutex);
  if (!pool_->blocking) pool_->blocking = connect(endpoint_, options_, true);
  ReplyPtr reply;
  try {
    reply = send(pool_->blocking.get(), endpoint_, {"BRPOP", list, "0"});
  } catch (...) {
    pool_->blocking.reset();
    throw;
  }
  if (reply->type == REDIS_REPLY_ERROR) text_reply(reply.get(), endpoint_);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[1]->type != REDIS_REPLY_STRING) {
    throw RedisError("redis " + where(endpoint_) + ": unexpected BRPOP reply");
  }
  return std::string(reply->element[1]->str, reply->element[1]->len);
}

std::optional<std::string> RedisClient::command(const std::vector<std::string>& argv) const {
  auto reply = with_connection(*pool_, endpoint_, options_, [&](redisContext* c) {
    std::vector<std::string_view> args(argv.begin(), argv.end());
    return send(c, endpoint_, args);
  });
  if (reply->type == REDIS_REPLY_ARRAY) return std::to_string(reply->elements);
  return text_reply(reply.get(), endpoint_);
}

}  // namespace zelk::broker

// A channel's programmes within a time window, read from the stored programme lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "app/text/datetime.h"

namespace zelk::services {

// One programme.
struct Epg {
  std::string title;
  text::NaiveDateTime start;
  text::NaiveDateTime end;

  // {"titulo": title, "fecha_ini": epoch(start), "fecha_fin": epoch(end)}, in local time.
  json::object to_response() const;
  // The same form from the title and the two epochs already known.
  static json::object response(std::string_view title, std::int64_t start_epoch, std::int64_t end_epoch);
};

// The query for one channel and one window ("%Y-%m-%d %H:%M:%S" texts).
struct EpgForChannelDTO {
  std::string channel_id;
  std::string start;
  std::string end;
};

// Reads "guide:<channel id>" lists through a store client.
class EpgRepository {
 public:
  explicit EpgRepository(const broker::RedisClient& broker) : broker_(broker) {}

  // The store key of a channel's programme list: "guide:" followed by the id, unchanged.
  static std::string key_for(std::string_view channel_id);

  // One Epg per stored entry, in stored order; empty for a missing key or an empty text.
  boost::asio::awaitable<std::vector<Epg>> fetch_by_channel_id(const std::string& channel_id) const;

  // The decoding step alone, on a value already read (the box channel list reads many at once).
  // Throws json::ParseError for text that is not JSON, json::TypeError for a value that is not an
  // array of complete programme entries, text::DateTimeError for a date-time it cannot take.
  static std::vector<Epg> decode(const std::optional<std::string>& stored);

  const broker::RedisClient& broker() const { return broker_; }

 private:
  const broker::RedisClient& broker_;
};

class ProgrammeGuideService {
 public:
  explicit ProgrammeGuideService(EpgRepository epg_repository) : epg_repository_(epg_repository) {}

  // The channel's programmes that start strictly inside the window, or started strictly before its
  // start and end strictly after it; stored order.
  boost::asio::awaitable<std::vector<Epg>> get_epgs_for_channel(const EpgForChannelDTO& input) const;

  // The window rule on one programme's times: it starts strictly inside the window, or runs across
  // the window's start; every bound is strict.
  static bool falls_in_window(const text::NaiveDateTime& programme_start, const text::NaiveDateTime& programme_end,
                              const text::NaiveDateTime& start, const text::NaiveDateTime& stop);

  // The window rule alone, on programmes already fetched.
  static std::vector<Epg> select_window(std::vector<Epg> programmes, const text::NaiveDateTime& start,
                                        const text::NaiveDateTime& stop);

  const EpgRepository& epg_repository() const { return epg_repository_; }

 private:
  EpgRepository epg_repository_;
};

}  // namespace zelk::services

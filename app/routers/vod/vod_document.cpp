#include "app/routers/vod/vod_document.h"

#include <exception>

#include "app/routers/vod/documents.h"

namespace zelk::routers::vod {
namespace {

// Sets `watching_time` to the `time` of the last entry that `matches`; stops at the first failure.
template <typename Matches>
boost::asio::awaitable<void> scan_watching_list(json::object& target, const WatchingListReader& read_watching_list,
                                                Matches matches) {
  std::optional<std::string> stored;
  try {
    stored = co_await read_watching_list();
  } catch (const std::exception&) {
    co_return;  // the resume position stays as it was
  }
  try {
    const json::value list = decode_stored(stored);
    if (!list.is_array()) throw WrongType("the watching list is not an array");
    for (const json::value& entry : list.get_array()) {
      if (matches(member(entry, "name"))) {
        target["watching_time"] = member(entry, "time");
      }
    }
  } catch (const std::exception&) {
    // The resume position stays as it was.
  }
}

}  // namespace

std::string vod_playlist_path(std::string_view name) {
  std::string path = "/media/v/";
  path.append(name);
  path.append("/a/playlist.m3u8?vod=");
  path.append(name);
  return path;
}

boost::asio::awaitable<void> amend_vod_document(json::value& document, std::string_view vod_id,
                                                const WatchingListReader& read_watching_list) {
  // The playlist path, when the document has a text name.
  if (const json::value* name = json::find(document, "name"); name != nullptr && json::is_text(*name)) {
    document.get_object()["playlist"] = vod_playlist_path(name->get_string());
  }

  const bool single_title = member(document, "idMultimedia").is_null();
  json::object& vod = document.get_object();

  // A single title: matched on the requested id.
  if (single_title) {
    vod["watching_time"] = 0;
    co_await scan_watching_list(vod, read_watching_list, [&](const json::value& entry_name) {
      return json::is_text(entry_name) && entry_name.get_string() == vod_id;
    });
    co_return;
  }

  // A series: every episode, matched on its own name, with the list read for each.
  json::value* seasons = vod.if_contains("seasons");
  if (seasons == nullptr) throw MissingMember("seasons");
  if (!seasons->is_object()) throw WrongType("'seasons' is not an object");
  for (auto& season : seasons->get_object()) {
    if (!season.value().is_object()) throw WrongType("a season is not an object");
    for (auto& episode_member : season.value().get_object()) {
      json::value& episode = episode_member.value();
      if (!episode.is_object()) throw WrongType("an episode is not an object");
      json::object& episode_object = episode.get_object();
      episode_object["watching_time"] = 0;
      co_await scan_watching_list(episode_object, read_watching_list, [&](const json::value& entry_name) {
        return json::py_equal(entry_name, member(episode, "name"));
      });
    }
  }
}

}  // namespace zelk::routers::vod

// ApiClient.syncLocalSessionsWithServer: the server's newer progress into the local records of the
// current server, then the upload of that server's stored sessions, all to the connection that
// was current when the sync began.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/PlaybackSessionJsonText.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/ServerPayloads.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/store/BodyMembers.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

using ltv::store::Transaction;

namespace {

std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

// A local record with an episode matches only that episode; one without matches the item.
bool matches(const MediaProgress& server, const LocalMediaProgress& local) {
  if (local.episodeId) return server.episodeId && *server.episodeId == *local.episodeId;
  return local.libraryItemId && *local.libraryItemId == server.libraryItemId;
}

// Of the current server: the same connection id; without a current server, records without one.
template <class T>
std::vector<T> ofServer(std::vector<T> records, const std::optional<std::string>& serverId) {
  std::erase_if(records, [&](const T& r) { return r.serverConnectionConfigId != serverId; });
  return records;
}

// Takes the server's progress into the stored record, if it is still stored. Throws the store's error.
void updateLocal(const LocalMediaProgress& frozen, const MediaProgress& server) {
  ltv::store::Store::open()->write([&](Transaction& tx) {
    // By primary key: a row number may be taken by a newer record once this one is gone.
    auto live = tx.store().object<LocalMediaProgress>(frozen.id);
    if (!live) return;
    live->updateFromServerMediaProgress(server);
    tx.update(*live);
  });
}

// The stored sessions of a server: what the log lines and the delete read of each, and its JSON
// form for the upload.
struct SessionHead {
  std::string id;
  std::optional<std::string> displayTitle;
  bool isActiveSession = true;
};
struct StoredSessions {
  // Not sessions: a session is kilobytes of mostly empty members, and a thousand of them in a
  // vector are megabytes of fresh pages to fault in at every sync.
  std::vector<SessionHead> heads;
  std::vector<std::string> texts;
  std::optional<std::string> encodeError;  // a session that has no JSON form
};

// Read as the stored text: a body the store wrote is passed on without reading the session whole,
// other text goes the way of a record. A failing read is printed and reads as no session.
StoredSessions storedSessionsOf(const std::optional<std::string>& serverId) {
  StoredSessions sessions;
  auto add = [&](PlaybackSession& head, const std::function<void(std::string&)>& writeText) {
    if (head.serverConnectionConfigId != serverId) return;
    std::string text;
    try {
      writeText(text);
    } catch (const ltv::store::EncodeError& e) {
      if (!sessions.encodeError) sessions.encodeError = e.what();
    }
    sessions.heads.push_back({std::move(head.id), std::move(head.displayTitle), head.isActiveSession});
    sessions.texts.push_back(std::move(text));
  };
  try {
    auto store = ltv::store::Store::open();
    const PlaybackSessionJsonText json(*store);
    store->forEachStoredText<PlaybackSession>([&](const ltv::store::Store::StoredText& stored) {
      const auto members = stored.asWritten ? ltv::store::bodyMembers(stored.body) : std::nullopt;
      if (members) {
        PlaybackSession head;
        ltv::store::loadMembers(head, *members, {"id", "displayTitle", "isActiveSession", "serverConnectionConfigId"},
                                store.get());
        return add(head, [&](std::string& text) { json.append(*members, text); });
      }
      if (auto session = store->objectAtRow<PlaybackSession>(stored.row))
        add(*session, [&](std::string& text) { text = ltv::store::encodeJson(*session).dump(); });
    });
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(e.what());
    return {};
  }
  return sessions;
}

// One statement for all of them: a thousand uploaded sessions are one write, not a thousand.
// By primary key, as the stored copy may be newer than the one uploaded. A failure is printed;
// the sessions stay and go up again next time.
void deleteSessions(Transaction& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  try {
    tx.removeByPrimaryKeys<PlaybackSession>(ltv::Json(ids));
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(e.what());
  }
}

}  // namespace

void ApiClient::syncLocalSessionsWithServer(bool isFirstSync) {
  const auto current = Store::serverConfig();
  const std::optional<std::string> serverId = current ? std::optional(current->id) : std::nullopt;

  const auto localList = ofServer(Database::shared().getAllLocalMediaProgress(), serverId);
  // Lines that no wait separates are stored together, in one transaction.
  std::vector<std::string> lines = {"syncLocalSessionsWithServer: Found " + std::to_string(localList.size()) +
                                    " local media progress for server"};
  if (localList.empty()) {
    lines.push_back("syncLocalSessionsWithServer: No local progress to sync");
  } else {
    logInfo(lines);
    lines.clear();
    const auto user = getCurrentUserOf(current);
    if (!user) {
      logInfo("syncLocalSessionsWithServer: No User");
      return;
    }
    for (const auto& server : user->mediaProgress) {
      auto local = std::find_if(localList.begin(), localList.end(),
                                [&](const LocalMediaProgress& l) { return matches(server, l); });
      if (local == localList.end()) continue;
      // The same time counts as the local record being the newer one.
      if (server.lastUpdate <= local->lastUpdate) {
        logInfo("syncLocalSessionsWithServer: Local progress for " + local->id +
                " is more recent then server progress");
        continue;
      }
      logInfo("syncLocalSessionsWithServer: Updating local media progress " + local->id +
              " with server media progress");
      try {
        updateLocal(*local, server);
      } catch (const std::exception& e) {
        ltv::sys::printToConsole(e.what());
        return;
      }
    }
  }

  const auto sessions = storedSessionsOf(serverId);
  lines.push_back("syncLocalSessionsWithServer: Found " + std::to_string(sessions.heads.size()) +
                  " playback sessions for server (first sync: " + trueOrFalse(isFirstSync) + ")");
  logInfo(lines);
  if (sessions.heads.empty()) return;
  // A session the server cannot be sent (a position that is not a number) holds back the upload.
  if (sessions.encodeError) {
    ltv::sys::printToConsole(*sessions.encodeError);
    return;
  }
  std::vector<std::string> uploaded;
  lines.clear();
  for (const auto& session : sessions.heads) {
    lines.push_back("syncLocalSessionsWithServer: Handling " + session.displayTitle.value_or("") + " (" + session.id +
                    ") " + trueOrFalse(session.isActiveSession));
    if (session.isActiveSession && !isFirstSync) continue;  // still being played
    uploaded.push_back(session.id);
  }
  // Read again: a connection removed meanwhile gets nothing (its token is gone with it). Only an
  // answer in the 2xx range removes anything; the others are offered again next time.
  const auto connection = current ? storedConnection(current->id) : std::nullopt;
  if (!reportAllLocalPlaybackSessionsTo(connection, LocalPlaybackSessionSyncAllPayload::jsonText(sessions.texts)))
    return;

  // The lines and the delete are one commit.
  logInfo(lines, [&](Transaction& tx) { deleteSessions(tx, uploaded); });
}

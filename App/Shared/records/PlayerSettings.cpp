/*
 * Holds the stored table for player settings and getPlayerSettings, which returns the last stored
 * row or stores a default one. An existing row is read without a write. Only when none is found
 * does it open a write transaction, which checks again before adding.
 */
#include "App/Shared/records/PlayerSettings.hpp"

#include "platform/store/Fields.hpp"
#include "platform/system/Console.hpp"

using namespace ltv::store;

const RecordType<PlayerSettings>& PlayerSettings::recordType() {
  static const RecordType<PlayerSettings> type{"PlayerSettings",
                                               Kind::Stored,
                                               {
                                                   stored("playbackRate", &PlayerSettings::playbackRate),
                                                   stored("chapterTrack", &PlayerSettings::chapterTrack),
                                               }};
  return type;
}

PlayerSettings getPlayerSettings() {
  PlayerSettings settings;
  try {
    auto store = Store::open();
    // Fast path: an existing row is returned as read, with no write transaction.
    if (auto last = store->last<PlayerSettings>()) return *last;
    // Looked up again under the write lock, so two first callers still make only one.
    store->write([&](Transaction& tx) {
      // Under the write, either the row another caller stored meanwhile is taken or the defaults
      // are added, never both.
      if (auto last = tx.store().last<PlayerSettings>()) settings = *last;
      else tx.add(settings);
    });
  } catch (const std::exception& e) {
    ltv::sys::printToConsole(e.what());
    // Clearing storeRow means a failure at any step hands back defaults that do not pass for a
    // stored record.
    settings.storeRow.reset();
  }
  return settings;
}

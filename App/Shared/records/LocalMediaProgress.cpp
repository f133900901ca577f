/*
 * Creates, updates and stores local listening progress. The constructors take the id, duration and
 * server links from a LocalLibraryItem. The update methods then overwrite position, finish state
 * and timestamps from a session, the server or an ebook reader; all except the server path stamp
 * lastUpdate from the clock. fetchOrCreateLocalMediaProgress runs the in-transaction lookup in a
 * write of its own.
 */
#include "App/Shared/records/LocalMediaProgress.hpp"

#include <cmath>
#include <limits>

#include "App/Shared/records/NumberOrText.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

namespace {

// For example, a 600-second item counts as finished from 594 seconds.
constexpr double kFinishedFrom = 0.99;

// Clock seconds are scaled to milliseconds: 1.5 seconds gives 1500.
double nowMilliseconds() { return ltv::dispatch::Clock::current().secondsSince1970() * 1000; }

// A number, or a text read as one (0 when it is not numeric); anything else fails the record.
void readEbookProgress(const ltv::Json& object, const std::string& key, std::optional<double>& out) {
  double value = 0;
  readNumberOrText(object, key, value);
  // out is assigned only after the read returns, so even the 0 of a non-numeric text is stored as
  // a present value, not as none.
  out = value;
}

}  // namespace

// id and localLibraryItemId both take the item's id, and duration is the item's track sum.
// currentTime, progress and startedAt keep their 0 defaults.
LocalMediaProgress::LocalMediaProgress(const LocalLibraryItem& item, const std::optional<PodcastEpisode>& episode)
    : id(item.id),
      localLibraryItemId(item.id),
      duration(item.getDuration()),
      ebookProgress(0),
      lastUpdate(nowMilliseconds()),
      serverConnectionConfigId(item.serverConnectionConfigId),
      serverAddress(item.serverAddress),
      serverUserId(item.serverUserId),
      libraryItemId(item.libraryItemId) {
  // An episode with id "ep1" on item "local_ab" gives "local_ab-ep1". An episode without a
  // duration counts as 0 seconds, not as the item's track sum.
  if (episode) {
    id = item.id + "-" + episode->id;
    localEpisodeId = episodeId = episode->id;
    duration = episode->duration.value_or(0);
  }
}

LocalMediaProgress::LocalMediaProgress(const LocalLibraryItem& item, const std::optional<PodcastEpisode>& episode,
                                       const MediaProgress& serverProgress)
    : LocalMediaProgress(item, episode) {
  // Runs after the delegated constructor, so each server value, duration and lastUpdate included,
  // replaces what the item gave.
  updateFromServerMediaProgress(serverProgress);
}

void LocalMediaProgress::setFinished(bool finished) {
  // progress changes only when the state flips: finishing sets 1, unfinishing sets 0, and
  // repeating the same state keeps the fraction.
  if (finished != isFinished) progress = finished ? 1 : 0;
  if (finished) {
    currentTime = 0;
    if (startedAt == 0) startedAt = nowMilliseconds();
  }
  isFinished = finished;
  // lastUpdate is stamped first, so on finishing finishedAt equals it exactly.
  lastUpdate = nowMilliseconds();
  finishedAt = finished ? std::optional(lastUpdate) : std::nullopt;
}

void LocalMediaProgress::updateFromPlaybackSession(const PlaybackSession& session) {
  currentTime = session.currentTime;
  // For example, 300 seconds into 1200 seconds of tracks gives 0.25; 0/0 and x/0 are both stored
  // as not a number.
  const double quotient = session.currentTime / session.totalDuration();
  // A position over no track time at all says nothing about how far the item was played.
  progress = std::isfinite(quotient) ? quotient : std::numeric_limits<double>::quiet_NaN();
  lastUpdate = nowMilliseconds();
  // Recomputed on every call, so seeking back below 0.99 unfinishes the record and clears
  // finishedAt.
  isFinished = progress >= kFinishedFrom;
  finishedAt = isFinished ? std::optional(lastUpdate) : std::nullopt;
}

void LocalMediaProgress::updateFromServerMediaProgress(const MediaProgress& serverProgress) {
  // The local ids and server links stay as they are; none of the copied values is checked.
  isFinished = serverProgress.isFinished;
  ebookLocation = serverProgress.ebookLocation;
  ebookProgress = serverProgress.ebookProgress;
  progress = serverProgress.progress;
  currentTime = serverProgress.currentTime;
  duration = serverProgress.duration;
  lastUpdate = serverProgress.lastUpdate;
  finishedAt = serverProgress.finishedAt;
  startedAt = serverProgress.startedAt;
}

void LocalMediaProgress::updateEbookProgress(const std::string& location, double value) {
  ebookLocation = location;
  ebookProgress = value;
  lastUpdate = nowMilliseconds();
}

std::optional<LocalMediaProgress> LocalMediaProgress::fetchOrCreateLocalMediaProgressInWrite(
    const std::optional<std::string>& progressId, const std::optional<std::string>& localLibraryItemId,
    const std::optional<std::string>& localEpisodeId, Transaction& tx) {
  // A stored record with the given id is returned without looking at the item; a miss falls
  // through to creation.
  if (progressId)
    if (auto stored = tx.store().object<LocalMediaProgress>(*progressId)) return stored;
  // With no item id, or with one the store does not hold, nothing is created.
  if (!localLibraryItemId) return std::nullopt;
  auto item = tx.store().object<LocalLibraryItem>(*localLibraryItemId);
  if (!item) return std::nullopt;
  LocalMediaProgress created(*item, item->getPodcastEpisode(localEpisodeId));
  // An episode the item does not have gives the item's own id, which may be taken already.
  if (auto stored = tx.store().object<LocalMediaProgress>(created.id)) return stored;
  // Added to the caller's transaction and returned as built.
  tx.add(created);
  return created;
}

std::optional<LocalMediaProgress> LocalMediaProgress::fetchOrCreateLocalMediaProgress(
    const std::optional<std::string>& progressId, const std::optional<std::string>& localLibraryItemId,
    const std::optional<std::string>& localEpisodeId) {
  std::optional<std::string> lookupId = progressId;
  // With no progress id, the id that creation would produce is looked up: "local_ab" with "ep1"
  // gives "local_ab-ep1". If the item lacks that episode, creation falls back to the item's id.
  if (!lookupId && localLibraryItemId)
    lookupId = localEpisodeId ? *localLibraryItemId + "-" + *localEpisodeId : *localLibraryItemId;
  auto store = Store::open();
  std::optional<LocalMediaProgress> result;
  // The result is captured by reference and returned after the write block ends.
  store->write([&](Transaction& tx) {
    result = fetchOrCreateLocalMediaProgressInWrite(lookupId, localLibraryItemId, localEpisodeId, tx);
  });
  return result;
}

const RecordType<LocalMediaProgress>& LocalMediaProgress::recordType() {
  using P = LocalMediaProgress;
  // Decoding ebookProgress through readEbookProgress accepts numeric texts, where other keys use
  // the plain codings.
  static const RecordType<P> type{
      "LocalMediaProgress",
      Kind::Stored,
      {
          field("id", &P::id, Coding::Required).primaryKey(),
          field("localLibraryItemId", &P::localLibraryItemId, Coding::Required).indexed(),
          field("localEpisodeId", &P::localEpisodeId, Coding::PresentOrAbsent).indexed(),
          field("duration", &P::duration, Coding::Required),
          field("progress", &P::progress, Coding::Required).leftOutWhen([](const P& p) {
            return std::isnan(p.progress);
          }),
          field("currentTime", &P::currentTime, Coding::Required).leftOutWhen([](const P& p) {
            return std::isnan(p.currentTime);
          }),
          field("isFinished", &P::isFinished, Coding::Required),
          field("ebookLocation", &P::ebookLocation, Coding::PresentOrAbsent),
          field("ebookProgress", &P::ebookProgress, readEbookProgress),
          field("lastUpdate", &P::lastUpdate, Coding::Required),
          field("startedAt", &P::startedAt, Coding::Required),
          field("finishedAt", &P::finishedAt, Coding::PresentOrAbsent),
          field("serverConnectionConfigId", &P::serverConnectionConfigId, Coding::PresentOrAbsent),
          field("serverAddress", &P::serverAddress, Coding::PresentOrAbsent),
          field("serverUserId", &P::serverUserId, Coding::PresentOrAbsent),
          field("libraryItemId", &P::libraryItemId, Coding::PresentOrAbsent).indexed(),
          field("episodeId", &P::episodeId, Coding::PresentOrAbsent).indexed(),
      }};
  return type;
}

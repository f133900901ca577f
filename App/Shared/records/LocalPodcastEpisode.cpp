/*
 * Gives each LocalPodcastEpisode a new UUID id and describes it to the store as a stored type
 * keyed by that id, with serverEpisodeId indexed. Every other member is declared with stored()
 * rather than field(), the same form LocalLibraryItem uses for its relative URL fields.
 */
#include "App/Shared/records/LocalPodcastEpisode.hpp"

#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

LocalPodcastEpisode::LocalPodcastEpisode() : id(ltv::newUuid()) {}

const RecordType<LocalPodcastEpisode>& LocalPodcastEpisode::recordType() {
  using E = LocalPodcastEpisode;
  // Only id is declared with field(); the remaining twelve members, including the nested audio
  // file, track and chapters, go through stored().
  static const RecordType<E> type{"LocalPodcastEpisode",
                                  Kind::Stored,
                                  {
                                      field("id", &E::id, Coding::Required).primaryKey(),
                                      stored("index", &E::index),
                                      stored("episode", &E::episode),
                                      stored("episodeType", &E::episodeType),
                                      stored("title", &E::title),
                                      stored("subtitle", &E::subtitle),
                                      stored("desc", &E::desc),
                                      stored("audioFile", &E::audioFile),
                                      stored("audioTrack", &E::audioTrack),
                                      stored("chapters", &E::chapters),
                                      stored("duration", &E::duration),
                                      stored("size", &E::size),
                                      stored("serverEpisodeId", &E::serverEpisodeId).indexed(),
                                  }};
  return type;
}

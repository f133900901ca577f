/*
 * Field table for a podcast episode coded as an embedded record: id and title are Required, the
 * rest Tolerant, and desc travels under the JSON key "description". A computed "serverEpisodeId"
 * repeats id in the encoded form.
 */
#include "App/Shared/records/PodcastEpisode.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<PodcastEpisode>& PodcastEpisode::recordType() {
  // Built once on the first call and shared by every caller. The computed entry has no member
  // behind it, so it only adds output.
  static const RecordType<PodcastEpisode> type{
      "PodcastEpisode",
      Kind::Embedded,
      {
          field("id", &PodcastEpisode::id, Coding::Required),
          field("index", &PodcastEpisode::index, Coding::Tolerant),
          field("episode", &PodcastEpisode::episode, Coding::Tolerant),
          field("episodeType", &PodcastEpisode::episodeType, Coding::Tolerant),
          // A decoded episode always has the server's title; "Unknown" is only for a made one.
          field("title", &PodcastEpisode::title, Coding::Required),
          field("subtitle", &PodcastEpisode::subtitle, Coding::Tolerant),
          field("desc", &PodcastEpisode::desc, Coding::Tolerant).jsonKey("description"),
          field("audioFile", &PodcastEpisode::audioFile, Coding::Tolerant),
          field("audioTrack", &PodcastEpisode::audioTrack, Coding::Tolerant),
          field("chapters", &PodcastEpisode::chapters, Coding::Tolerant),
          field("duration", &PodcastEpisode::duration, Coding::Tolerant),
          field("size", &PodcastEpisode::size, Coding::Tolerant),
          computed<PodcastEpisode>("serverEpisodeId", [](const PodcastEpisode& e) { return e.id; }),
      }};
  // Callers get a reference to the one static table.
  return type;
}

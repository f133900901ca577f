#include "App/Shared/util/StoreSchema.hpp"

#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/Folder.hpp"
#include "App/Shared/records/Library.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/LocalPodcastEpisode.hpp"
#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/records/ServerConnectionConfigActiveIndex.hpp"
#include "App/Shared/records/User.hpp"

using namespace ltv::store;

namespace {

template <Record T>
ObjectTypeSchema schemaOf() {
  const auto& type = T::recordType();
  ObjectTypeSchema schema{type.name(), type.kind(), std::nullopt, {}, type.properties()};
  if (const auto* pk = type.primaryKeyField()) schema.primaryKey = pk->property.name;
  for (const auto& p : type.properties())
    if (p.isIndexed) schema.indexed.push_back(p.name);
  return schema;
}

template <Record... T>
struct TypeList {
  static std::vector<ObjectTypeSchema> schemas() { return {schemaOf<T>()...}; }
  // The store's own layouts, which also hold the columns it queries beside the indexes.
  static std::vector<TableLayout> tables() {
    std::vector<TableLayout> out;
    auto add = [&]<Record U>() {
      if constexpr (StoredRecord<U>) out.push_back(TableLayout::of<U>());
    };
    (add.template operator()<T>(), ...);
    return out;
  }
};

using SchemaTypes =
    TypeList<PlaybackSession, LocalLibraryItem, LibraryItem, LogEntry, LocalFile, DownloadItem, DownloadItemPart,
             ServerConnectionConfig, ServerConnectionConfigActiveIndex, LocalPodcastEpisode, DeviceSettings,
             PlayerSettings, LocalMediaProgress, Folder, Library, User, PodcastEpisode, MediaProgress, Chapter,
             AudioFile, AudioTrack, MediaType, Metadata, Author, EBookFile, LibraryFile, FileMetadata>;

}  // namespace

const std::vector<ObjectTypeSchema>& storeSchema() {
  static const std::vector<ObjectTypeSchema> schema = SchemaTypes::schemas();
  return schema;
}

std::vector<TableLayout> storeTables() { return SchemaTypes::tables(); }

/*
 * Derives the object store's schema from each record type's own field table, so the schema follows
 * whatever recordType() declares. storeSchema builds the list once, in the fixed order of its type
 * list. storeTables keeps only the stored kinds, for the tables a new store file is created with.
 */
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
  // The primary key starts unset and the index list empty; the two lines below fill them from the
  // field table.
  ObjectTypeSchema schema{type.name(), type.kind(), std::nullopt, {}, type.properties()};
  if (const auto* pk = type.primaryKeyField()) schema.primaryKey = pk->property.name;
  for (const auto* f : type.indexedFields()) schema.indexed.push_back(f->property.name);
  return schema;
}

template <Record... T>
std::vector<ObjectTypeSchema> schemasOf() {
  // The pack expansion keeps the order of the template arguments, which becomes the order of the
  // schema list.
  return {schemaOf<T>()...};
}

}  // namespace

const std::vector<ObjectTypeSchema>& storeSchema() {
  static const std::vector<ObjectTypeSchema> schema =
      schemasOf<PlaybackSession, LocalLibraryItem, LibraryItem, LogEntry, LocalFile, DownloadItem, DownloadItemPart,
                ServerConnectionConfig, ServerConnectionConfigActiveIndex, LocalPodcastEpisode, DeviceSettings,
                PlayerSettings, LocalMediaProgress, Folder, Library, User, PodcastEpisode, MediaProgress, Chapter,
                AudioFile, AudioTrack, MediaType, Metadata, Author, EBookFile, LibraryFile, FileMetadata>();
  return schema;
}

std::vector<TableLayout> storeTables() {
  std::vector<TableLayout> tables;
  for (const auto& type : storeSchema())
    if (type.kind == Kind::Stored) tables.push_back({type.name, type.primaryKey.has_value(), type.indexed});
  return tables;
}

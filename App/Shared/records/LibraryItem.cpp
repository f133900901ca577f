/*
 * Describes LibraryItem to the store as a stored record type with no primary key, each key named
 * after its member. Identity, paths, the five timestamps, the flags and mediaType are coded as
 * required. lastScan, scanVersion, media, libraryFiles and userMediaProgress are coded tolerantly.
 * The type is built on the first call and reused.
 */
#include "App/Shared/records/LibraryItem.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<LibraryItem>& LibraryItem::recordType() {
  // No field here calls primaryKey(), unlike LocalFile and LocalLibraryItem, and no field is
  // indexed.
  static const RecordType<LibraryItem> type{
      "LibraryItem",
      Kind::Stored,
      {
          field("id", &LibraryItem::id, Coding::Required),
          field("ino", &LibraryItem::ino, Coding::Required),
          field("libraryId", &LibraryItem::libraryId, Coding::Required),
          field("folderId", &LibraryItem::folderId, Coding::Required),
          field("path", &LibraryItem::path, Coding::Required),
          field("relPath", &LibraryItem::relPath, Coding::Required),
          field("isFile", &LibraryItem::isFile, Coding::Required),
          field("mtimeMs", &LibraryItem::mtimeMs, Coding::Required),
          field("ctimeMs", &LibraryItem::ctimeMs, Coding::Required),
          field("birthtimeMs", &LibraryItem::birthtimeMs, Coding::Required),
          field("addedAt", &LibraryItem::addedAt, Coding::Required),
          field("updatedAt", &LibraryItem::updatedAt, Coding::Required),
          field("lastScan", &LibraryItem::lastScan, Coding::Tolerant),
          field("scanVersion", &LibraryItem::scanVersion, Coding::Tolerant),
          field("isMissing", &LibraryItem::isMissing, Coding::Required),
          field("isInvalid", &LibraryItem::isInvalid, Coding::Required),
          field("mediaType", &LibraryItem::mediaType, Coding::Required),
          field("media", &LibraryItem::media, Coding::Tolerant),
          field("libraryFiles", &LibraryItem::libraryFiles, Coding::Tolerant),
          field("userMediaProgress", &LibraryItem::userMediaProgress, Coding::Tolerant),
      }};
  return type;
}

/*
 * Maps each error case to two texts, its case name and its raw value, through one constant table.
 * The constructor stores the raw value as the exception's message, so what() and rawValue() give
 * it back. fromRawValue is the reverse lookup, and debugDescription builds the console form from
 * the name. The table's entries must stay in the enum's order, because a case's underlying value
 * is used directly as the table index.
 */
#include "App/Shared/util/LibraryItemDownloadError.hpp"

#include <array>

namespace {

// One table row: the case it belongs to, its name for debug output and its raw value.
struct CaseTexts {
  LibraryItemDownloadError::Case errorCase;
  const char* name;
  const char* rawValue;
};

using C = LibraryItemDownloadError::Case;
// Kept in the same order as the Case enum. Adding a case means adding a row at the same position
// and raising the count, or textsOf reads the wrong row or past the end.
constexpr std::array<CaseTexts, 13> kCases{{
    {C::noTracks, "noTracks", "No tracks on library item"},
    {C::noMetadata, "noMetadata", "No metadata for track, unable to download"},
    {C::libraryItemNotPodcast, "libraryItemNotPodcast", "Library item is not a podcast but episode was requested"},
    {C::podcastEpisodeNotFound, "podcastEpisodeNotFound", "Invalid podcast episode not found"},
    {C::podcastOnlySupported, "podcastOnlySupported", "Only podcasts are supported for this function"},
    {C::unknownMediaType, "unknownMediaType", "Unknown media type"},
    {C::failedDirectory, "failedDirectory", "Failed to create directory"},
    {C::failedDownload, "failedDownload", "Failed to download item"},
    {C::noTaskDescription, "noTaskDescription", "No task description"},
    {C::downloadItemNotFound, "downloadItemNotFound", "DownloadItem not found"},
    {C::downloadItemPartNotFound, "downloadItemPartNotFound", "DownloadItemPart not found"},
    {C::downloadItemPartDestinationUrlNotDefined, "downloadItemPartDestinationUrlNotDefined",
     "DownloadItemPart destination URL not defined"},
    {C::libraryItemNotFound, "libraryItemNotFound", "LibraryItem not found for id"},
}};

// Direct indexing with no search: noTracks is 0 and reads row 0, libraryItemNotFound is 12 and
// reads row 12.
const CaseTexts& textsOf(C errorCase) { return kCases[static_cast<std::size_t>(errorCase)]; }

}  // namespace

LibraryItemDownloadError::LibraryItemDownloadError(Case errorCase)
    : std::runtime_error(textsOf(errorCase).rawValue), case_(errorCase) {}

// A linear scan that compares whole strings, so a prefix or a text differing in case matches
// nothing. The first row with that text wins.
std::optional<LibraryItemDownloadError> LibraryItemDownloadError::fromRawValue(std::string_view rawValue) {
  for (const auto& c : kCases)
    if (rawValue == c.rawValue) return LibraryItemDownloadError(c.errorCase);
  return std::nullopt;
}

// For noTracks this gives "LibraryItemDownloadError.noTracks".
std::string LibraryItemDownloadError::debugDescription() const {
  return std::string("LibraryItemDownloadError.") + textsOf(case_).name;
}

// A dynamic_cast picks out download errors for their case-name form; any other exception falls
// back to what().
std::string debugDescriptionOf(const std::exception& error) {
  if (const auto* downloadError = dynamic_cast<const LibraryItemDownloadError*>(&error))
    return downloadError->debugDescription();
  return error.what();
}

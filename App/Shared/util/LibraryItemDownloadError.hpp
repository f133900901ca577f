#pragma once

// Why a download could not be set up or followed. Each case has a text of its own, its raw value;
// equality and hashing go by that text.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class LibraryItemDownloadError : public std::runtime_error {
 public:
  enum class Case {
    noTracks,
    noMetadata,
    libraryItemNotPodcast,
    podcastEpisodeNotFound,
    podcastOnlySupported,
    unknownMediaType,
    failedDirectory,
    failedDownload,
    noTaskDescription,
    downloadItemNotFound,
    downloadItemPartNotFound,
    downloadItemPartDestinationUrlNotDefined,
    libraryItemNotFound,
  };

  explicit LibraryItemDownloadError(Case errorCase);

  // Exactly the raw value of one case, else none.
  static std::optional<LibraryItemDownloadError> fromRawValue(std::string_view rawValue);

  Case errorCase() const { return case_; }
  std::string rawValue() const { return what(); }
  // For the console: the type and the case's name.
  std::string debugDescription() const;

  friend bool operator==(const LibraryItemDownloadError& a, const LibraryItemDownloadError& b) {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

// An error's form for the console: the case of a download error, else its description.
std::string debugDescriptionOf(const std::exception& error);

template <>
struct std::hash<LibraryItemDownloadError> {
  std::size_t operator()(const LibraryItemDownloadError& error) const noexcept {
    return std::hash<std::string_view>{}(error.what());
  }
};

#pragma once

// The web application's files below one root folder. A request target never reaches outside
// it: not through "..", encoded dots, nor a symbolic link that points elsewhere.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ltv::shell {

class StaticFiles {
 public:
  // Throws std::invalid_argument when the root is not a folder.
  explicit StaticFiles(const std::filesystem::path& root);

  // The regular file a request target ("/app/main.js?v=2") names; a folder stands for its
  // index.html. None when there is no such file inside the root.
  std::optional<std::filesystem::path> resolve(std::string_view target) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;  // canonical
};

// "text/html; charset=utf-8" and the like, by extension; "application/octet-stream" otherwise.
std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace ltv::shell

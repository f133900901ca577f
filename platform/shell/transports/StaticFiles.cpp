/*
 * Maps request targets to regular files below one canonical root folder, and picks a Content-Type
 * by file extension. resolve strips the query, percent-decodes the rest and refuses "." and ".."
 * segments after decoding. It then builds the path, resolves links and checks that the real path
 * still lies under the root.
 */
#include "platform/shell/transports/StaticFiles.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ltv::shell {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every '%' must be followed by two hex digits, upper or lower case, or the whole target is
// refused: "%41" gives "A", while "%zz" gives none.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Needs two characters after the '%'. For "ab%4", i is 2 and i + 2 equals the size 4, so the
    // target is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// Compares whole path components, not characters. With root "/srv/www", the path "/srv/www2/x"
// differs at "www" against "www2" and counts as outside.
bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  auto [rootEnd, candidateEnd] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return rootEnd == root.end();
}

}  // namespace

StaticFiles::StaticFiles(const std::filesystem::path& root) {
  std::error_code error;
  // Made canonical once, so isInside can compare it with canonical candidates component by
  // component.
  root_ = std::filesystem::canonical(root, error);
  if (error || !std::filesystem::is_directory(root_)) {
    throw std::invalid_argument("web root " + root.string() + " is not a folder");
  }
}

std::optional<std::filesystem::path> StaticFiles::resolve(std::string_view target) const {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  auto decoded = percentDecoded(target);
  // Decoding comes before the segment checks, so "/app/%2e%2e/x" is seen as "/app/../x" and
  // refused.
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // An encoded NUL ("%00") cannot be part of a filesystem path and is refused.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;

  std::filesystem::path candidate = root_;
  std::size_t start = 1;
  // Walks the segments after the leading '/'. Empty ones from "//" or a trailing '/' are skipped,
  // so "/a//b/" names root/a/b and "/" names the root itself.
  while (start <= decoded->size()) {
    std::size_t end = std::min(decoded->find('/', start), decoded->size());
    std::string_view segment(decoded->data() + start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) candidate /= segment;
    start = end + 1;
  }

  std::error_code error;
  // A folder, the root included for "/", stands for its index.html.
  if (std::filesystem::is_directory(candidate, error)) candidate /= "index.html";
  // Resolving every link first shows where the file really lies.
  std::filesystem::path real = std::filesystem::canonical(candidate, error);
  // The link-resolved path must still lie under the root and be a regular file. A link to a file
  // elsewhere, or a folder without index.html, gives none.
  if (error || !isInside(real, root_) || !std::filesystem::is_regular_file(real, error)) return std::nullopt;
  return real;
}

std::string_view contentTypeFor(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  // The extension is lower-cased first, so "MAIN.JS" gets the type of ".js". A file without an
  // extension falls to application/octet-stream.
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto found = types.find(extension);
  return found == types.end() ? std::string_view("application/octet-stream") : found->second;
}

}  // namespace ltv::shell

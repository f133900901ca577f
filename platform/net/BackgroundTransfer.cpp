/*
 * Runs one attempt at a task's download on one curl easy handle. The constructor opens the partial
 * file and either asks for the rest of it with Range and If-Range or empties it. onHeader gathers
 * each answer's headers; at the blank line that ends the final answer, acceptAnswer decides to
 * take the body, start over or fail. onBody then appends the accepted bytes to the file and counts
 * them, and finish judges the result. Failing removes the partial file, while keepForLater only
 * closes it.
 */
#include "platform/net/BackgroundTransfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/net/CurlSetup.hpp"
#include "platform/net/HttpMessage.hpp"
#include "platform/net/UrlOrigin.hpp"

namespace ltv::net {

namespace {

// Big reads keep the calls per megabyte few; the memory stays this much per transfer.
constexpr long kReceiveBufferBytes = 256 * 1024;

// ASCII case is ignored, so "content-length" matches "Content-Length".
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The whole text must be the number: "12" gives 12, while "12a", " 12" and "" give nothing, so
// callers trim first.
template <typename Number>
std::optional<Number> numberIn(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;  // "*": unknown
};

// "bytes 100-199/1000" or "bytes 100-199/*".
std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto slash = value.find('/');
  // The dash must precede the slash, last may not be below first, and a known total must exceed
  // last. So "bytes 100-199/1000" gives 100, 199 and 1000, while "bytes 0-1000/1000" is refused.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = numberIn<std::int64_t>(trimmed(value.substr(0, dash)));
  auto last = numberIn<std::int64_t>(trimmed(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, -1};
  auto total = trimmed(value.substr(slash + 1));
  if (total != "*") {
    auto parsed = numberIn<std::int64_t>(total);
    if (!parsed || *parsed <= *last) return std::nullopt;
    range.total = *parsed;
  }
  return range;
}

// Error texts go to log lines: no URL query (it may hold an access token) survives in them.
std::string withoutQueries(std::string text, const std::string& url) {
  if (auto at = text.find(url); !url.empty() && at != std::string::npos) text.replace(at, url.size(), redactedUrl(url));
  // Each '?' is cut together with what follows it, up to whitespace or a quote: `GET "a?t=1" x`
  // becomes `GET "a" x`.
  for (auto mark = text.find('?'); mark != std::string::npos; mark = text.find('?', mark)) {
    auto end = mark + 1;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'')
      ++end;
    text.erase(mark, end - mark);
  }
  return text;
}

// errno is read when this is called, so it must come before any other call that may change it. The
// constructor builds the error before close for that reason.
std::system_error fileError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

BackgroundTransfer::BackgroundTransfer(std::shared_ptr<TaskRecord> task, std::filesystem::path partialFile,
                                       std::chrono::milliseconds connectLimit, bool fromStart)
    : task_(std::move(task)), partialFile_(std::move(partialFile)) {
  // No O_TRUNC is used, so an earlier attempt's bytes survive. Seeking to the end both measures
  // them and places the next write after them.
  fd_ = ::open(partialFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw fileError("cannot open the partial file");
  const off_t existing = ::lseek(fd_, 0, SEEK_END);
  std::string validator;
  bool resumable = false;
  {
    std::lock_guard lock(task_->mutex);
    resumable = task_->acceptsRanges;
    // A weak tag may not guard a range; the date then serves.
    validator =
        !task_->entityTag.empty() && !task_->entityTag.starts_with("W/") ? task_->entityTag : task_->lastModified;
  }
  // Resuming needs bytes on disk, a server that offered ranges, and no demand to start over. Any
  // other non-empty file is emptied. A throw here closes the descriptor first, since a failed
  // constructor runs no destructor.
  if (existing > 0 && resumable && !fromStart) {
    requestedOffset_ = written_ = existing;
  } else if (existing != 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) {
    const auto error = fileError("cannot empty the partial file");
    ::close(fd_);
    throw error;
  }

  easy_ = curl_easy_init();
  if (!easy_) {
    ::close(fd_);
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "cannot make a transfer");
  }
  curl_easy_setopt(easy_, CURLOPT_URL, task_->url.c_str());
  setBaseOptions(easy_, connectLimit);
  // The URL carries what the server needs, no header: the library may follow redirects itself.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Bytes a server sends past its Content-Length, after the body, would stay on a kept connection
  // and become the next transfer's answer; a new connection is little beside a file's transfer.
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // A body longer than its Content-Length only shows in the library's informational text.
  curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  // The range is open from the offset: 1000 bytes on disk ask for "1000-". With If-Range, a
  // changed file makes the server send the whole body with 200, which acceptAnswer handles by
  // starting the file over.
  if (requestedOffset_ > 0) {
    const auto range = std::to_string(requestedOffset_) + "-";
    curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());  // the library copies it
    if (!validator.empty()) {
      headerList_ = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    }
  }
}

// The easy handle is cleaned up before the header list it refers to is freed.
BackgroundTransfer::~BackgroundTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headerList_) curl_slist_free_all(headerList_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t BackgroundTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<BackgroundTransfer*>(self);
  const std::size_t length = size * count;
  transfer.lastActivity_ = std::chrono::steady_clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& answer = transfer.answer_;
  // A status line starts a new answer, so headers of redirects and interim answers never mix with
  // the final one. "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both give 206; an unreadable
  // status gives 0.
  if (line.starts_with("HTTP/")) {
    answer = Answer{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) answer.status = numberIn<long>(line.substr(space + 1, 3)).value_or(0);
    return length;
  }
  if (line.empty()) {
    // An interim answer, or a redirect the library follows.
    if (answer.status < 200 || (answer.status >= 300 && answer.status < 400 && answer.hasLocation)) return length;
    return transfer.acceptAnswer() ? length : 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const auto name = line.substr(0, colon);
  const auto value = trimmed(line.substr(colon + 1));
  if (sameName(name, "Content-Length")) answer.contentLength = numberIn<std::int64_t>(value);
  else if (sameName(name, "Content-Range")) answer.contentRange = value;
  else if (sameName(name, "Accept-Ranges")) answer.acceptsRanges = sameName(value, "bytes");
  else if (sameName(name, "ETag")) answer.entityTag = value;
  else if (sameName(name, "Last-Modified")) answer.lastModified = value;
  else if (sameName(name, "Location")) answer.hasLocation = true;
  return length;
}

bool BackgroundTransfer::acceptAnswer() {
  const long status = answer_.status;
  {
    std::lock_guard lock(task_->mutex);
    task_->httpStatus = status;
  }
  // A 416 to a range request means the range no longer fits; the attempt stops and finish returns
  // Restart.
  if (status == 416 && requestedOffset_ > 0) {
    restart_ = true;
    return false;
  }
  if (status < 200 || status >= 300) {
    error_ = TransferError{static_cast<int>(status), "HTTP status " + std::to_string(status)};
    return false;
  }
  // A 206 must start exactly at the requested offset. Its total, -1 for "*", includes the bytes
  // already on disk, as written_ does: resuming from 1000 with "bytes 1000-4999/5000" expects 5000
  // with 1000 already written.
  if (status == 206) {
    auto range = parseContentRange(answer_.contentRange);
    if (!range || range->first != requestedOffset_) {
      restart_ = true;
      return false;
    }
    expected_ = range->total;
  } else {
    if (requestedOffset_ > 0) {
      // The whole body came instead of the rest: it starts the file again.
      if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        error_ =
            TransferError{CURLE_WRITE_ERROR, std::string("cannot empty the partial file: ") + std::strerror(errno)};
        return false;
      }
      requestedOffset_ = written_ = 0;
    }
    expected_ = answer_.contentLength.value_or(-1);
  }
  std::lock_guard lock(task_->mutex);
  // Validators and Accept-Ranges come only from a whole-body answer; a 206 leaves the stored ones
  // as they are.
  if (status != 206) {
    task_->acceptsRanges = answer_.acceptsRanges;
    task_->entityTag = answer_.entityTag;
    task_->lastModified = answer_.lastModified;
  }
  task_->bytesExpected = expected_;
  task_->bytesWritten = written_;
  // Only from here on does onBody keep bytes; the bodies of skipped answers are consumed and
  // dropped.
  bodyStarted_ = true;
  return true;
}

std::size_t BackgroundTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<BackgroundTransfer*>(self);
  const std::size_t length = size * count;
  transfer.lastActivity_ = std::chrono::steady_clock::now();
  if (!transfer.bodyStarted_) return length;
  std::size_t done = 0;
  while (done < length) {
    // Short writes loop until everything is written, and EINTR retries. Returning 0 makes curl
    // abort, while error_ keeps the file's own reason for finish.
    ssize_t n = ::write(transfer.fd_, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      transfer.error_ =
          TransferError{CURLE_WRITE_ERROR, std::string("cannot write the partial file: ") + std::strerror(errno)};
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  transfer.written_ += static_cast<std::int64_t>(length);
  transfer.unreported_ += static_cast<std::int64_t>(length);
  return length;
}

int BackgroundTransfer::onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found"))
    static_cast<BackgroundTransfer*>(self)->excess_ = true;
  return 0;
}

// Restart closes the file without removing it; the next attempt, made with fromStart, empties it.
BackgroundTransfer::Outcome BackgroundTransfer::finish(CURLcode code) {
  if (restart_) {
    keepForLater();
    return Outcome::Restart;
  }
  // The first reason wins: a callback's own error, then curl's code, then excess bytes, a body
  // never accepted, then a length mismatch. For example, 4000 bytes written of 5000 announced
  // reads "the body has 4000 of 5000 announced bytes". An unknown length (-1) skips the length
  // check.
  if (!error_) {
    if (code != CURLE_OK) error_ = describe(code);
    else if (excess_) error_ = TransferError{CURLE_WEIRD_SERVER_REPLY, "the body is longer than announced"};
    else if (!bodyStarted_) error_ = TransferError{CURLE_WEIRD_SERVER_REPLY, "no answer came"};
    else if (expected_ >= 0 && written_ != expected_)
      error_ = TransferError{CURLE_PARTIAL_FILE, "the body has " + std::to_string(written_) + " of " +
                                                     std::to_string(expected_) + " announced bytes"};
  }
  if (error_) {
    removePartialFile();
    return Outcome::Failed;
  }
  keepForLater();
  return Outcome::Whole;
}

void BackgroundTransfer::fail(TransferError error) {
  error_ = std::move(error);
  removePartialFile();
}

// Setting fd_ to -1 makes later calls and the destructor skip the close.
void BackgroundTransfer::keepForLater() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BackgroundTransfer::removePartialFile() {
  keepForLater();
  ::unlink(partialFile_.c_str());
}

// The text is curl's general message for the code, plus the handle's own detail when the error
// buffer holds any, with queries stripped.
TransferError BackgroundTransfer::describe(CURLcode code) const {
  std::string text = curl_easy_strerror(code);
  if (errorBuffer_[0]) text += std::string(": ") + errorBuffer_;
  return TransferError{static_cast<int>(code), withoutQueries(std::move(text), task_->url)};
}

}  // namespace ltv::net

/*
 * Turns the session's task records into a JSON document and back, and replaces the state file on
 * disk. save() encodes each record under its own lock, leaves out records in the done phase,
 * writes the text to a new owner-only file beside the state file, then renames it over the old
 * one. load() returns the default-constructed state when the file cannot be opened. When the
 * document fails to parse, carries another version, lacks a key or names an unknown phase, load()
 * moves it aside under a ".unreadable" suffix and returns no tasks.
 */
#include "platform/net/BackgroundSessionStateFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/foundation/Json.hpp"

namespace ltv::net {

namespace {

// load() rejects a document whose version differs from this one, so a change to the layout below
// needs a new value here.
constexpr int kFormatVersion = 1;

const char* phaseName(TaskPhase phase) {
  switch (phase) {
    case TaskPhase::Suspended: return "suspended";
    case TaskPhase::Running: return "running";
    case TaskPhase::Downloaded: return "downloaded";
    case TaskPhase::HandedOver: return "handedOver";
    case TaskPhase::Failed: return "failed";
    case TaskPhase::Done: return "done";
  }
  // Reached only with a value outside the enumerators; the answer "done" makes save() leave such a
  // record out.
  return "done";
}

// Done is not searched, so a "done" entry makes the whole file unreadable; save() never writes
// one.
TaskPhase phaseNamed(const std::string& name) {
  for (auto phase :
       {TaskPhase::Suspended, TaskPhase::Running, TaskPhase::Downloaded, TaskPhase::HandedOver, TaskPhase::Failed})
    if (name == phaseName(phase)) return phase;
  throw std::invalid_argument("unknown task state " + name);
}

Json encode(const TaskRecord& task) {
  std::lock_guard lock(task.mutex);
  Json entry{{"id", task.identifier},
             {"url", task.url},
             {"description", task.description},
             {"state", phaseName(task.phase)},
             {"bytesWritten", task.bytesWritten},
             {"bytesExpected", task.bytesExpected},
             {"acceptsRanges", task.acceptsRanges},
             {"entityTag", task.entityTag},
             {"lastModified", task.lastModified}};
  // The optional fields are written only when set, and decode() reads them only when their keys
  // are present.
  if (task.httpStatus) entry["httpStatus"] = *task.httpStatus;
  if (task.error) entry["error"] = Json{{"code", task.error->code}, {"description", task.error->description}};
  return entry;
}

// at() throws on a missing key, and load() then treats the whole file as unreadable.
std::shared_ptr<TaskRecord> decode(const Json& entry) {
  auto task = std::make_shared<TaskRecord>(entry.at("id").get<std::uint64_t>(), entry.at("url").get<std::string>());
  task->description = entry.at("description").get<std::string>();
  task->phase = phaseNamed(entry.at("state").get<std::string>());
  task->bytesWritten = entry.at("bytesWritten").get<std::int64_t>();
  task->bytesExpected = entry.at("bytesExpected").get<std::int64_t>();
  task->acceptsRanges = entry.at("acceptsRanges").get<bool>();
  task->entityTag = entry.at("entityTag").get<std::string>();
  task->lastModified = entry.at("lastModified").get<std::string>();
  if (entry.contains("httpStatus")) task->httpStatus = entry.at("httpStatus").get<long>();
  if (entry.contains("error"))
    task->error =
        TransferError{entry["error"].at("code").get<int>(), entry["error"].at("description").get<std::string>()};
  return task;
}

// write() may take fewer bytes than asked, so the loop carries on from the offset reached; it
// retries on EINTR and throws on any other error.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write the session state");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

SessionStateFile::SessionStateFile(std::filesystem::path path) : path_(std::move(path)) {}

SessionState SessionStateFile::load() const {
  SessionState state;
  std::ifstream in(path_);
  if (!in) return state;
  try {
    const Json document = Json::parse(in);
    if (document.at("version").get<int>() != kFormatVersion) throw std::invalid_argument("unknown version");
    state.nextTaskIdentifier = document.at("nextTaskIdentifier").get<std::uint64_t>();
    for (const auto& entry : document.at("tasks")) state.tasks.push_back(decode(entry));
  } catch (const std::exception& e) {
    std::cerr << "background session: the state file " << path_.filename().string() << " is unreadable (" << e.what()
              << "); its tasks are dropped\n";
    std::error_code ignored;
    // A failed rename is ignored; either way the tasks of that file are dropped.
    std::filesystem::rename(path_, path_.string() + ".unreadable", ignored);
    return SessionState{};
  }
  return state;
}

void SessionStateFile::save(std::uint64_t nextTaskIdentifier,
                            const std::vector<std::shared_ptr<TaskRecord>>& tasks) const {
  Json list = Json::array();
  for (const auto& task : tasks) {
    Json entry = encode(*task);
    // Records that finished between the core's snapshot and this encoding are dropped here.
    if (entry["state"] != phaseName(TaskPhase::Done)) list.push_back(std::move(entry));
  }
  const Json document{{"version", kFormatVersion}, {"nextTaskIdentifier", nextTaskIdentifier}, {"tasks", list}};
  // The temporary file lies in the same directory, so the rename below replaces the state file in
  // one step.
  const auto temporary = path_.string() + ".new";
  // What a killed run left under the temporary name.
  ::unlink(temporary.c_str());
  // The URLs may carry access tokens: only the owner reads the file.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the session state");
  // No fsync: the rename keeps the file whole for a killed process, which is what it must outlive;
  // forcing it to disk would also flush the partial files' pending writes with it, again and again.
  try {
    writeAll(fd, document.dump());
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  // Renamed over the old file, not swapped with it: the file system then starts writing the new
  // one out (milliseconds a save), so that a power loss too leaves either the old state or the new.
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    // errno is kept before unlink(), which could overwrite it.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace the session state");
  }
}

}  // namespace ltv::net

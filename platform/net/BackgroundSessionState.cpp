#include "platform/net/BackgroundSessionCore.hpp"

#include <iostream>
#include <set>
#include <system_error>

namespace ltv::net {

void BackgroundSessionCore::save() {
  std::lock_guard saving(saveMutex);
  if (stateFileClosed) return;
  std::uint64_t next = 0;
  std::vector<std::shared_ptr<TaskRecord>> records;
  {
    std::lock_guard lock(mutex);
    next = nextIdentifier;
    for (const auto& [id, task] : tasks) records.push_back(task->record_);
  }
  try {
    stateFile.save(next, records);
    lastSaveFailed = false;
  } catch (const std::exception& e) {
    if (!std::exchange(lastSaveFailed, true)) std::cerr << "background session: " << e.what() << "\n";
  }
}

// From now on the next session owns the state file.
void BackgroundSessionCore::closeStateFile() {
  std::lock_guard saving(saveMutex);
  stateFileClosed = true;
}

// Takes over what an earlier run left: the tasks, and the partial files of those that go on.
void BackgroundSessionCore::restore(const std::shared_ptr<BackgroundSessionCore>& self) {
  std::filesystem::create_directories(partialDirectory);
  std::filesystem::permissions(partialDirectory, std::filesystem::perms::owner_all);
  SessionState state = stateFile.load();
  std::set<std::string> keptFiles;
  std::vector<std::pair<std::shared_ptr<TaskRecord>, TaskEvent>> events;
  {
    std::lock_guard lock(mutex);
    nextIdentifier = state.nextTaskIdentifier;
    for (auto& record : state.tasks) {
      nextIdentifier = std::max(nextIdentifier, record->identifier + 1);
      std::lock_guard recordLock(record->mutex);
      record->takenOver = record->phase != TaskPhase::Suspended;
      if (record->takenOver) ++takenOverLeft;
      switch (record->phase) {
        case TaskPhase::Running:
          keptFiles.insert(partialFileOf(*record).filename());
          toStart.push_back(record);
          break;
        case TaskPhase::Downloaded:
          if (std::filesystem::exists(partialFileOf(*record))) {
            keptFiles.insert(partialFileOf(*record).filename());
            events.emplace_back(record, FinishedEvent{});
          } else {
            // The delegate took the file before the end of that run.
            record->phase = TaskPhase::HandedOver;
          }
          events.emplace_back(record, CompletedEvent{});
          break;
        case TaskPhase::HandedOver: events.emplace_back(record, CompletedEvent{}); break;
        case TaskPhase::Failed: events.emplace_back(record, CompletedEvent{record->error}); break;
        case TaskPhase::Suspended:
        case TaskPhase::Done: break;
      }
      tasks[record->identifier] = makeTask(self, record);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(partialDirectory)) {
    std::error_code ignored;
    if (!keptFiles.contains(entry.path().filename())) std::filesystem::remove_all(entry.path(), ignored);
  }
  // Without tasks the file holds what it held (or nothing yet, which reads the same).
  if (!state.tasks.empty()) save();
  for (auto& [record, event] : events) post(record, std::move(event));
}

}  // namespace ltv::net

#include "platform/net/BackgroundSession.hpp"

#include <stdexcept>

namespace ltv::net {

struct TaskRecord {
  std::uint64_t identifier = 0;
  std::string url;
  std::string description;
};

struct BackgroundSessionCore {
  BackgroundSessionConfiguration configuration;
  std::weak_ptr<BackgroundSessionDelegate> delegate;
  dispatch::OperationQueue delegateQueue{"background-session-delegate", 5};
  std::uint64_t nextIdentifier = 1;

  static std::shared_ptr<DownloadTask> makeTask(std::weak_ptr<BackgroundSessionCore> core,
                                                std::shared_ptr<TaskRecord> record) {
    return std::shared_ptr<DownloadTask>(new DownloadTask(std::move(core), std::move(record)));
  }
};

DownloadTask::DownloadTask(std::weak_ptr<BackgroundSessionCore> core, std::shared_ptr<TaskRecord> record)
    : core_(std::move(core)), record_(std::move(record)) {}

std::uint64_t DownloadTask::taskIdentifier() const { return record_->identifier; }
std::string DownloadTask::taskDescription() const { return record_->description; }
void DownloadTask::setTaskDescription(std::string description) { record_->description = std::move(description); }
std::string DownloadTask::originalURL() const { return record_->url; }
std::optional<long> DownloadTask::httpStatus() const { return std::nullopt; }
void DownloadTask::resume() {}
void DownloadTask::cancel() {}

BackgroundSession::BackgroundSession(std::shared_ptr<BackgroundSessionCore> core) : core_(std::move(core)) {}
BackgroundSession::~BackgroundSession() = default;

std::shared_ptr<BackgroundSession> BackgroundSession::open(BackgroundSessionConfiguration configuration,
                                                           std::weak_ptr<BackgroundSessionDelegate> delegate) {
  auto core = std::make_shared<BackgroundSessionCore>();
  core->configuration = std::move(configuration);
  core->delegate = std::move(delegate);
  return std::shared_ptr<BackgroundSession>(new BackgroundSession(std::move(core)));
}

std::shared_ptr<DownloadTask> BackgroundSession::downloadTask(std::string url) {
  auto record = std::make_shared<TaskRecord>();
  record->identifier = core_->nextIdentifier++;
  record->url = std::move(url);
  return BackgroundSessionCore::makeTask(core_, std::move(record));
}

dispatch::OperationQueue& BackgroundSession::delegateQueue() { return core_->delegateQueue; }
std::vector<std::shared_ptr<DownloadTask>> BackgroundSession::allTasks() const { return {}; }
const BackgroundSessionConfiguration& BackgroundSession::configuration() const { return core_->configuration; }

}  // namespace ltv::net

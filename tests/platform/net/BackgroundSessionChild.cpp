// background_session_child STATE_DIR URL DESCRIPTION: opens the session "LtvDownloader" in
// STATE_DIR, starts one download task, prints "started" and waits to be killed, so that a test
// can end it as a crash would.

#include <unistd.h>

#include <iostream>

#include "platform/net/BackgroundSession.hpp"

namespace {

class IgnoringDelegate final : public ltv::net::BackgroundSessionDelegate {
  void didWriteData(ltv::net::BackgroundSession&, ltv::net::DownloadTask&, std::int64_t, std::int64_t,
                    std::int64_t) override {}
  void didFinishDownloadingTo(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                              const std::filesystem::path&) override {}
  void didCompleteWithError(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                            const std::optional<ltv::net::TransferError>&) override {}
  void didFinishEventsForBackgroundSession(ltv::net::BackgroundSession&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: background_session_child STATE_DIR URL DESCRIPTION\n";
    return 2;
  }
  auto delegate = std::make_shared<IgnoringDelegate>();
  auto session = ltv::net::BackgroundSession::open({"LtvDownloader", argv[1]}, delegate);
  auto task = session->downloadTask(argv[2]);
  task->setTaskDescription(argv[3]);
  task->resume();
  std::cout << "started" << std::endl;
  for (;;) pause();
}

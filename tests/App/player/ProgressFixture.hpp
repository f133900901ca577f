#pragma once

// Progress recording's world: the player fixture's paused engine on a two-track session, with
// the current server on the fake media server, which accepts every progress report.

#include "App/Shared/player/PlayerProgress.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "tests/App/player/PlayerFixture.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace ltv::test {

class ProgressFixture : public PlayerFixture {
 protected:
  static constexpr const char* kSyncPath = "/api/session/session-1/sync";
  static constexpr const char* kLocalPath = "/api/session/local";

  ProgressFixture();
  ~ProgressFixture() override;

  // A sync of the fixture's engine, on the test's thread, that records the seconds listened.
  void sync(double time, double listened, bool isStopping);
  // The stored session with no listening time, updated that many seconds ago (none: never) and
  // reported that many seconds ago (below 0: never).
  void resetSession(std::optional<double> secondsSinceUpdate, double serverUpdatedAgo = -1);
  std::size_t reports(const char* path = kSyncPath) const;
  // Starts a rate-limited sync of the engine whose report the server holds until the gate opens;
  // returns once the report has arrived.
  std::shared_ptr<Gate> startSyncWithHeldReport(double time, double listened);

  FakeMediaServer server;
  int localProgressPosts = 0;

 private:
  dispatch::NotificationCenter::Token localProgress_;
};

}  // namespace ltv::test

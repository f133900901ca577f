/*
 * Sets up the progress tests. A two-track session is stored at 100 seconds and a player is made. A
 * connection to the fake server is stored, both progress paths answer an empty JSON object, and an
 * observer counts local-progress notifications. The helpers run syncs on the test thread, rewrite
 * the stored session's timestamps, count requests per path, and hold one report open behind a
 * gate. Teardown stops playback and waits for pending syncs before it drops the observer, so no
 * late sync or notice reaches a destroyed fixture.
 */
#include "tests/App/player/ProgressFixture.hpp"

#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

ProgressFixture::ProgressFixture() {
  makeSession({{0, 1000}, {1000, 500}}, 100);
  makePlayer(false);  // its first sync is done before the server below could get a report
  storeConnection("server-1", server.address(), "2.22.0");
  // Both answers are standing ones, so every report to these paths succeeds unless a test queues a
  // one-off answer first.
  server.answer("POST", kSyncPath, FakeAnswer::json(Json::object()));
  server.answer("POST", kLocalPath, FakeAnswer::json(Json::object()));
  localProgress_ = dispatch::NotificationCenter::defaultCenter().addObserver(
      "com.lyretomevaults.app.player.localProgress", [this](const dispatch::Notification&) { ++localProgressPosts; });
}

ProgressFixture::~ProgressFixture() {
  PlayerHandler::stopPlayback();
  PlayerProgress::waitForPendingSyncs();
  dispatch::NotificationCenter::defaultCenter().removeObserver(localProgress_);
}

void ProgressFixture::sync(double time, double listened, bool isStopping) {
  PlayerProgress::syncFromPlayer({kSessionId, player}, time, listened, isStopping);
}

void ProgressFixture::resetSession(std::optional<double> secondsSinceUpdate, double serverUpdatedAgo) {
  const double now = dispatch::Clock::current().secondsSince1970();
  session = *storedSession();
  session.timeListening = 0;
  session.updatedAt.reset();
  // Timestamps are stored in milliseconds: with now at 1000 s and 30 seconds since the update,
  // updatedAt becomes 970000.
  if (secondsSinceUpdate) session.updatedAt = (now - *secondsSinceUpdate) * 1000;
  // A negative age stores 0 instead of a time, which the header calls never reported.
  session.serverUpdatedAt = serverUpdatedAgo < 0 ? 0 : (now - serverUpdatedAgo) * 1000;
  storeSession();
}

std::size_t ProgressFixture::reports(const char* path) const { return server.requestsTo(path).size(); }

std::shared_ptr<Gate> ProgressFixture::startSyncWithHeldReport(double time, double listened) {
  auto gate = std::make_shared<Gate>();
  FakeAnswer held = FakeAnswer::json(Json::object());
  held.gate = gate;
  // Only this one report is held; later reports fall back to the standing answer set in the
  // constructor.
  server.answerOnce("POST", kSyncPath, held);
  PlayerProgress::startSync(*player, time, listened, false);
  // The gate is returned only after the server has the request, so the test inspects state while
  // the sync is still in flight.
  EXPECT_TRUE(server.waitForRequests(1, patience));
  return gate;
}

}  // namespace ltv::test

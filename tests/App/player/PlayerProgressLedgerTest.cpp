// The listening time that the server accepted, plus what the store keeps unreported, is the time
// played: rounds of play, pause, seeks, speed changes and every way playback stops, on the
// simulated player and the manual clock, against a fake server that is healthy, slow, failing,
// dropping connections or expiring its tokens. Each round is a session of its own; a seeded
// generator makes the rounds.

#include <cmath>
#include <future>
#include <iostream>
#include <random>

#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/player/PlayerFixture.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace ltv::test {
namespace {

enum class Behaviour { healthy, slow, failing, dropping, expiring };

const char* nameOf(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::healthy: return "Healthy";
    case Behaviour::slow: return "TenSecondsPerReport";
    case Behaviour::failing: return "Answering500";
    case Behaviour::dropping: return "DroppingConnections";
    case Behaviour::expiring: return "ExpiringTokens";
  }
  return "";
}

enum class End { close, nextPrepare, endOfInput, endOfBook };

constexpr double kBook = 60;        // three tracks of 20 s
constexpr double kSlowAnswer = 10;  // seconds of the clock a slow server takes
constexpr int kRounds = 12;
constexpr int kScripted = 40;  // answers scripted for a round's reports; later ones are accepted

struct RoundResult {
  double played = 0;
  double accepted = 0;
  double stored = 0;
  int endReports = 0;  // accepted reports at the end of the book
};

class Ledger : public PlayerFixture, public testing::WithParamInterface<Behaviour> {
 protected:
  // The rounds' sessions are of the fake server's connection; another one is current, as when
  // the web application selected a server meanwhile.
  Ledger() {
    storeConnection("fake", server.address(), "2.22.0");
    setServerVersion("2.22.0");  // the current one again
    server.acceptAccessToken(kToken);
    SecureStorage().storeRefreshToken("fake", "refresh-0");
    server.setRefreshToken("refresh-0", false);
    bookSession = makeSession({{0, 20}, {20, 20}, {40, 20}}, 0);
  }
  ~Ledger() override {
    PlayerHandler::stopPlayback();
    openAllGates();
    PlayerProgress::waitForPendingSyncs();
  }

  std::string path() const { return "/api/session/" + sessionId + "/sync"; }

  void script() {
    std::bernoulli_distribution fails(0.5);
    for (int i = 0; i < kScripted; ++i) {
      FakeAnswer answer = FakeAnswer::json(Json::object());
      if (GetParam() == Behaviour::failing && fails(random)) answer = FakeAnswer::text("no", 500);
      if (GetParam() == Behaviour::dropping && fails(random)) answer = FakeAnswer::failing(FakeAnswer::Failure::Drop);
      if (GetParam() == Behaviour::slow) {
        answer.gate = std::make_shared<Gate>();
        gates.push_back(answer.gate);
      }
      server.answerOnce("POST", path(), answer);
    }
    server.answer("POST", path(), FakeAnswer::json(Json::object()));
  }

  // A slow server answers a report once the clock has moved on by kSlowAnswer since it came.
  void answerWhatIsDue() {
    if (GetParam() != Behaviour::slow) return;
    const auto received = server.requestsTo(path()).size();
    const double now = dispatch::Clock::current().secondsSince1970();
    while (arrivals.size() < received) arrivals.push_back(now);
    for (std::size_t i = 0; i < arrivals.size() && i < gates.size(); ++i)
      if (now - arrivals[i] >= kSlowAnswer) gates[i]->open();
  }

  // The next round's session, prepared paused, may report its start meanwhile: a slow server
  // answers that once the clock has moved on, so the clock moves while the syncs finish.
  void waitForPendingSyncs() {
    auto done = std::async(std::launch::async, [] { PlayerProgress::waitForPendingSyncs(); });
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      platform->advance(std::chrono::seconds(1));
      dispatch::MainRunLoop::shared().runPending();
      settle();
      answerWhatIsDue();
    }
  }

  void openAllGates() {
    for (auto& gate : gates) gate->open();
  }

  double now() const { return dispatch::Clock::current().secondsSince1970(); }

  void startPlaying() {
    if (playingSince) return;
    playingSince = now();
  }
  void stopPlaying(double at) {
    if (!playingSince) return;
    result.played += at - *playingSince;
    playingSince.reset();
  }

  // Lets the clock run in steps of a few seconds, with what falls due; playback that reaches the
  // end of the book stops right there.
  void pass(double seconds) {
    while (seconds > 1e-9) {
      double step = std::min(seconds, 4.0);
      std::optional<double> end;
      if (playingSince && platform->rate() > 0 && platform->currentItem()) {
        const auto time = player->getCurrentTime();
        const double left = (kBook - time.value_or(0)) / platform->rate();
        // An end on the step's last instant (or a rounding past it) is this step's too: missed,
        // the rest of the pass would count as played with nothing playing.
        if (left <= step + 1e-6) {
          end = now() + left;
          step = left + 0.001;
        }
      }
      platform->advance(std::chrono::nanoseconds(std::int64_t(step * 1e9)));
      dispatch::MainRunLoop::shared().runPending();
      settle();
      answerWhatIsDue();
      if (GetParam() == Behaviour::expiring && expires(random)) server.expireAccessTokens();
      if (end && !platform->currentItem()) {
        stopPlaying(*end);
        bookEnded = true;
      }
      seconds -= step;
    }
  }

  // The round's session, stored, and its server's answers. Reports of the round before may still
  // be on their way: nothing waits for them here.
  void prepare(int number) {
    sessionId = "round-" + std::to_string(number);
    arrivals.clear();
    gates.clear();
    PlaybackSession round = bookSession;
    round.id = sessionId;
    round.storeRow.reset();
    round.currentTime = std::uniform_real_distribution<double>(0, 50)(random);
    round.serverConnectionConfigId = "fake";
    store::Store::open()->write([&](store::Transaction& tx) { tx.addOrUpdate(round); });
    script();
  }

  // One round: a session playing, a run of actions, one way of stopping. Returns what the server
  // and the store show for it.
  RoundResult round(int number) {
    result = {};
    bookEnded = false;
    // A second prepare of the round before started this one, paused.
    if (!PlayerHandler::player() || PlayerHandler::player()->sessionId() != "round-" + std::to_string(number)) {
      prepare(number);
      PlayerHandler::startPlayback(sessionId, true, 1.0f);
    }
    player = PlayerHandler::player();
    settle();
    if (player->status() == PlayerStatus::paused) player->play(true, false);
    settle();
    EXPECT_EQ(player->status(), PlayerStatus::playing);
    startPlaying();

    std::uniform_int_distribution<int> action(0, 5);
    std::uniform_real_distribution<double> wait(0.2, 18);
    const int actions = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < actions && !bookEnded; ++i) {
      switch (action(random)) {
        case 0:
          if (playingSince) stopPlaying(now());
          player->pause();
          break;
        case 1:
          if (!playingSince) {
            player->play(true, false);
            startPlaying();
          }
          break;
        case 2:  // anywhere, another track included; playing or paused
          player->seek(std::uniform_real_distribution<double>(0, kBook - 8)(random), "handler");
          break;
        case 3:
          player->rateManager().setPlaybackRate(std::uniform_int_distribution<int>(0, 1)(random) ? 1.5f : 1.0f);
          break;
        default: break;
      }
      settle();
      pass(wait(random));
    }
    // Some rounds play on to the end of the book.
    const auto end = static_cast<End>(std::uniform_int_distribution<int>(0, 3)(random));
    if (end == End::endOfBook && !bookEnded) {
      if (!playingSince) {
        player->play(false, false);
        startPlaying();
      }
      pass(kBook * 2);
    }
    stopPlaying(now());
    const std::string ended = sessionId;
    const auto endedGates = gates;
    if (end == End::nextPrepare) {
      prepare(number + 1);
      PlayerHandler::startPlayback(sessionId, false, 1.0f);
    } else if (end == End::endOfInput) {
      PlayerHandler::endWithTheProcess();
    } else {
      PlayerHandler::stopPlayback();
    }
    settle();
    // What is on its way gets its answer.
    pass(kSlowAnswer + 1);
    for (auto& gate : endedGates) gate->open();
    waitForPendingSyncs();

    for (const auto& report : server.requestsTo("/api/session/" + ended + "/sync")) {
      if (report.answeredStatus < 200 || report.answeredStatus > 299) continue;
      const Json body = Json::parse(report.body);
      result.accepted += body["timeListened"].get<double>();
      EXPECT_GE(body["timeListened"].get<double>(), 0);
      if (body["currentTime"].get<double>() == kBook) ++result.endReports;
    }
    if (auto stored = Database::shared().getPlaybackSession(ended)) result.stored = stored->timeListening;
    // Against a failing server the end's one report may fail, and nothing reports it again.
    if (bookEnded && GetParam() != Behaviour::failing && GetParam() != Behaviour::dropping)
      EXPECT_EQ(result.endReports, 1) << "the end of the book is reported once";
    return result;
  }

  FakeMediaServer server;
  PlaybackSession bookSession;
  std::mt19937 random{20261217};
  std::bernoulli_distribution expires{0.05};
  std::string sessionId;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<double> arrivals;  // clock times the slow server's requests came at
  std::optional<double> playingSince;
  bool bookEnded = false;
  RoundResult result;
};

TEST_P(Ledger, WhatTheServerAcceptedAndTheStoreKeepsIsTheTimePlayed) {
  double played = 0, accepted = 0, stored = 0;
  int off = 0;
  for (int n = 0; n < kRounds; ++n) {
    SCOPED_TRACE("round " + std::to_string(n));
    const auto r = round(n);
    EXPECT_NEAR(r.accepted + r.stored, r.played, 0.1)
        << "accepted " << r.accepted << ", stored " << r.stored << ", played " << r.played;
    // A server that answers every report has all of it: a stop carries what the syncs made
    // before it listened.
    if (GetParam() == Behaviour::healthy || GetParam() == Behaviour::slow)
      EXPECT_NEAR(r.accepted, r.played, 0.1) << "stored " << r.stored;
    off += std::abs(r.accepted + r.stored - r.played) > 0.1;
    played += r.played;
    accepted += r.accepted;
    stored += r.stored;
  }
  // The figures for the record: what the rounds played, and what the server and the store show.
  std::cout << nameOf(GetParam()) << ": " << kRounds << " rounds, played " << played << " s, accepted " << accepted
            << " s, stored " << stored << " s, rounds off by more than 0.1 s: " << off << "\n";
}

INSTANTIATE_TEST_SUITE_P(Servers, Ledger,
                         testing::Values(Behaviour::healthy, Behaviour::slow, Behaviour::failing, Behaviour::dropping,
                                         Behaviour::expiring),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace ltv::test

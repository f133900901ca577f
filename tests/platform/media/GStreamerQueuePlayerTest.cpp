// The GStreamer queue player with short files that the test makes, from disk and over HTTP
// from a loopback server that checks the bearer token. The silent sink plays in real time.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/platform/media/GStreamerRecordingSink.hpp"
#include "tests/platform/media/HttpLibraryOfThisRun.hpp"
#include "tests/support/Barrier.hpp"
#include "tests/support/MediaFileServer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/ThreadWakeUps.hpp"

namespace ltv::media {
namespace {

constexpr const char* kToken = "Bearer s3cret";

void makeFile(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The files every test plays: 1.5 s of a tone in each format, 1 s and 3 s of 440 Hz at 16 kHz,
// and text under an audio name.
class Media {
 public:
  Media() {
    const auto dir = folder.path().string();
    makeFile("sox -n -r 44100 -c 2 " + dir + "/tone.wav synth 1.5 sine 440");
    makeFile("sox -n -r 44100 -c 2 " + dir + "/tone.mp3 synth 1.5 sine 550");
    makeFile(
        "gst-launch-1.0 -q audiotestsrc num-buffers=65 samplesperbuffer=1024 freq=660 ! audioconvert ! "
        "avenc_aac ! mp4mux ! filesink location=" +
        dir + "/tone.m4a");
    makeFile("sox -n -r 16000 -c 1 -b 16 -e signed-integer " + dir + "/a440.wav synth 3 sine 440");
    makeFile("sox -n -r 16000 -c 1 -b 16 -e signed-integer " + dir + "/second.wav synth 1 sine 440");
    std::ofstream(folder / "notes.mp3") << "these are notes, not sound\n";
  }
  std::string fileUrl(const std::string& name) const { return "file://" + (folder / name).string(); }
  test::TempDir folder;
};

// What a player reported, to wait for. The reports live as long as the last observer call: one
// under way on the player's thread may still finish after the observations end.
class Reports {
 public:
  explicit Reports(QueuePlayer& player) {
    currentItem_ = player.observeCurrentItem([log = log_](const std::shared_ptr<PlayerItem>& item) {
      log->add("current " + (item ? item->asset().url.substr(item->asset().url.rfind('/') + 1) : std::string("none")));
    });
    rate_ = player.observeRate([log = log_](float rate) { log->add("rate " + std::to_string(rate)); });
  }
  void watch(const std::shared_ptr<PlayerItem>& item) {
    statuses_.push_back(item->observeStatus([log = log_, item](ItemStatus status, ItemStatus) {
      log->add(std::string(status == ItemStatus::readyToPlay ? "ready " : "failed ") +
               item->asset().url.substr(item->asset().url.rfind('/') + 1));
    }));
  }
  void add(const std::string& report) { log_->add(report); }
  // Waits until the report has come; true when it did.
  bool waitFor(const std::string& report, std::chrono::seconds patience = test::patience) {
    std::unique_lock lock(log_->mutex);
    return log_->changed.wait_for(lock, patience, [&] {
      return std::find(log_->reports.begin(), log_->reports.end(), report) != log_->reports.end();
    });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(log_->mutex);
    return log_->reports;
  }

 private:
  struct Log {
    void add(const std::string& report) {
      std::lock_guard lock(mutex);
      reports.push_back(report);
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  Observation currentItem_, rate_;
  std::vector<Observation> statuses_;
};

class GStreamerQueuePlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new Media;
    server_ = new test::MediaFileServer(media_->folder.path().string());
    server_->requireToken(kToken);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete media_;
  }
  static std::shared_ptr<PlayerItem> item(std::string url, bool withToken = true) {
    UrlAsset asset{std::move(url), {}};
    if (withToken) asset.httpHeaderFields["Authorization"] = kToken;
    return std::make_shared<PlayerItem>(std::move(asset));
  }
  static std::shared_ptr<QueuePlayer> silentPlayer() { return makeGStreamerQueuePlayer({.audioSink = "fake"}); }

  static Media* media_;
  static test::MediaFileServer* server_;
};

Media* GStreamerQueuePlayerTest::media_ = nullptr;
test::MediaFileServer* GStreamerQueuePlayerTest::server_ = nullptr;

TEST_F(GStreamerQueuePlayerTest, EachFormatFromDiskAndOverHttpGetsReadyPlaysAndEndsTheQueue) {
  const auto before = server_->requests().size();  // the suite's server also saw earlier tests' requests
  for (const std::string name : {"tone.wav", "tone.mp3", "tone.m4a"}) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(name + (streamed ? " over HTTP" : " from disk"));
      auto player = silentPlayer();
      Reports reports(*player);
      dispatch::SerialQueue observerQueue("test.observers");
      std::atomic<double> lastTick{-1};
      player->addPeriodicTimeObserver(0.25, observerQueue, [&](double time) { lastTick = time; });

      auto one = item(streamed ? server_->url("/file/" + name) : media_->fileUrl(name));
      reports.watch(one);
      EXPECT_TRUE(std::isnan(player->currentTime()));
      player->insert(one, nullptr);
      ASSERT_TRUE(reports.waitFor("ready " + name)) << testing::PrintToString(reports.all());
      EXPECT_DOUBLE_EQ(player->currentTime(), 0.0);
      player->play();
      ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
      ASSERT_TRUE(reports.waitFor("rate 0.000000"));
      EXPECT_EQ(player->currentItem(), nullptr);
      EXPECT_TRUE(std::isnan(player->currentTime()));
      observerQueue.sync([] {});
      EXPECT_GT(lastTick.load(), 1.0);  // the periodic observer followed playback to near the end
    }
  }
  const auto all = server_->requests();
  for (auto request = all.begin() + before; request != all.end(); ++request)
    if (request->path.starts_with("/file/tone")) EXPECT_EQ(request->authorization, kToken);
}

TEST_F(GStreamerQueuePlayerTest, TheNextItemFollowsAtTheEndOfTheCurrentOne) {
  auto player = silentPlayer();
  Reports reports(*player);
  auto first = item(media_->fileUrl("tone.wav"));
  auto second = item(server_->url("/file/tone.mp3"));
  reports.watch(first);
  reports.watch(second);
  dispatch::SerialQueue observerQueue("test.observers");
  player->addBoundaryTimeObserver({0.5}, observerQueue, [&] { reports.add("boundary"); });

  // Handed over before the end, the last item is asked of the server before it becomes current.
  server_->onRequest([&](const test::MediaFileServer::Request& request) {
    if (request.path == "/file/tone.mp3") reports.add("request tone.mp3");
  });

  player->insert(first, nullptr);
  player->insert(second, first);
  player->play();
  ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
  server_->onRequest(nullptr);
  observerQueue.sync([] {});
  const auto all = reports.all();
  const std::vector<std::string> expected = {"current tone.wav", "ready tone.wav", "request tone.mp3",
                                             "current tone.mp3", "ready tone.mp3", "current none"};
  std::vector<std::string> items;
  std::copy_if(all.begin(), all.end(), std::back_inserter(items), [](const std::string& r) {
    return r.starts_with("current") || r.starts_with("ready") || r == "request tone.mp3";
  });
  EXPECT_EQ(items, expected);
  EXPECT_EQ(std::count(all.begin(), all.end(), "boundary"), 2) << testing::PrintToString(all);  // once in each item
}

TEST_F(GStreamerQueuePlayerTest, ASeekIntoTheSecondTrackLandsWhereAskedAndFinishes) {
  auto player = silentPlayer();
  Reports reports(*player);
  auto first = item(media_->fileUrl("tone.wav"));
  auto second = item(server_->url("/file/tone.m4a"));
  reports.watch(first);
  reports.watch(second);
  player->insert(first, nullptr);
  player->insert(second, first);
  ASSERT_TRUE(reports.waitFor("ready tone.wav"));

  // As the engine moves to another track: the queue from that track on, then a seek in it.
  player->removeAllItems();
  player->insert(second, nullptr);
  player->seek(1.0, SeekTolerance::zero(), [&](bool finished) { reports.add(finished ? "seek done" : "seek not"); });
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.0);  // the time asked for, while the seek runs
  ASSERT_TRUE(reports.waitFor("seek done")) << testing::PrintToString(reports.all());
  EXPECT_EQ(player->currentItem(), second);
  EXPECT_EQ(second->status(), ItemStatus::readyToPlay);
  EXPECT_NEAR(player->currentTime(), 1.0, 0.05);

  // A seek replaced by another does not finish; the later one does.
  player->seek(0.2, [&](bool finished) { reports.add(finished ? "first done" : "first not"); });
  player->seek(0.4, SeekTolerance::zero(),
               [&](bool finished) { reports.add(finished ? "second done" : "second not"); });
  ASSERT_TRUE(reports.waitFor("second done"));
  EXPECT_TRUE(reports.waitFor("first not"));
  EXPECT_NEAR(player->currentTime(), 0.4, 0.05);
}

// A seek replaced once the pipeline already seeks (its request to the server held back): the
// first completion says not finished, the second finished, and the time is the second's.
TEST_F(GStreamerQueuePlayerTest, ASeekReplacedWhileThePipelineSeeksDoesNotFinish) {
  auto player = silentPlayer();
  Reports reports(*player);
  auto one = item(server_->url("/file/a440.wav"));
  reports.watch(one);
  player->insert(one, nullptr);
  ASSERT_TRUE(reports.waitFor("ready a440.wav"));
  test::Barrier held;
  std::atomic<bool> holding{true};
  server_->onRequest([&, opened = held.waiter()](const test::MediaFileServer::Request& request) {
    if (request.range.empty() || request.range == "bytes=0-" || !holding.exchange(false)) return;
    reports.add("first seek's request");
    opened.wait();
  });
  player->seek(1.0, SeekTolerance::zero(), [&](bool finished) { reports.add(finished ? "first done" : "first not"); });
  ASSERT_TRUE(reports.waitFor("first seek's request")) << testing::PrintToString(reports.all());
  player->seek(2.0, SeekTolerance::zero(),
               [&](bool finished) { reports.add(finished ? "second done" : "second not"); });
  held.open();
  ASSERT_TRUE(reports.waitFor("second done")) << testing::PrintToString(reports.all());
  server_->onRequest(nullptr);
  EXPECT_TRUE(reports.waitFor("first not")) << testing::PrintToString(reports.all());
  const auto all = reports.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "first done"), 0);
  EXPECT_NEAR(player->currentTime(), 2.0, 0.05);
}

TEST_F(GStreamerQueuePlayerTest, ItemsThatCannotBePlayedFailSoonWithTheirCause) {
  struct Case {
    const char* what;
    std::string url;
    bool withToken;
    std::string cause;  // in the description, without regard to case
    std::chrono::seconds within;
  };
  const std::vector<Case> cases = {
      {"a missing file", media_->fileUrl("missing.mp3"), true, "not found", std::chrono::seconds(5)},
      {"a file that is no audio", media_->fileUrl("notes.mp3"), true, "not audio", std::chrono::seconds(5)},
      {"a stream without the token", server_->url("/file/tone.mp3"), false, "HTTP status 401", std::chrono::seconds(5)},
      {"a stream that is not there", server_->url("/file/missing.mp3"), true, "HTTP status 404",
       std::chrono::seconds(5)},
      {"a stream that is no audio", server_->url("/file/notes.mp3"), true, "not audio", std::chrono::seconds(5)},
      {"a server that refuses the connection", test::MediaFileServer::refusingUrl("/file/tone.mp3"), true, "refused",
       std::chrono::seconds(5)},
  };
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = silentPlayer();
    Reports reports(*player);
    auto broken = item(c.url, c.withToken);
    reports.watch(broken);
    const auto start = std::chrono::steady_clock::now();
    player->insert(broken, nullptr);
    player->play();
    player->seek(0.5, [&](bool finished) { reports.add(finished ? "seek done" : "seek not"); });
    const std::string name = c.url.substr(c.url.rfind('/') + 1);
    ASSERT_TRUE(reports.waitFor("failed " + name, c.within + test::patience)) << testing::PrintToString(reports.all());
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    ASSERT_TRUE(broken->errorDescription());
    EXPECT_NE(lower(*broken->errorDescription()).find(lower(c.cause)), std::string::npos)
        << *broken->errorDescription();
    EXPECT_EQ(broken->errorDescription()->find("127.0.0.1"), std::string::npos) << "no URL in the description";
    player->seek(0.1, [&](bool finished) { reports.add(finished ? "late seek done" : "late seek not"); });
    EXPECT_TRUE(reports.waitFor("late seek not"));
    EXPECT_TRUE(std::isnan(player->currentTime()));
  }
}

TEST_F(GStreamerQueuePlayerTest, AnAudioSinkThatCannotBeMadeIsRefused) {
  EXPECT_THROW(makeGStreamerQueuePlayer({.audioSink = "nosuchsink"}), std::invalid_argument);
}

TEST_F(GStreamerQueuePlayerTest, TheBearerTokenFollowsARedirectOnlyToTheItemsOwnOrigin) {
  struct Case {
    const char* where;
    const char* server;  // that answers after the redirect
    bool tokenThere;
  };
  const Case cases[] = {
      {"other-host", "other-host", false}, {"other-port", "other-port", false}, {"same", "main", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto player = silentPlayer();
    Reports reports(*player);
    const std::string path = std::string("/redirect/") + c.where + "/tone.wav";
    auto redirected = item(server_->url(path));
    reports.watch(redirected);
    const auto before = server_->requests().size();
    player->insert(redirected, nullptr);
    player->play();
    ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
    ASSERT_TRUE(reports.waitFor("rate 0.000000"));
    EXPECT_EQ(redirected->status(), ItemStatus::readyToPlay);
    const auto all = server_->requests();
    std::vector<test::MediaFileServer::Request> requests(all.begin() + std::ptrdiff_t(before), all.end());
    int followed = 0;
    for (const auto& request : requests) {
      SCOPED_TRACE(request.server + " " + request.path);
      if (request.path == path) {
        EXPECT_EQ(request.server, "main");
        EXPECT_EQ(request.authorization, kToken);
      } else {
        ++followed;
        EXPECT_EQ(request.server, c.server);
        EXPECT_EQ(request.path, "/file/tone.wav");
        EXPECT_EQ(request.authorization, c.tokenThere ? kToken : "");
      }
    }
    EXPECT_GE(followed, 1);
  }
  test::expectTheHttpLibraryOfThisRun();
}

// A server that closes the connection halfway through a stream: the HTTP source asks once more
// for the rest, with a range and the item's headers, and the item plays on to its end. When the
// rest never comes, the item fails soon, saying so.
TEST_F(GStreamerQueuePlayerTest, AStreamCutOffHalfwayGoesOnWithTheRestOrFailsSayingSo) {
  {
    auto player = silentPlayer();
    Reports reports(*player);
    dispatch::SerialQueue observerQueue("test.observers");
    std::atomic<double> lastTick{-1};
    player->addPeriodicTimeObserver(0.25, observerQueue, [&](double time) { lastTick = time; });
    auto cut = item(server_->url("/drop/a440.wav"));
    reports.watch(cut);
    const auto before = server_->requests().size();
    player->insert(cut, nullptr);
    player->play();
    ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
    EXPECT_EQ(cut->status(), ItemStatus::readyToPlay);
    observerQueue.sync([] {});
    EXPECT_GT(lastTick.load(), 2.5);  // of 3 s, cut off at 1.5 s
    const auto all = server_->requests();
    const std::vector<test::MediaFileServer::Request> requests(all.begin() + std::ptrdiff_t(before), all.end());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
    EXPECT_NE(requests[1].range, "bytes=0-");
    for (const auto& request : requests) EXPECT_EQ(request.authorization, kToken);
  }
  {
    auto player = silentPlayer();
    Reports reports(*player);
    auto truncated = item(server_->url("/truncated/a440.wav"));
    reports.watch(truncated);
    const auto start = std::chrono::steady_clock::now();
    player->insert(truncated, nullptr);
    player->play();
    ASSERT_TRUE(reports.waitFor("failed a440.wav")) << testing::PrintToString(reports.all());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(truncated->errorDescription());
    EXPECT_NE(truncated->errorDescription()->find("closed the connection"), std::string::npos)
        << *truncated->errorDescription();
  }
  test::expectTheHttpLibraryOfThisRun();
}

// A downloaded file followed by a streamed track, whatever the track's server takes to answer
// (at 1.0 the track is asked for early, so only a long wait makes it late): the track plays at
// the rate from its start.
TEST_F(GStreamerQueuePlayerTest, TheRateHoldsAcrossTheChangeOfItem) {
  struct Case {
    float rate;
    int answersAfterMs;
  };
  for (const auto c : {Case{2.0f, 0}, Case{2.0f, 1000}, Case{1.0f, 2000}}) {
    SCOPED_TRACE(testing::Message() << "at " << c.rate << ", the server answers after " << c.answersAfterMs << " ms");
    auto player = silentPlayer();
    Reports reports(*player);
    auto first = item(media_->fileUrl("tone.wav"));
    auto second = item(server_->url("/file/a440.wav"));
    reports.watch(second);
    server_->onRequest([c](const test::MediaFileServer::Request& request) {
      if (request.path == "/file/a440.wav") std::this_thread::sleep_for(std::chrono::milliseconds(c.answersAfterMs));
    });
    player->setDefaultRate(c.rate);
    player->insert(first, nullptr);
    player->insert(second, first);
    player->play();
    ASSERT_TRUE(reports.waitFor("current a440.wav")) << testing::PrintToString(reports.all());
    // Not handed over (on a loaded machine the short first item can end while the pipeline is
    // still on its way to playing, past the hand-over's patience), the new item loads once the
    // first has ended and has no time until its late stream comes.
    ASSERT_TRUE(test::eventually([&] { return !std::isnan(player->currentTime()); }))
        << testing::PrintToString(reports.all());
    // Where the new item's stream runs: measured against the wall clock, away from its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto wallStart = std::chrono::steady_clock::now();
    const double start = player->currentTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double end = player->currentTime();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    server_->onRequest(nullptr);
    EXPECT_LT(start, 0.5 * c.rate + 0.15) << "the track began at its start";
    EXPECT_NEAR((end - start) / wall, c.rate, 0.2)
        << start << " to " << end << " in " << wall << " s; " << testing::PrintToString(reports.all());
    EXPECT_EQ(player->rate(), c.rate);
  }
}

// Read just after a change of item, the time is the new item's, also when the item before was
// short and the sink takes the new stream late (a machine under load): while the sink still
// answers for the old stream, its time must not pass for the new item's, which would run back.
TEST_F(GStreamerQueuePlayerTest, AfterAChangeOfItemTheTimeNeverRunsBack) {
  auto& sink = test::RecordingSink::shared();
  sink.clear();
  sink.holdAfterStreamStart(std::chrono::milliseconds(300));
  auto player = makeGStreamerQueuePlayer({.audioSink = "ltvrecordingsink"});
  auto first = item(media_->fileUrl("second.wav"));
  auto second = item(media_->fileUrl("tone.wav"));
  player->insert(first, nullptr);
  player->insert(second, first);
  player->play();
  std::vector<double> times;  // of the second item, as a display reads them
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto current = player->currentItem();
        const double time = player->currentTime();
        if (current == second && player->currentItem() == second && !std::isnan(time)) times.push_back(time);
        return current == nullptr;
      },
      {}, std::chrono::milliseconds(5)));
  sink.clear();
  ASSERT_GT(times.size(), 10u);
  EXPECT_LT(times.front(), 0.2);
  for (std::size_t i = 1; i < times.size(); ++i)
    ASSERT_GE(times[i], times[i - 1] - 0.1) << "from " << times[i - 1] << " to " << times[i] << " at sample " << i;
}

// Near its end a stream drains at once after a seek: while it prerolls, while the seek that gives
// the rate is sent, or while the pipeline steps to playing after it (the pauses move that seek
// across the drain). The next item must follow all the same, and its time go on.
TEST_F(GStreamerQueuePlayerTest, SeeksAsTheStreamDrainsStillLeadIntoTheNextItem) {
  for (const int pauseMs : {0, 1, 2, 3, 5, 8, 12, 20}) {
    SCOPED_TRACE(testing::Message() << "playing " << pauseMs << " ms after the seek");
    auto player = silentPlayer();
    Reports reports(*player);
    auto first = item(server_->url("/file/tone.wav"));
    auto second = item(server_->url("/file/a440.wav"));
    reports.watch(first);
    player->setDefaultRate(2.0f);
    player->insert(first, nullptr);
    player->insert(second, first);
    ASSERT_TRUE(reports.waitFor("ready tone.wav"));
    player->seek(0.5, SeekTolerance::zero(), [&](bool finished) { reports.add(finished ? "seek done" : "seek not"); });
    ASSERT_TRUE(reports.waitFor("seek done")) << testing::PrintToString(reports.all());
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    player->play();
    ASSERT_TRUE(reports.waitFor("current a440.wav")) << testing::PrintToString(reports.all());
    const double from = player->currentTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(player->currentTime(), from + 0.3) << "from " << from;
  }
}

TEST_F(GStreamerQueuePlayerTest, WhilePausedTheLoopSleeps) {
  auto player = silentPlayer();
  Reports reports(*player);
  dispatch::SerialQueue observerQueue("test.observers");
  std::atomic<int> ticks{0};
  player->addPeriodicTimeObserver(0.5, observerQueue, [&](double) { ++ticks; });
  auto one = item(media_->fileUrl("a440.wav"));
  reports.watch(one);
  player->insert(one, nullptr);
  ASSERT_TRUE(reports.waitFor("ready a440.wav"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what loading left to do
  const auto before = test::threadWakeUps("ltv-player");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(*test::threadWakeUps("ltv-player") - *before, 2);

  // Playing, it wakes about as often as the observer needs, not on a short timer.
  player->play();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto playing = test::threadWakeUps("ltv-player");
  const int ticksBefore = ticks;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(*test::threadWakeUps("ltv-player") - *playing, 10);
  EXPECT_GE(ticks - ticksBefore, 1);
}

// The loop sleeps until an observer is due, counted from where playback is when the observer
// comes: long after the last look at the position (none here before it), it is not late.
TEST_F(GStreamerQueuePlayerTest, ABoundaryAddedWhilePlayingIsCalledOnTime) {
  auto player = silentPlayer();
  Reports reports(*player);
  auto one = item(media_->fileUrl("a440.wav"));
  reports.watch(one);
  player->insert(one, nullptr);
  ASSERT_TRUE(reports.waitFor("ready a440.wav"));
  player->play();
  while (!(player->currentTime() > 1.0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dispatch::SerialQueue observerQueue("test.observers");
  std::atomic<double> calledAt{-1};
  player->addBoundaryTimeObserver({1.5}, observerQueue, [&] {
    calledAt = player->currentTime();
    reports.add("boundary");
  });
  ASSERT_TRUE(reports.waitFor("boundary")) << testing::PrintToString(reports.all());
  EXPECT_GE(calledAt.load(), 1.5);
  EXPECT_LT(calledAt.load(), 2.0);  // an observer counted from the start would come at 2.5
}

// A pausing boundary stops playback where it is reached without waiting for its queue, held
// here; the call follows once the queue runs. One at an item's very end holds the next item at
// its start.
TEST_F(GStreamerQueuePlayerTest, APausingBoundaryStopsPlaybackWhileItsQueueIsHeld) {
  struct Case {
    const char* name;
    double boundary;
    bool nextItem;
  };
  for (const Case& c : {Case{"within the item", 1.5, false}, Case{"at its end", 3.0, true}}) {
    SCOPED_TRACE(c.name);
    auto player = silentPlayer();
    Reports reports(*player);
    auto first = item(media_->fileUrl("a440.wav"));
    auto second = item(media_->fileUrl("tone.wav"));
    reports.watch(first);
    player->insert(first, nullptr);
    if (c.nextItem) player->insert(second, first);
    dispatch::SerialQueue observerQueue("test.observers");
    test::Barrier barrier;
    observerQueue.async([opened = barrier.waiter()] { opened.wait(); });
    player->addPausingBoundaryTimeObserver({c.boundary}, observerQueue, [&] { reports.add("boundary"); });
    ASSERT_TRUE(reports.waitFor("ready a440.wav"));
    player->play();
    ASSERT_TRUE(reports.waitFor("rate 0.000000")) << testing::PrintToString(reports.all());
    if (c.nextItem) ASSERT_TRUE(reports.waitFor("current tone.wav")) << testing::PrintToString(reports.all());
    EXPECT_EQ(player->currentItem(), c.nextItem ? second : first);
    const double stoppedAt = player->currentTime();
    if (c.nextItem) {
      EXPECT_LT(stoppedAt, 1.0) << "long before the next item's end";
    } else {
      EXPECT_GE(stoppedAt, c.boundary);
      EXPECT_LT(stoppedAt, 2.5) << "long before the item's end";
    }

    barrier.open();
    ASSERT_TRUE(reports.waitFor("boundary"));
    EXPECT_EQ(player->currentTime(), stoppedAt);
    EXPECT_EQ(player->rate(), 0);
  }
}

// Reads the 16-bit mono samples of a file made at 16 kHz (a WAV's header is skipped).
std::vector<double> readSamples(const std::filesystem::path& path, std::size_t skipBytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<double> samples;
  for (std::size_t i = skipBytes; i + 1 < bytes.size(); i += 2)
    samples.push_back(std::int16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8)));
  return samples;
}

// The strongest frequency between 100 and 2000 Hz, in 5 Hz steps (Goertzel).
double dominantFrequency(const std::vector<double>& samples, double sampleRate) {
  double best = 0, bestPower = -1;
  for (double frequency = 100; frequency <= 2000; frequency += 5) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / sampleRate);
    double s1 = 0, s2 = 0;
    for (double sample : samples) {
      const double s = sample + coefficient * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    if (power > bestPower) bestPower = power, best = frequency;
  }
  return best;
}

TEST_F(GStreamerQueuePlayerTest, RateTwoPlaysInHalfTheTimeAtTheSamePitch) {
  const auto captured = media_->folder / "captured.raw";
  auto player = makeGStreamerQueuePlayer(
      {.audioSink = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=16000 ! "
                    "filesink location=" +
                    captured.string()});
  Reports reports(*player);
  player->setDefaultRate(2.0f);
  player->insert(item(media_->fileUrl("a440.wav")), nullptr);
  player->play();
  ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
  player.reset();  // the sink has written everything

  const auto source = readSamples(media_->folder / "a440.wav", 44);
  const auto played = readSamples(captured, 0);
  EXPECT_NEAR(double(played.size()) / 16000, 1.5, 0.1);  // 3 s of source in 1.5 s
  const std::vector<double> middle(played.begin() + played.size() / 4, played.end() - played.size() / 4);
  EXPECT_EQ(dominantFrequency(middle, 16000), dominantFrequency(source, 16000));
  EXPECT_EQ(dominantFrequency(source, 16000), 440);
}

}  // namespace
}  // namespace ltv::media

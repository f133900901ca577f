// The GStreamer queue player with short files that the test makes, from disk and over HTTP
// from a loopback server that checks the bearer token. The silent sink plays in real time.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::media {
namespace {

constexpr const char* kToken = "Bearer s3cret";

void makeFile(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The files every test plays: 1.5 s of a tone in each format, 3 s of 440 Hz at 16 kHz, and text
// under an audio name.
class Media {
 public:
  Media() {
    const auto dir = folder.path().string();
    makeFile("sox -n -r 44100 -c 2 " + dir + "/tone.wav synth 1.5 sine 440");
    makeFile("sox -n -r 44100 -c 2 " + dir + "/tone.mp3 synth 1.5 sine 550");
    makeFile("gst-launch-1.0 -q audiotestsrc num-buffers=65 samplesperbuffer=1024 freq=660 ! audioconvert ! "
             "avenc_aac ! mp4mux ! filesink location=" + dir + "/tone.m4a");
    makeFile("sox -n -r 16000 -c 1 -b 16 -e signed-integer " + dir + "/a440.wav synth 3 sine 440");
    std::ofstream(folder / "notes.mp3") << "these are notes, not sound\n";
  }
  std::string fileUrl(const std::string& name) const { return "file://" + (folder / name).string(); }
  test::TempDir folder;
};

// Serves the media folder on 127.0.0.1 to requests with the bearer token, and under /redirect/
// sends them on to a second host (127.0.0.2) that wants no token and records what it got.
class MediaServer {
 public:
  explicit MediaServer(const std::string& folder) {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      authorizations_.push_back(request.get_header_value("Authorization"));
      if (request.get_header_value("Authorization") == kToken) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.set_mount_point("/file", folder);
    server_.Get(R"(/redirect/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect("http://127.0.0.2:" + std::to_string(otherPort_) + "/file/" + request.matches[1].str());
    });
    other_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      otherAuthorizations_.push_back(request.get_header_value("Authorization"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    other_.set_mount_point("/file", folder);
    port_ = server_.bind_to_any_port("127.0.0.1");
    otherPort_ = other_.bind_to_any_port("127.0.0.2");
    threads_.emplace_back([this] { server_.listen_after_bind(); });
    threads_.emplace_back([this] { other_.listen_after_bind(); });
  }
  ~MediaServer() {
    server_.stop();
    other_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  std::vector<std::string> otherAuthorizations() const {
    std::lock_guard lock(mutex_);
    return otherAuthorizations_;
  }

 private:
  httplib::Server server_, other_;
  int port_ = 0, otherPort_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_, otherAuthorizations_;
};

// What a player reported, to wait for.
class Reports {
 public:
  explicit Reports(QueuePlayer& player) {
    currentItem_ = player.observeCurrentItem([this](const std::shared_ptr<PlayerItem>& item) {
      add("current " + (item ? item->asset().url.substr(item->asset().url.rfind('/') + 1) : std::string("none")));
    });
    rate_ = player.observeRate([this](float rate) { add("rate " + std::to_string(rate)); });
  }
  void watch(const std::shared_ptr<PlayerItem>& item) {
    statuses_.push_back(item->observeStatus([this, item](ItemStatus status, ItemStatus) {
      add(std::string(status == ItemStatus::readyToPlay ? "ready " : "failed ") +
          item->asset().url.substr(item->asset().url.rfind('/') + 1));
    }));
  }
  void add(const std::string& report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  // Waits until the report has come; true when it did.
  bool waitFor(const std::string& report) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::patience, [&] {
      return std::find(reports_.begin(), reports_.end(), report) != reports_.end();
    });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  Observation currentItem_, rate_;
  std::vector<Observation> statuses_;
};

class GStreamerQueuePlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new Media;
    server_ = new MediaServer(media_->folder.path().string());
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
  static MediaServer* server_;
};

Media* GStreamerQueuePlayerTest::media_ = nullptr;
MediaServer* GStreamerQueuePlayerTest::server_ = nullptr;

TEST_F(GStreamerQueuePlayerTest, EachFormatFromDiskAndOverHttpGetsReadyPlaysAndEndsTheQueue) {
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
  for (const auto& authorization : server_->authorizations()) EXPECT_EQ(authorization, kToken);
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

  player->insert(first, nullptr);
  player->insert(second, first);
  player->play();
  ASSERT_TRUE(reports.waitFor("current none")) << testing::PrintToString(reports.all());
  observerQueue.sync([] {});
  const auto all = reports.all();
  const std::vector<std::string> expected = {"current tone.wav", "ready tone.wav", "current tone.mp3",
                                             "ready tone.mp3", "current none"};
  std::vector<std::string> items;
  std::copy_if(all.begin(), all.end(), std::back_inserter(items),
               [](const std::string& r) { return r.starts_with("current") || r.starts_with("ready"); });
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
  player->seek(0.4, SeekTolerance::zero(), [&](bool finished) { reports.add(finished ? "second done" : "second not"); });
  ASSERT_TRUE(reports.waitFor("second done"));
  EXPECT_TRUE(reports.waitFor("first not"));
  EXPECT_NEAR(player->currentTime(), 0.4, 0.05);
}

TEST_F(GStreamerQueuePlayerTest, ItemsThatCannotBePlayedFailWithTheReason) {
  struct Case {
    const char* what;
    std::string url;
    bool withToken;
  };
  const std::vector<Case> cases = {
      {"a missing file", media_->fileUrl("missing.mp3"), true},
      {"a stream without the token", server_->url("/file/tone.mp3"), false},
      {"a stream that is not there", server_->url("/file/missing.mp3"), true},
      {"a file that is no audio", media_->fileUrl("notes.mp3"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = silentPlayer();
    Reports reports(*player);
    auto broken = item(c.url, c.withToken);
    reports.watch(broken);
    player->insert(broken, nullptr);
    player->seek(0.5, [&](bool finished) { reports.add(finished ? "seek done" : "seek not"); });
    const std::string name = c.url.substr(c.url.rfind('/') + 1);
    ASSERT_TRUE(reports.waitFor("failed " + name)) << testing::PrintToString(reports.all());
    ASSERT_TRUE(broken->errorDescription());
    EXPECT_FALSE(broken->errorDescription()->empty());
    EXPECT_TRUE(reports.waitFor("seek not"));
    EXPECT_TRUE(std::isnan(player->currentTime()));
    player->seek(0.1, [&](bool finished) { reports.add(finished ? "late seek done" : "late seek not"); });
    EXPECT_TRUE(reports.waitFor("late seek not"));
  }
}

TEST_F(GStreamerQueuePlayerTest, AnAudioSinkThatCannotBeMadeIsRefused) {
  EXPECT_THROW(makeGStreamerQueuePlayer({.audioSink = "nosuchsink"}), std::invalid_argument);
}

TEST_F(GStreamerQueuePlayerTest, TheBearerTokenDoesNotFollowARedirectToAnotherHost) {
  auto player = silentPlayer();
  Reports reports(*player);
  auto redirected = item(server_->url("/redirect/tone.wav"));
  reports.watch(redirected);
  player->insert(redirected, nullptr);
  ASSERT_TRUE(reports.waitFor("ready tone.wav")) << testing::PrintToString(reports.all());
  const auto other = server_->otherAuthorizations();
  ASSERT_FALSE(other.empty());
  for (const auto& authorization : other) EXPECT_EQ(authorization, "");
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
                    "filesink location=" + captured.string()});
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

// Downloads as the web application meets them: `App --stdio` on a data folder, against the fake
// media server, with the downloader and file-system plug-ins.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/DownloadItemPart.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/StdioCalls.hpp"

namespace ltv::test {
namespace {

namespace fs = std::filesystem;

// Sent when the program connects. The tests check that it reaches the server only in query strings
// and never appears in logs or standard error.
constexpr const char* kToken = "download-secret-token";

// Each file gets content starting with its own name and padded with 2000 tildes. The expected
// sizes are computed from this body.
std::string bodyOf(const std::string& name) { return "audio of " + name + std::string(2000, '~'); }

// Reads the whole file in binary mode. A missing file gives an empty string, because the unopened
// stream inserts nothing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path under the folder, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  // A missing folder gives an empty set instead of letting the iterator throw.
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  // Directories are listed as well as files, so both "sub" and "sub/a" appear.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.insert(fs::relative(entry.path(), folder).string());
  return out;
}

// The largest file a running program may write, lowered for as long as this lives (or until
// lifted): writes past it fail with EFBIG, as on a full disk. The program ignores SIGXFSZ,
// which it got from the test with its other signal dispositions.
class FileSizeLimit {
 public:
  // prlimit lowers the other process's soft limit and saves its previous limits in before_, which
  // lift uses to restore them.
  FileSizeLimit(pid_t pid, rlim_t bytes) : pid_(pid) {
    const rlimit lowered{bytes, RLIM_INFINITY};
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, &lowered, &before_), 0);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    // exchange marks the limit as lifted before restoring it, so a second lift, or the destructor
    // after an explicit lift, does nothing.
    if (const pid_t pid = std::exchange(pid_, -1); pid > 0) ::prlimit(pid, RLIMIT_FSIZE, &before_, nullptr);
  }

 private:
  pid_t pid_;
  rlimit before_{};
};

// A server file: its name on disk and the ino that its content URL ends with.
struct TrackFile {
  std::string filename;
  std::string ino;
};

// File metadata shaped like the server's. The extension keeps its dot, for example ".mp3", and the
// path places the file directly under /library/<itemId>.
Json fileMetadata(const std::string& filename, const std::string& itemId, double size) {
  return {{"filename", filename},
          {"ext", fs::path(filename).extension().string()},
          {"path", "/library/" + itemId + "/" + filename},
          {"relPath", filename},
          {"size", size}};
}

// Each track lasts 10 seconds, so index 3 starts at 20. The content URL ends in the file's ino,
// which serve later cuts back out to build the download path.
Json audioTrack(const std::string& itemId, const TrackFile& file, int index) {
  return {{"index", index},
          {"startOffset", 10.0 * (index - 1)},
          {"duration", 10.0},
          {"title", "Part " + std::to_string(index)},
          {"contentUrl", "/api/items/" + itemId + "/file/" + file.ino},
          {"mimeType", "audio/mpeg"},
          {"metadata", fileMetadata(file.filename, itemId, static_cast<double>(bodyOf(file.filename).size()))}};
}

// currentTime is left to the caller. book passes 12.5, which the first test expects to find in the
// local progress.
Json serverProgress(const std::string& itemId, double currentTime) {
  return {{"id", "progress-" + itemId},
          {"userId", "u-1"},
          {"libraryItemId", itemId},
          {"duration", 50.0},
          {"progress", 0.2},
          {"currentTime", currentTime},
          {"isFinished", false},
          {"lastUpdate", 1700000000000.0},
          {"startedAt", 1690000000000.0}};
}

// The audio files and tracks follow the order of files, with indexes starting at 1. Unless
// withCover is false, the item also gets a cover path and a cover entry in libraryFiles.
Json book(const std::string& id, const std::vector<TrackFile>& files, bool withCover = true) {
  Json audioFiles = Json::array(), tracks = Json::array();
  int index = 0;
  for (const auto& f : files) {
    ++index;
    const double size = static_cast<double>(bodyOf(f.filename).size());
    audioFiles.push_back({{"index", index}, {"ino", f.ino}, {"metadata", fileMetadata(f.filename, id, size)}});
    tracks.push_back(audioTrack(id, f, index));
  }
  Json media{{"libraryItemId", id},
             {"metadata", {{"title", "Book " + id}, {"authors", Json::array()}, {"explicit", false}}},
             {"audioFiles", audioFiles},
             {"tracks", tracks},
             {"chapters", Json::array()},
             {"tags", Json::array()}};
  Json libraryFiles = Json::array();
  // Without a cover the media has no coverPath, which is the key serve checks before answering
  // cover requests.
  if (withCover) {
    media["coverPath"] = "/library/" + id + "/cover.jpg";
    libraryFiles.push_back({{"ino", "cover-ino"}, {"metadata", fileMetadata("cover.jpg", id, 5.0)}});
  }
  return {{"id", id},
          {"ino", "i-" + id},
          {"libraryId", "lib"},
          {"folderId", "fol"},
          {"path", "/library/" + id},
          {"relPath", id},
          {"isFile", false},
          {"mtimeMs", 1},
          {"ctimeMs", 1},
          {"birthtimeMs", 1},
          {"addedAt", 1},
          {"updatedAt", 1},
          {"isMissing", false},
          {"isInvalid", false},
          {"mediaType", "book"},
          {"media", media},
          {"libraryFiles", libraryFiles},
          {"userMediaProgress", serverProgress(id, 12.5)}};
}

// An episode has one file named after its id: e1 gives e1.mp3 with ino "ino-e1". Its track always
// has index 1.
Json episode(const std::string& podcastId, const std::string& episodeId) {
  const TrackFile file{episodeId + ".mp3", "ino-" + episodeId};
  const double size = static_cast<double>(bodyOf(file.filename).size());
  return {{"id", episodeId},
          {"title", "Episode " + episodeId},
          {"audioFile", {{"ino", file.ino}, {"metadata", fileMetadata(file.filename, podcastId, size)}}},
          {"audioTrack", audioTrack(podcastId, file, 1)},
          {"chapters", Json::array()}};
}

Json podcast(const std::string& id, const std::vector<std::string>& episodeIds) {
  Json episodes = Json::array();
  for (const auto& e : episodeIds) episodes.push_back(episode(id, e));
  // Reuses the book shape with no files and no cover, then changes the media type, adds the
  // episodes and drops the user progress. Downloading an episode therefore brings no server
  // progress.
  Json item = book(id, {}, false);
  item["mediaType"] = "podcast";
  item["media"]["episodes"] = episodes;
  item.erase("userMediaProgress");
  return item;
}

// Each test runs the real program as a child process over stdio. Before the test body runs, the
// fixture connects the child to the fake server and listens to the three download events.
class DownloadsStdio : public testing::Test {
 protected:
  // The child inherits this environment, so the cleared bus variables and the ignored SIGXFSZ
  // apply to it too.
  DownloadsStdio() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // Writes past a lowered file size limit then fail as on a full disk, instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    start();
  }

  // Can be called again after the child was killed or reset. It starts a new process on the same
  // data folder, which is how the restart tests find their stored downloads. The connection call
  // goes to LtvDatabase; the listeners go to the downloader.
  void start() {
    app = std::make_unique<ChildProcess>(
        std::vector<std::string>{LTV_APP_PROGRAM, "--stdio", "--data-dir", env.dataDirectory().string()});
    call("setCurrentServerConnectionConfig",
         {{"address", server.address()},
          {"username", "zoë"},
          {"userId", "u-1"},
          {"version", "2.22.0"},
          {"token", kToken}},
         "LtvDatabase");
    for (const char* name : {"onDownloadItem", "onDownloadItemPartUpdate", "onItemDownloadComplete"})
      call("addListener", {{"eventName", name}});
  }

  // lastId is never reset, so request ids keep rising across restarts. Events that arrive while
  // waiting for the answer are appended to events.
  Json call(const std::string& method, const Json& options = nullptr, const std::string& plugin = "LtvDownloader") {
    return callOverStdio(*app, std::to_string(++lastId), plugin, method, options, events);
  }

  // Serves the item and its files: every track, the cover unless the item has none.
  void serve(const Json& item) {
    const std::string id = item["id"];
    server.answer("GET", "/api/items/" + id, FakeAnswer::json(item));
    auto serveTrack = [&](const Json& track) {
      const std::string name = track["metadata"]["filename"];
      // The ino is whatever follows "/api/items/<id>/file/" in the content URL, so
      // "/api/items/book-1/file/ino-4" gives "ino-4". The file is served at that URL plus
      // "/download".
      std::string ino = track["contentUrl"].get<std::string>().substr(("/api/items/" + id + "/file/").size());
      FakeAnswer answer = FakeAnswer::text(bodyOf(name));
      answer.contentType = "audio/mpeg";
      server.answer("GET", "/api/items/" + id + "/file/" + ino + "/download", answer);
    };
    for (const auto& track : item["media"]["tracks"]) serveTrack(track);
    // Episodes keep their track under audioTrack. value() gives an empty array for books.
    for (const auto& e : item["media"].value("episodes", Json::array())) serveTrack(e["audioTrack"]);
    if (item["media"].contains("coverPath")) {
      FakeAnswer cover = FakeAnswer::text("JPEG!");
      cover.contentType = "image/jpeg";
      server.answer("GET", "/api/items/" + id + "/cover", cover);
    }
  }

  // The download's answer, then its completion event.
  Json download(const std::string& itemId, const std::optional<std::string>& episodeId = std::nullopt) {
    // An episode's download id is the item id and the episode id joined by '-', so pod-1 and e1
    // give pod-1-e1. The completion event carries that id.
    Json options{{"libraryItemId", itemId}};
    if (episodeId) options["episodeId"] = *episodeId;
    Json answer = call("downloadLibraryItem", options);
    // The call must resolve with no data. lastId is the id that call just used.
    EXPECT_EQ(answer, (Json{{"id", std::to_string(lastId)}, {"resolved", true}})) << answer;
    return completion(episodeId ? itemId + "-" + *episodeId : itemId);
  }

  // Matching events are marked seen. A second download of the same item then waits for its own
  // completion instead of getting the first one again.
  Json completion(const std::string& downloadItemId) {
    while (true) {
      for (auto& e : events)
        if (e["event"] == "onItemDownloadComplete" && e["data"].value("libraryItemId", "") == downloadItemId &&
            !e.contains("seen")) {
          e["seen"] = true;
          return e["data"];
        }
      // More lines are read only when no stored event matches. A read that times out ends the wait
      // with a test failure and a null result.
      auto line = app->readLine(patience);
      if (!line) break;
      // Lines without an event field, such as answers to calls, are dropped here.
      if (Json m = Json::parse(*line); m.contains("event")) events.push_back(std::move(m));
    }
    ADD_FAILURE() << "no completion of " << downloadItemId;
    return nullptr;
  }

  // Returns only each event's data, in arrival order.
  std::vector<Json> eventsNamed(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["event"] == name) out.push_back(e["data"]);
    return out;
  }

  // Asks the logger plug-in for every entry and keeps only the message texts.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    const Json logs = call("getAllLogs", nullptr, "LtvLogger");
    for (const auto& e : logs["data"]["value"]) out.push_back(e["message"]);
    return out;
  }

  std::vector<std::string> logsStartingWith(const std::string& prefix) {
    auto all = logMessages();
    std::erase_if(all, [&](const std::string& m) { return !m.starts_with(prefix); });
    return all;
  }

  // Closes the test's idle store connections, then opens the store again and reads the download
  // records the child keeps in it.
  std::vector<DownloadItem> storedDownloads() {
    store::Store::closeIdleConnections();
    return store::Store::open()->objects<DownloadItem>();
  }

  // Searches both the logger's messages and the child's standard error for the token.
  void expectNoTokenInOutput() {
    for (const auto& m : logMessages()) EXPECT_EQ(m.find(kToken), std::string::npos) << m;
    const std::string err = app->standardError();
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
  }

  // Members are destroyed in reverse order: the child first, then the server, and env last.
  AppEnvironment env;
  FakeMediaServer server;
  std::unique_ptr<ChildProcess> app;
  std::vector<Json> events;
  int lastId = 0;
};

// Five files is more than the three transfers that run at once, so two of them wait.
const std::vector<TrackFile> kFiveFiles{{"part-1.mp3", "ino-1"},
                                        {"part-2.mp3", "ino-2"},
                                        {"part-3.mp3", "ino-3"},
                                        {"part-4.mp3", "ino-4"},
                                        {"part-5.mp3", "ino-5"}};

TEST_F(DownloadsStdio, ABookOfFiveFilesDownloadsThreeAtATimeIntoALocalItem) {
  serve(book("book-1", kFiveFiles));
  const Json done = download("book-1");
  ASSERT_TRUE(done.contains("localLibraryItem")) << done << app->standardError();

  // Announced with its parts in order: the tracks, then the cover.
  const auto announced = eventsNamed("onDownloadItem");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["id"], "book-1");
  EXPECT_EQ(announced[0]["itemTitle"], "Book book-1");
  std::vector<std::string> names;
  for (const auto& p : announced[0]["downloadItemParts"]) names.push_back(p["filename"]);
  EXPECT_EQ(names, (std::vector<std::string>{"part-1.mp3", "part-2.mp3", "part-3.mp3", "part-4.mp3", "part-5.mp3",
                                             "cover.jpg"}));

  // Three at once; each finished transfer starts the next one.
  const auto starts = logsStartingWith("Starting download for ");
  // There are six starts: five tracks and the cover. The pending count is taken after each start,
  // so part-1 leaves 5 of 6 pending and the cover starts with 0 left and three active.
  ASSERT_EQ(starts.size(), 6u);
  EXPECT_EQ(starts[0], "Starting download for part-1.mp3 (1/3 active, 5 pending)");
  EXPECT_EQ(starts[1], "Starting download for part-2.mp3 (2/3 active, 4 pending)");
  EXPECT_EQ(starts[2], "Starting download for part-3.mp3 (3/3 active, 3 pending)");
  EXPECT_EQ(starts[5], "Starting download for cover.jpg (3/3 active, 0 pending)");

  // Each part's progress only rises, to a moved file.
  std::map<std::string, double> last;
  std::set<std::string> moved;
  for (const auto& p : eventsNamed("onDownloadItemPartUpdate")) {
    const std::string id = p["id"];
    // last[id] starts at 0 through the map's default, so the first update of a part only needs a
    // non-negative progress.
    EXPECT_GE(p["progress"].get<double>(), last[id]) << p;
    last[id] = p["progress"];
    EXPECT_FALSE(p["failed"].get<bool>()) << p;
    if (p["moved"].get<bool>()) moved.insert(id);
  }
  // All six parts, the cover included, must report being moved.
  EXPECT_EQ(moved.size(), 6u);
  for (const auto& [id, progress] : last) EXPECT_EQ(progress, 100.0) << id;

  // The local item: its files in part order, in the item's folder, and its progress from the server's.
  const Json& local = done["localLibraryItem"];
  EXPECT_TRUE(local["id"].get<std::string>().starts_with("local_"));
  EXPECT_EQ(local["libraryItemId"], "book-1");
  ASSERT_EQ(local["localFiles"].size(), 6u);
  // Only the first five files are tracks. The sixth is the cover, checked separately with its
  // image mime type.
  for (std::size_t i = 0; i < 5; ++i) {
    const Json& file = local["localFiles"][i];
    EXPECT_EQ(file["filename"], kFiveFiles[i].filename);
    EXPECT_EQ(file["mimeType"], "audio/mpeg");
    EXPECT_EQ(file["size"], bodyOf(kFiveFiles[i].filename).size());
    EXPECT_EQ(local["media"]["tracks"][i]["localFileId"], file["id"]);
    EXPECT_EQ(readFile(env.documents() / "book-1" / kFiveFiles[i].filename), bodyOf(kFiveFiles[i].filename));
  }
  EXPECT_EQ(local["localFiles"][5]["mimeType"], "image/jpg");
  EXPECT_EQ(readFile(env.documents() / "book-1" / "cover.jpg"), "JPEG!");
  // The local progress shares the local item's id and takes the server's 12.5 that book puts in.
  EXPECT_EQ(done["localMediaProgress"]["id"], local["id"]);
  EXPECT_EQ(done["localMediaProgress"]["currentTime"], 12.5);

  Json items = call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], local["id"]);
  EXPECT_EQ(call("getAllLocalMediaProgress", nullptr, "LtvDatabase")["data"]["value"].size(), 1u);
  // The stored download record is gone once the item is complete.
  EXPECT_TRUE(storedDownloads().empty());
  // Handed over once: the monitor stops when nothing is left, and no late event brought it back.
  EXPECT_TRUE(eventually([&] { return !logsStartingWith("Finishing monitoring download progress...").empty(); }, {},
                         costlyLooks));
  EXPECT_EQ(eventsNamed("onItemDownloadComplete").size(), 1u);

  // The server got the token in the query, and the cover in JPEG.
  EXPECT_EQ(server.requestsTo("/api/items/book-1/file/ino-4/download").at(0).target,
            "/api/items/book-1/file/ino-4/download?token=" + std::string(kToken));
  EXPECT_EQ(server.requestsTo("/api/items/book-1/cover").at(0).target,
            "/api/items/book-1/cover?token=" + std::string(kToken) + "&format=jpeg");
  expectNoTokenInOutput();
}

TEST_F(DownloadsStdio, TransfersKilledMidwayFinishIntoTheirItemAfterARestart) {
  // Three million bytes at 600000 bytes per second take five seconds per file. That is slow enough
  // to stop three of them part of the way.
  constexpr std::uint64_t kSize = 3'000'000;
  // Three run slowly when the program is killed; the fourth still waits for a slot.
  const std::vector<TrackFile> files{
      {"big-1.mp3", "b1"}, {"big-2.mp3", "b2"}, {"big-3.mp3", "b3"}, {"big-4.mp3", "b4"}};
  Json item = book("big-book", files, false);
  for (auto& track : item["media"]["tracks"]) track["metadata"]["size"] = kSize;
  server.answer("GET", "/api/items/big-book", FakeAnswer::json(item));
  for (const auto& f : files)
    server.serveFile("/api/items/big-book/file/" + f.ino + "/download",
                     {.size = kSize, .ranges = true, .bytesPerSecond = 600'000, .token = kToken});

  EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", "big-book"}})["resolved"], true);
  // Killed once three files are a fifth of the way: the session has kept that they can resume.
  std::set<std::string> underWay;
  // events is cleared after each read, so it holds only the latest update. A file counts once its
  // progress reaches 20.
  while (underWay.size() < 3) {
    Json e = eventOverStdio(*app, "onDownloadItemPartUpdate", events);
    ASSERT_TRUE(e.is_object());
    events.clear();
    const double progress = e["data"]["progress"];
    // No file may finish before the kill, or it would have nothing to resume.
    ASSERT_LT(progress, 100.0);
    if (progress >= 20) underWay.insert(e["data"]["filename"]);
  }
  // SIGKILL leaves the program no chance to clean up, so the second run can resume only from what
  // the first run had already stored.
  app->signal(SIGKILL);
  app->wait(patience);
  events.clear();

  // The new child runs on the same data folder. Its completion arrives without a new
  // downloadLibraryItem call.
  start();
  const Json done = completion("big-book");
  ASSERT_TRUE(done.contains("localLibraryItem")) << done;
  EXPECT_EQ(done["localLibraryItem"]["localFiles"].size(), 4u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename);
    EXPECT_EQ(readFile(env.documents() / "big-book" / f.filename), FakeFile::contentAt(0, kSize));
    const auto requests = server.requestsTo("/api/items/big-book/file/" + f.ino + "/download");
    // b4 has one request, without a Range header. Each of the other files has a first request
    // without Range and a ranged second request.
    if (f.ino == "b4") {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_FALSE(requests[0].header("Range"));
      continue;
    }
    // The second run carried on where the first one stopped.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_TRUE(requests[1].header("Range").value_or("").starts_with("bytes=")) << requests[1].toJson();
  }
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 1u);
  EXPECT_TRUE(eventually([&] { return storedDownloads().empty(); }, {}, costlyLooks));
  EXPECT_EQ(logsStartingWith("Took over 4 transfers of an earlier run").size(), 1u);
  // The application's background completion handler, once every event of the earlier run is in.
  EXPECT_TRUE(
      eventually([&] { return !logsStartingWith("Background transfer events of the earlier run delivered").empty(); },
                 {}, costlyLooks));
  expectNoTokenInOutput();
}

// ino-3 answers 404, while the other four files are served normally.
TEST_F(DownloadsStdio, AFileAnswering404FailsItsPartAndTheRestComplete) {
  serve(book("book-2", kFiveFiles, false));
  server.answer("GET", "/api/items/book-2/file/ino-3/download", FakeAnswer::text("no such file", 404));
  const Json done = download("book-2");

  // A completion that carries only the item id, with no local item, means the download failed.
  EXPECT_EQ(done, (Json{{"libraryItemId", "book-2"}}));
  std::map<std::string, Json> lastState;
  // Keeps only the last update of each file, by file name.
  for (const auto& p : eventsNamed("onDownloadItemPartUpdate")) lastState[p["filename"]] = p;
  for (const auto& f : kFiveFiles)
    if (f.filename != "part-3.mp3") EXPECT_TRUE(lastState[f.filename]["moved"].get<bool>()) << f.filename;
  // The failed transfer reports no event of its own, and its answer never became the file.
  EXPECT_FALSE(lastState.contains("part-3.mp3") && lastState["part-3.mp3"]["moved"].get<bool>());
  // Without a local item nothing could ever delete the files that were moved: they go with it.
  EXPECT_FALSE(fs::exists(env.documents() / "book-2"));
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 0u);
  // Deleted right after the event, which a failed download sends at once.
  EXPECT_TRUE(eventually([&] { return storedDownloads().empty(); }, {}, costlyLooks));
  // Exactly one processing error is logged: the one for the 404 part.
  const auto errors = logsStartingWith("Error while processing progress");
  EXPECT_EQ(errors.size(), 1u) << Json(logMessages()).dump(1);
}

TEST_F(DownloadsStdio, AFileThatCannotBeMovedIntoPlaceFailsItsPart) {
  serve(book("book-5", {{"a.mp3", "ino-a"}, {"b.mp3", "ino-b"}}, false));
  // b.mp3's connection is dropped, so its transfer fails, while a.mp3 arrives but cannot be moved.
  // That makes two processing errors below.
  server.answer("GET", "/api/items/book-5/file/ino-b/download", FakeAnswer::failing(FakeAnswer::Failure::Drop));
  // A plain file where the item's folder should be: nothing can be moved into it.
  fs::create_directories(env.documents());
  // A regular file at the item folder's path keeps the folder from being created.
  std::ofstream(env.documents() / "book-5") << "in the way";
  const Json done = download("book-5");

  EXPECT_EQ(done, (Json{{"libraryItemId", "book-5"}}));
  // The blocking file is left as it was.
  EXPECT_EQ(readFile(env.documents() / "book-5"), "in the way");
  for (const auto& p : eventsNamed("onDownloadItemPartUpdate")) EXPECT_FALSE(p["moved"].get<bool>()) << p;
  EXPECT_EQ(logsStartingWith("Error while processing progress").size(), 2u);
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 0u);
  EXPECT_TRUE(eventually([&] { return storedDownloads().empty(); }, {}, costlyLooks));
  // The session keeps no partial file of it.
  const fs::path transfers = env.dataDirectory() / "BackgroundTransfers";
  EXPECT_TRUE(eventually(
      [&] {
        return std::ranges::none_of(tree(transfers), [&](const std::string& f) {
          return fs::is_regular_file(transfers / f) && !f.ends_with(".state");
        });
      },
      {}, costlyLooks))
      << Json(tree(transfers)).dump();
}

TEST_F(DownloadsStdio, APodcastEpisodeJoinsTheLocalPodcastOfAnEarlierOne) {
  serve(podcast("pod-1", {"e1", "e2"}));
  // The download id is pod-1-e1, but the local item it creates is shared by later episodes of the
  // same podcast.
  const Json first = download("pod-1", "e1");
  const std::string localId = first["localLibraryItem"]["id"];
  // The podcast carries no user progress from the server, so no local progress is made.
  EXPECT_FALSE(first.contains("localMediaProgress"));
  ASSERT_EQ(first["localLibraryItem"]["media"]["episodes"].size(), 1u);

  const Json second = download("pod-1", "e2");
  EXPECT_EQ(second["libraryItemId"], "pod-1-e2");
  EXPECT_EQ(second["localLibraryItem"]["id"], localId);
  Json episodes = second["localLibraryItem"]["media"]["episodes"];
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[1]["id"], "e2");
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 1u);
  EXPECT_EQ(readFile(env.documents() / "pod-1" / "e2.mp3"), bodyOf("e2.mp3"));

  // Deleting an episode's file takes the episode out of the local media.
  const std::string e1File = episodes[0]["audioTrack"]["localFileId"];
  Json after = call("deleteTrackFromItem", {{"id", localId}, {"trackLocalFileId", e1File}}, "LtvFileSystem")["data"];
  ASSERT_EQ(after["media"]["episodes"].size(), 1u);
  EXPECT_EQ(after["media"]["episodes"][0]["id"], "e2");
  EXPECT_FALSE(fs::exists(env.documents() / "pod-1" / "e1.mp3"));
  EXPECT_TRUE(fs::exists(env.documents() / "pod-1" / "e2.mp3"));
}

TEST_F(DownloadsStdio, DeletingRemovesOnlyWhatNoOtherLocalItemUses) {
  serve(book("book-3", {{"a.mp3", "ino-a"}, {"b.mp3", "ino-b"}}));
  serve(book("book-4", {{"c.mp3", "ino-c"}}, false));
  const Json first = download("book-3")["localLibraryItem"];
  const Json again = download("book-3")["localLibraryItem"];  // same folder, same file ids
  const Json other = download("book-4")["localLibraryItem"];
  // Two local items now use the same folder and the same files, so deleting must consider the
  // other item's use.
  ASSERT_NE(first["id"], again["id"]);

  // One track: its file and its record go, the other items keep theirs.
  const std::string trackB = first["localFiles"][1]["id"];
  // No other item uses book-4's file, so it goes from the disk and from the item.
  Json afterTrack =
      call("deleteTrackFromItem", {{"id", other["id"]}, {"trackLocalFileId", other["localFiles"][0]["id"]}},
           "LtvFileSystem")["data"];
  EXPECT_EQ(afterTrack["localFiles"].size(), 0u);
  EXPECT_FALSE(fs::exists(env.documents() / "book-4" / "c.mp3"));
  EXPECT_EQ(afterTrack["media"]["tracks"].size(), 1u);  // a book's tracks stay

  // A file the second download also uses stays on disk; its record stays for that item.
  Json shared = call("deleteTrackFromItem", {{"id", first["id"]}, {"trackLocalFileId", trackB}}, "LtvFileSystem");
  EXPECT_EQ(shared["data"]["localFiles"].size(), 2u);
  EXPECT_TRUE(fs::exists(env.documents() / "book-3" / "b.mp3"));
  Json againNow = call("getLocalLibraryItem", {{"id", again["id"]}}, "LtvDatabase")["data"];
  // again keeps all three files: two audio files and the cover.
  EXPECT_EQ(againNow["localFiles"].size(), 3u);

  // An unknown file id is answered with success false, not with an error.
  EXPECT_EQ(
      call("deleteTrackFromItem", {{"id", first["id"]}, {"trackLocalFileId", "unknown"}}, "LtvFileSystem")["data"],
      (Json{{"success", false}}));

  // The first item goes; the folder stays for the second download.
  EXPECT_EQ(call("deleteItem", {{"id", first["id"]}, {"contentUrl", "file:///x"}}, "LtvFileSystem")["data"],
            (Json{{"success", true}}));
  // Only the record goes. a.mp3, b.mp3 and cover.jpg stay because again uses all of them.
  EXPECT_EQ(tree(env.documents() / "book-3"), (std::set<std::string>{"a.mp3", "b.mp3", "cover.jpg"}));
  // An item that no longer exists is answered without a data field.
  EXPECT_FALSE(call("getLocalLibraryItem", {{"id", first["id"]}}, "LtvDatabase").contains("data"));
  EXPECT_EQ(call("getLocalLibraryItem", {{"id", again["id"]}}, "LtvDatabase")["data"]["localFiles"].size(), 3u);

  // The last item of the folder takes it along, and nothing else.
  EXPECT_EQ(call("deleteItem", {{"id", again["id"]}}, "LtvFileSystem")["data"], (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(env.documents() / "book-3"));
  EXPECT_TRUE(fs::exists(env.documents() / "book-4"));
  Json items = call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], other["id"]);

  // A folder already gone is no failure.
  fs::remove_all(env.documents() / "book-4");
  EXPECT_EQ(call("deleteItem", {{"id", other["id"]}}, "LtvFileSystem")["data"], (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(env.documents() / "book-4"));
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 0u);

  // A missing id and an unknown id both answer success false.
  for (const Json& options : {Json::object(), Json{{"id", "local_nobody"}}})
    EXPECT_EQ(call("deleteItem", options, "LtvFileSystem")["data"], (Json{{"success", false}})) << options;
}

TEST_F(DownloadsStdio, ADeleteDuringADownloadSparesItsFilesAndAFileGoneFailsItsPart) {
  const std::vector<TrackFile> files{{"track_01.mp3", "ino-1"}, {"track_02.mp3", "ino-2"}};
  serve(book("li_d", files, false));
  const Json first = download("li_d")["localLibraryItem"];

  // Downloaded again, its second track held back: the first one is in place by then.
  auto downloadHeldBack = [&] {
    // The gate holds ino-2's answer until it is opened. answerOnce applies only to the next
    // request, so later downloads get the normal answer again.
    auto gate = std::make_shared<Gate>();
    FakeAnswer held = FakeAnswer::text(bodyOf("track_02.mp3"));
    held.gate = gate;
    server.answerOnce("GET", "/api/items/li_d/file/ino-2/download", held);
    // Earlier part updates are dropped first, so only updates of this download count.
    std::erase_if(events, [](const Json& m) { return m["event"] == "onDownloadItemPartUpdate"; });
    EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", "li_d"}})["resolved"], true);
    while (true) {
      Json e = eventOverStdio(*app, "onDownloadItemPartUpdate", events);
      if (!e.is_object()) {
        ADD_FAILURE() << "the first track did not arrive";
        break;
      }
      std::erase_if(events, [](const Json& m) { return m["event"] == "onDownloadItemPartUpdate"; });
      // Stops once track_01.mp3 is moved, while track_02 is still held.
      if (e["data"]["filename"] == "track_01.mp3" && e["data"]["moved"].get<bool>()) break;
    }
    return gate;
  };

  auto gate = downloadHeldBack();
  // The first item's track, and then the whole item, are deleted while the second download is
  // still running. The moved track_01.mp3 must survive because that download still needs it.
  const Json track =
      call("deleteTrackFromItem", {{"id", first["id"]}, {"trackLocalFileId", first["localFiles"][0]["id"]}},
           "LtvFileSystem")["data"];
  // The first item drops from two file records to one.
  EXPECT_EQ(track["localFiles"].size(), 1u) << track;
  EXPECT_EQ(call("deleteItem", {{"id", first["id"]}}, "LtvFileSystem")["data"], (Json{{"success", true}}));
  EXPECT_TRUE(fs::is_regular_file(env.documents() / "li_d" / "track_01.mp3"));
  gate->open();
  const Json second = completion("li_d");
  ASSERT_TRUE(second.contains("localLibraryItem")) << second;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(readFile(env.documents() / "li_d" / files[i].filename), bodyOf(files[i].filename));
    // Both files end up in the second local item with their full sizes.
    EXPECT_EQ(second["localLibraryItem"]["localFiles"][i]["size"], bodyOf(files[i].filename).size());
  }

  // A file gone before the download ends fails it; nothing takes its place.
  gate = downloadHeldBack();
  fs::remove(env.documents() / "li_d" / "track_01.mp3");
  gate->open();
  // An answer with only the item id means the whole download failed.
  EXPECT_EQ(completion("li_d"), (Json{{"libraryItemId", "li_d"}}));
  EXPECT_FALSE(fs::exists(env.documents() / "li_d" / "track_01.mp3"));
  // What the local item of the second download holds stays.
  EXPECT_EQ(readFile(env.documents() / "li_d" / "track_02.mp3"), bodyOf("track_02.mp3"));
  // One log line names the missing file.
  EXPECT_EQ(logsStartingWith("The downloaded file track_01.mp3 is missing").size(), 1u);
}

TEST_F(DownloadsStdio, FilesOfOneNameInOneItemEachGetAPlaceOfTheirOwn) {
  // Two discs in folders of their own, and a track called like the cover.
  Json item = book("multi", {{"01.mp3", "d1"}, {"01.mp3", "d2"}, {"cover.jpg", "cj"}});
  // The second disc differs only in its server path. Files are stored directly in the item folder,
  // so its name still clashes.
  item["media"]["tracks"][1]["metadata"]["path"] = "/library/multi/CD2/01.mp3";
  item["media"]["audioFiles"][1]["metadata"]["path"] = "/library/multi/CD2/01.mp3";
  server.answer("GET", "/api/items/multi", FakeAnswer::json(item));
  const std::map<std::string, std::string> bodies{{"d1", "disc one " + std::string(100, '1')},
                                                  {"d2", "disc two " + std::string(200, '2')},
                                                  {"cj", "a track named cover"}};
  for (const auto& [ino, body] : bodies)
    server.answer("GET", "/api/items/multi/file/" + ino + "/download", FakeAnswer::text(body));
  server.answer("GET", "/api/items/multi/cover", FakeAnswer::text("JPEG!"));

  const Json done = download("multi");
  ASSERT_TRUE(done.contains("localLibraryItem")) << done;
  const Json& local = done["localLibraryItem"];
  // The second 01.mp3 becomes "01 (2).mp3". The track named cover.jpg becomes "cover (2).jpg",
  // while the real cover keeps "cover.jpg".
  const std::vector<std::pair<std::string, std::string>> expected{{"01.mp3", bodies.at("d1")},
                                                                  {"01 (2).mp3", bodies.at("d2")},
                                                                  {"cover (2).jpg", bodies.at("cj")},
                                                                  {"cover.jpg", "JPEG!"}};
  ASSERT_EQ(local["localFiles"].size(), expected.size());
  std::set<std::string> ids, paths;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& file = local["localFiles"][i];
    EXPECT_EQ(file["filename"], expected[i].first);
    EXPECT_EQ(readFile(env.documents() / "multi" / expected[i].first), expected[i].second);
    EXPECT_EQ(file["size"], expected[i].second.size());
    ids.insert(file["id"]);
    paths.insert(file["contentUrl"]);
    // The first three files are tracks, matched to the tracks by index. The fourth is the cover.
    if (i < 3) {
      EXPECT_EQ(local["media"]["tracks"][i]["localFileId"], file["id"]);
      EXPECT_EQ(file["mimeType"], "audio/mpeg");
    }
  }
  // Distinct ids and content URLs, so no two files share a record or a path.
  EXPECT_EQ(ids.size(), expected.size());
  EXPECT_EQ(paths.size(), expected.size());
  EXPECT_TRUE(local["coverContentUrl"].get<std::string>().ends_with("/multi/cover.jpg")) << local["coverContentUrl"];
  EXPECT_EQ(tree(env.documents() / "multi").size(), expected.size());
  std::set<std::string> partIds;
  const Json announced = eventsNamed("onDownloadItem").at(0);
  for (const auto& p : announced["downloadItemParts"]) partIds.insert(p["id"]);
  // Part ids are unique too, one for each file.
  EXPECT_EQ(partIds.size(), expected.size());
}

TEST_F(DownloadsStdio, AProgramKilledBetweenAMoveAndItsRecordFinishesTheDownloadWhenStartedAgain) {
  serve(book("handover", {{"a.mp3", "ino-a"}}, false));
  // The program ends itself right after the file is in place, before the part says so.
  ::setenv("LTV_DOWNLOADER_DIE_AFTER_MOVE", "1", 1);
  app.reset();
  start();
  ::unsetenv("LTV_DOWNLOADER_DIE_AFTER_MOVE");
  EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", "handover"}})["resolved"], true);
  // wait returns no exit value because the child ended by a signal.
  EXPECT_FALSE(app->wait(patience).has_value());  // ended by its signal
  EXPECT_EQ(readFile(env.documents() / "handover" / "a.mp3"), bodyOf("a.mp3"));
  const auto stored = storedDownloads();
  ASSERT_EQ(stored.size(), 1u);
  // The file is already in place, but its part is stored as not completed.
  EXPECT_FALSE(stored[0].downloadItemParts.at(0).completed);
  events.clear();

  start();
  const Json done = completion("handover");
  ASSERT_TRUE(done.contains("localLibraryItem")) << done;
  EXPECT_EQ(done["localLibraryItem"]["localFiles"][0]["size"], bodyOf("a.mp3").size());
  EXPECT_EQ(readFile(env.documents() / "handover" / "a.mp3"), bodyOf("a.mp3"));
  EXPECT_TRUE(eventually([&] { return storedDownloads().empty(); }, {}, costlyLooks));
  // The restart finishes from the moved file without requesting a.mp3 a second time.
  EXPECT_EQ(server.requestsTo("/api/items/handover/file/ino-a/download").size(), 1u);
}

TEST_F(DownloadsStdio, TheMonitorRestsWhileNoPartReports) {
  serve(book("resting", {{"a.mp3", "ino-a"}, {"b.mp3", "ino-b"}}, false));
  // b.mp3 never sends a byte: after a.mp3 nothing reports.
  server.answer("GET", "/api/items/resting/file/ino-b/download", FakeAnswer::failing(FakeAnswer::Failure::Stall));
  EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", "resting"}})["resolved"], true);
  while (true) {
    Json e = eventOverStdio(*app, "onDownloadItemPartUpdate", events);
    ASSERT_TRUE(e.is_object());
    std::erase_if(events, [](const Json& m) { return m["event"] == "onDownloadItemPartUpdate"; });
    if (e["data"]["filename"] == "a.mp3" && e["data"]["moved"].get<bool>()) break;
  }
  // Counts monitor starts in the log. The count rises while the monitor keeps ticking.
  const auto ticks = [&] { return logsStartingWith("Starting monitoring download progress...").size(); };
  // Waits until a quarter second passes with no new tick.
  ASSERT_TRUE(eventually(
      [&] {
        const auto before = ticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return ticks() == before;
      },
      {}, costlyLooks));
  const auto resting = ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // five ticks, were it ticking
  EXPECT_EQ(ticks(), resting);
}

TEST_F(DownloadsStdio, ADownloadOnAFullDiskEndsWithItsEventAndLeavesNoFileBehind) {
  serve(book("full", {{"a.mp3", "ino-a"}, {"b.mp3", "ino-b"}}));
  auto gate = std::make_shared<Gate>();
  FakeAnswer held = FakeAnswer::text(bodyOf("b.mp3"));
  held.gate = gate;
  // b.mp3 is held back so the limit can be lowered before its body is written.
  server.answer("GET", "/api/items/full/file/ino-b/download", held);
  EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", "full"}})["resolved"], true);
  std::set<std::string> moved;
  // Waits for the two parts that are not held: a.mp3 and the cover.
  while (moved.size() < 2) {
    Json e = eventOverStdio(*app, "onDownloadItemPartUpdate", events);
    ASSERT_TRUE(e.is_object());
    std::erase_if(events, [](const Json& m) { return m["event"] == "onDownloadItemPartUpdate"; });
    if (e["data"]["moved"].get<bool>()) moved.insert(e["data"]["filename"]);
  }
  ASSERT_EQ(moved, (std::set<std::string>{"a.mp3", "cover.jpg"}));

  // From now on no file of the program can grow: neither the partial file nor the store.
  FileSizeLimit full(app->pid(), 1);
  gate->open();
  // The held file fails, and the completion arrives with only the item id.
  EXPECT_EQ(completion("full"), (Json{{"libraryItemId", "full"}}));
  // The whole item folder is removed, including a.mp3 and the cover that were already moved.
  EXPECT_FALSE(fs::exists(env.documents() / "full"));
  // Lifted before the next call, so the child's files, the store included, can grow again.
  full.lift();
  EXPECT_EQ(call("getLocalLibraryItems", nullptr, "LtvDatabase")["data"]["value"].size(), 0u);
  // The text for EFBIG reaches standard error.
  EXPECT_NE(app->standardError().find("File too large"), std::string::npos);
}

TEST_F(DownloadsStdio, TheFileSystemMethodsThatAreNotOfferedSaySo) {
  const struct {
    const char* method;
    Json options;
    const char* logLine;
  } cases[] = {
      {"selectFolder", {{"mediaType", "book"}}, "Select Folder for media type book"},
      {"checkFolderPermission", Json::object(), "checkFolderPermission for folder UNSET"},
      {"scanFolder", {{"folderId", "f1"}}, "scanFolder f1 | Force Probe = false"},
      {"removeFolder", {{"folderId", "f1"}}, "removeFolder f1"},
      {"removeLocalLibraryItem", {{"localLibraryItemId", "l1"}}, "removeLocalLibraryItem l1"},
      {"scanLocalLibraryItem",
       {{"localLibraryItemId", "l1"}, {"forceAudioProbe", true}},
       "scanLocalLibraryItem l1 | Force Probe = true"},
  };
  // Every unsupported method gets the same UNAVAILABLE error. The last log line records the method
  // and its options.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Json answer = call(c.method, c.options, "LtvFileSystem");
    EXPECT_EQ(answer["error"], (Json{{"message", "Not available on iOS"}, {"code", "UNAVAILABLE"}}));
    EXPECT_EQ(logMessages().back(), c.logLine);
  }
  // None of these methods created anything under Documents.
  EXPECT_TRUE(tree(env.documents()).empty());
}

TEST_F(DownloadsStdio, RequestsThatCannotBeDownloadedAreAnswered) {
  Json noTracks = book("no-tracks", {}, true);
  Json noMetadata = book("no-metadata", {{"a.mp3", "ino-a"}});
  // Removing the only track's metadata leaves it with no file name.
  noMetadata["media"]["tracks"][0].erase("metadata");
  Json audiobook = book("plain-book", {{"a.mp3", "ino-a"}});
  Json radio = book("radio", {{"a.mp3", "ino-a"}});
  radio["mediaType"] = "radio";
  Json pod = podcast("pod-x", {"e1"});
  // The only episode loses its track, so there is nothing to download for it.
  pod["media"]["episodes"][0].erase("audioTrack");
  for (const Json& item : {noTracks, noMetadata, audiobook, radio, pod})
    server.answer("GET", "/api/items/" + item["id"].get<std::string>(), FakeAnswer::json(item));

  // Every case is answered in the call's data. The cases are: no id, an item the server does not
  // serve, no tracks, a track without metadata, an episode asked of a book, an unknown media type,
  // a podcast with no episode id, the string "null" as episode id, an unknown episode, and an
  // episode without a track.
  const struct {
    Json options;
    Json answer;
  } cases[] = {
      {Json::object(), {{"error", "libraryItemId not specified"}}},
      {{{"libraryItemId", "missing"}}, {{"error", "Server request failed"}}},
      {{{"libraryItemId", "no-tracks"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "no-metadata"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "plain-book"}, {"episodeId", "e1"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "radio"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "pod-x"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "pod-x"}, {"episodeId", "null"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "pod-x"}, {"episodeId", "e9"}}, {{"error", "Failed to download"}}},
      {{{"libraryItemId", "pod-x"}, {"episodeId", "e1"}}, {{"error", "Failed to download"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Json answer = call("downloadLibraryItem", c.options);
    EXPECT_EQ(answer["data"], c.answer) << answer;
  }
  EXPECT_TRUE(eventsNamed("onDownloadItem").empty());
  EXPECT_TRUE(storedDownloads().empty());
  // No case started a transfer.
  EXPECT_TRUE(logsStartingWith("Starting download").empty());
  // The four podcast cases reach the episode log line. The two without a usable episode id, the
  // missing one and "null", log N/A.
  EXPECT_EQ(logsStartingWith("Download library item pod-x / episode ").size(), 4u);
  EXPECT_EQ(logsStartingWith("Download library item pod-x / episode N/A").size(), 2u);
}

TEST_F(DownloadsStdio, ServerNamesThatAreNotOnePathComponentAreRefused) {
  using namespace std::string_literals;
  const std::set<std::string> before = tree(env.dataDirectory());
  // Each name is tried as the item id, which becomes the folder, as a track's file name, and as an
  // ebook's file name.
  const std::string hostile[] = {".."s, "../x"s, "/etc/x"s, "a/b"s, ""s, "x\0y"s, "."s, std::string(256, 'n')};
  for (const auto& name : hostile) {
    SCOPED_TRACE(Json(name).dump());
    // As an item id (the folder) and as a file name.
    Json byId = book("ok-id", {{"a.mp3", "ino-a"}});
    // The id is replaced after book has built its paths, so only the id itself carries the name.
    byId["id"] = name;
    server.answer("GET", "/api/items/hostile-id", FakeAnswer::json(byId));
    Json byName = book("ok-name", {{name, "ino-a"}});
    server.answer("GET", "/api/items/hostile-name", FakeAnswer::json(byName));
    Json byEbook = book("ok-ebook", {}, false);
    // This item has no tracks and no cover, so the ebook file is its only file.
    byEbook["media"]["ebookFile"] = {{"ino", "eb"}, {"ebookFormat", "epub"}, {"metadata", fileMetadata(name, "x", 1)}};
    server.answer("GET", "/api/items/hostile-ebook", FakeAnswer::json(byEbook));
    for (const char* id : {"hostile-id", "hostile-name", "hostile-ebook"})
      EXPECT_EQ(call("downloadLibraryItem", {{"libraryItemId", id}})["data"], (Json{{"error", "Failed to download"}}))
          << id;
  }
  EXPECT_TRUE(eventsNamed("onDownloadItem").empty());
  EXPECT_TRUE(storedDownloads().empty());
  // No file was requested from the server for any of these items.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.ends_with("/download")) << r.target;
  // Nothing new beside the store's own files and the transfer session's folder.
  std::set<std::string> added = tree(env.dataDirectory());
  for (const auto& p : before) added.erase(p);
  // Only the store, the transfer session, the keychain and the ok- folders under Documents may be
  // new.
  for (const auto& p : added)
    EXPECT_TRUE(p.starts_with("default.store") || p.starts_with("BackgroundTransfers") || p == "keychain.json" ||
                p.starts_with("Documents/ok-"))
        << p;
  // The absolute name was not written outside the data folder.
  EXPECT_FALSE(fs::exists("/etc/x"));
}

}  // namespace
}  // namespace ltv::test

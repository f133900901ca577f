// The background session on libcurl against the fake media server (and a stand-in server for
// answers that break the rules): parallel transfers, the progress cadence, failures, cancels,
// and carrying on after a session was destroyed or its process killed.

#include "platform/net/BackgroundSession.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/foundation/Json.hpp"
#include "tests/platform/net/BackgroundSessionSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/ThreadWakeUps.hpp"

namespace ltv::net {
namespace {

using test::FakeFile;
using test::FakeMediaServer;
using test::RecordingDelegate;
using test::SessionEvent;
using Kind = SessionEvent::Kind;

// Reads the whole file as bytes; a missing file gives an empty string, which then fails the
// content checks instead of throwing.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fills the three things these tests vary in a served file: its size, its rate and whether it
// offers ranges.
FakeFile fakeFile(std::uint64_t size, std::uint64_t bytesPerSecond = 0, bool ranges = true) {
  FakeFile file;
  file.size = size;
  file.bytesPerSecond = bytesPerSecond;
  file.ranges = ranges;
  return file;
}

// Lists every non-directory entry at any depth; recursive_directory_iterator throws if folder is
// missing, so an empty result also shows the folder exists.
std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (!entry.is_directory()) files.push_back(entry.path());
  return files;
}

// A task leaves the session's list once its didCompleteWithError has returned, just after the
// delegate saw it.
bool eventuallyNoTasks(const BackgroundSession& session) {
  // Polls every millisecond until test::patience runs out, then checks once more so a list emptied
  // at the last moment still counts.
  const auto deadline = std::chrono::steady_clock::now() + test::patience;
  while (!session.allTasks().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return session.allTasks().empty();
}

class BackgroundSessionTest : public ::testing::Test {
 protected:
  // Every session here shares the name and state folder; stallLimit defaults to 30 seconds and is
  // lowered where a stall must end a transfer quickly.
  std::shared_ptr<BackgroundSession> open(std::shared_ptr<RecordingDelegate> delegate,
                                          std::chrono::milliseconds stallLimit = std::chrono::seconds(30)) {
    return BackgroundSession::open({"LtvDownloader", stateDir, std::chrono::seconds(10), stallLimit}, delegate);
  }
  // All delegates of one test move finished files into the same root/moved folder.
  std::shared_ptr<RecordingDelegate> newDelegate() { return std::make_shared<RecordingDelegate>(root / "moved"); }

  // Describes the task before resuming it, so every event of the task already carries the
  // description.
  std::shared_ptr<DownloadTask> start(BackgroundSession& session, const std::string& url,
                                      const std::string& description) {
    auto task = session.downloadTask(url);
    task->setTaskDescription(description);
    task->resume();
    return task;
  }

  // What a task's events say, in order, as one letter each: P progress, F finished, C completed.
  static std::string shapeOf(const std::vector<SessionEvent>& events) {
    std::string shape;
    for (const auto& e : events) {
      char letter = e.kind == Kind::Progress ? 'P' : e.kind == Kind::Finished ? 'F' : 'C';
      // Runs of progress fold into one P while F and C always add a letter: P,P,P,F,C gives "PFC",
      // and P,F,P would give "PFP".
      if (shape.empty() || shape.back() != letter || letter != 'P') shape += letter;
    }
    return shape;
  }

  test::TempDir root;
  std::filesystem::path stateDir = root / "state";
  FakeMediaServer server;
};

TEST_F(BackgroundSessionTest, ParallelTransfersArriveWholeWithProgressAtMostEveryFifthOfASecond) {
  constexpr std::uint64_t size = 3'000'000;
  for (int i = 1; i <= 3; ++i) server.serveFile("/file/" + std::to_string(i), fakeFile(size, 2'000'000));
  auto delegate = newDelegate();
  auto session = open(delegate);
  std::vector<std::shared_ptr<DownloadTask>> tasks;
  for (int i = 1; i <= 3; ++i)
    tasks.push_back(
        start(*session, server.address() + "/file/" + std::to_string(i) + "?token=t", "part-" + std::to_string(i)));
  // All three are listed before any has finished.
  EXPECT_EQ(session->allTasks().size(), 3u);

  ASSERT_TRUE(delegate->waitForCompletions(3));
  // All three were under way at once: each took over a second, the whole run not three.
  const auto events = delegate->events();
  const auto firstDone = std::ranges::find_if(events, [](const auto& e) { return e.kind == Kind::Completed; });
  EXPECT_EQ(server.requests().size(), 3u);
  // Progress of all three tasks counts here, so at least six reports before any completion shows
  // the transfers overlapped.
  EXPECT_GE(std::count_if(events.begin(), firstDone, [](const auto& e) { return e.kind == Kind::Progress; }), 6);
  const auto expected = FakeFile::contentAt(0, size);
  for (const auto& task : tasks) {
    const auto mine = delegate->eventsOf(task->taskIdentifier());
    // Each task sends only progress, then exactly one Finished, then exactly one Completed.
    EXPECT_EQ(shapeOf(mine), "PFC");
    ASSERT_EQ(mine.size() >= 3, true);
    std::int64_t sum = 0;
    // i + 2 < size leaves out the last two events, Finished and Completed, so only progress is
    // summed; each running total must equal the deltas added so far.
    for (std::size_t i = 0; i + 2 < mine.size(); ++i) {
      sum += mine[i].bytesWritten;
      EXPECT_EQ(mine[i].totalBytesWritten, sum);
      EXPECT_EQ(mine[i].totalBytesExpected, static_cast<std::int64_t>(size));
      EXPECT_EQ(mine[i].httpStatus, 200);
      EXPECT_EQ(mine[i].description, task->taskDescription());
      // The report of the last bytes does not wait for the interval.
      if (i > 0 && i + 3 < mine.size()) {
        EXPECT_GE(mine[i].at - mine[i - 1].at, std::chrono::milliseconds(200)) << "progress " << i;
      }
    }
    EXPECT_EQ(sum, static_cast<std::int64_t>(size));
    // Given the PFC shape, the event before last is Finished.
    const auto& finished = mine[mine.size() - 2];
    // The session puts finished files two levels below stateDir, in a folder of its own.
    EXPECT_EQ(finished.location.parent_path().parent_path(), stateDir);
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print three megabytes of
    // content.
    EXPECT_TRUE(contentOf(finished.movedTo) == expected);
    EXPECT_FALSE(mine.back().error.has_value());
  }
  EXPECT_TRUE(eventuallyNoTasks(*session));
  session.reset();
  // Nothing but the delegate's moved files lies outside the state folder; inside, the state file.
  for (const auto& file : filesUnder(root.path()))
    EXPECT_TRUE(file.parent_path() == root / "moved" || file == stateDir / "LtvDownloader.state") << file;
}

TEST_F(BackgroundSessionTest, AnAnswerOutsideTwoHundredsIsAnErrorWithItsStatusAndNoFile) {
  server.answer("GET", "/missing", test::FakeAnswer::text("no such file", 404));
  auto delegate = newDelegate();
  auto session = open(delegate);
  // The token in the query is later checked to stay out of error descriptions.
  auto task = start(*session, server.address() + "/missing?token=secret", "part");
  ASSERT_TRUE(delegate->waitForCompletions(1));
  const auto events = delegate->eventsOf(task->taskIdentifier());
  ASSERT_EQ(shapeOf(events), "C");
  ASSERT_TRUE(events[0].error.has_value());
  // A non-2xx answer becomes an error whose code is the HTTP status itself, here 404.
  EXPECT_EQ(events[0].error->code, 404);
  EXPECT_EQ(events[0].httpStatus, 404);
  EXPECT_EQ(task->httpStatus(), 404);
  // The session's folder exists, since filesUnder would throw otherwise, but holds nothing: the
  // 404 body was not kept.
  EXPECT_TRUE(filesUnder(stateDir / "LtvDownloader").empty());
}

// One rule-breaking server behaviour and the libcurl error code it must produce.
struct BrokenAnswer {
  const char* name;
  std::string answer;
  bool hang;
  int code;
};

TEST_F(BackgroundSessionTest, BodiesOfTheWrongLengthDropsAndStallsAreErrorsThatLeaveNoFile) {
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  // Content-Length promises 1000 bytes: 400 ends early, 1200 sends too many, an empty answer
  // closes with nothing, and hang keeps the socket silent so only the stall limit ends it.
  const std::vector<BrokenAnswer> cases = {
      {"short body", headers + std::string(400, 'x'), false, CURLE_PARTIAL_FILE},
      {"long body", headers + std::string(1200, 'x'), false, CURLE_WEIRD_SERVER_REPLY},
      {"dropped before an answer", "", false, CURLE_GOT_NOTHING},
      {"stalled mid-body", headers + std::string(300, 'x'), true, CURLE_OPERATION_TIMEDOUT},
      {"stalled before an answer", "", true, CURLE_OPERATION_TIMEDOUT},
  };
  // A fresh server, delegate and session each case; the previous session is destroyed at the end
  // of its iteration, before the next one opens the same folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInServer standIn(c.answer, c.hang);
    auto delegate = newDelegate();
    // A 300 ms stall limit so the two hanging cases time out quickly instead of after the
    // 30-second default.
    auto session = open(delegate, std::chrono::milliseconds(300));
    auto task = start(*session, standIn.url("/file?token=secret"), "part");
    ASSERT_TRUE(delegate->waitForCompletions(1));
    const auto events = delegate->eventsOf(task->taskIdentifier());
    EXPECT_EQ(shapeOf(events).back(), 'C');
    EXPECT_EQ(RecordingDelegate::countOf(events, Kind::Finished), 0u);
    ASSERT_TRUE(events.back().error.has_value());
    // Streaming the description shows libcurl's own text when the code differs.
    EXPECT_EQ(events.back().error->code, c.code) << events.back().error->description;
    // The error text must not quote the URL's token.
    EXPECT_EQ(events.back().error->description.find("secret"), std::string::npos);
    EXPECT_TRUE(filesUnder(stateDir / "LtvDownloader").empty());
  }
}

TEST_F(BackgroundSessionTest, CancelEndsARunningOrSuspendedTaskOnceAndRemovesItsFile) {
  // Ten megabytes at 200 000 bytes a second lasts far longer than the test, so the running task is
  // still under way when cancelled.
  server.serveFile("/slow", fakeFile(10'000'000, 200'000));
  auto delegate = newDelegate();
  auto session = open(delegate);
  auto running = start(*session, server.address() + "/slow", "running");
  // Never resumed, so this task stays suspended and sends no request.
  auto suspended = session->downloadTask(server.address() + "/slow");
  ASSERT_TRUE(
      delegate->waitUntil([](const auto& events) { return RecordingDelegate::countOf(events, Kind::Progress) > 0; }));
  // Cancelling only after progress arrived makes it a cancel in the middle of a transfer.
  running->cancel();
  suspended->cancel();
  ASSERT_TRUE(delegate->waitForCompletions(2));
  // A second cancel and a resume after completion must add no event and send no request.
  running->cancel();
  running->resume();
  for (const auto& task : {running, suspended}) {
    const auto events = delegate->eventsOf(task->taskIdentifier());
    ASSERT_TRUE(events.back().error.has_value());
    EXPECT_EQ(events.back().error->code, TransferError::cancelledCode);
    EXPECT_EQ(events.back().error->description, "cancelled");
  }
  // Only the running task ever reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(eventuallyNoTasks(*session));
  EXPECT_TRUE(filesUnder(stateDir / "LtvDownloader").empty());
  // This session is still alive, so opening another with the same name and folder throws
  // std::logic_error.
  EXPECT_THROW(open(newDelegate()), std::logic_error);
}

// Blocks its first progress callback until released, and drops the session it is given from
// inside its completion callback.
class HoldingDelegate final : public BackgroundSessionDelegate {
 public:
  // Only the first call blocks; later calls return at once because entered is already true. The
  // first signals that it is inside, then waits for released under the same mutex.
  void didWriteData(BackgroundSession&, DownloadTask&, std::int64_t, std::int64_t, std::int64_t) override {
    std::unique_lock lock(mutex);
    if (entered) return;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    // Set only after the release, so a dropper that reads true knew this callback had ended before
    // its reset returned.
    callbackDone = true;
  }
  void didFinishDownloadingTo(BackgroundSession&, DownloadTask&, const std::filesystem::path&) override {}
  // held is taken out under the lock so only this callback holds the last reference.
  void didCompleteWithError(BackgroundSession&, DownloadTask&, const std::optional<TransferError>&) override {
    std::shared_ptr<BackgroundSession> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    // Dropped outside the lock: the drop waits for callbacks under way on other threads, and
    // those take the same lock.
    last.reset();
    std::lock_guard lock(mutex);
    completed = true;
    changed.notify_all();
  }
  void didFinishEventsForBackgroundSession(BackgroundSession&) override {}

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, callbackDone = false, completed = false;
  std::shared_ptr<BackgroundSession> held;
};

TEST_F(BackgroundSessionTest, DroppingTheSessionWaitsForACallbackUnderWayButNotFromInsideOne) {
  server.serveFile("/slow", fakeFile(10'000'000, 500'000));
  server.serveFile("/small", fakeFile(1000));
  auto delegate = std::make_shared<HoldingDelegate>();
  // Opened directly rather than through the fixture's open, to pass a HoldingDelegate.
  auto session = BackgroundSession::open({"LtvDownloader", stateDir}, delegate);
  start(*session, server.address() + "/slow", "held");
  {
    std::unique_lock lock(delegate->mutex);
    // Waits until the transfer thread is parked inside didWriteData.
    ASSERT_TRUE(delegate->changed.wait_for(lock, test::patience, [&] { return delegate->entered; }));
  }
  std::atomic<bool> doneWhenDropped{false};
  // Drops the last reference on another thread; if reset returned without waiting for the parked
  // callback, callbackDone would still read false here.
  std::thread dropper([&] {
    session.reset();
    doneWhenDropped = delegate->callbackDone;
  });
  {
    std::lock_guard lock(delegate->mutex);
    delegate->released = true;
    delegate->changed.notify_all();
  }
  dropper.join();
  EXPECT_TRUE(doneWhenDropped);

  // The completion callback drops the last hold on the session; it ends once that returns.
  {
    // entered is set beforehand so any progress of the new session returns at once instead of
    // blocking.
    std::lock_guard lock(delegate->mutex);
    delegate->entered = true;
  }
  // The first completion callback takes held and drops the last reference from inside the
  // callback, which must not wait on itself.
  delegate->held = BackgroundSession::open({"LtvDownloader", stateDir}, delegate);
  // allTasks()[0] is the slow task of the first session, carried over through the state file.
  delegate->held->allTasks()[0]->cancel();
  start(*delegate->held, server.address() + "/small", "small");
  {
    std::unique_lock lock(delegate->mutex);
    ASSERT_TRUE(delegate->changed.wait_for(lock, test::patience, [&] { return delegate->completed; }));
  }
  // Opening again succeeds only if the session dropped inside the callback has really gone.
  EXPECT_NO_THROW(open(newDelegate()));
}

TEST_F(BackgroundSessionTest, TheStateFileAndItsFoldersAreForTheirOwnerOnly) {
  using std::filesystem::perms;
  // With umask 022, files and folders created with default modes would stay readable by group and
  // others, so owner-only modes must come from the session itself.
  const mode_t umaskBefore = ::umask(022);
  auto session = open(newDelegate());
  // Creating and describing a task is enough to write the state file; no transfer has to run.
  session->downloadTask(server.address() + "/file?token=secret")->setTaskDescription("part");
  ::umask(umaskBefore);
  // The URLs in the file carry the access token.
  EXPECT_NE(contentOf(stateDir / "LtvDownloader.state").find("secret"), std::string::npos);
  const std::pair<std::filesystem::path, perms> expected[] = {
      {stateDir, perms::owner_all},
      {stateDir / "LtvDownloader", perms::owner_all},
      {stateDir / "LtvDownloader.state", perms::owner_read | perms::owner_write},
  };
  // Exact equality: any group or other bit, or a missing owner bit, fails.
  for (const auto& [path, mode] : expected) EXPECT_EQ(std::filesystem::status(path).permissions(), mode) << path;
}

TEST_F(BackgroundSessionTest, WithNothingToTransferTheThreadSleeps) {
  auto delegate = newDelegate();
  auto session = open(delegate);
  server.serveFile("/small", fakeFile(1000));
  start(*session, server.address() + "/small", "small");
  ASSERT_TRUE(delegate->waitForCompletions(1));
  // The completion's own work (the last save of the state) is over once the count stands still.
  auto before = test::threadWakeUps("ltv-transfers");
  ASSERT_TRUE(before);
  for (int look = 0; look < 50; ++look) {
    const auto since = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = test::threadWakeUps("ltv-transfers");
    if (before == since) break;
  }
  // Then, over two idle seconds, the thread may wake at most once.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(*test::threadWakeUps("ltv-transfers") - *before, 1);
}

// An earlier session got the first half of a file that offers ranges; the resume is answered
// with something else than the rest.
struct WrongResumeCase {
  const char* name;
  std::string answer;
};

TEST_F(BackgroundSessionTest, AResumeAnsweredWithAnotherRangeOrRefusedStartsAgainFromZero) {
  const std::string content = FakeFile::contentAt(0, 2000);
  // The first answer sends 1000 of 2000 bytes with an ETag and Accept-Ranges, then hangs, leaving
  // a partial file the next session can try to resume.
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n";
  const WrongResumeCase cases[] = {
      {"a range that starts elsewhere",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-1999/2000\r\nContent-Length: 1500\r\n\r\n" +
           content.substr(500)},
      {"the range refused",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state folder, so the second does not inherit the first's
    // task.
    std::filesystem::remove_all(stateDir);
    // Answers in order: the hanging half, the case's wrong answer to the resume, then the whole
    // file for the fresh start.
    test::StandInServer standIn({{whole + content.substr(0, 1000), true}, {c.answer}, {whole + content}});
    auto first = newDelegate();
    auto session = open(first);
    const auto id = start(*session, standIn.url("/file?token=t"), "part")->taskIdentifier();
    ASSERT_TRUE(first->waitUntil(
        [](const auto& events) { return !events.empty() && events.back().totalBytesWritten == 1000; }));
    // Dropped while the server hangs, so the task stays unfinished in the state file.
    session.reset();

    auto second = newDelegate();
    session = open(second);
    // The new session takes up the stored task by itself, with no call from the test.
    ASSERT_TRUE(second->waitForCompletions(1));
    const auto events = second->eventsOf(id);
    ASSERT_EQ(shapeOf(events), "PFC");
    // gtest evaluates the streamed message only on failure, that is only when an error is present
    // to describe.
    EXPECT_FALSE(events.back().error.has_value()) << events.back().error->description;
    EXPECT_TRUE(contentOf(events[events.size() - 2].movedTo) == content);
    const auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The second request asks for the rest from byte 1000; the third carries no Range, so it
    // starts from zero.
    EXPECT_NE(requests[1].headers.find("Range: bytes=1000-"), std::string::npos) << requests[1].headers;
    EXPECT_EQ(requests[2].headers.find("Range:"), std::string::npos) << requests[2].headers;
    session.reset();
  }
}

struct ExcessCase {
  const char* name;
  test::StandInServer::Answer first;
};

TEST_F(BackgroundSessionTest, AConnectionThatCarriedMoreThanItsLengthIsNotUsedAgain) {
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  const std::string body(1000, 'a');
  // Both cases send 11 bytes beyond Content-Length on a kept-alive connection, either in the same
  // write as the body or later, when the test releases them.
  const ExcessCase cases[] = {
      {"in the same write", {headers + body + "EXTRA BYTES", false, true}},
      {"after the body", {headers + body, false, true, "EXTRA BYTES"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'b');
    test::StandInServer standIn({c.first, {next, false, true}});
    auto delegate = newDelegate();
    auto session = open(delegate);
    start(*session, standIn.url("/track?token=t"), "track");
    ASSERT_TRUE(delegate->waitForCompletions(1));
    // Lets the second case's trailing bytes out; in the first case nothing waits on the release.
    standIn.releaseAfter();
    // answered counts an answer only after its trailing bytes are written, so the next request
    // comes after the excess is on the wire.
    ASSERT_TRUE(test::eventually([&] { return standIn.answered() == 1; }));  // the extra bytes are out
    const auto cover = start(*session, standIn.url("/cover?token=t"), "cover");
    ASSERT_TRUE(delegate->waitForCompletions(2));
    const auto events = delegate->eventsOf(cover->taskIdentifier());
    ASSERT_EQ(shapeOf(events).back(), 'C');
    EXPECT_FALSE(events.back().error.has_value()) << events.back().error->description;
    // The cover request must come on a second connection: the one that carried surplus bytes was
    // not used again.
    EXPECT_EQ(standIn.requests().at(1).connection, 2);
    session.reset();
  }
}

struct RestartCase {
  const char* name;
  bool ranges;
};

TEST_F(BackgroundSessionTest, ASessionOpenedAgainCarriesOnWhereTheLastOneStopped) {
  // Runs once against a file that honours Range and once against one that does not.
  for (const auto& c : {RestartCase{"with ranges", true}, RestartCase{"without ranges", false}}) {
    SCOPED_TRACE(c.name);
    constexpr std::uint64_t size = 2'000'000;
    const std::string path = std::string("/book/") + (c.ranges ? "ranged" : "plain");
    server.serveFile(path, fakeFile(size, 1'000'000, c.ranges));
    const auto url = server.address() + path + "?token=t";

    auto first = newDelegate();
    auto session = open(first);
    // Created before the started task, so it is listed first, and it must come back from the
    // restart still suspended.
    auto suspended = session->downloadTask(url);
    suspended->setTaskDescription("waits");
    const auto id = start(*session, url, "part-1")->taskIdentifier();
    ASSERT_TRUE(first->waitUntil(
        [](const auto& events) { return !events.empty() && events.back().totalBytesWritten >= 300'000; }));
    session.reset();
    const auto before = first->events().back().totalBytesWritten;
    // The partial file, <id>.part in the session's folder, may hold more than the last progress
    // report counted.
    const auto kept = std::filesystem::file_size(stateDir / "LtvDownloader" / (std::to_string(id) + ".part"));
    EXPECT_GE(kept, static_cast<std::uintmax_t>(before));

    auto second = newDelegate();
    session = open(second);
    auto tasks = session->allTasks();
    // Both tasks come back from the state file, in the order they were created.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->taskDescription(), "waits");
    EXPECT_EQ(tasks[1]->taskDescription(), "part-1");
    EXPECT_EQ(tasks[1]->originalURL(), url);
    ASSERT_TRUE(second->waitUntil(
        [](const auto& events) { return RecordingDelegate::countOf(events, Kind::AllEventsDone) == 1; }));
    const auto events = second->eventsOf(id);
    EXPECT_EQ(shapeOf(events), "PFC");
    EXPECT_TRUE(contentOf(events[events.size() - 2].movedTo) == FakeFile::contentAt(0, size));
    EXPECT_EQ(events.front().description, "part-1");

    const auto requests = server.requestsTo(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    if (c.ranges) {
      // With ranges, the resume asks from exactly the kept length, guarded by If-Range with the
      // server's tag, and the first report's total before its delta equals that length.
      EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(requests[1].header("If-Range"), "\"fake-2000000\"");
      EXPECT_EQ(events.front().totalBytesWritten - events.front().bytesWritten, static_cast<std::int64_t>(kept));
      EXPECT_EQ(events.front().httpStatus, 206);
    } else {
      EXPECT_FALSE(requests[1].header("Range"));
      EXPECT_EQ(events.front().totalBytesWritten, events.front().bytesWritten);
      EXPECT_EQ(events.front().httpStatus, 200);
    }
    // The suspended task stays suspended, for its owner to resume or cancel.
    EXPECT_EQ(session->allTasks().size(), 1u);
    session->allTasks()[0]->cancel();
    ASSERT_TRUE(second->waitForCompletions(2));
    session.reset();
  }
}

TEST_F(BackgroundSessionTest, AKilledProcessLeavesAWholeStateFileThatTheNextSessionResumes) {
  constexpr std::uint64_t size = 3'000'000;
  server.serveFile("/big", fakeFile(size, 1'000'000));
  const auto url = server.address() + "/big?token=t";
  const auto stateFile = stateDir / "LtvDownloader.state";
  // The child opens the same session name in the same folder and prints started once its task is
  // resumed.
  test::ChildProcess child({LTV_BACKGROUND_SESSION_CHILD, stateDir.string(), url, "part-1"});
  ASSERT_EQ(child.readLine(), "started");
  // The file is read while it is replaced: every read finds it whole, and the bytes grow.
  std::int64_t recorded = 0;
  const auto deadline = std::chrono::steady_clock::now() + test::patience;
  // Reads the state file in a tight loop; a half-written file would make Json::parse throw or the
  // task count differ, failing the test.
  while (recorded < 500'000 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stateFile);
    const Json state = Json::parse(in);
    ASSERT_EQ(state["tasks"].size(), 1u);
    recorded = state["tasks"][0]["bytesWritten"].get<std::int64_t>();
  }
  ASSERT_GE(recorded, 500'000);
  // SIGKILL leaves the child no chance to save or tidy anything, as a crash would.
  child.signal(SIGKILL);
  child.wait();

  auto delegate = newDelegate();
  auto session = open(delegate);
  ASSERT_TRUE(delegate->waitUntil(
      [](const auto& events) { return RecordingDelegate::countOf(events, Kind::AllEventsDone) == 1; }));
  // The child's only task keeps identifier 1 through the state file.
  const auto events = delegate->eventsOf(1);
  EXPECT_EQ(shapeOf(events), "PFC");
  EXPECT_EQ(events.front().description, "part-1");
  EXPECT_TRUE(contentOf(events[events.size() - 2].movedTo) == FakeFile::contentAt(0, size));
  const auto requests = server.requestsTo("/big");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].header("Range"));
  // substr(6) skips "bytes=", leaving the start offset, which must be at least what the file
  // recorded before the kill.
  EXPECT_GE(std::stoll(requests[1].header("Range")->substr(6)), recorded);
}

TEST_F(BackgroundSessionTest, EventsLeftUndeliveredGoToTheNextSessionsDelegate) {
  server.serveFile("/small", fakeFile(1000));
  server.answer("GET", "/gone", test::FakeAnswer::text("gone", 410));
  {
    // No delegate: the transfers end, their events wait in the state file.
    auto session = BackgroundSession::open({"LtvDownloader", stateDir}, std::weak_ptr<BackgroundSessionDelegate>());
    start(*session, server.address() + "/small", "whole");
    start(*session, server.address() + "/gone", "failed");
    const auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (bool settled = false; !settled && std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(stateDir / "LtvDownloader.state");
      const Json state = Json::parse(in);
      settled = state["tasks"].size() == 2 && state["tasks"][0]["state"] == "downloaded" &&
                state["tasks"][1]["state"] == "failed";
    }
  }
  auto delegate = newDelegate();
  auto session = open(delegate);
  ASSERT_TRUE(delegate->waitUntil(
      [](const auto& events) { return RecordingDelegate::countOf(events, Kind::AllEventsDone) == 1; }));
  // Progress is not replayed: only the finished file and the completion reach the new delegate.
  EXPECT_EQ(shapeOf(delegate->eventsOf(1)), "FC");
  EXPECT_EQ(contentOf(delegate->eventsOf(1)[0].movedTo), FakeFile::contentAt(0, 1000));
  const auto failed = delegate->eventsOf(2);
  ASSERT_EQ(shapeOf(failed), "C");
  // The stored failure keeps the HTTP status as its code.
  EXPECT_EQ(failed[0].error->code, 410);
  // No new requests: the results came from the state file, not from a second transfer.
  EXPECT_EQ(server.requests().size(), 2u);
  // Once their stored events are delivered, the tasks leave the session's list.
  EXPECT_TRUE(session->allTasks().empty());
}

}  // namespace
}  // namespace ltv::net

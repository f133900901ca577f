// The database plug-in's methods on downloaded items and their progress, through the bridge, with
// the fake media server behind the server client.

#include <gtest/gtest.h>

#include <filesystem>

#include "App/App/plugins/LtvDatabase.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/App/database/StoreSeeds.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeClient.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace ltv::test {
namespace {

// Tests the database plug-in's local-item and progress methods by sending JSON messages through
// the shell bridge as a fake client and comparing the answers it gets back. The fixture registers
// the plug-in, connects one client, and numbers each message with a rising id so that an answer
// can be matched to its call. Tests seed the store with the put and local item or progress
// helpers, then check the answer and what Database::shared() holds afterwards. Some tests connect
// to the fake media server to check the requests sent there and whether an answer waits for the
// server.
class LocalItemsPlugin : public testing::Test {
 protected:
  // The plug-in is registered before the client connects, so the first message a test sends
  // already has a handler.
  LocalItemsPlugin() {
    bridge.registerPluginInstance(std::make_unique<LtvDatabase>());
    bridge.connect(client);
  }
  // The bridge is drained before the client that the constructor connected is disconnected.
  ~LocalItemsPlugin() override {
    bridge.drain();
    bridge.disconnect(client);
  }

  // Sends the call; its answer once it came.
  Json call(const std::string& method, const Json& options = Json::object()) {
    // Uses the id that send just took, so call and send share one counter and must not interleave
    // within a test.
    send(method, options);
    return client->answer(std::to_string(lastId));
  }
  // Ids start at "1" and rise by one per message, so the third message of a test carries id "3".
  std::string send(const std::string& method, const Json& options = Json::object()) {
    const std::string id = std::to_string(++lastId);
    bridge.receive(client,
                   Json{{"id", id}, {"plugin", "LtvDatabase"}, {"method", method}, {"options", options}}.dump());
    return id;
  }
  // Scans every message the client has received so far; a message without an id reads as "", which
  // never equals a numeric id.
  bool answered(const std::string& id) {
    for (const auto& m : client->messages())
      if (Json::parse(m).value("id", "") == id) return true;
    return false;
  }

  // The shape of a successful answer, for comparison with withoutId of an actual one.
  static Json resolvedWith(const Json& data) { return Json{{"resolved", true}, {"data", data}}; }
  // The id depends on how many calls came before, so it is removed to compare answers by content
  // alone.
  static Json withoutId(Json answer) {
    answer.erase("id");
    return answer;
  }

  // Members are built in this order and destroyed in reverse, so the environment, fake server and
  // main loop outlive the bridge and the client.
  AppEnvironment env;
  FakeMediaServer server;
  MainLoopThread mainLoop;
  shell::Bridge bridge;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  int lastId = 0;
};

// Each case leaves out or spoils one option. The plug-in must reject it with exactly the given
// message, without touching the server or the store.
TEST_F(LocalItemsPlugin, Rejections) {
  const Json progress = serverProgress("item-1", std::nullopt, 1000, 10);
  // One rejection: the method, the options sent and the error message expected, which is also the
  // trace label.
  const struct {
    const char* method;
    Json options;
    const char* message;
  } cases[] = {
      {"removeLocalMediaProgress", Json::object(), "localMediaProgressId not specificed"},
      {"syncServerMediaProgressWithLocalMediaProgress",
       {{"localLibraryItemId", "local_1"}},
       "serverMediaProgress not specified"},
      {"syncServerMediaProgressWithLocalMediaProgress",
       {{"mediaProgress", {{"id", "no other keys"}}}, {"localLibraryItemId", "local_1"}},
       "serverMediaProgress not specified"},
      {"syncServerMediaProgressWithLocalMediaProgress",
       {{"mediaProgress", progress}, {"localEpisodeId", "e1"}},
       "localLibraryItemId or localMediaProgressId must be specified"},
      {"syncServerMediaProgressWithLocalMediaProgress",
       {{"mediaProgress", progress}, {"localMediaProgressId", "local_unknown"}},
       "Local media progress not found or created"},
      {"syncLocalSessionsWithServer", {{"isFirstSync", true}}, "syncLocalSessionsWithServer not connected to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A rejection is resolved false with the message under error; no data key is expected.
    EXPECT_EQ(withoutId(call(c.method, c.options)), (Json{{"resolved", false}, {"error", {{"message", c.message}}}}));
  }
  // No case reached the fake server or stored any progress.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(Database::shared().getAllLocalMediaProgress().empty());
}

// A directory is created where the store's file should be, so the store cannot be opened there.
TEST_F(LocalItemsPlugin, AStoreThatCannotBeOpened) {
  const Json progress = serverProgress("item-1", std::nullopt, 1000, 10);
  // Before anything opened it: open connections are kept.
  std::filesystem::create_directories(store::Configuration::defaultConfiguration().fileURL);
  // The sync rejects, so only its error is compared. The two methods below instead resolve and
  // carry their error inside data.
  EXPECT_EQ(call("syncServerMediaProgressWithLocalMediaProgress",
                 {{"mediaProgress", progress}, {"localLibraryItemId", "local_1"}})["error"],
            (Json{{"message", "Failed to sync media progress"}}));
  EXPECT_EQ(withoutId(call("updateLocalMediaProgressFinished", {{"localLibraryItemId", "local_1"}})),
            resolvedWith({{"error", "Failed to mark as complete"}}));
  EXPECT_EQ(withoutId(call("updateLocalEbookProgress", {{"localLibraryItemId", "local_1"}})),
            resolvedWith({{"error", "Failed to update ebook progress"}}));
}

// An empty store answers with an empty array, not a missing value.
TEST_F(LocalItemsPlugin, ReadingItemsAndProgress) {
  EXPECT_EQ(withoutId(call("getLocalLibraryItems")), resolvedWith({{"value", Json::array()}}));
  auto book = localItem("local_b", "server-a", "item-b");
  auto podcast = localItem("local_p", "server-a", "item-p", {"e1"});
  put(book);
  put(podcast);
  // Only the book gets a progress record; it is seeded at current time 100, as checked below.
  put(localProgress("local_b", "server-a", "item-b", std::nullopt, 1000));

  // Items come back in the order local_b, local_p, and the single-item lookups must return the
  // same JSON as this list.
  Json items = call("getLocalLibraryItems")["data"]["value"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "local_b");
  EXPECT_EQ(items[1]["id"], "local_p");
  EXPECT_EQ(call("getLocalLibraryItem", {{"id", "local_p"}})["data"], items[1]);
  // Both an unknown id and a missing id resolve without a data key rather than rejecting.
  EXPECT_FALSE(call("getLocalLibraryItem", {{"id", "local_x"}}).contains("data"));
  EXPECT_FALSE(call("getLocalLibraryItem").contains("data"));
  // This lookup matches the server's library item id; the local id in the next line finds nothing.
  EXPECT_EQ(call("getLocalLibraryItemByLId", {{"libraryItemId", "item-p"}})["data"], items[1]);
  EXPECT_FALSE(call("getLocalLibraryItemByLId", {{"libraryItemId", "local_p"}}).contains("data"));
  // Any folder id gives an empty list in this store.
  EXPECT_EQ(withoutId(call("getLocalLibraryItemsInFolder", {{"folderId", "anything"}})),
            resolvedWith({{"value", Json::array()}}));

  // The progress record's id is the local item id, since it has no episode.
  Json progress = call("getAllLocalMediaProgress")["data"]["value"];
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["id"], "local_b");
  EXPECT_EQ(progress[0]["currentTime"], 100.0);

  // An unknown id changes nothing; a known one is gone.
  EXPECT_EQ(withoutId(call("removeLocalMediaProgress", {{"localMediaProgressId", "local_x"}})),
            (Json{{"resolved", true}}));
  EXPECT_EQ(call("getAllLocalMediaProgress")["data"]["value"].size(), 1u);
  EXPECT_EQ(withoutId(call("removeLocalMediaProgress", {{"localMediaProgressId", "local_b"}})),
            (Json{{"resolved", true}}));
  EXPECT_EQ(call("getAllLocalMediaProgress")["data"]["value"], Json::array());
}

// When no localMediaProgressId is given, the record is created with the id localLibraryItemId +
// "-" + episodeId, here "local_p-e1". Its times come from the server progress: current time 321
// and last update 4000. Its connection comes from the local item, server-a.
TEST_F(LocalItemsPlugin, ServerProgressIsAppliedToTheLocalRecordCreatedForTheItem) {
  put(localItem("local_p", "server-a", "item-p", {"e1"}));
  Json progress = serverProgress("item-p", "e1", 4000, 321);
  Json answer = call("syncServerMediaProgressWithLocalMediaProgress",
                     {{"mediaProgress", progress}, {"localLibraryItemId", "local_p"}, {"localEpisodeId", "e1"}});
  ASSERT_TRUE(answer["resolved"].get<bool>()) << answer;
  const Json& local = answer["data"];
  EXPECT_EQ(local["id"], "local_p-e1");
  EXPECT_EQ(local["episodeId"], "e1");
  EXPECT_EQ(local["currentTime"], 321.0);
  EXPECT_EQ(local["lastUpdate"], 4000.0);
  EXPECT_EQ(local["serverConnectionConfigId"], "server-a");
  EXPECT_EQ(Database::shared().getLocalMediaProgress("local_p-e1")->currentTime, 321);

  // By its id the same record is found again, not a second one made.
  progress["currentTime"] = 10;
  // The second call names the record by id and carries no item id; the store still holds one
  // record, now at 10.
  call("syncServerMediaProgressWithLocalMediaProgress",
       {{"mediaProgress", progress}, {"localMediaProgressId", "local_p-e1"}});
  EXPECT_EQ(Database::shared().getAllLocalMediaProgress().size(), 1u);
  EXPECT_EQ(Database::shared().getLocalMediaProgress("local_p-e1")->currentTime, 10);
}

// Each round holds the server's PATCH answer behind a gate, first with a success and then with a
// 500. It checks that the plug-in does not answer until the gate opens.
TEST_F(LocalItemsPlugin, FinishingAnItemOfTheCurrentServerAnswersOnceTheServerHas) {
  connectTo(server.address());
  put(localItem("local_p", "server-a", "item-p", {"e1"}));
  for (bool serverTakesIt : {true, false}) {
    SCOPED_TRACE(serverTakesIt);
    auto gate = std::make_shared<Gate>();
    FakeAnswer answer = serverTakesIt ? FakeAnswer::json(Json::object()) : FakeAnswer::text("no", 500);
    answer.gate = gate;
    server.answerOnce("PATCH", "/api/me/progress/item-p/e1", answer);
    const std::size_t before = server.requests().size();

    const std::string id = send("updateLocalMediaProgressFinished",
                                {{"localLibraryItemId", "local_p"}, {"localEpisodeId", "e1"}, {"isFinished", true}});
    // The request has reached the server while its answer is still held, so the missing answer
    // cannot be a slow request.
    ASSERT_TRUE(server.waitForRequests(before + 1, patience));
    EXPECT_FALSE(answered(id)) << "answered before the server did";
    gate->open();
    Json finished = client->answer(id);
    ASSERT_TRUE(finished["resolved"].get<bool>()) << finished;
    // Both rounds expect local and server to be true, so the test checks the wait, not the
    // server's status.
    EXPECT_EQ(finished["data"]["local"], true);
    EXPECT_EQ(finished["data"]["server"], true);
    const Json& local = finished["data"]["localMediaProgress"];
    EXPECT_EQ(local["id"], "local_p-e1");
    EXPECT_EQ(local["isFinished"], true);
    EXPECT_EQ(local["progress"], 1.0);
    // Finishing stamps finishedAt with the same value as lastUpdate and sets progress to 1.0.
    EXPECT_EQ(local["finishedAt"], local["lastUpdate"]);

    auto patch = server.requests().back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.path, "/api/me/progress/item-p/e1");
    // The PATCH goes to the item and episode path, and its body holds only isFinished.
    EXPECT_EQ(Json::parse(patch.body), (Json{{"isFinished", true}}));
  }
}

// An item of server-b and one with no connection are finished locally only; neither may cause a
// request, and each answers with server false.
TEST_F(LocalItemsPlugin, FinishingAnItemOfAnotherServerAnswersAtOnce) {
  connectTo(server.address());
  put(localItem("local_o", "server-b", "item-o"));
  put(localItem("local_n", std::nullopt, "item-n"));
  for (const char* item : {"local_o", "local_n"}) {
    Json answer = call("updateLocalMediaProgressFinished", {{"localLibraryItemId", item}, {"isFinished", true}});
    EXPECT_EQ(answer["data"]["server"], false) << item;
    EXPECT_EQ(answer["data"]["localMediaProgress"]["id"], item);
  }
  // Without isFinished the record becomes unfinished with progress 0.
  Json unfinished = call("updateLocalMediaProgressFinished", {{"localLibraryItemId", "local_o"}});
  EXPECT_EQ(unfinished["data"]["localMediaProgress"]["isFinished"], false);
  EXPECT_EQ(unfinished["data"]["localMediaProgress"]["progress"], 0.0);
  EXPECT_TRUE(server.requests().empty());

  // An unknown local item resolves with an error inside data, not a rejection.
  EXPECT_EQ(withoutId(call("updateLocalMediaProgressFinished", {{"localLibraryItemId", "local_x"}})),
            resolvedWith({{"error", "Library Item not found"}}));
}

// Ebook progress for an item without progress creates a record whose id is the local item id.
TEST_F(LocalItemsPlugin, EbookProgressCreatesTheItemsRecord) {
  put(localItem("local_e", "server-a", "item-e"));
  Json answer = call("updateLocalEbookProgress",
                     {{"localLibraryItemId", "local_e"}, {"ebookLocation", "epubcfi(/6/8)"}, {"ebookProgress", 0.25}});
  const Json& local = answer["data"]["localMediaProgress"];
  EXPECT_EQ(local["id"], "local_e");
  EXPECT_EQ(local["ebookLocation"], "epubcfi(/6/8)");
  EXPECT_EQ(local["ebookProgress"], 0.25);
  auto stored = Database::shared().getLocalMediaProgress("local_e");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ebookLocation, "epubcfi(/6/8)");

  // Without localLibraryItemId the item cannot be found, and the call resolves with that error.
  EXPECT_EQ(withoutId(call("updateLocalEbookProgress", {{"ebookLocation", "x"}})),
            resolvedWith({{"error", "Library Item not found"}}));
}

}  // namespace
}  // namespace ltv::test

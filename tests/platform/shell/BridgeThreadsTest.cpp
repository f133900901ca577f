/*
 * Checks how the bridge uses threads. Calls to one plug-in run in arrival order on a thread that
 * is neither the caller's nor the main thread, and a blocked plug-in does not delay another.
 * runHereIfIdle runs a call on the caller's thread only when the plug-in is idle.
 * answerOutstandingCalls waits for late answers and rejects what is left, and an answer for a
 * departed client goes nowhere. waitForRoom counts each client's unrun calls. pluginWaitingFor
 * provides a plug-in whose "wait" method blocks until a promise is set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/shell/Bridge.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/support/FakeClient.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::shell {
namespace {

// The id and options.n are both n, so call n's answer can be matched by its id.
std::string callText(const std::string& pluginName, const std::string& method, int n) {
  return R"({"id":")" + std::to_string(n) + R"(","plugin":")" + pluginName + R"(","method":")" + method +
         R"(","options":{"n":)" + std::to_string(n) + "}}";
}

// A plug-in whose method "wait" answers once `release` is set.
std::unique_ptr<test::TestPlugin> pluginWaitingFor(std::promise<void>& release, const std::string& name = "Test") {
  auto plugin = std::make_unique<test::TestPlugin>(name);
  // Every call shares the same future, and wait_for with the patience timeout means a test that
  // never releases still ends.
  plugin->addMethod("wait", [released = release.get_future().share()](PluginCall& call) {
    released.wait_for(ltv::test::patience);
    call.resolve();
  });
  return plugin;
}

TEST(BridgeThreadsTest, CallsRunInOrderOnThePluginsOwnThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  bool onMain = false;
  auto plugin = std::make_unique<test::TestPlugin>();
  plugin->addMethod("record", [&](PluginCall& call) {
    std::lock_guard lock(mutex);
    // The number arrives as a double, and the cast turns it back into the sent n.
    order.push_back(static_cast<int>(*call.getDouble("n")));
    threads.push_back(std::this_thread::get_id());
    // Once any call sees the main thread, onMain stays true.
    onMain = onMain || dispatch::MainRunLoop::shared().isMainThread();
    call.resolve();
  });
  Bridge bridge;
  bridge.registerPluginInstance(std::move(plugin));
  auto client = std::make_shared<ltv::test::FakeClient>();
  std::vector<int> expected;
  for (int n = 0; n < 50; ++n) {
    bridge.receive(client, callText("Test", "record", n));
    expected.push_back(n);
  }
  bridge.drain();

  EXPECT_EQ(order, expected);
  EXPECT_FALSE(onMain);
  for (std::thread::id thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
  // One answer for each of the 50 calls.
  EXPECT_EQ(client->messages().size(), 50u);
}

TEST(BridgeThreadsTest, BusyPluginDoesNotHoldUpAnother) {
  std::promise<void> release;
  auto slow = pluginWaitingFor(release, "Slow");
  Bridge bridge;
  bridge.registerPluginInstance(std::move(slow));
  bridge.registerPluginInstance(std::make_unique<test::TestPlugin>("Quick"));
  auto client = std::make_shared<ltv::test::FakeClient>();

  bridge.receive(client, callText("Slow", "wait", 1));
  bridge.receive(client, callText("Quick", "plain", 2));
  // The Quick answer arrives while Slow is still blocked, and waitFor(1) returns exactly that one
  // message.
  EXPECT_EQ(client->waitFor(1), std::vector<std::string>{R"({"id":"2","resolved":true})"});
  release.set_value();
  bridge.drain();
  EXPECT_EQ(client->messages().size(), 2u);
}

// A transport with nothing else to read may let an idle plug-in run the call on its thread; a
// busy plug-in gets it queued, so its calls stay in order and the caller goes on.
TEST(BridgeThreadsTest, ACallHandedOverToRunHereWaitsForABusyPlugin) {
  std::promise<void> release;
  auto plugin = pluginWaitingFor(release);
  std::thread::id ranOn;
  plugin->addMethod("where", [&](PluginCall& call) {
    ranOn = std::this_thread::get_id();
    call.resolve();
  });
  Bridge bridge;
  bridge.registerPluginInstance(std::move(plugin));
  auto client = std::make_shared<ltv::test::FakeClient>();

  // The plug-in is idle, so the call runs on this thread before receive returns, and its answer is
  // already there on the next line.
  bridge.receive(client, callText("Test", "where", 1), Bridge::Handover::runHereIfIdle);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(client->messages().size(), 1u);

  bridge.receive(client, callText("Test", "wait", 2));
  // The plug-in is busy with "wait", so call 3 is queued behind call 2 and receive returns without
  // running it. That is why the count is still 1.
  bridge.receive(client, callText("Test", "where", 3), Bridge::Handover::runHereIfIdle);
  EXPECT_EQ(client->messages().size(), 1u);
  release.set_value();
  EXPECT_EQ(client->waitFor(3).back(), R"({"id":"3","resolved":true})");
  // Call 3 ran on the plug-in's thread, not here.
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// Closing: calls answered later (from a task the handler started) are waited for; one that never
// gets an answer is rejected once the wait is over; each gets exactly one answer.
TEST(BridgeThreadsTest, OutstandingCallsAreAnsweredOnceBeforeClosing) {
  std::promise<void> release;
  auto plugin = std::make_unique<test::TestPlugin>();
  std::vector<std::thread> tasks;
  // The handler returns without answering. A copy of the call is resolved later from another
  // thread, which leaves the call outstanding when the handler returns.
  plugin->addMethod("later", [&, released = release.get_future().share()](PluginCall& call) {
    tasks.emplace_back([call, released]() mutable {
      released.wait_for(ltv::test::patience);
      call.resolve();
    });
  });
  Bridge bridge;
  bridge.registerPluginInstance(std::move(plugin));
  auto client = std::make_shared<ltv::test::FakeClient>();
  bridge.receive(client, callText("Test", "later", 1));
  bridge.receive(client, callText("Test", "plain", 2));
  bridge.drain();
  // The release comes from another thread while answerOutstandingCalls waits, so call 1 is
  // answered in time and 0 calls need rejecting.
  std::thread releaser([&] { release.set_value(); });
  EXPECT_EQ(bridge.answerOutstandingCalls(ltv::test::patience, "closing"), 0u);
  releaser.join();

  bridge.receive(client, callText("Test", "ignore", 3));
  bridge.drain();
  // "ignore" never answers, so after 50 ms it is rejected with "closing", and the count is 1.
  EXPECT_EQ(bridge.answerOutstandingCalls(std::chrono::milliseconds(50), "closing"), 1u);
  for (auto& task : tasks) task.join();

  const auto messages = client->waitFor(3);
  ASSERT_EQ(messages.size(), 3u);
  std::map<std::string, Json> answers;
  for (const auto& text : messages) {
    Json m = Json::parse(text);
    // Answers are keyed by id because they can arrive in any order.
    answers[m["id"]] = m;
  }
  EXPECT_EQ(answers["1"]["resolved"], true);
  EXPECT_EQ(answers["2"]["resolved"], true);
  EXPECT_EQ(answers["3"]["resolved"], false);
  EXPECT_EQ(answers["3"]["error"]["message"], "closing");
  // Every call now has its one answer, so nothing is left to reject.
  EXPECT_EQ(bridge.answerOutstandingCalls(std::chrono::milliseconds(0), "closing"), 0u);
}

TEST(BridgeThreadsTest, AnswerAfterTheClientLeftGoesNowhere) {
  std::promise<void> release;
  auto plugin = pluginWaitingFor(release);
  Bridge bridge;
  bridge.registerPluginInstance(std::move(plugin));
  auto client = std::make_shared<ltv::test::FakeClient>();
  std::weak_ptr<ltv::test::FakeClient> gone = client;
  bridge.receive(client, callText("Test", "wait", 1));
  bridge.disconnect(client);
  client.reset();
  // The weak_ptr expiring shows the bridge kept no strong reference to the client after
  // disconnect, even with a call queued.
  EXPECT_TRUE(gone.expired());  // a queued call does not keep its client alive
  release.set_value();
  // Draining runs the released call through to its answer, which now has no client to go to.
  bridge.drain();
}

TEST(BridgeThreadsTest, RoomIsCountedPerClientUntilItsCallsHaveRun) {
  std::promise<void> release;
  auto plugin = pluginWaitingFor(release);
  Bridge bridge;
  bridge.registerPluginInstance(std::move(plugin));
  auto busy = std::make_shared<ltv::test::FakeClient>();
  auto other = std::make_shared<ltv::test::FakeClient>();
  for (int n = 0; n < 3; ++n) bridge.receive(busy, callText("Test", "wait", n));
  // A call to an unknown plug-in is answered at once, so it never counts toward busy's unrun
  // calls.
  bridge.receive(busy, R"({"id":"x","plugin":"Nope","method":"m"})");  // answered at once: never waits

  std::stop_source never;
  // busy has three unrun calls, so a limit of 4 returns true at once. other has none, so a limit
  // of 1 does too.
  EXPECT_TRUE(bridge.waitForRoom(*busy, 4, never.get_token()));
  EXPECT_TRUE(bridge.waitForRoom(*other, 1, never.get_token()));

  std::stop_source stopping;
  // A limit of 3 with three unrun calls blocks until stop is requested, and then returns false.
  auto stopped = std::async(std::launch::async, [&] { return bridge.waitForRoom(*busy, 3, stopping.get_token()); });
  stopping.request_stop();
  EXPECT_FALSE(stopped.get());

  // A limit of 1 needs all three waits to finish, which the release allows, so this returns true.
  auto roomy = std::async(std::launch::async, [&] { return bridge.waitForRoom(*busy, 1, never.get_token()); });
  release.set_value();
  EXPECT_TRUE(roomy.get());
  // Four answers: the three waits and the refusal for plug-in "Nope".
  EXPECT_EQ(busy->waitFor(4).size(), 4u);
}

}  // namespace
}  // namespace ltv::shell

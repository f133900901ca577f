/*
 * Checks that URLSession data tasks complete on the session's delegate queue for both HTTP and
 * file URLs. An HTTP error page still arrives as a response with its body, and a missing file
 * arrives as an error. Each case waits on its own ResultCollector for one completion, and the
 * shared session must not send an Authorization header to the server.
 */
#include "platform/net/URLSession.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/net/ResultCollector.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::net {
namespace {

using test::FakeAnswer;

// Whether the completion ran on the delegate queue has to be captured inside the handler, because
// isCurrent() only means something on the thread that runs it.
struct Completed {
  HttpResult result;
  bool onSessionQueue = false;
};

TEST(URLSessionTest, DataTasksReadHttpAndFileUrlsOnTheSessionQueue) {
  test::FakeMediaServer server;
  server.answer("GET", "/cover", FakeAnswer::text("<html>missing</html>", 404));
  test::TempDir dir;
  const auto file = dir / "cover.jpg";
  std::ofstream(file) << "image bytes";

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"an error page is data", server.address() + "/cover", "<html>missing</html>"},
      {"a file URL", "file://" + file.string(), "image bytes"},
      {"a missing file", "file://" + (dir / "none.jpg").string(), std::nullopt},
  };
  // A fresh collector per case keeps one case's completion from being counted toward the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ResultCollector<Completed> done;
    URLSession::shared().dataTask(c.url, [&](HttpResult r) {
      done.add({std::move(r), URLSession::shared().delegateQueue().isCurrent()});
    });
    auto all = done.waitFor(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].onSessionQueue);
    if (c.data) {
      ASSERT_TRUE(all[0].result.response);
      EXPECT_EQ(all[0].result.response->body, *c.data);
    } else {
      EXPECT_TRUE(all[0].result.error);
    }
  }
  // The first recorded request is the one for /cover, since the other two cases never reach the
  // server.
  EXPECT_FALSE(server.requests().at(0).header("Authorization"));
}

}  // namespace
}  // namespace ltv::net

/*
 * Serves a temporary web root through WebSocketTransport and checks that GET reaches only files
 * that resolve inside that root, with a content type chosen by extension. Targets that climb out
 * through "..", percent-encoded dots or slashes, an encoded NUL, bad escapes, relative targets and
 * a link pointing outside the root all get 404. The fixture writes every file before it builds the
 * transport, so the transport starts with the tree in place. Further tests cover the Host and
 * method checks, HEAD, the text page served without a root and the refusal of a missing root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/beast/http/verb.hpp>

#include "platform/shell/transports/WebSocketTransport.hpp"
#include "tests/platform/shell/WebClient.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::shell {
namespace {

using boost::beast::http::verb;

// Parent folders are created first, so nested paths like web/sub/index.html can be written; the
// temporary ofstream flushes and closes at the end of the statement.
void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A web root beside a secret that no request may reach, through ".." or a link.
class StaticFilesServingTest : public testing::Test {
 protected:
  StaticFilesServingTest() {
    writeFile(dir / "web/index.html", "<p>home</p>");
    writeFile(dir / "web/app.js", "run()");
    writeFile(dir / "web/style.css", "p{}");
    writeFile(dir / "web/data.json", "{}");
    writeFile(dir / "web/icon.svg", "<svg/>");
    writeFile(dir / "web/sub/index.html", "<p>sub</p>");
    writeFile(dir / "secret.txt", "secret");
    // leak.txt points outside the root and alias.js points inside it; the table expects the first
    // to get 404 and the second to be served.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "web/leak.txt");
    std::filesystem::create_symlink(dir / "web/app.js", dir / "web/alias.js");
    // Port 0 lets the system choose a free port, which the tests read back through port().
    transport = std::make_unique<WebSocketTransport>(
        bridge, WebSocketTransport::Options{.listen = "127.0.0.1:0", .webRoot = dir / "web"});
  }

  // Members are destroyed in reverse order: the transport goes first, then the bridge it was
  // given, then the folder it serves.
  ltv::test::TempDir dir;
  Bridge bridge;
  std::unique_ptr<WebSocketTransport> transport;
};

TEST_F(StaticFilesServingTest, ServesFilesInsideTheRootOnly) {
  struct Case {
    const char* target;
    int status;
    const char* contentType;
    const char* body;
  };
  // Query strings and fragments are ignored when a file is chosen, "%75" decodes to "u" so
  // "/s%75b" reaches "/sub", and a folder target serves its index.html.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>home</p>"},
      {"/#token=abc", 200, "text/html; charset=utf-8", "<p>home</p>"},
      {"/app.js?v=2", 200, "text/javascript; charset=utf-8", "run()"},
      {"/style.css", 200, "text/css; charset=utf-8", "p{}"},
      {"/data.json", 200, "application/json", "{}"},
      {"/icon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/s%75b/index.html", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/alias.js", 200, "text/javascript; charset=utf-8", "run()"},
      {"/missing.js", 404, nullptr, nullptr},
      {"/../secret.txt", 404, nullptr, nullptr},
      {"/sub/../../secret.txt", 404, nullptr, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/sub/%2E%2E%2F%2e%2e%2fsecret.txt", 404, nullptr, nullptr},
      {"/.%2e/secret.txt", 404, nullptr, nullptr},
      {"/leak.txt", 404, nullptr, nullptr},
      {"/app.js%00.html", 404, nullptr, nullptr},
      {"/bad%zz", 404, nullptr, nullptr},
      {"relative.js", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::HttpReply reply = test::WebClient(transport->port()).request(verb::get, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.contentType, c.contentType);
      EXPECT_EQ(reply.body, c.body);
    }
    // Checked for every status: no answer may ever carry the secret file's text.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
}

TEST_F(StaticFilesServingTest, RefusesOtherHostsAndMethods) {
  test::WebClient client(transport->port());
  // A Host that does not name this server gets 403, while localhost with the right port is
  // accepted.
  EXPECT_EQ(client.request(verb::get, "/", "evil.example").status, 403);
  EXPECT_EQ(client.request(verb::get, "/", "localhost:" + std::to_string(transport->port())).status, 200);
  EXPECT_EQ(client.request(verb::post, "/").status, 405);
  test::HttpReply head = client.request(verb::head, "/app.js");
  EXPECT_EQ(head.status, 200);
  // HEAD gets 200 with no body; WebClient tells its parser not to expect one.
  EXPECT_EQ(head.body, "");
}

TEST(StaticFilesWithoutRootTest, AnswersATextPageOnTheRootOnly) {
  Bridge bridge;
  // Default options give no web root.
  WebSocketTransport transport(bridge, WebSocketTransport::Options{});
  test::WebClient client(transport.port());
  test::HttpReply home = client.request(verb::get, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.contentType, "text/plain; charset=utf-8");
  // Without a root, only "/" is answered; other paths get 404.
  EXPECT_EQ(client.request(verb::get, "/index.html").status, 404);
}

TEST(StaticFilesWithoutRootTest, WebRootMustBeAFolder) {
  Bridge bridge;
  ltv::test::TempDir dir;
  // A webRoot that does not exist makes the constructor throw.
  EXPECT_THROW(WebSocketTransport(bridge, WebSocketTransport::Options{.webRoot = dir / "absent"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace ltv::shell

/*
 * Serves the bridge over HTTP and WebSocket from one io_context run on four threads. The
 * constructor binds and listens synchronously, so a bad address or a taken port throws before any
 * thread starts. It then queues the first accept and starts the threads. Accepting runs on one
 * strand: each accepted socket gets a strand of its own and is handed to an HttpSession together
 * with the shared ServerContext, which holds the launch token and the allowed hosts and origins.
 * stop() clears sending and posts the closing of the acceptor and of every connection to the
 * accept strand. It then joins the threads, whose io.run() returns once no work is left.
 */
#include "platform/shell/transports/WebSocketTransport.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/dispatch/Mutex.hpp"
#include "platform/shell/transports/HttpSession.hpp"
#include "platform/shell/transports/LaunchToken.hpp"
#include "platform/shell/transports/ListenAddress.hpp"
#include "platform/shell/transports/ServerContext.hpp"

namespace ltv::shell {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each connection's handlers run in order on a strand of their own; sending large answers to
// many clients goes on side by side.
constexpr int serverThreads = 4;
// The pause after a failed accept doubles from here and is capped at longestAcceptPause: 10, 20,
// 40, 80, 160, 320, 640, then 1000 ms for as long as the failures last.
constexpr auto firstAcceptPause = std::chrono::milliseconds(10);
constexpr auto longestAcceptPause = std::chrono::seconds(1);

}  // namespace

// The server threads and handlers capture a raw pointer to this state, so it must outlive them;
// stop() joins every thread before the transport lets the state go.
struct WebSocketTransport::State {
  asio::io_context io{serverThreads};
  // The acceptor, its retry timer and stop()'s closing all run on this strand, so they never touch
  // the acceptor at the same time.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptRetry{acceptStrand};
  asio::steady_timer::duration acceptPause{};  // zero while accepting works
  std::shared_ptr<ServerContext> context;
  std::string host;  // as written in URLs: "127.0.0.1", "[::1]"
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  // Re-arms itself after each accepted connection, and after each pause that follows a failure, so
  // exactly one accept is pending until the acceptor closes.
  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code error, tcp::socket socket) {
      // Once stop() has closed the acceptor, the pending handler ends here without re-arming,
      // which lets io.run() run out of work.
      if (!acceptor.is_open()) return;
      if (!error) {
        if (acceptPause != asio::steady_timer::duration::zero()) {
          context->diagnose("accepting connections again");
          acceptPause = {};
        }
        std::make_shared<HttpSession>(std::move(socket), context)->run();
        accept();
        return;
      }
      // Out of descriptors (or memory) the next accept fails at once as well: pause, growing
      // the pause while it lasts, and say so once.
      if (acceptPause == asio::steady_timer::duration::zero()) {
        context->diagnose("could not accept a connection: " + error.message() + "; retrying with a pause");
        acceptPause = firstAcceptPause;
      } else {
        acceptPause = std::min<asio::steady_timer::duration>(acceptPause * 2, longestAcceptPause);
      }
      acceptRetry.expires_after(acceptPause);
      // A cancel from stop() arrives as an error, and a closed acceptor is checked as well, so the
      // loop is not restarted after stopping.
      acceptRetry.async_wait([this](boost::system::error_code cancelled) {
        if (!cancelled && acceptor.is_open()) accept();
      });
    });
  }

  // io.run() returns normally only when no work remains. After an exception it is entered again,
  // so the other connections keep being served.
  void serve() {
    // A handler that throws must not end the server.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& failure) {
        context->diagnose(std::string("web server handler failed: ") + failure.what());
      }
    }
  }
};

WebSocketTransport::WebSocketTransport(Bridge& bridge, Options options) : state_(std::make_unique<State>()) {
  // Throws for a bad or non-loopback address, as the header states, before anything is opened.
  ListenAddress listen = parseListenAddress(options.listen);
  std::optional<StaticFiles> files;
  if (options.webRoot) files.emplace(*options.webRoot);

  tcp::endpoint endpoint(listen.address, listen.port);
  try {
    state_->acceptor.open(endpoint.protocol());
    // Lets the port be bound again at once after an earlier listener on it has closed.
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen(asio::socket_base::max_listen_connections);
    // With port 0 in the listen address, the system picks the port and this reads it back.
    state_->port = state_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& failure) {
    // Boost's error is rethrown as std::system_error, keeping its code and naming the address that
    // was asked for.
    throw std::system_error(failure.code(), "could not listen on " + options.listen);
  }

  const std::string address = listen.address.to_string();
  // An IPv6 address is bracketed for URLs and Host values, e.g. ::1 becomes [::1].
  state_->host = listen.address.is_v6() ? "[" + address + "]" : address;
  const std::string port = std::to_string(state_->port);

  state_->context =
      std::make_shared<ServerContext>(bridge, makeLaunchToken(), std::move(files), std::move(options.onClientsChanged),
                                      std::move(options.onDiagnostic));
  state_->context->allowedHosts = {state_->host + ":" + port, "localhost:" + port};
  state_->context->maxUnsentBytes = options.maxUnsentBytes;
  state_->context->allowedOrigins = {"http://" + state_->host + ":" + port, "http://localhost:" + port};

  // Queued before the threads exist, so io.run() has work as soon as they start.
  state_->accept();
  for (int i = 0; i < serverThreads; ++i) state_->threads.emplace_back([state = state_.get()] { state->serve(); });
}

WebSocketTransport::~WebSocketTransport() { stop(); }

void WebSocketTransport::stop() {
  // The threads are cleared at the end, so a second call, such as the destructor's after an
  // explicit stop(), returns here.
  if (state_->threads.empty()) return;
  {
    // Cleared under the context's send mutex, before the close is posted.
    dispatch::Lock lock(state_->context->sendMutex);
    state_->context->sending = false;
  }
  // Posted rather than done here, because the acceptor and its timer belong to the accept strand.
  asio::post(state_->acceptStrand, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->acceptRetry.cancel();
    state->context->closeAll();
  });
  for (auto& thread : state_->threads) thread.join();
  state_->threads.clear();
}

std::uint16_t WebSocketTransport::port() const { return state_->port; }

const std::string& WebSocketTransport::token() const { return state_->context->token; }

std::string WebSocketTransport::url() const {
  return "http://" + state_->host + ":" + std::to_string(state_->port) + "/#token=" + token();
}

}  // namespace ltv::shell

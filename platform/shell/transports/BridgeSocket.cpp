#include "platform/shell/transports/BridgeSocket.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/dispatch/Mutex.hpp"
#include "platform/foundation/Memory.hpp"

namespace ltv::shell {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t maxMessageBytes = 64 * 1024 * 1024;
// How long a client closed for not reading gets to take the close before its socket goes.
constexpr auto closeGrace = std::chrono::seconds(20);

}  // namespace

// What the bridge sees of the connection. Holds it weakly: the bridge may answer after it closed.
class BridgeSocket::Peer final : public Client {
 public:
  Peer(std::weak_ptr<BridgeSocket> socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)), context_(std::move(context)) {}

  void send(std::string message) override {
    dispatch::Lock lock(context_->sendMutex);
    if (!context_->sending) return;
    if (auto socket = socket_.lock()) {
      boost::asio::post(socket->socket_.get_executor(),
                        [socket, message = std::move(message)]() mutable { socket->enqueue(std::move(message)); });
    }
  }

 private:
  std::weak_ptr<BridgeSocket> socket_;
  std::shared_ptr<ServerContext> context_;
};

BridgeSocket::BridgeSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : socket_(std::move(socket)), closeDeadline_(socket_.get_executor()), context_(std::move(context)) {}

void BridgeSocket::run(beast::http::request<beast::http::empty_body> upgrade) {
  beast::get_lowest_layer(socket_).expires_never();
  // Answers go out whole at once; waiting to coalesce them only adds the peer's delayed ACK.
  beast::error_code ignored;
  beast::get_lowest_layer(socket_).socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket_.read_message_max(maxMessageBytes);
  std::weak_ptr<BridgeSocket> weak = weak_from_this();
  context_->addCloser(this, [weak] {
    if (auto socket = weak.lock()) {
      boost::asio::post(socket->socket_.get_executor(), [socket] { socket->close(); });
    }
  });
  socket_.async_accept(upgrade, beast::bind_front_handler(&BridgeSocket::onAccept, shared_from_this()));
}

void BridgeSocket::onAccept(beast::error_code error) {
  if (error) {
    finish();
    return;
  }
  peer_ = std::make_shared<Peer>(weak_from_this(), context_);
  joined_ = true;
  context_->bridge.connect(peer_);
  context_->bridgeClientJoined();
  read();
}

void BridgeSocket::read() {
  socket_.async_read(buffer_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void BridgeSocket::onRead(beast::error_code error) {
  if (error) {
    finish();
    return;
  }
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // Reading goes on while closing, since the peer's close frame comes that way.
  if (!closing_) context_->bridge.receive(peer_, message);
  read();
}

void BridgeSocket::enqueue(std::string message) {
  if (finished_ || closing_) return;
  unsentBytes_ += message.size();
  outgoing_.push_back(std::move(message));
  if (unsentBytes_ > context_->maxUnsentBytes) {
    closeUnread();
    return;
  }
  if (outgoing_.size() == 1) writeNext();
}

void BridgeSocket::closeUnread() {
  context_->diagnose("closed a WebSocket client that left " + std::to_string(unsentBytes_) +
                     " bytes unread (more than " + std::to_string(context_->maxUnsentBytes) + ")");
  closing_ = true;
  // The front message is being written when others wait behind it, and a write cannot be
  // taken back halfway: only that one stays.
  outgoing_.resize(outgoing_.size() > 1 ? 1 : 0);
  unsentBytes_ = outgoing_.empty() ? 0 : outgoing_.front().size();
  releaseFreedMemorySoon();
  socket_.async_close(websocket::close_reason(websocket::close_code::policy_error, "too much left unread"),
                      [self = shared_from_this()](beast::error_code) { self->close(); });
  // The close frame waits behind the message being written; a peer that never reads gets no
  // more than the grace.
  closeDeadline_.expires_after(closeGrace);
  closeDeadline_.async_wait([self = shared_from_this()](beast::error_code cancelled) {
    if (!cancelled) self->close();
  });
}

void BridgeSocket::writeNext() {
  socket_.text(true);
  socket_.async_write(boost::asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) { self->onWrite(error); });
}

void BridgeSocket::onWrite(beast::error_code error) {
  if (error) {
    // The read that is pending fails as well and ends the connection.
    outgoing_.clear();
    return;
  }
  const std::size_t written = outgoing_.front().size();
  outgoing_.pop_front();
  unsentBytes_ -= written;
  if (closing_) return;
  if (!outgoing_.empty() && !finished_) {
    writeNext();
  } else if (written >= worthReleasingBytes) {
    releaseFreedMemorySoon();
  }
}

void BridgeSocket::close() {
  closeDeadline_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(socket_).socket().close(ignored);
}

void BridgeSocket::finish() {
  if (finished_) return;
  finished_ = true;
  context_->removeCloser(this);
  if (!joined_) return;
  context_->bridge.disconnect(peer_);
  context_->bridgeClientLeft();
}

}  // namespace ltv::shell

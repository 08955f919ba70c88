/*
 * Implements the port connections behind a circle. BaseConnection keeps the port description, the
 * read and write streams and a closed flag under mu_. It hands out shared_ptr copies, so a stream
 * that is being read stays alive even after it is replaced. Each Connect opens its own kind of
 * transport and installs the streams: a serial device, a dialed TCP socket, a listener whose
 * worker installs each accepted socket, or a UDP write socket plus a UDP read socket filtered to
 * the converter's host. Close marks the connection closed, wakes AwaitReadConnection waiters, and
 * closes streams outside the lock.
 */
#include "converter/connections.h"

#include <algorithm>
#include <latch>
#include <mutex>

#include "converter/circle.h"
#include "recovery/recovery.h"
#include "serial/serial.h"

namespace velmor::converter {
namespace {

using verrors::VelmorError;

// A serial device as a stream: reads wait for the device's own time-out.
class SerialStream : public Stream {
 public:
  IOResult Read(std::span<std::uint8_t> buffer) override {
    auto r = port_.Read(buffer);
    // The timeout flag is derived from the serial error, so a device time-out is reported as quiet
    // rather than as a fault.
    return {r.count, r.err, serial::IsTimeout(r.err)};
  }
  IOResult Write(std::span<const std::uint8_t> data) override {
    auto r = port_.Write(data);
    return {r.count, r.err, false};
  }
  verrors::Error Close() override { return port_.Close(); }
  bool WithHandles(const std::function<void(WaitHandles)>& use) const override {
    return port_.WithHandles([&](int device, int closing) { use({device, closing}); });
  }
  serial::Port& port() { return port_; }

 private:
  serial::Port port_;
};

// How long a "tcp-server" connect may take: the port's time-out, at least 3 s,
// so that one unreachable converter cannot stall the start of every circle.
std::chrono::milliseconds DialTimeout(util::Duration port_timeout) {
  // Take a port time-out of 500 ms: IOTimeout leaves it at 500 ms, and the max with 3 s gives 3 s.
  // A 10 s time-out gives 10 s. Zero stays zero in IOTimeout and so also gives 3 s. Two hours are
  // clamped to 1 h.
  return std::max<std::chrono::milliseconds>(
      std::chrono::seconds(3),
      std::chrono::ceil<std::chrono::milliseconds>(IOTimeout(port_timeout)));
}

}  // namespace

// --- BaseConnection --------------------------------------------------------

CirclePort BaseConnection::CirclePort() const {
  std::shared_lock lock(mu_);
  return circle_port_;
}

std::shared_ptr<Stream> BaseConnection::ReadConnection() const {
  std::shared_lock lock(mu_);
  return read_conn_;
}

std::shared_ptr<Stream> BaseConnection::WriteConnection() const {
  std::shared_lock lock(mu_);
  return write_conn_;
}

std::shared_ptr<Stream> BaseConnection::AwaitReadConnection(util::Duration limit) const {
  std::unique_lock lock(mu_);
  // This returns early once a read stream is installed or Close has run. If the limit passes
  // first, it returns whatever is stored, which may be null.
  changed_.wait_for(lock, limit, [&] { return read_conn_ != nullptr || closed_; });
  return read_conn_;
}

void BaseConnection::SetReadConnection(std::shared_ptr<Stream> stream) {
  {
    std::unique_lock lock(mu_);
    read_conn_ = std::move(stream);
  }
  // Waiters are notified after the lock is released, so they can take it at once.
  changed_.notify_all();
}

void BaseConnection::SetWriteConnection(std::shared_ptr<Stream> stream) {
  std::unique_lock lock(mu_);
  // Nothing waits on the write stream, so no notify is needed here.
  write_conn_ = std::move(stream);
}

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> BaseConnection::SetStreams(
    std::shared_ptr<Stream> s) {
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> old;
  {
    std::unique_lock lock(mu_);
    // The replaced streams are moved out and returned, so the caller can close them without
    // holding mu_.
    old = std::make_pair(std::move(read_conn_), std::move(write_conn_));
    // The same object becomes both the read and the write stream.
    read_conn_ = s;
    write_conn_ = std::move(s);
  }
  changed_.notify_all();
  return old;
}

void BaseConnection::Close() {
  std::shared_ptr<Stream> r, w;
  {
    std::unique_lock lock(mu_);
    r = read_conn_;
    w = write_conn_;
    // Setting closed_ lets AwaitReadConnection return even when no stream ever arrives.
    closed_ = true;
  }
  changed_.notify_all();
  // Closing wakes a read or write in progress, which holds the stream too;
  // the lock is not held meanwhile.
  if (w) w->Close();
  // When read and write share one object, it is closed only once.
  if (r && r != w) r->Close();
}

// --- "com-port" -----------------------------------------------------------

RS485Connection::RS485Connection(converter::CirclePort port) : BaseConnection(std::move(port)) {
  // A missing serial configuration is created, then filled from the port. The time-out is clamped,
  // so 5 ms becomes 10 ms.
  if (!circle_port_.Config) circle_port_.Config.emplace();
  circle_port_.Config->Address = circle_port_.Addr;
  circle_port_.Config->Timeout = IOTimeout(circle_port_.Timeout);
}

verrors::Error RS485Connection::Connect(Circle& circle) {
  return circle.PanicHandler([&]() -> verrors::Error {
    const converter::CirclePort port = CirclePort();
    // A port of role none opens nothing and counts as success.
    if (port.Type == PortType::kNone) return {};
    auto stream = std::make_shared<SerialStream>();
    if (auto err = stream->port().Open(*port.Config)) {
      return VelmorError::New(circle.Fields())
          .Type(verrors::kConnectionFailed)
          .Messagef("unable to connect to serial port %s: %s", port.Addr, err);
    }
    // One serial stream serves both reading and writing.
    SetStreams(stream);
    return {};
  });
}

// --- "tcp-server" ---------------------------------------------------------

verrors::Error TCPServerConnection::Connect(Circle& circle) {
  const converter::CirclePort port = CirclePort();
  if (port.Type == PortType::kNone) return {};
  auto addr = detail::Resolve(port.Addr, SOCK_STREAM);
  if (!addr) {
    return VelmorError::New(circle.Fields())
        .Type(verrors::kNetworkFailed)
        .Messagef("unable to resolve TCP address (%s): %s", port.Addr, addr.error());
  }
  // The dial is bounded by DialTimeout, never less than 3 s.
  auto stream = detail::DialTCP(*addr, DialTimeout(port.Timeout));
  if (!stream) {
    return VelmorError::New(circle.Fields())
        .Type(verrors::kConnectionFailed)
        .Messagef("unable to dial TCP address (%s): %s", addr->String(), stream.error());
  }
  SetStreams(*stream);
  return {};
}

// --- "tcp-client" ---------------------------------------------------------

TCPClientConnection::~TCPClientConnection() {
  // Closing the listener lets the accept worker's loop, which checks Closed, end.
  if (l_) l_->Close();
}

verrors::Error TCPClientConnection::Connect(Circle& circle) {
  const converter::CirclePort port = CirclePort();
  if (port.Type == PortType::kNone) return {};
  auto addr = detail::Resolve(port.Addr, SOCK_STREAM, /*listen=*/true);
  if (!addr) {
    return VelmorError::New(circle.Fields())
        .Type(verrors::kNetworkFailed)
        .Messagef("unable to resolve TCP address (%s): %s", port.Addr, addr.error());
  }
  auto listener = detail::Listener::ListenTCP(*addr);
  if (!listener) {
    return VelmorError::New(circle.Fields())
        .Type(verrors::kListenFailed)
        .Messagef("unable to listen TCP address (%s): %s", port.Addr, listener.error());
  }
  // The listener is stored in l_ so that Close and the destructor can reach it. The worker gets
  // its own shared_ptr to it.
  std::shared_ptr<detail::Listener> l = std::move(*listener);
  {
    std::unique_lock lock(mu_);
    l_ = l;
  }
  // Connect returns only after the worker has started. running lives on Connect's stack, so the
  // worker must count it down before anything else and never touch it afterwards.
  std::latch running(1);
  recovery::Go(recovery::Guard::kRestart, "circle-accept",
               [self = weak_from_this(), l, cnv = circle.weak_from_this(), &running] {
                 running.count_down();
                 AcceptWorker(self, l, cnv);
               });
  running.wait();
  return {};
}

void TCPClientConnection::AcceptWorker(std::weak_ptr<TCPClientConnection> self,
                                       std::shared_ptr<detail::Listener> l,
                                       std::weak_ptr<Circle> circle) {
  // A failure that persists (out of descriptors, say) is retried, and
  // reported, at a falling rate: down to once a second.
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  // After repeated failures the pause doubles: 10, 20, 40, and so on up to 640 ms, then stays at
  // 1000 ms.
  std::chrono::milliseconds pause = kFirstPause;
  while (!l->Closed()) {
    auto conn = l->Accept();
    if (!conn) {
      // A failure caused by closing the listener ends the worker without an error report.
      if (l->Closed()) break;
      if (auto c = circle.lock()) {
        c->SendError(VelmorError::New(c->Fields())
                         .Type(verrors::kConnectionFailed)
                         .Messagef("unable to accept incoming TCP connection (%s): %s",
                                   l->LocalAddr(), conn.error()));
      }
      l->PauseUnlessClosed(pause);
      pause = std::min(2 * pause, kLongestPause);
      continue;
    }
    // A successful accept resets the back-off.
    pause = kFirstPause;
    // A null connection with no error means the listener was closed.
    if (!*conn) break;  // listener closed
    auto me = self.lock();
    // The connection object is gone, so the accepted socket has no owner and is closed here.
    if (!me) {
      (*conn)->Close();
      break;
    }
    // The converter reconnected: the earlier connection is dead or stale.
    auto [old_read, old_write] = me->SetStreams(*conn);
    // Closing the replaced streams wakes any read or write still blocked on them.
    if (old_write) old_write->Close();
    if (old_read && old_read != old_write) old_read->Close();
    // Close shuts the listener before the streams: a connection installed
    // after that would be left open, so close it here.
    if (l->Closed()) {
      (*conn)->Close();
      break;
    }
  }
}

void TCPClientConnection::Close() {
  std::shared_ptr<detail::Listener> l;
  {
    std::unique_lock lock(mu_);
    l = l_;
  }
  // The listener first, so that no connection is accepted after the streams
  // are closed.
  if (l) l->Close();
  // The streams are closed after the listener.
  BaseConnection::Close();
}

// --- "udp" ----------------------------------------------------------------

verrors::Error UDPConnection::Connect(Circle& circle) {
  return circle.PanicHandler([&]() -> verrors::Error {
    const converter::CirclePort port = CirclePort();
    // The write and read halves are set up separately according to the port type. A type that is
    // both gets both streams.
    if (IsWritePort(port.Type)) {
      auto addr = detail::Resolve(port.Addr, SOCK_DGRAM);
      if (!addr) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kResolveFailed)
            .Messagef("unable to resolve UDP address for write: %s", addr.error());
      }
      auto stream = detail::DialUDP(*addr);
      if (!stream) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kConnectionFailed)
            .Messagef("unable to dial to UDP address: %s", stream.error());
      }
      // Only the write stream is set. The read stream comes from the block below or stays null.
      SetWriteConnection(*stream);
    }
    if (IsReadPort(port.Type)) {
      auto hp = detail::SplitHostPort(port.Addr);
      if (!hp) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kNetworkFailed)
            .Messagef("unable to split UDP address to host and port: %s", hp.error());
      }
      // Replies are taken only from the converter's host.
      auto converter = detail::Resolve(port.Addr, SOCK_DGRAM);
      if (!converter) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kResolveFailed)
            .Messagef("unable to resolve UDP address: %s", converter.error());
      }
      const std::string local = ":" + hp->port;
      auto addr = detail::Resolve(local, SOCK_DGRAM, /*listen=*/true);
      if (!addr) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kResolveFailed)
            .Messagef("unable to resolve UDP address: %s", addr.error());
      }
      auto stream = detail::ListenUDP(*addr);
      if (!stream) {
        return VelmorError::New(circle.Fields())
            .Type(verrors::kConnectionFailed)
            .Messagef("unable to listen UDP port (%s): %s", local, stream.error());
      }
      (*stream)->AcceptOnlyFrom(*converter);
      // SetReadConnection also wakes AwaitReadConnection waiters.
      SetReadConnection(*stream);
    }
    return {};
  });
}

}  // namespace velmor::converter

/*
 * Validates a circle's ports and then swaps the circle into the live scheme and the database, or
 * removes it from both. UpdateCircle runs CheckPorts first. For networked circle types, CheckPorts
 * parses each port's host and passes it to the caller's HostCheck. UpdateCircle and DeleteCircle
 * then take the same per-ID turn from one process-wide CircleTurns, so changes to one ID run
 * strictly one after another. CheckConverterWebPage is a self-contained GET "/" on port 80, run on
 * its own io_context.
 */
#include "processors/api/circle_update.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "logging/registry.h"
#include "processors/api/circle_lookup.h"
#include "processors/api/page_excerpt.h"
#include "processors/circles/circles.h"

namespace velmor::processors::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// This default is applied only when the stored circle's device limit is 0.
constexpr std::uint8_t kDefaultMaxDevices = 254;

verrors::Error PortError(const types::Circle& circle, std::string message) {
  return verrors::VelmorError::New(circle)
      .Type(verrors::kWrongCirclePortType)
      .Message(std::move(message));
}

// Only these circle types carry host:port addresses. Every other type skips the host parse and the
// reachability check.
bool Networked(std::string_view type) {
  return type == "tcp-client" || type == "tcp-server" || type == "udp";
}

// "host:port" with both parts present ("[v6]:port" too); the host, or nothing.
std::optional<std::string> HostOf(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.front() == '[') {
    // The size test rejects empty brackets, as in "[]:80".
    if (host.back() != ']' || host.size() < 3) return std::nullopt;
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) return std::nullopt;  // IPv6 without brackets
  return host;
}

// Stops at the first bad port, numbered from 1 in the message. A missing port, or one with no
// address whose type is not kNone, fails for every circle type.
verrors::Error CheckPorts(const types::Circle& circle, const HostCheck& check) {
  const auto ports = circle.Ports();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& port = ports[i];
    const int number = static_cast<int>(i) + 1;
    if (!port || (port->Addr.empty() && port->Type != converter::PortType::kNone)) {
      return PortError(circle, util::Sprintf("Port %d not found", number));
    }
    if (!Networked(circle.Type())) continue;
    const auto host = HostOf(port->Addr);
    if (!host) {
      return PortError(
          circle,
          util::Sprintf("Port addr is not IP address with port as (ip:port) %s", port->Addr));
    }
    logging::Main().WithField("host", *host).Infof("Check ICMP ping to addr %s", *host);
    // The check's own error is only logged. The caller receives a fixed message that names the
    // host.
    if (auto err = check(*host)) {
      auto e = verrors::VelmorError::New(circle)
                   .Type(verrors::kWrongCirclePortType)
                   .Messagef("Port addr is not responding by HTTP %s", *host);
      logging::Main()
          .WithError(err)
          .WithFields(circle.LogFields())
          .Warn("Converter web page check failed");
      return e;
    }
  }
  return {};
}

// Changes of one circle (create, replace, delete) run one at a time: two
// replacements at once would each close the old circle and leave the other's
// new one running outside the scheme. Held across the change's database
// write, which only the requests for that same circle wait on.
class CircleTurns {
 public:
  // Holds one circle ID busy for as long as the Turn lives. Destroying it removes the ID and wakes
  // all waiters, and each waiter rechecks its own ID.
  class Turn {
   public:
    Turn(CircleTurns& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        std::lock_guard lock(owner_.mu_);
        owner_.busy_.erase(id_);
      }
      // Waiters for other IDs also wake here, find their ID still busy and go back to waiting.
      owner_.freed_.notify_all();
    }

   private:
    CircleTurns& owner_;
    std::string id_;
  };

  // Blocks only while another Turn holds this same ID, so different circles never wait on each
  // other. The caller must keep the returned pointer for the whole change.
  std::unique_ptr<Turn> Take(const std::string& id) {
    std::unique_lock lock(mu_);
    // The predicate form also covers spurious wakeups.
    freed_.wait(lock, [&] { return !busy_.contains(id); });
    busy_.insert(id);
    return std::make_unique<Turn>(*this, id);
  }

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

CircleTurns& Turns() {
  // A function-local static gives one set of turns for the process, built on first use with
  // thread-safe initialisation.
  static CircleTurns turns;
  return turns;
}

}  // namespace

verrors::Error CheckConverterWebPage(const std::string& host, std::chrono::milliseconds limit) {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string url = "http://" + (v6 ? "[" + host + "]" : host);
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  // The request is HTTP/1.1. "Connection: close" lets the server end the body by closing the
  // connection, which is why end_of_stream is accepted below.
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  req.set(http::field::host, v6 ? "[" + host + "]" : host);
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body is capped at 1 MiB (1 << 20 = 1048576 bytes); a larger body makes the read fail.
  parser.body_limit(1 << 20);
  // This is a fallback value. Every handler path below overwrites it, with either an error or
  // success.
  verrors::Error result =
      verrors::Error::Errorf("unable to do HTTP request on %s: %s", url, "timed out");
  // The deadline is set once on the stream, so connect, write and both reads share one budget
  // rather than each getting `limit`.
  stream.expires_after(limit);
  // The port is always 80, whatever port the circle's address names.
  resolver.async_resolve(host, "80", [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec)
      return void(result = verrors::Error::Errorf("unable to do HTTP request on %s: %s", url,
                                                  ec.message()));
    stream.async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec)
        return void(result = verrors::Error::Errorf("unable to do HTTP request on %s: %s", url,
                                                    ec.message()));
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec)
          return void(result = verrors::Error::Errorf("unable to do HTTP request on %s: %s", url,
                                                      ec.message()));
        // The header and the body are read into the same parser and buffer, so the body read
        // continues where the header read stopped.
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          if (ec)
            return void(result = verrors::Error::Errorf("unable to do HTTP request on %s: %s", url,
                                                        ec.message()));
          http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec && ec != http::error::end_of_stream) {
              return void(result = verrors::Error::Errorf("unable to read body from addr %s", url));
            }
            const auto& res = parser.get();
            // Any status other than 200 fails, redirects included. The message carries an excerpt
            // of the body.
            if (res.result_int() != 200) {
              return void(result = verrors::Error::Errorf(
                              "wrong status code from HTTP request on %s, %d: %s", url,
                              res.result_int(), PageExcerpt(res.body())));
            }
            result = {};
          });
        });
      });
    });
  });
  // Blocks until the whole chain has finished. The handlers capture locals by reference, and this
  // is sound only because all of them have run before return.
  ioc.run();
  return result;
}

verrors::Error UpdateCircle(types::model::DataModel& model,
                            const std::shared_ptr<types::DevicesScheme>& scheme,
                            const std::shared_ptr<types::Circle>& circle, const HostCheck& check) {
  logging::Main()
      .WithFields(circle->LogFields())
      .WithField("begin_time", util::Time::Now().Format())
      .Info("Begin update circle");
  // The port check runs before the turn is taken, so a slow reachability probe does not hold up
  // other requests for the same ID.
  if (auto err = CheckPorts(*circle, check)) return err;
  if (!scheme) {
    return verrors::VelmorError::New().Type(verrors::kDeviceNotFound).Message("scheme not found");
  }
  // The turn is held until return. It covers closing the old circle, the database write, adding
  // the new circle to the scheme and starting it.
  const auto turn = Turns().Take(circle->ID());
  // The new circle takes over the old one's enabled state. The result of Enable is discarded.
  if (auto old = scheme->GetCircle(circle->ID())) {
    if (old->IsEnabled()) {
      (void)circle->Enable();
    } else {
      circle->Disable();
    }
    old->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // For example, a circle stored with MaxDevicesCount 0 is saved and started with 254.
  if (circle->MaxDevicesCount() == 0) circle->SetMaxDevicesCount(kDefaultMaxDevices);
  if (auto err = model.PutCircle(*circle)) return err;
  logging::Main().WithFields(circle->LogFields()).Debug("Put circle to database successful");
  if (const auto replaced = scheme->AddCircle(circle))
    replaced->Close();  // closing twice is harmless
  // Started as at boot: a converter that is not there yet gets the reconnect
  // loop, and the circle's status says why it is not connected.
  circles::Start(circle);
  logging::Main().WithFields(circle->LogFields()).Info("Initialize circle information successful");
  return {};
}

verrors::Error DeleteCircle(types::model::DataModel& model,
                            const std::shared_ptr<types::DevicesScheme>& scheme,
                            std::string_view circle_id) {
  // The turn is taken before the lookup, so a concurrent UpdateCircle of the same ID finishes
  // first and the delete acts on its result.
  const auto turn = Turns().Take(std::string(circle_id));
  auto circle = GetCircle(scheme.get(), circle_id);
  if (!circle) return circle.error();
  (*circle)->Disable();
  (*circle)->Close();
  // GetCircle fails on a null scheme, so `scheme` is non-null here. The circle leaves the scheme
  // before the database delete, whose error is then returned.
  scheme->DelCircle(*circle);
  return model.DelCircle(**circle);
}

}  // namespace velmor::processors::api

#include "frontend/web/web_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "board/core/time_units.h"
#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/outputs/render.h"
#include "frontend/outputs/txlog.h"
#include "frontend/run/pin_drive.h"
#include "frontend/text.h"
#include "frontend/web/assets.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRequestTime = std::chrono::seconds(5);  // a request must arrive whole by then
// A page that has taken no message for this long does not read: it goes.
constexpr auto kWriteTime = std::chrono::seconds(15);
constexpr int kSendBuffer = 16 * 1024;                 // what the system holds for a page
constexpr auto kTick = std::chrono::milliseconds(25);  // how often the run's frame is looked at
constexpr std::size_t kMaxQueued = 4;                  // messages held for a slow client
constexpr double kMaxFaultSeconds = 100'000;           // a fault window from the page
constexpr double kMaxPressSeconds = 100'000;           // a press from the page
// A page sends at a person's pace: a slider sends a step a frame, some 60 a
// second. A client is taken up to this many messages a second; those beyond
// are dropped, and one that sends twice as many within a second floods and
// is closed.
constexpr int kMessagesPerSecond = 200;
constexpr auto kRateWindow = std::chrono::seconds(1);

// What the page learns once: the board's fault kinds.
std::string hello() {
  nlohmann::json j;
  j["type"] = "hello";
  for (const board::Fault f : board::kAllFaults) j["faults"].push_back(board::to_string(f));
  return j.dump();
}

// An IP address as a Host header gives it (a.b.c.d, [v6]); nullopt for a name.
std::optional<net::ip::address> ip_literal(std::string_view name) {
  beast::error_code ec;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const net::ip::address_v6 a =
        net::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    if (!ec) return net::ip::address(a);
    return std::nullopt;
  }
  const net::ip::address_v4 a = net::ip::make_address_v4(std::string(name), ec);
  if (!ec) return net::ip::address(a);
  return std::nullopt;
}

// 127.x.x.x, ::1, and 127.x.x.x as IPv6 writes it (::ffff:127.0.0.1).
bool is_loopback(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

// The names a request may give the server (Host): an IP address (a.b.c.d,
// [v6]) or localhost, with the port, left out only for port 80 (as a browser
// leaves it out); a server on loopback answers only to a loopback address.
// No other name: a page that a site's own name leads here (DNS rebinding)
// sends that name, and an IP address cannot be made to lead elsewhere. The
// same for every request, files and the WebSocket alike.
bool host_names(std::string_view host, bool loopback, std::uint16_t port) {
  std::string_view name = host;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
  } else if (port != 80) {
    return false;
  }
  if (beast::iequals(beast::string_view(name.data(), name.size()), "localhost")) return true;
  const std::optional<net::ip::address> ip = ip_literal(name);
  return ip && (!loopback || is_loopback(*ip));
}

std::string_view mime_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

const Asset* asset_at(std::string_view target) {
  target = target.substr(0, target.find('?'));  // the page keeps its settings in the query
  if (target == "/") target = "/index.html";
  for (const Asset& a : assets()) {
    if (a.path == target) return &a;
  }
  return nullptr;
}

// The panel as the page draws it: 64 rows of 16 bytes, a bit per pixel,
// the leftmost pixel in the top bit; 1 lit.
std::string pack(const board::Picture& p) {
  std::string bits(board::Picture::kWidth * board::Picture::kHeight / 8, '\0');
  for (int y = 0; y < board::Picture::kHeight; ++y) {
    for (int x = 0; x < board::Picture::kWidth; ++x) {
      if (p.lit(x, y)) {
        bits[static_cast<std::size_t>(y * 16 + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      }
    }
  }
  return bits;
}

int brightness(const board::Picture& p) {
  int most = 0;
  for (std::uint8_t v : p.px) most = std::max(most, static_cast<int>(v));
  return most;
}

std::string status_of(const run::Frame& f) {
  nlohmann::json j;
  j["type"] = "status";
  j["seconds"] = static_cast<double>(f.ps) * 1e-12;
  j["pass"] = f.pass;
  j["phase"] = f.phase;
  j["reading"] = f.reading;
  j["leds"] = {f.leds[0], f.leds[1], f.leds[2]};
  j["speed"] = f.speed;
  j["volts"] = f.volts;
  j["noise"] = f.noise_lsb;
  j["code"] = board::AnalogInput::volts_to_code(f.volts);
  j["brightness"] = brightness(f.picture);
  j["contrast"] = f.contrast;
  j["faults"] = f.faults;
  if (f.fault_record) {
    nlohmann::json counts = nlohmann::json::object();
    for (std::size_t i = 0; i < f.fault_record->size(); ++i) {
      if ((*f.fault_record)[i] != 0)
        counts[std::string(board::kFaultCounterNames[i])] = (*f.fault_record)[i];
    }
    j["fault_record"] = counts;
  }
  j["halted"] = f.halted;
  j["fault_windows_dropped"] = f.fault_windows_dropped;
  // The pins, a port to a number (A first): IDR as the chip reads it, and
  // the pins driven low and high by hand.
  j["pins"] = {{"idr", f.idr}, {"low", f.hand_low}, {"high", f.hand_high}};
  j["presses_dropped"] = f.presses_dropped;
  j["finished"] = f.finished;
  j["ended"] = f.ended;
  return j.dump();
}

// A page's command, as the run takes it, or why it is not one: the reason
// the page is answered. The pins take the words the debugger's monitor pin
// takes (run::parse_pin_drive).
board::Result<run::Command> command_of(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) {
    return board::Failure{"a command is a JSON object with a \"cmd\""};
  }
  const std::string cmd = j["cmd"];
  const auto refuse = [&cmd](std::string_view why) {
    return board::Failure{cmd + ": " + std::string(why)};
  };
  const auto number = [&j](const char* key, double& v) {
    if (!j.contains(key) || !j[key].is_number()) return false;
    v = j[key].get<double>();
    return std::isfinite(v);
  };
  const auto word = [&j](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  double v = 0;
  if (cmd == "volts") {
    if (number("value", v) && v >= 0 && v <= board::AnalogInput::kMaxVolts) {
      return run::Command{run::SetVolts{v}};
    }
    return refuse("give a voltage from 0 to 25.3 (V at the board's input)");
  }
  if (cmd == "code") {
    if (number("value", v) && v >= 0 && v <= board::AnalogInput::kMaxCode && v == std::floor(v)) {
      return run::Command{run::SetCode{static_cast<int>(v)}};
    }
    return refuse("give a converter code, a whole number from 0 to 4095");
  }
  if (cmd == "noise") {
    if (number("value", v) && v >= 0 && v <= board::AnalogInput::kMaxCode + 1) {
      return run::Command{run::SetNoise{v, 1}};
    }
    return refuse("give a sigma from 0 to 4096 LSB");
  }
  if (cmd == "reset") return run::Command{run::Reset{}};
  if (cmd == "fault") {
    board::Fault fault{};
    const std::optional<std::string> kind = word("kind");
    if (!kind || !board::parse_fault(*kind, fault) || !j.contains("on") || !j["on"].is_boolean()) {
      return refuse("give a kind the board has and on: true or false");
    }
    double seconds = 0;
    if (j.contains("seconds") &&
        (!number("seconds", seconds) || seconds <= 0 || seconds > kMaxFaultSeconds)) {
      return refuse("the seconds are more than 0 and up to 100000");
    }
    return run::Command{run::SetFault{fault, j["on"].get<bool>(), seconds}};
  }
  if (cmd == "pace") {
    const std::pair<const char*, run::Pacing> paces[] = {
        {"pause", run::Pacing::kPause},        {"resume", run::Pacing::kResume},
        {"toggle", run::Pacing::kTogglePause}, {"faster", run::Pacing::kFaster},
        {"slower", run::Pacing::kSlower},      {"realtime", run::Pacing::kRealTime},
        {"unpaced", run::Pacing::kUnpaced},    {"next", run::Pacing::kNextReading}};
    const std::optional<std::string> what = word("what");
    for (const auto& [name, pacing] : paces) {
      if (what == name) return run::Command{run::SetPace{pacing}};
    }
    return refuse("give what: pause, resume, toggle, faster, slower, realtime, unpaced or next");
  }
  // {"cmd": "pin", "pin": "PA0", "level": "0"}: driven from now on.
  if (cmd == "pin") {
    const std::optional<std::string> pin = word("pin"), level = word("level");
    std::optional<run::SetPin> p;
    if (pin && level) p = run::parse_pin_drive(*pin, *level);
    if (!p) return refuse(run::kPinUsage);
    return run::Command{*p};
  }
  // {"cmd": "press", "pin": "PA0", "seconds": 0.1}: low that long, then let
  // go, as a button to ground beside a pull-up.
  if (cmd == "press") {
    const std::optional<std::string> pin = word("pin");
    std::optional<run::SetPin> p;
    if (pin) p = run::parse_pin_drive(*pin, "0");
    double seconds = 0;
    if (!p || !number("seconds", seconds) || seconds <= 0 || seconds > kMaxPressSeconds) {
      return refuse(
          "give a pin, PA0 to PE15, and the seconds to hold it low, more than 0 and up "
          "to 100000");
    }
    p->seconds = seconds;
    return run::Command{*p};
  }
  return board::Failure{"no such command"};
}

}  // namespace

// The bus as the page shows it: a transaction decoded as in the log, and its
// frames for the SCL/SDA strip.
nlohmann::json bus_item(const board::I2cTransaction& t, outputs::Ssd1306CommandDecoder& decoder) {
  nlohmann::json item;
  item["line"] = outputs::format_transaction(t, decoder);
  item["scl_low_ps"] = t.scl_low_ps;
  item["scl_high_ps"] = t.scl_high_ps;
  item["stop"] = t.stop_ps != 0;
  for (const board::I2cTransaction::Frame& f : t.frames) item["frames"].push_back({f.byte, f.ack});
  return item;
}

// What a page is sent: the newest panel, status and notice always arrive.
enum class MessageKind { kPanel, kStatus, kNotice, kOther };

class WebServer::Impl : public run::Observer {
 public:
  explicit Impl(run::RunController& run) : run_(run), acceptor_(ioc_), tick_(ioc_) {}

  // What holds one of the kMaxConnections places: an HTTP request or a page's
  // WebSocket.
  class Connection {
   public:
    virtual ~Connection() = default;
    // How readily it gives way to a new connection, the lowest first, then
    // the one stuck the longest: a request still to come whole (0); a page
    // with a message it has not taken, or not yet answered its handshake (1);
    // a page that takes what it is sent (2); a response on its way (3).
    virtual std::pair<int, Clock::time_point> give_way() const = 0;
    // Closes it, and its place is free at once.
    virtual void drop() = 0;
  };

  // run::Observer, on the run's thread: the transaction kept for the page
  // while one is open.
  void on_transaction(const board::I2cTransaction& t) override {
    if (watching_.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<std::mutex> hold(bus_lock_);
    bus_new_.push_back(t);
    if (bus_new_.size() > kBusKept) bus_new_.pop_front();
  }

  class Client;
  class Request;

  run::RunController& run_;
  // Before the I/O context and the clients: a connection leaves it as it goes.
  std::set<Connection*> connections_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer tick_;
  std::thread thread_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool loopback_ = true;
  std::set<std::shared_ptr<Client>> clients_;
  std::uint64_t seen_ = 0;
  std::optional<board::Picture> picture_;
  std::optional<run::Frame> frame_;  // the newest seen
  std::shared_ptr<const std::string> panel_, status_;
  // The bus: what the run told since the last tick, and what a page that
  // connects is shown first.
  std::atomic<int> watching_{0};
  std::mutex bus_lock_;
  std::deque<board::I2cTransaction> bus_new_;
  std::deque<nlohmann::json> bus_shown_;
  outputs::Ssd1306CommandDecoder decoder_;
  // The record of readings, the newest kReadingsKept.
  std::mutex readings_lock_;
  std::deque<outputs::ReadingRow> readings_;

  void send_bus();
  std::shared_ptr<const std::string> bus_message(std::size_t from) const;

  void accept();
  void make_room();
  void look_at_run();
  void drop_stuck_pages();
  void broadcast(const std::shared_ptr<const std::string>& message, MessageKind kind);
  bool names_me(std::string_view host) const;
  bool allowed(const http::request<http::empty_body>& req) const;
};

// One page's WebSocket.
class WebServer::Impl::Client : public Connection, public std::enable_shared_from_this<Client> {
 public:
  Client(Impl& server, beast::tcp_stream&& stream) : server_(server), ws_(std::move(stream)) {
    server_.connections_.insert(this);
  }
  ~Client() override { server_.connections_.erase(this); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::pair<int, Clock::time_point> give_way() const override {
    if (!open_) return {1, opened_};
    if (writing_) return {1, write_started_};
    return {2, opened_};
  }
  void drop() override {
    const std::shared_ptr<Client> self = shared_from_this();  // close() lets the server's go
    close();
  }
  // A message it has not taken for this long: a page that does not read.
  bool stuck(Clock::time_point now) const {
    return open_ && writing_ && now - write_started_ > kWriteTime;
  }

  void start(http::request<http::empty_body> req) {
    req_ = std::move(req);  // held until the handshake is answered
    beast::get_lowest_layer(ws_).expires_never();
    // Little held for it by the system: a page that does not read holds up
    // its own writes within seconds, and kWriteTime later it is gone.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        net::socket_base::send_buffer_size(kSendBuffer), ignored);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);  // a message in one frame: simple clients read it whole
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->close();
      self->open_ = true;
      self->server_.clients_.insert(self);
      self->server_.watching_.store(static_cast<int>(self->server_.clients_.size()));
      self->send(std::make_shared<const std::string>(hello()), Kind::kOther);
      if (!self->server_.bus_shown_.empty()) {
        self->send(self->server_.bus_message(0), Kind::kOther);
      }
      if (self->server_.panel_) self->send(self->server_.panel_, Kind::kPanel);
      if (self->server_.status_) self->send(self->server_.status_, Kind::kStatus);
      self->read();
    });
  }

  // What goes out: the newest panel and the newest status always arrive
  // (older ones not yet written are replaced); other messages (the hello,
  // the bus) wait in a short line whose oldest a slow reader loses.
  using Kind = MessageKind;
  void send(const std::shared_ptr<const std::string>& message, Kind kind) {
    if (closed_) return;
    if (kind == Kind::kPanel) {
      panel_ = message;
    } else if (kind == Kind::kStatus) {
      status_ = message;
    } else if (kind == Kind::kNotice) {
      notice_ = message;
    } else {
      if (others_.size() >= kMaxQueued) others_.pop_front();
      others_.push_back(message);
    }
    if (!writing_) write_next();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->ws_.got_text()) return self->close();  // the page sends text only
      const std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (!self->take(text)) return self->close();  // it floods
      self->read();
    });
  }

  // A message from the page: a command is posted, to be taken on the run's
  // thread; one that is not a command the board takes is answered why. One
  // beyond the client's rate, or that the run's queue refuses (full, or the
  // run has ended), is dropped and the page told how many so far. False:
  // the client floods.
  bool take(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kRateWindow) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (++in_window_ > 2 * kMessagesPerSecond) return false;
    if (in_window_ > kMessagesPerSecond) {
      dropped();
      return true;
    }
    const board::Result<run::Command> c = command_of(text);
    if (!c) {
      refused(c.error());
    } else if (!server_.run_.commands().post(*c)) {
      dropped();
    }
    return true;
  }

  // A message that is not a command the board takes: the page is told why
  // (in the short line of other messages: of a burst, a page that has not
  // taken the first yet may lose the oldest).
  void refused(const std::string& why) {
    nlohmann::json j;
    j["type"] = "error";
    j["error"] = why;
    send(std::make_shared<const std::string>(j.dump()), Kind::kOther);
  }

  void dropped() {
    ++dropped_;
    nlohmann::json j;
    j["type"] = "dropped";
    j["commands"] = dropped_;
    send(std::make_shared<const std::string>(j.dump()), Kind::kNotice);
  }

  void write_next() {
    std::shared_ptr<const std::string> next;
    bool binary = false;
    if (!others_.empty()) {
      next = others_.front();
      others_.pop_front();
    } else if (panel_) {
      next = std::exchange(panel_, nullptr);
      binary = true;
    } else if (status_) {
      next = std::exchange(status_, nullptr);
    } else if (notice_) {
      next = std::exchange(notice_, nullptr);
    } else {
      writing_ = false;
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    ws_.binary(binary);
    ws_.async_write(net::buffer(*next),
                    [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->write_next();
                    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    server_.connections_.erase(this);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    server_.clients_.erase(shared_from_this());
    server_.watching_.store(static_cast<int>(server_.clients_.size()));
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::empty_body> req_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> others_;
  std::shared_ptr<const std::string> panel_, status_, notice_;
  bool writing_ = false;
  bool closed_ = false;
  // The messages taken in the second from window_start_, and the commands
  // dropped so far.
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  int in_window_ = 0;
  std::uint64_t dropped_ = 0;
  bool open_ = false;  // the handshake answered
  Clock::time_point opened_ = Clock::now();
  Clock::time_point write_started_;
};

// One HTTP request: a file, or the handshake of a WebSocket.
class WebServer::Impl::Request : public Connection, public std::enable_shared_from_this<Request> {
 public:
  Request(Impl& server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {
    parser_.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_.body_limit(0);
    server_.connections_.insert(this);
  }
  ~Request() override { server_.connections_.erase(this); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::pair<int, Clock::time_point> give_way() const override {
    return {answering_ ? 3 : 0, opened_};
  }
  void drop() override { finish(); }

  void start() {
    stream_.expires_after(kRequestTime);
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec || finished_) return finish();  // malformed, too large or too slow: this one only
    answering_ = true;
    const http::request<http::empty_body>& req = parser_.get();
    // Whatever it asks: a request that does not name this server is another
    // site's.
    const beast::string_view host = req[http::field::host];
    if (!server_.names_me(std::string_view(host.data(), host.size()))) {
      return reply(http::status::forbidden, "not a name of this server\n");
    }
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/ws") return reply(http::status::not_found, "no such socket\n");
      if (!server_.allowed(req)) return reply(http::status::forbidden, "not from this page\n");
      finished_ = true;  // the connection is the client's now
      server_.connections_.erase(this);
      std::make_shared<Client>(server_, std::move(stream_))->start(parser_.release());
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return reply(http::status::method_not_allowed, "GET only\n");
    }
    const std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) == "/panel.png") return send_panel(req);
    if (target.substr(0, target.find('?')) == "/readings.csv") return send_readings(req);
    const Asset* a = asset_at(target);
    if (a == nullptr) return reply(http::status::not_found, "not found\n");
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::content_type, std::string(mime_of(a->path)));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    if (req.method() == http::verb::get) res->body() = std::string(a->bytes);
    res->content_length(a->bytes.size());
    send(res);
  }

  // The panel now, as --png draws it, with the same text chunks.
  void send_panel(const http::request<http::empty_body>& req) {
    if (!server_.frame_) return reply(http::status::service_unavailable, "no panel yet\n");
    const run::Frame& f = *server_.frame_;
    std::vector<outputs::PngText> text = {{"Software", "larkspur-board"}};
    if (f.pass > 0) {
      text.push_back({"Pass", std::to_string(f.pass)});
      text.push_back({"Phase", f.phase.empty() ? "start-up" : f.phase});
    }
    text.push_back({"Virtual time", board::seconds_text(f.ps, 6)});
    text.push_back({"Input", frontend::number_text(f.volts) + " V at the input (code " +
                                 std::to_string(board::AnalogInput::volts_to_code(f.volts)) + ")"});
    board::Result<std::string> png = outputs::png_bytes(f.picture, {}, text);
    if (!png) return reply(http::status::internal_server_error, "cannot draw the panel\n");
    download(req, "image/png", "larkspur-panel.png", std::move(*png));
  }

  // The record of readings so far, as --record writes it to a .csv file.
  void send_readings(const http::request<http::empty_body>& req) {
    std::ostringstream csv;
    {
      outputs::ReadingRecord record(csv, outputs::ReadingRecord::Format::kCsv);
      const std::lock_guard<std::mutex> hold(server_.readings_lock_);
      for (const outputs::ReadingRow& row : server_.readings_) record.add(row);
    }
    download(req, "text/csv; charset=utf-8", "larkspur-readings.csv", csv.str());
  }

  // A file made now, to be saved under `filename` (its length also for HEAD).
  void download(const http::request<http::empty_body>& req, const char* type, const char* filename,
                std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::content_type, type);
    res->set(http::field::content_disposition,
             std::string("attachment; filename=\"") + filename + "\"");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(false);
    res->content_length(body.size());
    if (req.method() == http::verb::get) res->body() = std::move(body);
    send(res);
  }

  void reply(http::status status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = text;
    res->prepare_payload();
    send(res);
  }

  void send(const std::shared_ptr<http::response<http::string_body>>& res) {
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code, std::size_t) { self->finish(); });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    server_.connections_.erase(this);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  Impl& server_;
  Clock::time_point opened_ = Clock::now();
  bool answering_ = false;  // the request came whole
  bool finished_ = false;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

bool WebServer::Impl::names_me(std::string_view host) const {
  return host_names(host, loopback_, port_);
}

bool WebServer::Impl::allowed(const http::request<http::empty_body>& req) const {
  const std::string host(req[http::field::host]);
  if (!names_me(host)) return false;
  const auto origin = req.find(http::field::origin);
  // A browser always sends Origin: it must be this page's. A program that is
  // not a browser sends none, and cannot be made to by another page.
  return origin == req.end() || std::string(origin->value()) == "http://" + host;
}

void WebServer::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (!ec) {
      // Full: the newest is served, and the one that gives way the most goes.
      while (connections_.size() >= static_cast<std::size_t>(kMaxConnections)) make_room();
      std::make_shared<Request>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void WebServer::Impl::make_room() {
  Connection* going = *connections_.begin();
  for (Connection* c : connections_) {
    if (c->give_way() < going->give_way()) going = c;
  }
  going->drop();
  connections_.erase(going);  // gone already: a place is free whatever it was
}

void WebServer::Impl::drop_stuck_pages() {
  const auto now = Clock::now();
  const std::set<std::shared_ptr<Client>> all = clients_;
  for (const auto& c : all) {
    if (c->stuck(now)) c->close();
  }
}

void WebServer::Impl::broadcast(const std::shared_ptr<const std::string>& message,
                                MessageKind kind) {
  // A copy: a client that fails leaves the set while it is walked.
  const std::set<std::shared_ptr<Client>> all = clients_;
  for (const auto& c : all) c->send(message, kind);
}

std::shared_ptr<const std::string> WebServer::Impl::bus_message(std::size_t from) const {
  nlohmann::json j;
  j["type"] = "bus";
  j["items"] = nlohmann::json::array();
  for (std::size_t i = from; i < bus_shown_.size(); ++i) j["items"].push_back(bus_shown_[i]);
  return std::make_shared<const std::string>(j.dump());
}

void WebServer::Impl::send_bus() {
  std::deque<board::I2cTransaction> fresh;
  {
    const std::lock_guard<std::mutex> hold(bus_lock_);
    fresh.swap(bus_new_);
  }
  if (fresh.empty()) return;
  for (const board::I2cTransaction& t : fresh) {
    bus_shown_.push_back(bus_item(t, decoder_));
    if (bus_shown_.size() > kBusKept) bus_shown_.pop_front();
  }
  broadcast(bus_message(bus_shown_.size() - std::min(fresh.size(), bus_shown_.size())),
            MessageKind::kOther);
}

void WebServer::Impl::look_at_run() {
  drop_stuck_pages();
  send_bus();
  if (std::optional<run::Frame> f = run_.frames().take_newer(seen_)) {
    frame_ = f;
    if (!picture_ || *picture_ != f->picture) {
      picture_ = f->picture;
      panel_ = std::make_shared<const std::string>(pack(f->picture));
      broadcast(panel_, MessageKind::kPanel);
    }
    auto status = std::make_shared<const std::string>(status_of(*f));
    if (!status_ || *status_ != *status) {
      status_ = status;
      broadcast(status_, MessageKind::kStatus);
    }
  }
  tick_.expires_after(kTick);
  tick_.async_wait([this](beast::error_code ec) {
    if (!ec) look_at_run();
  });
}

WebServer::WebServer(run::RunController& run) : impl_(std::make_unique<Impl>(run)) {}

WebServer::~WebServer() {
  stop();
}

board::Status WebServer::listen(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) return board::Failure{"--web: '" + address + "' is not an IP address"};
  const tcp::endpoint at(ip, port);
  Impl& s = *impl_;
  s.acceptor_.open(at.protocol(), ec);
  if (!ec) s.acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor_.bind(at, ec);
  if (!ec) s.acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return board::Failure{"--web: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                          ec.message()};
  }
  s.address_ = address;
  s.port_ = s.acceptor_.local_endpoint().port();
  s.loopback_ = is_loopback(ip);
  return board::ok();
}

std::uint16_t WebServer::port() const {
  return impl_->port_;
}

bool WebServer::loopback() const {
  return impl_->loopback_;
}

run::Observer& WebServer::observer() {
  return *impl_;
}

void WebServer::record(const outputs::ReadingRow& row) {
  Impl& s = *impl_;
  const std::lock_guard<std::mutex> hold(s.readings_lock_);
  s.readings_.push_back(row);
  if (s.readings_.size() > kReadingsKept) s.readings_.pop_front();
}

std::string WebServer::url() const {
  const std::string& a = impl_->address_;
  const bool any = a == "0.0.0.0" || a == "::";
  const std::string host =
      any ? "127.0.0.1" : (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  return "http://" + host + ":" + std::to_string(impl_->port_) + "/";
}

void WebServer::start() {
  Impl& s = *impl_;
  net::post(s.ioc_, [&s] {
    s.accept();
    s.look_at_run();
  });
  s.thread_ = std::thread([&s] { s.ioc_.run(); });
}

void WebServer::stop() {
  Impl& s = *impl_;
  if (!s.thread_.joinable()) return;
  s.ioc_.stop();
  s.thread_.join();
}

bool names_server(std::string_view host, const std::string& address, std::uint16_t port) {
  return host_names(host, loopback_address(address), port);
}

bool loopback_address(const std::string& address) {
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  return !ec && is_loopback(ip);
}

board::Result<std::pair<std::string, std::uint16_t>> parse_listen_address(const std::string& text) {
  std::string address = "127.0.0.1";
  std::string port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    beast::error_code ec;
    net::ip::make_address(address, ec);
    if (address.empty() || ec) {
      return board::Failure{"--web: '" + text + "': the address is not an IP address"};
    }
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return board::Failure{"--web: '" + text + "' is not [ADDR:]PORT with a port from 0 to 65535"};
  }
  return std::make_pair(address, static_cast<std::uint16_t>(std::stoul(port)));
}

}  // namespace web

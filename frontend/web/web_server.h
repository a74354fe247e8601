// The board in a browser: an HTTP server for the page (built into the
// program) and a WebSocket at /ws that sends the panel as it changes and the
// run's status, and takes the page's commands (the input, the pace, reset,
// faults, pins driven from outside); one it does not take is answered why.
//
// It runs on its own thread and never holds the run up: it reads the run's
// latest frame (RunController::frames) and posts commands (apply), and a
// client that reads slowly loses panel frames, never the run. A page's
// commands come at a person's pace: those beyond it, or beyond what the
// run's queue holds, are dropped (the page is told how many), and a page
// that floods is closed.
//
// Safe by default: it serves only the built-in files, and only to a request
// that names it (Host, else 403: a page of another site that a name of its
// own leads here, DNS rebinding, reads nothing); the WebSocket handshake must
// also come from the page it served (Origin, when sent, the same host: else
// 403). Headers, messages, connections and idle time are bounded, and a bad
// request or frame ends that connection only; a connection that is silent, or
// does not read, gives way to a new one when all are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board/core/result.h"
#include "frontend/outputs/record.h"
#include "frontend/run/run_controller.h"

namespace web {

class WebServer {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr std::size_t kMaxMessageBytes = 4 * 1024;
  static constexpr std::size_t kBusKept = 300;          // the transactions a page is shown
  static constexpr std::size_t kReadingsKept = 10'000;  // rows of /readings.csv, the newest

  explicit WebServer(run::RunController& run);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds address:port (port 0: a free one) before anything runs.
  board::Status listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const;
  // It listens on a loopback address (127.x.x.x, ::1, ::ffff:127.x.x.x): no
  // other machine reaches it.
  bool loopback() const;
  // "http://127.0.0.1:PORT/"
  std::string url() const;
  // What the page shows of the bus: the controller tells it each
  // transaction (on the run's thread; kept only while a page is open).
  run::Observer& observer();
  // A reading for the record a page downloads (/readings.csv), told on the
  // run's thread as --record is.
  void record(const outputs::ReadingRow& row);
  // Serves on its own thread until stop() (or the destructor).
  void start();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A request's Host names the server on address:port: an IP address or
// localhost, the port left out only for 80; on loopback, a loopback address
// only (any other name is another site's, led here by DNS rebinding).
bool names_server(std::string_view host, const std::string& address, std::uint16_t port);
// 127.x.x.x, ::1, ::ffff:127.x.x.x.
bool loopback_address(const std::string& address);

// "[ADDR:]PORT" as --web takes it: 127.0.0.1 when no address is given.
board::Result<std::pair<std::string, std::uint16_t>> parse_listen_address(const std::string& text);

}  // namespace web

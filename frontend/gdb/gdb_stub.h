// A GDB remote serial protocol server, so gdb-multiarch debugs the virtual
// board as it would a real one behind a debug probe.
//
// The server listens on 127.0.0.1 only and serves one debugger at a time,
// in the caller's thread; while GDB has the target running, a second thread
// watches the connection for GDB's interrupt (0x03) and passes it on to the
// target.
// It describes the target as a Cortex-M (org.gnu.gdb.arm.m-profile), so
// GDB shows r0-r12, sp, lr, pc and xpsr.
//
// Input is bounded: a packet longer than PacketSize is refused, and bytes
// that arrive while the target runs (anything but the interrupt) are kept
// only up to one packet's worth.
//
// Supported: ? g G p P m M X c s C S vCont Z0-Z4 z0-z4 k D vKill,
// qSupported, qXfer:features:read, qAttached, thread queries for the one
// thread, qRcmd (monitor commands passed to the target), QStartNoAckMode.
// Anything else is answered with the empty packet ("not supported"), bad
// arguments with an error packet, bad checksums with '-'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "board/core/result.h"

namespace gdb {

enum class BreakKind { kSoftware, kHardware };
// Z2, Z3, Z4: a write, read or access watchpoint.
enum class WatchType { kWrite, kRead, kAccess };

struct TargetStop {
  enum class Kind {
    kRunning,  // resume(): a slice of work done, still running
    kStopped,  // stopped with a signal (5, SIGTRAP: breakpoint or step)
    kExited,   // the run is over; value is the exit code
  };
  Kind kind = Kind::kStopped;
  int value = 5;
  // A stop by a watchpoint: reported with its type and address.
  bool watch = false;
  WatchType watch_type = WatchType::kWrite;
  std::uint32_t watch_address = 0;
};

inline constexpr int kSigInt = 2;
inline constexpr int kSigTrap = 5;
inline constexpr int kSigSegv = 11;

// What the stub needs of the thing it debugs.
class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // Register numbers: 0-12 r0-r12, 13 sp, 14 lr, 15 pc, 16 xpsr, then the
  // system registers 17 msp, 18 psp, 19 primask, 20 basepri, 21 faultmask,
  // 22 control.
  static constexpr int kRegisterCount = 23;
  virtual std::uint32_t read_register(int n) = 0;
  virtual void write_register(int n, std::uint32_t value) = 0;

  // False when any byte of the range is not accessible.
  virtual bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) = 0;
  virtual bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) = 0;

  virtual bool set_breakpoint(std::uint32_t addr, BreakKind kind) = 0;
  virtual bool clear_breakpoint(std::uint32_t addr, BreakKind kind) = 0;
  // Watchpoints, for a target that has them (false: refused).
  virtual bool has_watchpoints() const { return false; }
  virtual bool set_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) {
    (void)type;
    (void)addr;
    (void)len;
    return false;
  }
  virtual bool clear_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) {
    (void)type;
    (void)addr;
    (void)len;
    return false;
  }

  // The memory map gdb reads (qXfer:memory-map:read), as its XML; empty
  // when the target has none.
  virtual std::string memory_map() const { return {}; }
  // Erases [addr, addr + len) of flash, as a programmer does before a
  // write; false when that is not flash.
  virtual bool erase_flash(std::uint32_t addr, std::size_t len) {
    (void)addr;
    (void)len;
    return false;
  }

  // Executes one instruction.
  virtual TargetStop step() = 0;
  // Runs until there is something to report, or for a slice of work
  // (kRunning: nothing to report yet, called again). A breakpoint is
  // reported only after at least one instruction ran, so a resume from a
  // breakpoint's address gets past it.
  virtual TargetStop resume() = 0;
  // Called from another thread while resume() runs (GDB's interrupt, or the
  // debugger gone): resume() should return soon. A resume() that works in
  // short slices may ignore it.
  virtual void interrupt() {}

  // "monitor CMD" from GDB: text to show, or false when unknown.
  virtual bool monitor(const std::string& command, std::string& output) {
    (void)command;
    (void)output;
    return false;
  }
};

class GdbServer {
 public:
  GdbServer() = default;
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port of the system's choice).
  // Fails, with a reason, when the port cannot be had.
  board::Status listen(std::uint16_t port);
  std::uint16_t port() const { return port_; }

  // Blocks until a debugger connects (fails, with a reason, when the owner
  // gives up first).
  board::Status accept();
  // A debugger is waiting to be accepted (does not block).
  bool connection_waiting() const;
  // Asked while the server waits for a debugger or for its next packet: true
  // ends the wait (accept fails, serve ends as if the debugger went away).
  // Set from the thread that serves; may be called often.
  void set_give_up(std::function<bool()> give_up) { give_up_ = std::move(give_up); }

  enum class End {
    kDetached,      // GDB detached: the target may run on by itself
    kKilled,        // GDB asked to end the target
    kDisconnected,  // the connection closed without either
  };
  // Answers the connected debugger until it detaches, kills the target or
  // goes away. After the target exits, GDB is told so and served until it
  // closes the connection.
  End serve(DebugTarget& target);

 private:
  struct Outcome {
    bool reply = true;  // 'k' has no answer
    bool over = false;  // the session ends after this packet
    End end = End::kDisconnected;
  };
  bool read_byte(char& c);  // false when the connection closed
  void send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  std::string handle(const std::string& packet, DebugTarget& target, Outcome& out);
  std::string query(const std::string& packet, DebugTarget& target);
  std::string resume(DebugTarget& target, bool single_step, const std::string& addr, Outcome& out);
  void close_client();

  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::uint16_t port_ = 0;
  bool no_ack_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
  int last_signal_ = kSigTrap;
  std::string last_reply_;  // resent when GDB answers '-'
  std::string inbox_;       // bytes read; those before inbox_pos_ are handled
  std::size_t inbox_pos_ = 0;
  bool closed_ = false;  // the debugger went away
  std::function<bool()> give_up_;
  bool gave_up() const { return give_up_ && give_up_(); }
};

// Protocol helpers, exposed for tests.
std::uint8_t gdb_checksum(const std::string& payload);
std::string gdb_frame(const std::string& payload);  // "$payload#cs"
std::string gdb_escape(const std::string& binary);  // '}' escaping of # $ } *
bool gdb_unescape(const std::string& in, std::string& out);

}  // namespace gdb

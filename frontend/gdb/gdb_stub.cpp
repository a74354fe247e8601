/*
 * Speaks the GDB remote protocol over a loopback TCP socket and turns each packet into calls on a
 * DebugTarget. A caller runs listen, accept and then serve. The serve loop takes bytes from an
 * inbox, checks the framing, and gives the payload to handle, which returns the reply text and
 * marks in an Outcome whether to send it and whether the session is over. Run and step packets go
 * through resume, where a second thread reads the socket during a run and its leftover bytes
 * return to the inbox. Exit state and the last signal outlive a connection, while acknowledgement
 * and buffer state start afresh with each accept.
 */
#include "frontend/gdb/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace gdb {

namespace {

// Largest packet accepted and advertised (PacketSize, hex 4000); larger
// ones are dropped with '-'.
constexpr std::size_t kPacketSize = 0x4000;
constexpr std::size_t kMaxMemory = 0x4000;  // bytes per M/X request (bounded by the packet)
// An m reply is two hex digits a byte and must fit in a packet: a longer
// read is answered with its first part, as the protocol allows.
constexpr std::size_t kMaxRead = kPacketSize / 2;
// How often a wait for the debugger looks at whether its owner gives up.
constexpr int kWaitSliceMs = 50;
constexpr int kXpsrRemote = 25;  // xpsr's number in the m-profile feature

// Registers without a regnum take the number after the one before, so r1 to pc become 1 to 15;
// xpsr then jumps to 25 and the system registers run from 26 to 31. These numbers must agree with
// target_register, and the order of the registers must agree with the order in which 'g' and 'G'
// walk the target's own numbers.
constexpr char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"26\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"27\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"28\" type=\"int\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" regnum=\"29\" type=\"int\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"30\" type=\"int\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"31\" type=\"int\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

// Accepts both cases and gives -1 for anything else, so callers must test the sign before they
// shift or combine digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole field of hex digits, at most 16.
bool parse_hex(std::string_view s, std::uint64_t& v) {
  // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out. An empty
  // field is an error, not zero.
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    // Each digit moves the earlier ones up by four bits: "1f" goes from 0 to 1 to 0x1f.
    v = v << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// Leading zeros are accepted as long as the value fits 32 bits. On failure v keeps its old value.
bool parse_address(std::string_view s, std::uint32_t& v) {
  std::uint64_t x = 0;
  if (!parse_hex(s, x) || x > 0xFFFFFFFFu) return false;
  v = static_cast<std::uint32_t>(x);
  return true;
}

// "addr,len" with len up to kMaxMemory and the range inside 32 bits.
bool parse_range(std::string_view s, std::uint32_t& addr, std::size_t& len) {
  const std::size_t comma = s.find(',');
  std::uint64_t l = 0;
  // The sum is made in 64 bits so that it cannot wrap: "ffffffff,1" ends exactly at 0x100000000
  // and passes, while "ffffffff,2" is refused. On a failure after the address was parsed, addr is
  // already changed, so callers must use neither output.
  if (comma == std::string_view::npos || !parse_address(s.substr(0, comma), addr) ||
      !parse_hex(s.substr(comma + 1), l) || l > kMaxMemory ||
      static_cast<std::uint64_t>(addr) + l > 0x100000000ULL) {
    return false;
  }
  len = static_cast<std::size_t>(l);
  return true;
}

const char kHex[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// An empty string is valid and gives no bytes. A bad digit is found only after out was resized and
// partly filled, so its contents count only when the result is true.
bool from_hex(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() % 2 != 0) return false;
  out.resize(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(s[2 * i]);
    const int lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Puts the lowest byte first: 0x08000100 becomes "00010008". This differs from addresses in
// packets, which are written with the highest digit first.
std::string reg_hex(std::uint32_t v) {  // target byte order: little endian
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  return to_hex(b, 4);
}

bool parse_reg(std::string_view s, std::uint32_t& v) {
  std::vector<std::uint8_t> b;
  if (s.size() != 8 || !from_hex(s, b)) return false;
  // The top byte is widened to unsigned before its shift, because a value of 0x80 or more shifted
  // by 24 does not fit a signed int.
  v = static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 |
                                 static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

// GDB's register number to the target's.
int target_register(std::uint64_t remote) {
  if (remote < 16) return static_cast<int>(remote);
  if (remote == kXpsrRemote) return 16;
  // msp, psp, primask, basepri, faultmask, control follow xpsr.
  if (remote > kXpsrRemote && remote < kXpsrRemote + DebugTarget::kRegisterCount - 16) {
    return static_cast<int>(remote - kXpsrRemote) + 16;
  }
  return -1;
}

// Signal 5 gives "S05". The mask keeps the number to the two digits the reply has room for.
std::string signal_reply(int sig) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "S%02x", sig & 0xFF);
  return buf;
}

// A piece of a qXfer object: "offset,length" asked, "m..." with more to
// come or "l..." for the last.
std::string xfer(std::string_view object, std::string_view range) {
  const std::size_t comma = range.find(',');
  std::uint64_t offset = 0, length = 0;
  if (comma == std::string_view::npos || !parse_hex(range.substr(0, comma), offset) ||
      !parse_hex(range.substr(comma + 1), length)) {
    return "E01";
  }
  // Reading at or past the end is a normal way to finish, not an error. The test also keeps substr
  // from throwing on an offset beyond the object.
  if (offset >= object.size()) return "l";
  // The piece is held to half a packet because escaping can turn one byte into two. Offsets count
  // bytes before escaping, so the debugger's next offset is the number of bytes it has decoded so
  // far.
  const std::string_view chunk =
      object.substr(offset, std::min<std::uint64_t>(length, kPacketSize / 2));
  const bool last = offset + chunk.size() >= object.size();
  return (last ? "l" : "m") + gdb_escape(std::string(chunk));
}

// Only the low eight bits of the exit code reach the debugger: 256 is shown as "W00" and -1 as
// "Wff".
std::string exit_reply(int code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "W%02x", code & 0xFF);
  return buf;
}

const std::string kError = "E01";
const std::string kOk = "OK";

}  // namespace

// The sum of the bytes modulo 256, taken over the payload as it travels, with escapes still in
// place. The loop variable is unsigned so that bytes from 0x80 up add as positive values.
std::uint8_t gdb_checksum(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  return static_cast<std::uint8_t>(sum);
}

// "OK" sums to 0x4f + 0x4b = 0x9a and is framed as "$OK#9a". Nothing is escaped here, so a payload
// with binary content must have passed through gdb_escape first.
std::string gdb_frame(const std::string& payload) {
  const std::uint8_t cs = gdb_checksum(payload);
  std::string s = "$" + payload + "#";
  s += kHex[cs >> 4];
  s += kHex[cs & 15];
  return s;
}

// '#' and '$' would be taken for framing, '}' for an escape, and '*' for run-length encoding in a
// reply. Each is sent as '}' and the byte with bit 0x20 flipped, so '}' (0x7d) becomes "}]".
std::string gdb_escape(const std::string& binary) {
  std::string out;
  out.reserve(binary.size());
  for (char c : binary) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

bool gdb_unescape(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '}') {
      // An escape mark with no byte after it means the data was cut short. The output may by then
      // hold the bytes decoded before it.
      if (++i == in.size()) return false;
      out += static_cast<char>(in[i] ^ 0x20);
    } else {
      out += in[i];
    }
  }
  return true;
}

GdbServer::~GdbServer() {
  close_client();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// On success port_ holds the port in use; on failure after the socket was opened, the descriptor
// is closed again.
board::Status GdbServer::listen(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    return board::Failure{std::string("cannot open a socket: ") + std::strerror(errno)};
  // Lets a new run take the port while an old connection lingers in
  // TIME_WAIT; a port with a live listener still fails to bind.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    // The message is built before the close, which may change errno.
    const std::string why =
        "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(listen_fd_);
    // Marks the server as not listening, so a later accept fails at once and the destructor does
    // not close the same descriptor twice.
    listen_fd_ = -1;
    return board::Failure{why};
  }
  // With port 0 the system picks the number at bind time, so it has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return board::ok();
}

// Drops the current debugger, if there is one, before it waits for the next.
board::Status GdbServer::accept() {
  if (listen_fd_ < 0) return board::Failure{"not listening"};
  close_client();
  for (;;) {
    // The signals that stop a run restart a blocked accept: wait in slices.
    pollfd p{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitSliceMs);
    // Asked after each poll, even when a connection is ready, so giving up wins over a debugger
    // that arrives in the same slice.
    if (gave_up()) return board::Failure{"given up waiting for gdb"};
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR)
        return board::Failure{std::string("waiting for gdb failed: ") + std::strerror(errno)};
      continue;
    }
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd_ >= 0) break;
    // ECONNABORTED means the debugger left between the poll and the accept. Like an interrupted
    // call, it sends the loop back to wait for another.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
      return board::Failure{std::string("accept failed: ") + std::strerror(errno)};
  }
  const int one = 1;
  ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A new debugger begins with acknowledgements on and must not see bytes or replies of the one
  // before. exited_, exit_code_ and last_signal_ are left alone, so '?' still reports what the
  // target last did.
  no_ack_ = false;
  closed_ = false;
  inbox_.clear();
  inbox_pos_ = 0;
  last_reply_.clear();
  return board::ok();
}

// A zero timeout makes this a pure check; the connection stays queued for accept.
bool GdbServer::connection_waiting() const {
  if (listen_fd_ < 0) return false;
  pollfd p{listen_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void GdbServer::close_client() {
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

bool GdbServer::read_byte(char& c) {
  // Refills only once all buffered bytes are handed out. Both the closed flag and the give-up test
  // sit inside this loop, so packets already received are still answered after the debugger has
  // closed its end.
  while (inbox_pos_ == inbox_.size()) {
    inbox_.clear();
    inbox_pos_ = 0;
    if (closed_ || client_fd_ < 0) return false;
    if (gave_up()) {
      closed_ = true;
      return false;
    }
    pollfd p{client_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitSliceMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char buf[4096];
    // Does not block even if poll reported data that is gone by now; that case comes back as
    // EAGAIN and the loop waits again. A result of 0 means the debugger closed the connection.
    const ssize_t n = ready < 0 ? -1 : ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      inbox_.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      closed_ = true;
      return false;
    }
  }
  c = inbox_[inbox_pos_++];
  return true;
}

void GdbServer::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && client_fd_ >= 0) {
    // send may take only part of the bytes, hence the running offset. MSG_NOSIGNAL makes a closed
    // connection an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Only the flag is set; the descriptor stays open until close_client, and serve ends the
      // session when it looks at the flag.
      closed_ = true;
      return;
    }
  }
}

void GdbServer::send_packet(const std::string& payload) {
  const std::string framed = gdb_frame(payload);
  // Kept in framed form for a '-' from the debugger. Without acknowledgements no such request is
  // expected, so no copy is made.
  if (!no_ack_) last_reply_ = framed;
  send_raw(framed);
}

// Each turn takes one acknowledgement, one stray byte or one whole packet. A packet passes through
// framing, checksum, acknowledgement, handle and reply, in that order, and the next one is not
// looked at before the reply is sent.
GdbServer::End GdbServer::serve(DebugTarget& target) {
  for (;;) {
    char c = 0;
    if (!read_byte(c)) return End::kDisconnected;
    if (c == '+') {
      last_reply_.clear();
      continue;
    }
    if (c == '-') {
      if (!last_reply_.empty()) send_raw(last_reply_);
      continue;
    }
    if (c != '$') continue;  // noise between packets, or a late interrupt

    std::string payload;
    bool too_long = false;
    for (;;) {
      if (!read_byte(c)) return End::kDisconnected;
      if (c == '#') break;
      // An oversized packet is still read up to its '#', without being stored, so that its
      // remaining bytes are not taken for new packets.
      if (payload.size() < kPacketSize) {
        payload += c;
      } else {
        too_long = true;
      }
    }
    char cs[2];
    if (!read_byte(cs[0]) || !read_byte(cs[1])) return End::kDisconnected;
    const int hi = hex_digit(cs[0]);
    const int lo = hex_digit(cs[1]);
    const bool good = !too_long && hi >= 0 && lo >= 0 && gdb_checksum(payload) == (hi << 4 | lo);
    // The acknowledgement goes out before the command runs, since a resume may take as long as the
    // target does. In no-ack mode a bad packet is dropped without an answer.
    if (!no_ack_) send_raw(good ? "+" : "-");
    if (!good) continue;

    Outcome out;
    std::string reply;
    try {
      reply = handle(payload, target, out);
    } catch (...) {
      close_client();  // the debugger sees the end at once; the caller, the cause
      throw;
    }
    // The reply is sent before the session is closed below, so the debugger still gets its "OK" to
    // a detach.
    if (out.reply) send_packet(reply);
    if (out.over) {
      close_client();
      return out.end;
    }
    // A reply that could not be sent ends the session here, even if further packets are waiting in
    // the inbox.
    if (closed_) return End::kDisconnected;
  }
}

// Runs or steps the target and returns the stop reply. An optional address is written to pc first.
// A single step stays in the calling thread; a run gets the watcher thread, and after it has been
// joined the outcome is sorted into gone, exited or stopped.
std::string GdbServer::resume(DebugTarget& target, bool single_step, const std::string& addr,
                              Outcome& out) {
  // Once the target has exited it is not run again; each further request repeats the exit status.
  if (exited_) return exit_reply(exit_code_);
  if (!addr.empty()) {
    std::uint32_t pc = 0;
    if (!parse_address(addr, pc)) return kError;
    target.write_register(15, pc);
  }
  TargetStop r;
  if (single_step) {
    r = target.step();
  } else {
    // While the target runs, a watcher thread reads the connection: GDB's
    // interrupt (0x03) asks the target to stop, and a closed connection
    // does too. Nothing else reads the socket until the watcher is joined.
    std::atomic<bool> running{true};
    // interrupted and gone are set by the watcher and read between slices by the run loop.
    // received is a plain string, because the serving thread touches it only after the join.
    std::atomic<bool> interrupted{false};
    std::atomic<bool> gone{false};
    std::string received;
    // An interrupt read together with this packet is already in the inbox.
    if (const std::size_t at = inbox_.find('\x03', inbox_pos_); at != std::string::npos) {
      inbox_.erase(at, 1);
      interrupted = true;
      target.interrupt();
    }
    auto watch = [&] {
      while (running.load(std::memory_order_relaxed)) {
        pollfd p{client_fd_, POLLIN, 0};
        // The timeout also limits how long the join can wait, since running is tested again after
        // each poll.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\x03') {
              interrupted = true;
              target.interrupt();
            } else if (received.size() < kPacketSize + 4) {
              // GDB sends nothing else while the target runs: what is
              // beyond one packet is noise, dropped.
              received += buf[i];
            }
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          gone = true;
          target.interrupt();
          return;
        }
      }
    };
    std::thread watcher([&]() noexcept {
      // Nothing may leave this thread (it would end the process): a failure
      // here counts as the debugger gone, and the run is asked to stop.
      try {
        // The allocation for received and the target's interrupt() can both throw, which is why
        // the call is wrapped.
        watch();
      } catch (...) {
        gone = true;
        try {
          target.interrupt();
        } catch (...) {
        }
      }
    });
    // Joined however the run ends, a throw from the target included, so the
    // exception reaches the caller instead of std::terminate.
    struct Join {
      std::atomic<bool>& running;
      std::thread& thread;
      ~Join() {
        running = false;
        thread.join();
      }
    };
    {
      // Its destructor stops and joins the watcher at the end of this block, so the code below has
      // the inbox, received and the flags to itself.
      const Join join{running, watcher};
      for (;;) {
        r = target.resume();
        // A slice that ends with nothing to report leads to another one, unless the watcher asked
        // for a stop. resume() therefore runs at least once, even when the interrupt came before
        // it.
        if (r.kind != TargetStop::Kind::kRunning || interrupted || gone) break;
      }
    }
    // Drops the handled bytes, then appends what the watcher collected, so a packet that came in
    // during the run is parsed next and in its right place.
    inbox_.erase(0, inbox_pos_);
    inbox_pos_ = 0;
    inbox_ += received;
    if (gone) {
      // The debugger went away with the target running: let it run on.
      closed_ = true;
      out.reply = false;
      out.over = true;
      out.end = End::kDetached;
      return {};
    }
    // A run cut short by the interrupt is reported as SIGINT, "S02". If the target stopped by
    // itself in the same slice, its own reason is kept.
    if (r.kind == TargetStop::Kind::kRunning) r = TargetStop{TargetStop::Kind::kStopped, kSigInt};
  }
  if (r.kind == TargetStop::Kind::kExited) {
    exited_ = true;
    exit_code_ = r.value;
    return exit_reply(exit_code_);
  }
  // Remembered for '?', which repeats the signal alone, without the watchpoint's address.
  last_signal_ = r.value;
  if (r.watch) {
    // T05watch:ADDR; (rwatch, awatch): gdb finds its watchpoint by the address.
    const char* name = r.watch_type == WatchType::kWrite  ? "watch"
                       : r.watch_type == WatchType::kRead ? "rwatch"
                                                          : "awatch";
    char buf[48];
    // A write watchpoint hit at 0x20000010 with signal 5 gives "T05watch:20000010;". The longest
    // reply takes 19 characters, well inside the buffer.
    std::snprintf(buf, sizeof buf, "T%02x%s:%x;", last_signal_ & 0xFF, name, r.watch_address);
    return buf;
  }
  return signal_reply(last_signal_);
}

// Returns the payload to send. An empty string is the protocol's "not supported", so a command
// that is known but has bad arguments must return an error instead. Cases that answer by
// themselves or need no answer clear out.reply.
std::string GdbServer::handle(const std::string& packet, DebugTarget& target, Outcome& out) {
  if (packet.empty()) return {};
  const char cmd = packet[0];
  const std::string_view args = std::string_view(packet).substr(1);

  switch (cmd) {
    case '?':
      return exited_ ? exit_reply(exit_code_) : signal_reply(last_signal_);

    case 'g': {
      if (args.size() != 0) return kError;
      std::string s;
      for (int n = 0; n < DebugTarget::kRegisterCount; ++n) s += reg_hex(target.read_register(n));
      return s;
    }
    case 'G': {
      // The packet must carry all 23 registers at 8 digits each, 184 digits in total.
      if (args.size() != 8 * DebugTarget::kRegisterCount) return kError;
      std::uint32_t values[DebugTarget::kRegisterCount];
      for (int n = 0; n < DebugTarget::kRegisterCount; ++n) {
        if (!parse_reg(args.substr(static_cast<std::size_t>(8 * n), 8), values[n])) return kError;
      }
      // Written only after every value has parsed, so a malformed packet leaves the registers as
      // they were.
      for (int n = 0; n < DebugTarget::kRegisterCount; ++n) target.write_register(n, values[n]);
      return kOk;
    }
    case 'p': {
      std::uint64_t remote = 0;
      if (!parse_hex(args, remote)) return kError;
      const int n = target_register(remote);
      if (n < 0) return kError;
      return reg_hex(target.read_register(n));
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      std::uint64_t remote = 0;
      std::uint32_t v = 0;
      if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), remote) ||
          !parse_reg(args.substr(eq + 1), v)) {
        return kError;
      }
      const int n = target_register(remote);
      if (n < 0) return kError;
      target.write_register(n, v);
      return kOk;
    }
    case 'm': {
      std::uint32_t addr = 0;
      std::size_t len = 0;
      if (!parse_range(args, addr, len)) return kError;
      len = std::min(len, kMaxRead);
      std::vector<std::uint8_t> buf(len);
      // A length of zero does not reach the target, whose read_memory is spared an empty range and
      // a possibly null pointer.
      if (len > 0 && !target.read_memory(addr, buf.data(), len)) return kError;
      return to_hex(buf.data(), len);
    }
    case 'M': {
      const std::size_t colon = args.find(':');
      std::uint32_t addr = 0;
      std::size_t len = 0;
      std::vector<std::uint8_t> data;
      // The data must have exactly the announced length; otherwise nothing is written.
      if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), addr, len) ||
          !from_hex(args.substr(colon + 1), data) || data.size() != len) {
        return kError;
      }
      if (len > 0 && !target.write_memory(addr, data.data(), len)) return kError;
      return kOk;
    }
    case 'X': {
      const std::size_t colon = args.find(':');
      std::uint32_t addr = 0;
      std::size_t len = 0;
      std::string data;
      if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), addr, len) ||
          !gdb_unescape(std::string(args.substr(colon + 1)), data) || data.size() != len) {
        return kError;
      }
      // GDB sends an X packet of length zero to find out whether binary writes work; it gets "OK"
      // without a call to the target.
      if (len > 0 &&
          !target.write_memory(addr, reinterpret_cast<const std::uint8_t*>(data.data()), len)) {
        return kError;
      }
      return kOk;
    }
    case 'Z':
    case 'z': {
      // Z type,addr,kind: 0 software, 1 hardware breakpoint; 2 write, 3
      // read, 4 access watchpoint (kind: the length in bytes).
      if (args.size() < 2 || args[1] != ',') return kError;
      if (args[0] >= '2' && args[0] <= '4') {
        // An empty reply tells GDB that this kind of watchpoint is not supported, where an error
        // would mean that this one request failed.
        if (!target.has_watchpoints()) return {};
        const std::string_view rest = args.substr(2);
        const std::size_t comma = rest.find(',');
        std::uint32_t addr = 0;
        std::uint64_t len = 0;
        if (comma == std::string_view::npos || !parse_address(rest.substr(0, comma), addr) ||
            !parse_hex(rest.substr(comma + 1), len) || len > 0xFFFF'FFFFu) {
          return kError;
        }
        const WatchType type = args[0] == '2'   ? WatchType::kWrite
                               : args[0] == '3' ? WatchType::kRead
                                                : WatchType::kAccess;
        const auto n = static_cast<std::uint32_t>(len);
        const bool done = cmd == 'Z' ? target.set_watchpoint(type, addr, n)
                                     : target.clear_watchpoint(type, addr, n);
        return done ? kOk : kError;
      }
      if (args[0] != '0' && args[0] != '1') return {};
      const std::string_view rest = args.substr(2);
      const std::size_t comma = rest.find(',');
      std::uint32_t addr = 0;
      std::uint64_t kind = 0;
      if (comma == std::string_view::npos || !parse_address(rest.substr(0, comma), addr)) {
        return kError;
      }
      std::string_view kind_text = rest.substr(comma + 1);
      kind_text = kind_text.substr(0, kind_text.find(';'));  // conditions are not supported
      // The kind must be valid hex, but it is not passed on: the target receives only the address
      // and whether the breakpoint is software or hardware.
      if (!parse_hex(kind_text, kind)) return kError;
      const BreakKind k = args[0] == '0' ? BreakKind::kSoftware : BreakKind::kHardware;
      const bool done =
          cmd == 'Z' ? target.set_breakpoint(addr, k) : target.clear_breakpoint(addr, k);
      return done ? kOk : kError;
    }
    case 'c':
    case 's':
      return resume(target, cmd == 's', std::string(args), out);
    case 'C':
    case 'S': {
      // The signal is the target's to deliver; the board has none.
      const std::size_t semi = args.find(';');
      std::uint64_t sig = 0;
      // The signal number must parse but is then dropped: "C05;8000100" resumes at 0x8000100 just
      // as "c8000100" does.
      if (!parse_hex(args.substr(0, semi), sig)) return kError;
      const std::string addr =
          semi == std::string_view::npos ? std::string() : std::string(args.substr(semi + 1));
      return resume(target, cmd == 'S', addr, out);
    }
    case 'H':
    case 'T':
      return kOk;  // one thread
    case 'k':
      if (!args.empty()) return kError;
      out.reply = false;
      out.over = true;
      out.end = End::kKilled;
      return {};
    case 'D':
      // "D;pid" belongs to the multiprocess extensions, which are not offered.
      if (!args.empty()) return kError;
      // out.reply stays true, so the "OK" is sent before serve closes the connection.
      out.over = true;
      out.end = End::kDetached;
      return kOk;
    case 'q':
    case 'Q':
      if (packet == "QStartNoAckMode") {
        // Acknowledged like any packet; from the answer on, no more acks.
        send_packet(kOk);
        // Set after the "OK" has gone out and with out.reply cleared, so that serve does not send
        // a second answer. Any stored reply is dropped with it, and a late '-' then resends
        // nothing.
        no_ack_ = true;
        last_reply_.clear();
        out.reply = false;
        return {};
      }
      return query(packet, target);
    case 'v': {
      if (packet == "vCont?") return "vCont;c;C;s;S";
      if (packet.rfind("vCont;", 0) == 0) {
        // The first action decides: one thread, so "s:1;c" is a step.
        const std::string_view action = std::string_view(packet).substr(6);
        switch (action.empty() ? '\0' : action[0]) {
          case 'c':
          case 'C':
            return resume(target, false, {}, out);
          case 's':
          case 'S':
            return resume(target, true, {}, out);
          default:
            return kError;
        }
      }
      // Flash programming, as gdb's load does it where the memory map
      // says flash: erase whole blocks, write, done.
      if (packet.rfind("vFlashErase:", 0) == 0) {
        // An erase is not bounded by the packet: any range, the target
        // says whether it is flash.
        const std::string_view range = std::string_view(packet).substr(12);
        const std::size_t comma = range.find(',');
        std::uint32_t addr = 0;
        std::uint64_t len = 0;
        if (comma == std::string_view::npos || !parse_address(range.substr(0, comma), addr) ||
            !parse_hex(range.substr(comma + 1), len) ||
            static_cast<std::uint64_t>(addr) + len > 0x100000000ULL) {
          return kError;
        }
        // Bypasses parse_range because its kMaxMemory limit would refuse the erase of a large
        // flash area.
        return target.erase_flash(addr, static_cast<std::size_t>(len)) ? kOk : kError;
      }
      if (packet.rfind("vFlashWrite:", 0) == 0) {
        const std::string_view rest = std::string_view(packet).substr(12);
        // The first colon ends the address; later ones belong to the binary data.
        const std::size_t colon = rest.find(':');
        std::uint64_t addr = 0;
        std::string data;
        if (colon == std::string_view::npos || !parse_hex(rest.substr(0, colon), addr) ||
            addr > 0xFFFFFFFFu || !gdb_unescape(std::string(rest.substr(colon + 1)), data)) {
          return kError;
        }
        return data.empty() || target.write_memory(
                                   static_cast<std::uint32_t>(addr),
                                   reinterpret_cast<const std::uint8_t*>(data.data()), data.size())
                   ? kOk
                   : kError;
      }
      // Each vFlashWrite has already gone to the target through write_memory, so nothing is held
      // back to be finished here.
      if (packet == "vFlashDone") return kOk;
      // Unlike 'k', this form is answered before the session ends.
      if (packet == "vKill" || packet.rfind("vKill;", 0) == 0) {
        out.over = true;
        out.end = End::kKilled;
        return kOk;
      }
      return {};
    }
    default:
      return {};
  }
}

// Answers queries about the stub and the target. Most replies are fixed; the memory map and
// monitor commands ask the target. Unknown queries get the empty reply.
std::string GdbServer::query(const std::string& packet, DebugTarget& target) {
  auto starts = [&](std::string_view prefix) { return packet.rfind(prefix, 0) == 0; };
  if (starts("qSupported")) {
    // vContSupported: gdb then steps with vCont;s instead of planting
    // breakpoints where it guesses the next instruction is.
    return std::string("PacketSize=4000;qXfer:features:read+;") +
           (target.memory_map().empty() ? "" : "qXfer:memory-map:read+;") +
           "QStartNoAckMode+;vContSupported+";
  }
  if (starts("qAttached")) return "1";
  if (packet == "qC") return "QC1";
  // The thread list is one entry, thread 1, the same id that qC reports; the follow-up query gets
  // "l", the end of the list.
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet == "qSymbol::") return kOk;
  if (starts("qXfer:features:read:")) {
    // qXfer:features:read:ANNEX:offset,length
    const std::string_view rest = std::string_view(packet).substr(20);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return kError;
    if (rest.substr(0, colon) != "target.xml") return "E00";
    // The size leaves out the array's closing null byte, which must not be sent as part of the
    // XML.
    return xfer(std::string_view(kTargetXml, sizeof kTargetXml - 1), rest.substr(colon + 1));
  }
  if (starts("qXfer:memory-map:read::")) {
    const std::string map = target.memory_map();
    if (map.empty()) return {};
    return xfer(map, std::string_view(packet).substr(23));
  }
  if (starts("qRcmd,")) {
    std::vector<std::uint8_t> bytes;
    if (!from_hex(std::string_view(packet).substr(6), bytes)) return kError;
    std::string output;
    if (!target.monitor(std::string(bytes.begin(), bytes.end()), output)) return {};
    if (!output.empty()) {
      std::string reply = "O";
      reply += to_hex(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
      // Console text goes out as a packet of its own ahead of the final "OK": "hi" is sent as
      // "O6869".
      send_packet(reply);
    }
    return kOk;
  }
  return {};
}

}  // namespace gdb

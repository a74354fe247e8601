#include "frontend/gdb/gdb_stub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gdb {
namespace {

// A pretend CPU: every instruction is two bytes long and does nothing but
// move the pc on. 16 KiB of RAM at 0x20000000.
class FakeTarget : public DebugTarget {
 public:
  static constexpr std::uint32_t kRam = 0x20000000;
  std::array<std::uint32_t, kRegisterCount> regs{};
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x4000);
  std::set<std::uint32_t> breakpoints;
  std::uint32_t exit_at = 0;       // reaching this pc ends the run
  bool until_interrupted = false;  // resume() runs until interrupt() is called
  std::atomic<bool> interrupt_flag{false};
  int steps = 0;
  int slices = 0;
  int interrupts = 0;

  FakeTarget() {
    for (int i = 0; i < 13; ++i) regs[static_cast<std::size_t>(i)] = 0x1000u * i + 1;
    regs[13] = 0x20001000;
    regs[14] = 0x08000201;
    regs[15] = 0x08000100;
    regs[16] = 0x01000000;
    regs[17] = 0x20001000;  // msp
    regs[22] = 0x2;         // control: SPSEL
  }

  std::uint32_t read_register(int n) override { return regs.at(static_cast<std::size_t>(n)); }
  void write_register(int n, std::uint32_t v) override { regs.at(static_cast<std::size_t>(n)) = v; }
  bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) override {
    if (addr < kRam || addr - kRam + len > ram.size()) return false;
    std::memcpy(out, ram.data() + (addr - kRam), len);
    return true;
  }
  bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) override {
    if (addr < kRam || addr - kRam + len > ram.size()) return false;
    std::memcpy(ram.data() + (addr - kRam), data, len);
    return true;
  }
  bool set_breakpoint(std::uint32_t addr, BreakKind) override {
    if ((addr & 1) != 0) return false;
    breakpoints.insert(addr);
    return true;
  }
  bool clear_breakpoint(std::uint32_t addr, BreakKind) override {
    return breakpoints.erase(addr) == 1;
  }
  TargetStop step() override {
    ++steps;
    regs[15] += 2;
    return {TargetStop::Kind::kStopped, kSigTrap};
  }
  TargetStop resume() override {
    ++slices;
    if (until_interrupted) {
      while (!interrupt_flag.exchange(false)) {
        regs[15] += 2;
        std::this_thread::yield();
      }
      ++interrupts;
      return {TargetStop::Kind::kRunning, 0};
    }
    for (int i = 0; i < 1000; ++i) {
      regs[15] += 2;
      if (breakpoints.count(regs[15]) != 0) return {TargetStop::Kind::kStopped, kSigTrap};
      if (exit_at != 0 && regs[15] == exit_at) return {TargetStop::Kind::kExited, 0};
    }
    return {TargetStop::Kind::kRunning, 0};
  }
  void interrupt() override { interrupt_flag = true; }
  bool monitor(const std::string& command, std::string& output) override {
    if (command != "time") return false;
    output = "virtual time 1.5 s\n";
    return true;
  }
};

// The debugger's side of the connection, speaking raw bytes.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A safety net so a broken server fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  void raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // One byte from the server; '\0' when the connection ended.
  char byte() {
    char c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : '\0';
  }
  // Reads a "$...#xx" packet, checks its checksum, returns the payload.
  std::string packet() {
    char c;
    do {
      c = byte();
      if (c == '\0') return "<closed>";
    } while (c != '$');
    std::string payload;
    while ((c = byte()) != '#') {
      if (c == '\0') return "<closed>";
      payload += c;
    }
    const std::string cs{byte(), byte()};
    if (std::stoi(cs, nullptr, 16) != gdb_checksum(payload)) return "<bad checksum>";
    return payload;
  }
  // Sends a packet, expects '+', returns the reply and acknowledges it.
  std::string ask(const std::string& payload) {
    raw(gdb_frame(payload));
    const char ack = byte();
    if (ack != '+') return std::string("<ack ") + ack + ">";
    std::string reply = packet();
    raw("+");
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class GdbStub : public ::testing::Test {
 protected:
  void SetUp() override {
    const board::Status listening = server_.listen(0);
    ASSERT_TRUE(listening.ok()) << listening.error();
    thread_ = std::thread([this] {
      if (server_.accept()) end_ = server_.serve(target_);
    });
    client_ = std::make_unique<Client>(server_.port());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override { finish(); }
  // Ends the session from the client side and waits for the server.
  void finish() {
    if (thread_.joinable()) {
      client_->close();
      thread_.join();
    }
  }

  FakeTarget target_;
  GdbServer server_;
  std::thread thread_;
  std::unique_ptr<Client> client_;
  GdbServer::End end_ = GdbServer::End::kDisconnected;
};

TEST(GdbProtocol, FrameChecksumAndEscaping) {
  EXPECT_EQ(gdb_frame("OK"), "$OK#9a");
  EXPECT_EQ(gdb_frame(""), "$#00");
  EXPECT_EQ(gdb_frame("qSupported"), "$qSupported#37");
  EXPECT_EQ(gdb_escape(std::string("a#b$c}d*e")),
            "a}\x03"
            "b}\x04"
            "c}]d}\x0a"
            "e");
  std::string out;
  ASSERT_TRUE(
      gdb_unescape("a}\x03"
                   "b}]",
                   out));
  EXPECT_EQ(out, "a#b}");
  EXPECT_FALSE(gdb_unescape("abc}", out));  // escape at the very end
}

TEST_F(GdbStub, HandshakeAndTargetDescription) {
  EXPECT_EQ(client_->ask("qSupported:multiprocess+;swbreak+;xmlRegisters=arm"),
            "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+");
  EXPECT_EQ(client_->ask("qAttached"), "1");
  EXPECT_EQ(client_->ask("?"), "S05");
  EXPECT_EQ(client_->ask("vMustReplyEmpty"), "");
  EXPECT_EQ(client_->ask("qTStatus"), "");

  // The description read in small pieces, as GDB may, and put together.
  std::string xml;
  for (int offset = 0;; offset += 0x40) {
    char req[64];
    std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%x,40", offset);
    const std::string r = client_->ask(req);
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
    xml += r.substr(1);
    if (r[0] == 'l') break;
    ASSERT_LT(offset, 10000);
  }
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>"), std::string::npos);
  // The system registers a probe shows, numbered on from xpsr.
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
  int regnum = 26;
  for (const char* name : {"msp", "psp", "primask", "basepri", "faultmask", "control"}) {
    EXPECT_NE(xml.find("<reg name=\"" + std::string(name) + "\" bitsize=\"32\" regnum=\"" +
                       std::to_string(regnum++) + "\""),
              std::string::npos)
        << name;
  }
  // A target without a memory map offers none.
  EXPECT_EQ(client_->ask("qXfer:memory-map:read::0,100"), "");
  EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
  EXPECT_EQ(client_->ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(GdbStub, RegistersReadAndWritten) {
  // g: r0..r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask,
  // control, each 32 bits little endian.
  const std::string g = client_->ask("g");
  ASSERT_EQ(g.size(), 23u * 8u);
  EXPECT_EQ(g.substr(0, 8), "01000000");       // r0 = 1
  EXPECT_EQ(g.substr(8 * 12, 8), "01c00000");  // r12 = 0xC001
  EXPECT_EQ(g.substr(8 * 13, 8), "00100020");  // sp = 0x20001000
  EXPECT_EQ(g.substr(8 * 15, 8), "00010008");  // pc = 0x08000100
  EXPECT_EQ(g.substr(8 * 16, 8), "00000001");  // xpsr = 0x01000000 (Thumb)
  EXPECT_EQ(g.substr(8 * 17, 8), "00100020");  // msp = 0x20001000
  EXPECT_EQ(g.substr(8 * 22, 8), "02000000");  // control = 2
  EXPECT_EQ(client_->ask("pf"), "00010008");
  EXPECT_EQ(client_->ask("p19"), "00000001");     // xpsr is GDB's register 25
  EXPECT_EQ(client_->ask("p10"), "E01");          // 16 is not a register here
  EXPECT_EQ(client_->ask("p1a"), "00100020");     // msp is 26
  EXPECT_EQ(client_->ask("p1f"), "02000000");     // control is 31
  EXPECT_EQ(client_->ask("p20"), "E01");          // nothing after control
  EXPECT_EQ(client_->ask("P1c=01000000"), "OK");  // primask, 28
  EXPECT_EQ(target_.regs[19], 1u);
  EXPECT_EQ(client_->ask("P3=efbeadde"), "OK");
  EXPECT_EQ(client_->ask("p3"), "efbeadde");
  EXPECT_EQ(client_->ask("P3=zz"), "E01");
  EXPECT_EQ(client_->ask("P3"), "E01");

  std::string all;
  for (int i = 0; i < 23; ++i) all += "78563412";
  EXPECT_EQ(client_->ask("G" + all), "OK");
  EXPECT_EQ(client_->ask("pe"), "78563412");
  EXPECT_EQ(client_->ask("G" + all.substr(2)), "E01");  // one byte short
  finish();
  for (auto r : target_.regs) EXPECT_EQ(r, 0x12345678u);
}

TEST_F(GdbStub, MemoryReadWriteAndBinaryWrite) {
  EXPECT_EQ(client_->ask("M20000010,4:01020304"), "OK");
  EXPECT_EQ(client_->ask("m2000000f,6"), "000102030400");
  // X carries raw bytes; '#', '$', '}' and '*' travel escaped.
  const std::string binary = std::string("\x23\x24\x7d\x2a\x00\x03", 6);
  EXPECT_EQ(client_->ask("X20000020,6:" + gdb_escape(binary)), "OK");
  EXPECT_EQ(client_->ask("m20000020,6"), "23247d2a0003");
  EXPECT_EQ(client_->ask("X20000000,0:"), "OK");       // GDB's probe for X
  EXPECT_EQ(client_->ask("X20000020,2:\x01"), "E01");  // fewer bytes than stated
  EXPECT_EQ(client_->ask("m08000000,4"), "E01");       // not accessible
  EXPECT_EQ(client_->ask("M08000000,1:00"), "E01");
  EXPECT_EQ(client_->ask("m20000000"), "E01");         // no length
  EXPECT_EQ(client_->ask("m20000000,100000"), "E01");  // too long
  EXPECT_EQ(client_->ask("mffffffff,2"), "E01");       // past the end of the space
  EXPECT_EQ(client_->ask("M20000000,2:0102zz"), "E01");
}

TEST_F(GdbStub, BreakpointContinueAndStep) {
  EXPECT_EQ(client_->ask("Z0,8000110,2"), "OK");
  EXPECT_EQ(client_->ask("Z1,8000120,2"), "OK");
  EXPECT_EQ(client_->ask("Z0,8000111,2"), "E01");  // the target refuses odd addresses
  EXPECT_EQ(client_->ask("Z2,20000000,4"), "");    // watchpoints are not offered
  EXPECT_EQ(client_->ask("Z0,zz,2"), "E01");
  EXPECT_EQ(client_->ask("c"), "S05");
  EXPECT_EQ(client_->ask("pf"), "10010008");
  EXPECT_EQ(client_->ask("vCont?"), "vCont;c;C;s;S");
  EXPECT_EQ(client_->ask("vCont;c"), "S05");
  EXPECT_EQ(client_->ask("pf"), "20010008");
  EXPECT_EQ(client_->ask("s"), "S05");
  EXPECT_EQ(client_->ask("pf"), "22010008");
  EXPECT_EQ(client_->ask("vCont;s:1;c"), "S05");
  EXPECT_EQ(client_->ask("pf"), "24010008");
  EXPECT_EQ(client_->ask("z1,8000120,2"), "OK");
  EXPECT_EQ(client_->ask("z1,8000120,2"), "E01");  // already gone
  EXPECT_EQ(client_->ask("s8000200"), "S05");      // step from a given address
  EXPECT_EQ(client_->ask("pf"), "02020008");
  EXPECT_EQ(client_->ask("C05;8000100"), "S05");  // continue from 0x08000100 to 0x08000110
  EXPECT_EQ(client_->ask("pf"), "10010008");
  finish();
  EXPECT_EQ(target_.steps, 3);
}

TEST_F(GdbStub, InterruptStopsARunningTarget) {
  client_->raw(gdb_frame("c"));
  EXPECT_EQ(client_->byte(), '+');
  // The target runs with no breakpoint; GDB's interrupt byte stops it.
  client_->raw("\x03");
  EXPECT_EQ(client_->packet(), "S02");
  client_->raw("+");
  EXPECT_EQ(client_->ask("?"), "S02");
  finish();
  EXPECT_GE(target_.slices, 1);
}

TEST_F(GdbStub, InterruptIsPassedToATargetThatRunsOnItsOwn) {
  target_.until_interrupted = true;
  client_->raw(gdb_frame("vCont;c"));
  EXPECT_EQ(client_->byte(), '+');
  client_->raw("\x03");
  EXPECT_EQ(client_->packet(), "S02");
  client_->raw("+");
  EXPECT_EQ(client_->ask("p0"), "01000000");  // served as before
  finish();
  EXPECT_EQ(target_.interrupts, 1);
}

TEST_F(GdbStub, DebuggerGoneWhileRunningLeavesTheTargetRunning) {
  target_.until_interrupted = true;
  client_->raw(gdb_frame("c"));
  EXPECT_EQ(client_->byte(), '+');
  client_->close();
  thread_.join();
  EXPECT_EQ(end_, GdbServer::End::kDetached);
  EXPECT_EQ(target_.interrupts, 1);
}

TEST_F(GdbStub, ExitIsReportedAndDetachEndsTheSession) {
  target_.exit_at = 0x08000180;
  EXPECT_EQ(client_->ask("c"), "W00");
  EXPECT_EQ(client_->ask("?"), "W00");
  EXPECT_EQ(client_->ask("s"), "W00");  // nothing left to run
  EXPECT_EQ(client_->ask("D"), "OK");
  thread_.join();
  EXPECT_EQ(end_, GdbServer::End::kDetached);
  EXPECT_EQ(client_->byte(), '\0');  // the server closed the connection
}

TEST_F(GdbStub, KillEndsTheSessionWithoutReply) {
  client_->raw(gdb_frame("k"));
  EXPECT_EQ(client_->byte(), '+');
  thread_.join();
  EXPECT_EQ(end_, GdbServer::End::kKilled);
  EXPECT_EQ(client_->byte(), '\0');
}

TEST_F(GdbStub, BadChecksumIsNackedAndPacketIgnored) {
  client_->raw("$g#00");
  EXPECT_EQ(client_->byte(), '-');
  client_->raw("$g#zz");
  EXPECT_EQ(client_->byte(), '-');
  // The stub still answers the next good packet.
  EXPECT_EQ(client_->ask("pd"), "00100020");
}

TEST_F(GdbStub, NackedReplyIsSentAgain) {
  client_->raw(gdb_frame("p0"));
  EXPECT_EQ(client_->byte(), '+');
  EXPECT_EQ(client_->packet(), "01000000");
  client_->raw("-");
  EXPECT_EQ(client_->packet(), "01000000");
  client_->raw("+");
  EXPECT_EQ(client_->ask("p1"), "01100000");
}

TEST_F(GdbStub, GarbageIsSurvived) {
  // Noise between packets, unknown packets, an empty packet, arguments
  // of the wrong shape, a stray interrupt while stopped, an oversized packet.
  client_->raw("hello\x03\xff\x01+-");
  EXPECT_EQ(client_->ask("Bogus"), "");
  EXPECT_EQ(client_->ask(""), "");
  EXPECT_EQ(client_->ask("m,"), "E01");
  EXPECT_EQ(client_->ask("M1"), "E01");
  EXPECT_EQ(client_->ask("Z"), "E01");
  EXPECT_EQ(client_->ask("z0,"), "E01");
  EXPECT_EQ(client_->ask("Csig"), "E01");
  EXPECT_EQ(client_->ask("vCont;x"), "E01");
  EXPECT_EQ(client_->ask("qRcmd,zz"), "E01");
  EXPECT_EQ(client_->ask("qXfer:features:read:target.xml:"), "E01");
  EXPECT_EQ(client_->ask("p123456789abcdef01"), "E01");
  client_->raw("$" + std::string(70000, 'm') + "#00");
  EXPECT_EQ(client_->byte(), '-');
  EXPECT_EQ(client_->ask("p0"), "01000000");
}

// While the target runs, GDB sends nothing but its interrupt: 4 MiB of
// noise is dropped beyond one packet's worth, and the interrupt after it and
// the next packet are answered at once.
TEST_F(GdbStub, NoiseWhileRunningIsDroppedAndTheInterruptStillAnswered) {
  target_.until_interrupted = true;
  client_->raw(gdb_frame("c"));
  ASSERT_EQ(client_->byte(), '+');
  const std::string noise(64 * 1024, 'n');
  for (int i = 0; i < 64; ++i) client_->raw(noise);
  client_->raw("\x03");
  EXPECT_EQ(client_->packet(), "S02");
  client_->raw("+");
  EXPECT_EQ(client_->ask("p0"), "01000000");
}

// "c" and the interrupt in one read: the interrupt is not lost.
TEST_F(GdbStub, InterruptInTheSameReadAsContinueStopsTheTarget) {
  target_.until_interrupted = true;
  client_->raw(gdb_frame("c") + "\x03");
  EXPECT_EQ(client_->byte(), '+');
  EXPECT_EQ(client_->packet(), "S02");
  client_->raw("+");
  EXPECT_EQ(target_.interrupts, 1);
}

// PacketSize is 0x4000: an m reply, two hex digits a byte, carries at most
// 0x2000 bytes; a longer read is answered with its first 0x2000.
TEST_F(GdbStub, MemoryReplyFitsInThePacketSize) {
  for (std::size_t i = 0; i < target_.ram.size(); ++i) {
    target_.ram[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  struct Case {
    const char* packet;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"m20000000,4000", 0x2000}, Case{"m20000000,2001", 0x2000},
                        Case{"m20000000,2000", 0x2000}, Case{"m20000001,1fff", 0x1fff}}) {
    const std::string reply = client_->ask(c.packet);
    ASSERT_EQ(reply.size(), 2 * c.bytes) << c.packet;
    const std::size_t from = c.packet[8] == '1' ? 1 : 0;
    bool same = true;
    for (std::size_t i = 0; i < c.bytes; ++i) {
      same = same && std::stoi(reply.substr(2 * i, 2), nullptr, 16) == target_.ram[from + i];
    }
    EXPECT_TRUE(same) << c.packet;
  }
}

// k and D take no arguments here ("D;pid" is multiprocess, not offered):
// with anything after them they are refused and the session goes on.
TEST_F(GdbStub, KillAndDetachWithAnythingAfterThemAreRefused) {
  struct Case {
    const char* packet;
    const char* reply;
  };
  for (const Case& c : {Case{"kx", "E01"}, Case{"k;1", "E01"}, Case{"Dx", "E01"},
                        Case{"D;1", "E01"}, Case{"D1", "E01"}, Case{"vKillx", ""}}) {
    EXPECT_EQ(client_->ask(c.packet), c.reply) << c.packet;
  }
  EXPECT_EQ(client_->ask("?"), "S05");
  EXPECT_EQ(target_.steps + target_.slices, 0);
}

TEST_F(GdbStub, MonitorCommandOutputThenOk) {
  // "monitor time": the command hex encoded, output in an O packet.
  client_->raw(gdb_frame("qRcmd,74696d65"));
  EXPECT_EQ(client_->byte(), '+');
  const std::string out = client_->packet();
  client_->raw("+");
  ASSERT_EQ(out[0], 'O');
  std::string text;
  for (std::size_t i = 1; i + 1 < out.size(); i += 2) {
    text += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(text, "virtual time 1.5 s\n");
  EXPECT_EQ(client_->packet(), "OK");
  client_->raw("+");
  EXPECT_EQ(client_->ask("qRcmd,6e6f7065"), "");  // "nope": not a command of this target
}

TEST_F(GdbStub, NoAckModeDropsAcknowledgements) {
  EXPECT_EQ(client_->ask("QStartNoAckMode"), "OK");
  client_->raw(gdb_frame("p0"));
  EXPECT_EQ(client_->packet(), "01000000");  // no '+' in front
  client_->raw(gdb_frame("qC"));
  EXPECT_EQ(client_->packet(), "QC1");
}

// The port stays open after a session: a debugger that went away can come
// back, and is served as the first one was.
// A target with watchpoints: the next resume stops on the one set last,
// as the given type.
class WatchingTarget : public FakeTarget {
 public:
  struct Watch {
    WatchType type;
    std::uint32_t addr, len;
  };
  std::vector<Watch> watches;
  bool has_watchpoints() const override { return true; }
  bool set_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) override {
    if (len < 1 || len > 4 || watches.size() == 4) return false;
    watches.push_back({type, addr, len});
    return true;
  }
  bool clear_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) override {
    for (auto it = watches.begin(); it != watches.end(); ++it) {
      if (it->type == type && it->addr == addr && it->len == len) {
        watches.erase(it);
        return true;
      }
    }
    return false;
  }
  TargetStop resume() override {
    TargetStop s{TargetStop::Kind::kStopped, kSigTrap};
    if (!watches.empty()) {
      s.watch = true;
      s.watch_type = watches.back().type;
      s.watch_address = watches.back().addr;
    }
    return s;
  }
};

// Z2/Z3/Z4 set write, read and access watchpoints; a stop on one is
// reported as gdb expects it: T05watch:ADDR; (rwatch, awatch).
TEST(GdbWatchpoints, SetClearedAndReportedWithTheirAddress) {
  GdbServer server;
  WatchingTarget target;
  const board::Status listening = server.listen(0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  std::thread t([&] {
    if (server.accept()) server.serve(target);
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* set;
    const char* stop;
  };
  for (const Case& c :
       {Case{"Z2,20000010,4", "T05watch:20000010;"}, Case{"Z3,20000021,1", "T05rwatch:20000021;"},
        Case{"Z4,20000032,2", "T05awatch:20000032;"}}) {
    EXPECT_EQ(client.ask(c.set), "OK") << c.set;
    EXPECT_EQ(client.ask("c"), c.stop) << c.set;
  }
  EXPECT_EQ(client.ask("Z2,20000040,5"), "E01");  // wider than a comparator
  EXPECT_EQ(client.ask("Z2,20000040"), "E01");    // no length
  EXPECT_EQ(client.ask("Z4,zz,4"), "E01");        // no address
  EXPECT_EQ(client.ask("z4,20000032,2"), "OK");
  EXPECT_EQ(client.ask("z4,20000032,2"), "E01");  // already gone
  EXPECT_EQ(client.ask("z3,20000021,1"), "OK");
  EXPECT_EQ(client.ask("s"), "S05");  // a plain step
  EXPECT_EQ(client.ask("c"), "T05watch:20000010;");
  EXPECT_EQ(client.ask("D"), "OK");
  t.join();
  ASSERT_EQ(target.watches.size(), 1u);
  EXPECT_EQ(target.watches[0].type, WatchType::kWrite);
}

// A target with flash (here its RAM, erased to 0xFF in blocks of 1 KiB):
// the memory map is offered and served in pieces, and gdb's load
// programs it with vFlashErase, vFlashWrite and vFlashDone.
class FlashTarget : public FakeTarget {
 public:
  std::string memory_map() const override {
    return "<memory-map><memory type=\"flash\" start=\"0x20000000\" length=\"0x4000\">"
           "<property name=\"blocksize\">0x400</property></memory></memory-map>";
  }
  bool erase_flash(std::uint32_t addr, std::size_t len) override {
    if (addr < kRam || addr - kRam + len > ram.size() || addr % 0x400 != 0) return false;
    std::fill_n(ram.begin() + (addr - kRam), len, 0xFF);
    return true;
  }
};

TEST(GdbFlash, MemoryMapAndFlashProgramming) {
  GdbServer server;
  FlashTarget target;
  target.ram.assign(target.ram.size(), 0x11);
  ASSERT_TRUE(server.listen(0).ok());
  std::thread t([&] {
    if (server.accept()) server.serve(target);
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("qSupported"),
            "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
            "vContSupported+");
  std::string map;
  for (int offset = 0;; offset += 0x20) {
    char req[64];
    std::snprintf(req, sizeof req, "qXfer:memory-map:read::%x,20", offset);
    const std::string r = client.ask(req);
    ASSERT_FALSE(r.empty());
    map += r.substr(1);
    if (r[0] == 'l') break;
    ASSERT_EQ(r[0], 'm') << r;
  }
  EXPECT_EQ(map, target.memory_map());

  EXPECT_EQ(client.ask("vFlashErase:20000400,400"), "OK");
  EXPECT_EQ(client.ask("vFlashErase:20000401,400"), "E01");  // not a block
  EXPECT_EQ(client.ask("vFlashWrite:20000402:" + gdb_escape(std::string("\x23\x7d\x00", 3))), "OK");
  EXPECT_EQ(client.ask("vFlashWrite:20000402"), "E01");  // no data
  EXPECT_EQ(client.ask("vFlashDone"), "OK");
  EXPECT_EQ(client.ask("m200003ff,6"), "11ffff237d00");
  EXPECT_EQ(client.ask("m200007ff,2"), "ff11");  // the block ends where it should
  EXPECT_EQ(client.ask("D"), "OK");
  t.join();
}

// qXfer replies are binary data: '#', '$', '}' and '*' in the object travel
// escaped, the offsets count the object's own bytes, and the piece that
// reaches the end is marked 'l'.
class CommentedMapTarget : public FlashTarget {
 public:
  std::string memory_map() const override {
    return "<memory-map><!-- bank #1 ($0800*) {a} --><memory type=\"ram\" start=\"0x0\" "
           "length=\"0x10\"/></memory-map>";
  }
};

TEST(GdbXfer, SpecialCharactersAreEscapedAndTheLastPieceIsMarked) {
  GdbServer server;
  CommentedMapTarget target;
  ASSERT_TRUE(server.listen(0).ok());
  std::thread t([&] {
    if (server.accept()) server.serve(target);
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  const std::string map = target.memory_map();
  // In a function of its own, so that a failed assertion still ends the
  // session below and the server's thread is joined.
  const auto read_map = [&] {
    char req[64];
    // All of it at once, exactly its size: the one and last piece.
    std::snprintf(req, sizeof req, "qXfer:memory-map:read::0,%zx", map.size());
    std::string r = client.ask(req);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], 'l') << r;
    std::string got;
    ASSERT_TRUE(gdb_unescape(r.substr(1), got)) << r;
    EXPECT_EQ(got, map);
    // Pieces of 7 bytes of the map, wherever the escapes fall.
    std::string pieces;
    for (std::size_t offset = 0; offset < map.size(); offset += 7) {
      std::snprintf(req, sizeof req, "qXfer:memory-map:read::%zx,7", offset);
      r = client.ask(req);
      ASSERT_FALSE(r.empty());
      ASSERT_TRUE(gdb_unescape(r.substr(1), got)) << r;
      EXPECT_EQ(got, map.substr(offset, 7)) << offset;
      pieces += got;
      EXPECT_EQ(r[0], offset + 7 >= map.size() ? 'l' : 'm') << offset;
    }
    EXPECT_EQ(pieces, map);
  };
  read_map();
  EXPECT_EQ(client.ask("D"), "OK");
  client.close();  // ends the session even when D went astray
  t.join();
}

// Stop and exit replies carry the signal and the exit code as two hex
// digits: SIGSEGV (11) is S0b, exit code 42 is W2a.
class StopsAsScripted : public FakeTarget {
 public:
  std::vector<TargetStop> stops;
  TargetStop step() override {
    const TargetStop s = stops.front();
    stops.erase(stops.begin());
    return s;
  }
};

TEST(GdbStopReplies, SignalAndExitCodeInHex) {
  GdbServer server;
  StopsAsScripted target;
  target.stops = {{TargetStop::Kind::kStopped, kSigSegv},
                  {TargetStop::Kind::kStopped, 0x1f},
                  {TargetStop::Kind::kExited, 42}};
  ASSERT_TRUE(server.listen(0).ok());
  std::thread t([&] {
    if (server.accept()) server.serve(target);
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("s"), "S0b");
  EXPECT_EQ(client.ask("?"), "S0b");
  EXPECT_EQ(client.ask("s"), "S1f");
  EXPECT_EQ(client.ask("s"), "W2a");
  EXPECT_EQ(client.ask("?"), "W2a");
  EXPECT_EQ(client.ask("D"), "OK");
  client.close();  // ends the session even when D went astray
  t.join();
}

TEST(GdbServerListen, ASecondDebuggerIsServedAfterTheFirstWentAway) {
  GdbServer server;
  FakeTarget target;
  const board::Status listening = server.listen(0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  std::vector<GdbServer::End> ends;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      if (server.accept()) ends.push_back(server.serve(target));
    }
  });
  {
    Client first(server.port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(first.ask("s"), "S05");
  }  // gone without a word
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.ask("pf"), "02010008");  // where the first left it
  EXPECT_EQ(second.ask("D"), "OK");
  t.join();
  EXPECT_EQ(ends, (std::vector<GdbServer::End>{GdbServer::End::kDisconnected,
                                               GdbServer::End::kDetached}));
}

// The owner of the run gives up (a stop signal): a wait for a debugger, or
// for the next packet of one, ends.
TEST(GdbServerListen, AWaitForTheDebuggerEndsWhenTheOwnerGivesUp) {
  GdbServer server;
  const board::Status listening = server.listen(0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  std::atomic<bool> give_up{false};
  server.set_give_up([&] { return give_up.load(); });
  bool accepted = true;
  std::thread waiting([&] { accepted = server.accept().ok(); });
  give_up = true;
  waiting.join();
  EXPECT_FALSE(accepted);

  give_up = false;
  FakeTarget target;
  GdbServer::End end = GdbServer::End::kKilled;
  std::thread serving([&] {
    if (server.accept()) end = server.serve(target);
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("?"), "S05");
  give_up = true;
  serving.join();
  EXPECT_EQ(end, GdbServer::End::kDisconnected);
}

TEST(GdbServerListen, PortInUseIsAClearError) {
  GdbServer first;
  const board::Status listening = first.listen(0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  GdbServer second;
  const board::Status refused = second.listen(first.port());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                 ": Address already in use");
}

// A target that fails while it runs (the board throwing from deep inside a
// run) or while it is interrupted. Whatever it throws, the watcher thread is
// joined and nothing ends the process: the throw reaches serve()'s caller, a
// failed interrupt counts as the debugger gone.
class FailingTarget : public FakeTarget {
 public:
  bool throw_in_resume = false;
  TargetStop resume() override {
    if (throw_in_resume) throw std::runtime_error("the board failed");
    return FakeTarget::resume();
  }
  void interrupt() override {
    FakeTarget::interrupt();
    throw std::runtime_error("interrupt failed");
  }
};

struct Served {
  GdbServer::End end = GdbServer::End::kDisconnected;
  std::string thrown;  // what serve() threw
};

// Serves `target` in a thread of its own, catching what serve() throws.
Served serve_one(FailingTarget& target, const std::function<void(Client&)>& talk) {
  GdbServer server;
  const board::Status listening = server.listen(0);
  EXPECT_TRUE(listening.ok()) << listening.error();
  Served served;
  std::thread thread([&] {
    if (!server.accept()) return;
    try {
      served.end = server.serve(target);
    } catch (const std::exception& x) {
      served.thrown = x.what();
    }
  });
  {
    Client client(server.port());
    EXPECT_TRUE(client.connected());
    talk(client);
  }
  thread.join();
  return served;
}

TEST(GdbServerFailure, ATargetThatThrowsWhileRunningReachesTheCaller) {
  FailingTarget target;
  target.throw_in_resume = true;
  const Served s = serve_one(target, [](Client& c) {
    c.raw(gdb_frame("c"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.byte(), '\0');  // the server closed the connection
  });
  EXPECT_EQ(s.thrown, "the board failed");
}

TEST(GdbServerFailure, AnInterruptThatThrowsCountsAsTheDebuggerGone) {
  FailingTarget target;
  target.until_interrupted = true;
  const Served s = serve_one(target, [](Client& c) {
    c.raw(gdb_frame("c"));
    EXPECT_EQ(c.byte(), '+');
    c.raw("\x03");
    EXPECT_EQ(c.byte(), '\0');
  });
  EXPECT_EQ(s.thrown, "");
  EXPECT_EQ(s.end, GdbServer::End::kDetached);
  EXPECT_EQ(target.interrupts, 1);
}

}  // namespace
}  // namespace gdb

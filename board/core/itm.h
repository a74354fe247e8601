// The Cortex-M3's instrumentation trace macrocell (ITM) at 0xE0000000.
//
// Modelled: the 32 stimulus ports (a byte, half-word or word written to port
// n is sent when TCR.ITMENA, TER bit n and the core's trace enable (DEMCR
// TRCENA) are all set; a read of a port answers 1, "FIFO ready", while the
// ITM is enabled, as a probe that keeps up with it does), TER, TPR, TCR with
// its ITMENA and the fields stored, and the lock: writes to TER, TPR and TCR
// are ignored until 0xC5ACCE55 is written to LAR (LSR reads present and
// locked from reset). What is sent goes to a sink as (port, bytes), and the
// SWO packet stream a probe would see: each write as one instrumentation
// packet, a header (port << 3 | size code 1, 2 or 3) then the bytes, low
// first.
// Not modelled: timestamps, synchronisation packets, the DWT's hardware
// source packets, TPR's check of unprivileged writes (stored only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/registers.h"

namespace board {

namespace itm {

inline constexpr std::uint32_t kUnlockKey = 0xC5AC'CE55;

struct Stim {
  static constexpr Field kData{.name = "STIMULUS",
                               .width = 32,
                               .access = Access::kActOnWrite,
                               .description = "written: sent on the port; read: 1 FIFO ready"};
  static constexpr Field kFields[] = {kData};
};

inline constexpr std::string_view kStimNames[] = {
    "STIM0",  "STIM1",  "STIM2",  "STIM3",  "STIM4",  "STIM5",  "STIM6",  "STIM7",
    "STIM8",  "STIM9",  "STIM10", "STIM11", "STIM12", "STIM13", "STIM14", "STIM15",
    "STIM16", "STIM17", "STIM18", "STIM19", "STIM20", "STIM21", "STIM22", "STIM23",
    "STIM24", "STIM25", "STIM26", "STIM27", "STIM28", "STIM29", "STIM30", "STIM31"};

struct Ter {
  static constexpr Field kEna{.name = "STIMENA", .width = 32, .description = "port n enabled"};
  static constexpr Field kFields[] = {kEna};
  static constexpr Register kRegister{
      .name = "TER", .offset = 0xE00, .fields = kFields, .description = "trace enable"};
};
struct Tpr {
  static constexpr Field kMask{
      .name = "PRIVMASK", .width = 4, .description = "ports 8n..8n+7 privileged only"};
  static constexpr Field kFields[] = {kMask};
  static constexpr Register kRegister{
      .name = "TPR", .offset = 0xE40, .fields = kFields, .description = "trace privilege"};
};
struct Tcr {
  static constexpr Field kItmena{.name = "ITMENA", .bit = 0, .description = "ITM enable"};
  static constexpr Field kTsena{.name = "TSENA", .bit = 1, .description = "timestamps"};
  static constexpr Field kSyncena{.name = "SYNCENA", .bit = 2, .description = "sync packets"};
  static constexpr Field kTxena{.name = "TXENA", .bit = 3, .description = "DWT packets"};
  static constexpr Field kSwoena{.name = "SWOENA", .bit = 4, .description = "SWO clock"};
  static constexpr Field kTsprescale{
      .name = "TSPrescale", .bit = 8, .width = 2, .description = "timestamp prescaler"};
  static constexpr Field kGtsfreq{
      .name = "GTSFREQ", .bit = 10, .width = 2, .description = "global timestamps"};
  static constexpr Field kTracebusid{
      .name = "TraceBusID", .bit = 16, .width = 7, .description = "ATB identifier"};
  static constexpr Field kBusy{
      .name = "BUSY", .bit = 23, .access = Access::kReadOnly, .description = "ITM busy"};
  static constexpr Field kFields[] = {kItmena,     kTsena,   kSyncena,    kTxena, kSwoena,
                                      kTsprescale, kGtsfreq, kTracebusid, kBusy};
  static constexpr Register kRegister{
      .name = "TCR", .offset = 0xE80, .fields = kFields, .description = "trace control"};
};
struct Lar {
  static constexpr Field kKey{.name = "KEY",
                              .width = 32,
                              .access = Access::kWriteOnly,
                              .description = "0xC5ACCE55 unlocks TER, TPR and TCR"};
  static constexpr Field kFields[] = {kKey};
  static constexpr Register kRegister{
      .name = "LAR", .offset = 0xFB0, .fields = kFields, .description = "lock access"};
};
struct Lsr {
  static constexpr Field kPresent{.name = "SLI",
                                  .bit = 0,
                                  .access = Access::kReadOnly,
                                  .reset = 1,
                                  .description = "the lock is present"};
  static constexpr Field kLocked{.name = "SLK",
                                 .bit = 1,
                                 .access = Access::kReadOnly,
                                 .reset = 1,
                                 .description = "locked: TER, TPR, TCR ignore writes"};
  static constexpr Field kFields[] = {kPresent, kLocked};
  static constexpr Register kRegister{
      .name = "LSR", .offset = 0xFB4, .fields = kFields, .description = "lock status"};
};

inline constexpr RegisterMap<37, 0x1000> kRegisters = [] {
  std::array<Register, 37> r{};
  for (std::uint32_t n = 0; n < 32; ++n) {
    r[n] = {.name = kStimNames[n],
            .offset = 4 * n,
            .fields = Stim::kFields,
            .description = "stimulus port"};
  }
  r[32] = Ter::kRegister;
  r[33] = Tpr::kRegister;
  r[34] = Tcr::kRegister;
  r[35] = Lar::kRegister;
  r[36] = Lsr::kRegister;
  return r;
}();

}  // namespace itm

struct ItmState {
  bool unlocked = false;
};

class Itm final : public DeclaredModel<Itm, itm::kRegisters, ItmState> {
 public:
  // trace_enabled: the core's DEMCR.TRCENA.
  Itm(Diagnostics& diagnostics, std::function<bool()> trace_enabled);

  std::string_view name() const override { return "ITM"; }
  void reset() override;
  // A port sends as many bytes as the access wrote: the size is kept for it.
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    access_size_ = size;
    access_lane_ = offset & 3u;
    DeclaredModel::write(offset, value, size);
  }

  // What a stimulus port sent: its number and 1, 2 or 4 bytes.
  void on_send(std::function<void(int port, std::span<const std::uint8_t> bytes)> sink) {
    sink_ = std::move(sink);
  }
  // Each write as the SWO instrumentation packet a probe would receive.
  void on_swo(std::function<void(std::span<const std::uint8_t> packet)> sink) {
    swo_ = std::move(sink);
  }

 private:
  friend DeclaredModel;
  static const RegisterHooks<Itm, itm::kRegisters.registers().size()> kHooks;

  bool enabled() const;
  std::uint32_t port_value(const Register& r);
  void write_port(const Register& r, std::uint32_t value);
  void write_locked(const Register& r, std::uint32_t value);
  void write_lar(const Register& r, std::uint32_t value);
  std::uint32_t lsr_value(const Register& r);

  unsigned access_size_ = 4;
  unsigned access_lane_ = 0;
  std::function<bool()> trace_enabled_;
  std::function<void(int, std::span<const std::uint8_t>)> sink_;
  std::function<void(std::span<const std::uint8_t>)> swo_;
};

}  // namespace board

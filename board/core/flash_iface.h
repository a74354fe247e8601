// FLASH: the flash memory interface registers (0x40022000).
//
// Modelled: ACR (LATENCY, HLFCYA, PRFTBE; PRFTBS follows PRFTBE at once) with
// a check that the wait states suit SYSCLK (0 up to 24 MHz, 1 up to 48 MHz,
// 2 above; too few is a guest error: the real part would read wrong
// instructions), the KEYR unlock sequence of CR.LOCK, and the reset values of
// SR, CR, OBR, WRPR. Not modelled: programming and erasing (accepted,
// reported once), option bytes, read-out protection. Wait states do not slow
// the virtual core.
#pragma once

#include <cstdint>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

// The registers, at offsets from 0x40022000; words only.
namespace flash {

// With the reset values of its fields the register starts at 0x30: prefetch enabled and shown as
// on, no wait states, no half-cycle access.
struct Acr {
  // Three bits hold 0 to 7, but only 0 to 2 are settings the part defines; write_acr reports the
  // rest as reserved.
  static constexpr Field kLatency{.name = "LATENCY",
                                  .bit = 0,
                                  .width = 3,
                                  .description = "wait states: 0 up to 24 MHz, 1 to 48, 2 above"};
  // Kept as written; the wait state check does not look at it.
  static constexpr Field kHlfcya{.name = "HLFCYA", .bit = 3, .description = "half-cycle access"};
  static constexpr Field kPrftbe{
      .name = "PRFTBE", .bit = 4, .reset = 1, .description = "prefetch buffer enable"};
  // Not taken from the written value: write_acr copies PRFTBE here, so writing 0x10 stores 0x30,
  // and writing 0x20 stores 0.
  static constexpr Field kPrftbs{.name = "PRFTBS",
                                 .bit = 5,
                                 .access = Access::kReadOnly,
                                 .reset = 1,
                                 .description = "prefetch buffer on"};
  static constexpr Field kFields[] = {kLatency, kHlfcya, kPrftbe, kPrftbs};
  static constexpr Register kRegister{.name = "ACR",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "access control"};
};
// The value written is never stored by write_keyr; it only moves the unlock sequence on, or breaks
// it.
struct Keyr {
  static constexpr Field kFkeyr{.name = "FKEYR",
                                .width = 32,
                                .access = Access::kWriteOnly,
                                .description = "0x45670123 then 0xCDEF89AB unlock CR"};
  static constexpr Field kFields[] = {kFkeyr};
  static constexpr Register kRegister{
      .name = "KEYR", .offset = 0x04, .sizes = kWords, .fields = kFields, .description = "key"};
  // To be written in this order. The first takes key_step from 0 to 1, the second clears CR.LOCK
  // and takes it back to 0; anything else locks the interface until reset.
  static constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
};
// Writes are reported as not modelled and change nothing, so CR.OPTWRE is not set through this
// register.
struct Optkeyr {
  static constexpr Field kOptkeyr{.name = "OPTKEYR",
                                  .width = 32,
                                  .access = Access::kWriteOnly,
                                  .description = "unlocks option byte programming"};
  static constexpr Field kFields[] = {kOptkeyr};
  static constexpr Register kRegister{.name = "OPTKEYR",
                                      .offset = 0x08,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "option byte key"};
};
// FlashIface has no hook for this register, and none of its own code raises these bits, since no
// operation is ever carried out. Writes follow the access kinds declared here.
struct Sr {
  static constexpr Field kBsy{
      .name = "BSY", .bit = 0, .access = Access::kReadOnly, .description = "operation under way"};
  // Clear on one: the guest writes 1 to the bit to clear it, and a 0 leaves it alone.
  static constexpr Field kPgerr{
      .name = "PGERR", .bit = 2, .access = Access::kClearOnOne, .description = "programming error"};
  static constexpr Field kWrprterr{.name = "WRPRTERR",
                                   .bit = 4,
                                   .access = Access::kClearOnOne,
                                   .description = "write protection error"};
  static constexpr Field kEop{
      .name = "EOP", .bit = 5, .access = Access::kClearOnOne, .description = "end of operation"};
  static constexpr Field kFields[] = {kBsy, kPgerr, kWrprterr, kEop};
  static constexpr Register kRegister{
      .name = "SR", .offset = 0x0C, .sizes = kWords, .fields = kFields, .description = "status"};
};
// Writes pass through write_cr, which drops them whole while LOCK is set. Once unlocked, it keeps
// just the bits that have a field here, so a field added to kFields becomes writable without a
// change to the hook.
struct Cr {
  static constexpr Field kPg{.name = "PG", .bit = 0, .description = "programming"};
  static constexpr Field kPer{.name = "PER", .bit = 1, .description = "page erase"};
  static constexpr Field kMer{.name = "MER", .bit = 2, .description = "mass erase"};
  static constexpr Field kOptpg{
      .name = "OPTPG", .bit = 4, .description = "option byte programming"};
  static constexpr Field kOpter{.name = "OPTER", .bit = 5, .description = "option byte erase"};
  static constexpr Field kStrt{.name = "STRT", .bit = 6, .description = "starts an erase"};
  // Set at reset, so CR starts at 0x80 and the guest must unlock it first. In an unlocked CR,
  // writing 0x80 locks it again, while writing 0 leaves it unlocked; clearing the bit is the work
  // of write_keyr alone.
  static constexpr Field kLock{.name = "LOCK",
                               .bit = 7,
                               .access = Access::kActOnOne,
                               .reset = 1,
                               .description = "locked; written 1 locks, the key sequence unlocks"};
  static constexpr Field kOptwre{
      .name = "OPTWRE", .bit = 9, .description = "option bytes writable"};
  static constexpr Field kErrie{.name = "ERRIE", .bit = 10, .description = "error interrupt"};
  static constexpr Field kEopie{
      .name = "EOPIE", .bit = 12, .description = "end of operation interrupt"};
  // Bits 3, 8 and 11 have no field, so write_cr masks them out of the stored value.
  static constexpr Field kFields[] = {kPg,   kPer,  kMer,    kOptpg, kOpter,
                                      kStrt, kLock, kOptwre, kErrie, kEopie};
  // kOperations below comes to 0x77, that is bits 0 to 2 and 4 to 6. LOCK and the interrupt
  // enables stay out of it, so setting those is not reported as an operation.
  static constexpr Register kRegister{
      .name = "CR", .offset = 0x10, .sizes = kWords, .fields = kFields, .description = "control"};
  // Programming and erasing, not modelled.
  static constexpr std::uint32_t kOperations =
      kPg.mask() | kPer.mask() | kMer.mask() | kOptpg.mask() | kOpter.mask() | kStrt.mask();
};
// Without a hook in FlashIface: no erase is carried out, so nothing in the class uses the address.
struct Ar {
  static constexpr Field kFar{.name = "FAR",
                              .width = 32,
                              .access = Access::kWriteOnly,
                              .description = "address of the page to erase"};
  static constexpr Field kFields[] = {kFar};
  static constexpr Register kRegister{
      .name = "AR", .offset = 0x14, .sizes = kWords, .fields = kFields, .description = "address"};
};
// The option bytes as erased: no read protection, no write protection.
struct Obr {
  static constexpr Field kOpterr{
      .name = "OPTERR", .bit = 0, .access = Access::kReadOnly, .description = "option byte error"};
  static constexpr Field kRdprt{
      .name = "RDPRT", .bit = 1, .access = Access::kReadOnly, .description = "read protection"};
  static constexpr Field kWdgSw{.name = "WDG_SW",
                                .bit = 2,
                                .access = Access::kReadOnly,
                                .reset = 1,
                                .description = "watchdog started by software"};
  static constexpr Field kNrstStop{.name = "nRST_STOP",
                                   .bit = 3,
                                   .access = Access::kReadOnly,
                                   .reset = 1,
                                   .description = "no reset on entering Stop"};
  static constexpr Field kNrstStdby{.name = "nRST_STDBY",
                                    .bit = 4,
                                    .access = Access::kReadOnly,
                                    .reset = 1,
                                    .description = "no reset on entering Standby"};
  // Five bits from bit 5, so the reset value 0x1F fills bits 5 to 9 as 0x3E0.
  static constexpr Field kUnused{.name = "UNUSED",
                                 .bit = 5,
                                 .width = 5,
                                 .access = Access::kReadOnly,
                                 .reset = 0x1F,
                                 .description = "user option bits not used, erased"};
  static constexpr Field kData0{.name = "Data0",
                                .bit = 10,
                                .width = 8,
                                .access = Access::kReadOnly,
                                .reset = 0xFF,
                                .description = "user data byte 0"};
  static constexpr Field kData1{.name = "Data1",
                                .bit = 18,
                                .width = 8,
                                .access = Access::kReadOnly,
                                .reset = 0xFF,
                                .description = "user data byte 1"};
  // Together the fields cover bits 0 to 25 without a gap. Their reset values add up to 0x03FFFFFC:
  // all ones but for OPTERR and RDPRT, which read 0 for no error and no read protection.
  static constexpr Field kFields[] = {kOpterr,    kRdprt,  kWdgSw, kNrstStop,
                                      kNrstStdby, kUnused, kData0, kData1};
  static constexpr Register kRegister{.name = "OBR",
                                      .offset = 0x1C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "option bytes"};
};
struct Wrpr {
  // Active low: all ones at reset means that no page is protected.
  static constexpr Field kWrp{.name = "WRP",
                              .width = 32,
                              .access = Access::kReadOnly,
                              .reset = 0xFFFF'FFFF,
                              .description = "write protection, 0 protects"};
  static constexpr Field kFields[] = {kWrp};
  static constexpr Register kRegister{.name = "WRPR",
                                      .offset = 0x20,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "write protection"};
};

// Offsets run in steps of 4 from 0x00 to 0x20, with no register at 0x18. A register added here
// needs both counts of 8 raised; the size of kHooks follows from registers().size().
inline constexpr RegisterMap<8> kRegisters = std::array<Register, 8>{{
    Acr::kRegister,
    Keyr::kRegister,
    Optkeyr::kRegister,
    Sr::kRegister,
    Cr::kRegister,
    Ar::kRegister,
    Obr::kRegister,
    Wrpr::kRegister,
}};

}  // namespace flash

// What the interface is beside its registers: how far the unlock sequence
// has come.
struct FlashIfaceState {
  // Keys of the unlock sequence seen; kLockedUntilReset after a wrong one.
  int key_step = 0;
  // Outside the steps 0 and 1 that the sequence uses, and write_keyr tests for it first, so no key
  // is accepted from this state, not even the right one.
  static constexpr int kLockedUntilReset = -1;
};

// The register words live in regs_ and the unlock progress in state_, both from the base; this
// class adds the write hooks, the clock check and one flag for its reports. The accessors read the
// live words, so they show a write as soon as its hook has stored it.
class FlashIface final : public DeclaredModel<FlashIface, flash::kRegisters, FlashIfaceState> {
 public:
  // Both are kept by reference or handed on to the base, so the clock tree has to outlive this
  // object.
  FlashIface(const ClockTree& clocks, Diagnostics& diagnostics);

  std::string_view name() const override { return "FLASH"; }
  // Does not run the wait state check; that waits for the next ACR write or clock change.
  void reset() override;

  // Re-checks the wait states; the board calls it when the clocks change.
  void clocks_changed() { check_latency(); }

  std::uint32_t acr() const { return regs_.word<flash::Acr>(); }
  // The raw field, which may hold a reserved value from 3 to 7.
  std::uint32_t latency() const { return flash::Acr::kLatency.get(acr()); }
  // True from reset until the key sequence completes, and again after LOCK is written 1 or a wrong
  // key is sent.
  bool locked() const { return flash::Cr::kLock.on(regs_.word<flash::Cr>()); }

 private:
  // kHooks and the write hooks are private, and the friendship opens them to the base.
  friend DeclaredModel;
  // ACR checks the wait states, KEYR takes the keys, CR keeps LOCK to the
  // key sequence; the others are kept as their fields say.
  static const RegisterHooks<FlashIface, flash::kRegisters.registers().size()> kHooks;

  // Reports at most once until warned_ is cleared, which a suitable setting, an ACR write or a
  // reset does.
  void check_latency();
  void write_acr(const Register& acr, std::uint32_t value);
  // A wrong key also sets LOCK again in a CR that was already unlocked.
  void write_keyr(const Register& keyr, std::uint32_t value);
  void write_optkeyr(const Register& optkeyr, std::uint32_t value);
  // While locked, a write is a guest error and the register keeps its value.
  void write_cr(const Register& cr, std::uint32_t value);

  // Read afresh at each check, so check_latency sees the frequencies in force when it is called.
  const ClockTree& clocks_;
  // One report per unsuitable setting: what was told, for the host, not
  // what the interface does.
  bool warned_ = false;
};

}  // namespace board

// SCB and NVIC: the Cortex-M3 System Control Space (0xE000E000-0xE000EFFF,
// SysTick excepted) and the exception state behind it.
//
// Modelled: CPUID (r1p1), ICSR (NMI, PendSV and SysTick set/clear-pending,
// VECTACTIVE, VECTPENDING, ISRPENDING, RETTOBASE), VTOR, AIRCR (VECTKEY,
// PRIGROUP, SYSRESETREQ resets the board), SCR, CCR (STKALIGN decides frame
// alignment), SHPR1-3 and the NVIC priorities with the four priority bits of
// this part, SHCSR (active, pended and enable bits), CFSR, HFSR, MMFAR, BFAR
// (write 1 to clear where the architecture says so), ICTR, STIR, and the NVIC
// ISER/ICER/ISPR/ICPR/IABR/IPR for the part's 60 interrupts. The board takes
// the exceptions (board.cpp); this model holds pending and active state and
// chooses what is taken.
// Not modelled: debug registers (DFSR is stored), the ID registers (read 0,
// reported once), SLEEPONEXIT, the UNALIGN_TRP and DIV_0_TRP traps (stored,
// reported once), VECTRESET, the MPU (absent on this part: its registers read
// 0).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

// The system control block's registers, at offsets from CPUID (0xE000ED00).
// The priority bytes and the fault status registers take any size (CFSR's
// three parts are byte and half-word registers of their own); the rest words
// only.
namespace scb {

struct Cpuid {
  static constexpr Field kRevision{.name = "REVISION",
                                   .width = 4,
                                   .access = Access::kReadOnly,
                                   .reset = 1,
                                   .description = "patch release: p1"};
  static constexpr Field kPartno{.name = "PARTNO",
                                 .bit = 4,
                                 .width = 12,
                                 .access = Access::kReadOnly,
                                 .reset = 0xC23,
                                 .description = "part: Cortex-M3"};
  static constexpr Field kConstant{.name = "CONSTANT",
                                   .bit = 16,
                                   .width = 4,
                                   .access = Access::kReadOnly,
                                   .reset = 0xF,
                                   .description = "reads 0xF"};
  static constexpr Field kVariant{.name = "VARIANT",
                                  .bit = 20,
                                  .width = 4,
                                  .access = Access::kReadOnly,
                                  .reset = 1,
                                  .description = "revision: r1"};
  static constexpr Field kImplementer{.name = "IMPLEMENTER",
                                      .bit = 24,
                                      .width = 8,
                                      .access = Access::kReadOnly,
                                      .reset = 0x41,
                                      .description = "ARM"};
  static constexpr Field kFields[] = {kRevision, kPartno, kConstant, kVariant, kImplementer};
  static constexpr Register kRegister{.name = "CPUID",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "CPU identification"};
};

struct Icsr {
  static constexpr Field kVectactive{
      .name = "VECTACTIVE",
      .width = 9,
      .access = Access::kReadOnly,
      .description = "the exception being handled; 0 in thread mode"};
  static constexpr Field kRettobase{
      .name = "RETTOBASE",
      .bit = 11,
      .access = Access::kReadOnly,
      .description = "one exception active: its return is to thread mode"};
  static constexpr Field kVectpending{.name = "VECTPENDING",
                                      .bit = 12,
                                      .width = 10,
                                      .access = Access::kReadOnly,
                                      .description = "the pending exception taken next"};
  static constexpr Field kIsrpending{.name = "ISRPENDING",
                                     .bit = 22,
                                     .access = Access::kReadOnly,
                                     .description = "an external interrupt is pending"};
  static constexpr Field kPendstclr{.name = "PENDSTCLR",
                                    .bit = 25,
                                    .access = Access::kActOnOne,
                                    .description = "written 1: clears the SysTick pend"};
  static constexpr Field kPendstset{.name = "PENDSTSET",
                                    .bit = 26,
                                    .access = Access::kActOnOne,
                                    .description = "written 1: pends SysTick; reads its pend"};
  static constexpr Field kPendsvclr{.name = "PENDSVCLR",
                                    .bit = 27,
                                    .access = Access::kActOnOne,
                                    .description = "written 1: clears the PendSV pend"};
  static constexpr Field kPendsvset{.name = "PENDSVSET",
                                    .bit = 28,
                                    .access = Access::kActOnOne,
                                    .description = "written 1: pends PendSV; reads its pend"};
  static constexpr Field kNmipendset{.name = "NMIPENDSET",
                                     .bit = 31,
                                     .access = Access::kActOnOne,
                                     .description = "written 1: pends the NMI; reads its pend"};
  static constexpr Field kFields[] = {kVectactive, kRettobase, kVectpending,
                                      kIsrpending, kPendstclr, kPendstset,
                                      kPendsvclr,  kPendsvset, kNmipendset};
  static constexpr Register kRegister{.name = "ICSR",
                                      .offset = 0x04,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "interrupt control and state"};
};

struct Vtor {
  static constexpr Field kTbloff{.name = "TBLOFF",
                                 .bit = 7,
                                 .width = 23,
                                 .description = "vector table offset; bit 29 (TBLBASE): in SRAM"};
  static constexpr Field kFields[] = {kTbloff};
  static constexpr Register kRegister{.name = "VTOR",
                                      .offset = 0x08,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "vector table offset"};
};

struct Aircr {
  static constexpr Field kVectreset{.name = "VECTRESET",
                                    .bit = 0,
                                    .access = Access::kActOnOne,
                                    .description = "written 1: local reset (debug use)"};
  static constexpr Field kVectclractive{
      .name = "VECTCLRACTIVE",
      .bit = 1,
      .access = Access::kActOnOne,
      .description = "written 1: clears active state (debug use)"};
  static constexpr Field kSysresetreq{.name = "SYSRESETREQ",
                                      .bit = 2,
                                      .access = Access::kActOnOne,
                                      .description = "written 1: resets the system"};
  static constexpr Field kPrigroup{.name = "PRIGROUP",
                                   .bit = 8,
                                   .width = 3,
                                   .description = "split of priority into group and subpriority"};
  static constexpr Field kEndianness{.name = "ENDIANNESS",
                                     .bit = 15,
                                     .access = Access::kReadOnly,
                                     .description = "0: little-endian"};
  // Reads 0xFA05; a write takes effect only with 0x05FA here.
  static constexpr Field kVectkey{.name = "VECTKEY",
                                  .bit = 16,
                                  .width = 16,
                                  .access = Access::kActOnWrite,
                                  .reset = 0xFA05,
                                  .description = "key: write 0x05FA, reads 0xFA05"};
  static constexpr Field kFields[] = {kVectreset, kVectclractive, kSysresetreq,
                                      kPrigroup,  kEndianness,    kVectkey};
  static constexpr Register kRegister{.name = "AIRCR",
                                      .offset = 0x0C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "application interrupt and reset control"};
  static constexpr std::uint32_t kWriteKey = 0x05FA;
};

struct Scr {
  static constexpr Field kSleeponexit{
      .name = "SLEEPONEXIT", .bit = 1, .description = "sleep on return to thread mode"};
  static constexpr Field kSleepdeep{.name = "SLEEPDEEP", .bit = 2, .description = "deep sleep"};
  static constexpr Field kSevonpend{
      .name = "SEVONPEND", .bit = 4, .description = "a pend wakes WFE"};
  static constexpr Field kFields[] = {kSleeponexit, kSleepdeep, kSevonpend};
  static constexpr Register kRegister{.name = "SCR",
                                      .offset = 0x10,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "system control"};
};

struct Ccr {
  static constexpr Field kNonbasethrdena{
      .name = "NONBASETHRDENA", .bit = 0, .description = "thread mode entered from any level"};
  static constexpr Field kUsersetmpend{
      .name = "USERSETMPEND", .bit = 1, .description = "unprivileged STIR writes"};
  static constexpr Field kUnalignTrp{
      .name = "UNALIGN_TRP", .bit = 3, .description = "unaligned accesses fault"};
  static constexpr Field kDiv0Trp{
      .name = "DIV_0_TRP", .bit = 4, .description = "division by zero faults"};
  static constexpr Field kBfhfnmign{.name = "BFHFNMIGN",
                                    .bit = 8,
                                    .description = "precise bus faults ignored at priority -1, -2"};
  static constexpr Field kStkalign{
      .name = "STKALIGN", .bit = 9, .reset = 1, .description = "exception frames 8-byte aligned"};
  static constexpr Field kFields[] = {kNonbasethrdena, kUsersetmpend, kUnalignTrp,
                                      kDiv0Trp,        kBfhfnmign,    kStkalign};
  static constexpr Register kRegister{.name = "CCR",
                                      .offset = 0x14,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "configuration and control"};
};

inline constexpr Field kShpr1Fields[] = {
    {.name = "PRI_4", .width = 8, .description = "MemManage priority"},
    {.name = "PRI_5", .bit = 8, .width = 8, .description = "BusFault priority"},
    {.name = "PRI_6", .bit = 16, .width = 8, .description = "UsageFault priority"}};
inline constexpr Field kShpr2Fields[] = {
    {.name = "PRI_11", .bit = 24, .width = 8, .description = "SVCall priority"}};
inline constexpr Field kShpr3Fields[] = {
    {.name = "PRI_14", .bit = 16, .width = 8, .description = "PendSV priority"},
    {.name = "PRI_15", .bit = 24, .width = 8, .description = "SysTick priority"}};
inline constexpr Register kShpr1{.name = "SHPR1",
                                 .offset = 0x18,
                                 .fields = kShpr1Fields,
                                 .description = "system handler priorities 4-7"};
inline constexpr Register kShpr2{.name = "SHPR2",
                                 .offset = 0x1C,
                                 .fields = kShpr2Fields,
                                 .description = "system handler priorities 8-11"};
inline constexpr Register kShpr3{.name = "SHPR3",
                                 .offset = 0x20,
                                 .fields = kShpr3Fields,
                                 .description = "system handler priorities 12-15"};

struct Shcsr {
  static constexpr Field kMemfaultact{
      .name = "MEMFAULTACT", .bit = 0, .description = "MemManage active"};
  static constexpr Field kBusfaultact{
      .name = "BUSFAULTACT", .bit = 1, .description = "BusFault active"};
  static constexpr Field kUsgfaultact{
      .name = "USGFAULTACT", .bit = 3, .description = "UsageFault active"};
  static constexpr Field kSvcallact{.name = "SVCALLACT", .bit = 7, .description = "SVCall active"};
  static constexpr Field kMonitoract{
      .name = "MONITORACT", .bit = 8, .description = "DebugMonitor active"};
  static constexpr Field kPendsvact{.name = "PENDSVACT", .bit = 10, .description = "PendSV active"};
  static constexpr Field kSystickact{
      .name = "SYSTICKACT", .bit = 11, .description = "SysTick active"};
  static constexpr Field kUsgfaultpended{
      .name = "USGFAULTPENDED", .bit = 12, .description = "UsageFault pending"};
  static constexpr Field kMemfaultpended{
      .name = "MEMFAULTPENDED", .bit = 13, .description = "MemManage pending"};
  static constexpr Field kBusfaultpended{
      .name = "BUSFAULTPENDED", .bit = 14, .description = "BusFault pending"};
  static constexpr Field kSvcallpended{
      .name = "SVCALLPENDED", .bit = 15, .description = "SVCall pending"};
  static constexpr Field kMemfaultena{
      .name = "MEMFAULTENA", .bit = 16, .description = "MemManage enabled (else HardFault)"};
  static constexpr Field kBusfaultena{
      .name = "BUSFAULTENA", .bit = 17, .description = "BusFault enabled (else HardFault)"};
  static constexpr Field kUsgfaultena{
      .name = "USGFAULTENA", .bit = 18, .description = "UsageFault enabled (else HardFault)"};
  static constexpr Field kFields[] = {
      kMemfaultact,  kBusfaultact, kUsgfaultact,    kSvcallact,      kMonitoract,
      kPendsvact,    kSystickact,  kUsgfaultpended, kMemfaultpended, kBusfaultpended,
      kSvcallpended, kMemfaultena, kBusfaultena,    kUsgfaultena};
  static constexpr Register kRegister{.name = "SHCSR",
                                      .offset = 0x24,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "system handler control and state"};
  static constexpr std::uint32_t kEnables =
      kMemfaultena.mask() | kBusfaultena.mask() | kUsgfaultena.mask();
};

// Written 1, a fault status bit is cleared.
struct Cfsr {
  static constexpr Field kIaccviol{.name = "IACCVIOL",
                                   .bit = 0,
                                   .access = Access::kClearOnOne,
                                   .description = "MemManage: instruction access violation"};
  static constexpr Field kDaccviol{.name = "DACCVIOL",
                                   .bit = 1,
                                   .access = Access::kClearOnOne,
                                   .description = "MemManage: data access violation"};
  static constexpr Field kMunstkerr{.name = "MUNSTKERR",
                                    .bit = 3,
                                    .access = Access::kClearOnOne,
                                    .description = "MemManage on unstacking"};
  static constexpr Field kMstkerr{.name = "MSTKERR",
                                  .bit = 4,
                                  .access = Access::kClearOnOne,
                                  .description = "MemManage on stacking"};
  static constexpr Field kMmarvalid{.name = "MMARVALID",
                                    .bit = 7,
                                    .access = Access::kClearOnOne,
                                    .description = "MMFAR holds the address"};
  static constexpr Field kIbuserr{.name = "IBUSERR",
                                  .bit = 8,
                                  .access = Access::kClearOnOne,
                                  .description = "bus fault on an instruction fetch"};
  static constexpr Field kPreciserr{.name = "PRECISERR",
                                    .bit = 9,
                                    .access = Access::kClearOnOne,
                                    .description = "precise data bus error"};
  static constexpr Field kImpreciserr{.name = "IMPRECISERR",
                                      .bit = 10,
                                      .access = Access::kClearOnOne,
                                      .description = "imprecise data bus error"};
  static constexpr Field kUnstkerr{.name = "UNSTKERR",
                                   .bit = 11,
                                   .access = Access::kClearOnOne,
                                   .description = "bus fault on unstacking"};
  static constexpr Field kStkerr{.name = "STKERR",
                                 .bit = 12,
                                 .access = Access::kClearOnOne,
                                 .description = "bus fault on stacking"};
  static constexpr Field kBfarvalid{.name = "BFARVALID",
                                    .bit = 15,
                                    .access = Access::kClearOnOne,
                                    .description = "BFAR holds the address"};
  static constexpr Field kUndefinstr{.name = "UNDEFINSTR",
                                     .bit = 16,
                                     .access = Access::kClearOnOne,
                                     .description = "undefined instruction"};
  static constexpr Field kInvstate{.name = "INVSTATE",
                                   .bit = 17,
                                   .access = Access::kClearOnOne,
                                   .description = "invalid state (Thumb bit clear)"};
  static constexpr Field kInvpc{.name = "INVPC",
                                .bit = 18,
                                .access = Access::kClearOnOne,
                                .description = "invalid exception return"};
  static constexpr Field kNocp{
      .name = "NOCP", .bit = 19, .access = Access::kClearOnOne, .description = "no coprocessor"};
  static constexpr Field kUnaligned{.name = "UNALIGNED",
                                    .bit = 24,
                                    .access = Access::kClearOnOne,
                                    .description = "unaligned access trapped"};
  static constexpr Field kDivbyzero{.name = "DIVBYZERO",
                                    .bit = 25,
                                    .access = Access::kClearOnOne,
                                    .description = "division by zero trapped"};
  static constexpr Field kFields[] = {kIaccviol,  kDaccviol,   kMunstkerr,   kMstkerr,  kMmarvalid,
                                      kIbuserr,   kPreciserr,  kImpreciserr, kUnstkerr, kStkerr,
                                      kBfarvalid, kUndefinstr, kInvstate,    kInvpc,    kNocp,
                                      kUnaligned, kDivbyzero};
  static constexpr Register kRegister{.name = "CFSR",
                                      .offset = 0x28,
                                      .fields = kFields,
                                      .description = "configurable fault status"};
};

struct Hfsr {
  static constexpr Field kVecttbl{.name = "VECTTBL",
                                  .bit = 1,
                                  .access = Access::kClearOnOne,
                                  .description = "bus fault on a vector table read"};
  static constexpr Field kForced{.name = "FORCED",
                                 .bit = 30,
                                 .access = Access::kClearOnOne,
                                 .description = "a configurable fault escalated"};
  static constexpr Field kDebugevt{
      .name = "DEBUGEVT", .bit = 31, .access = Access::kClearOnOne, .description = "debug event"};
  static constexpr Field kFields[] = {kVecttbl, kForced, kDebugevt};
  static constexpr Register kRegister{.name = "HFSR",
                                      .offset = 0x2C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "HardFault status"};
};

struct Dfsr {
  static constexpr Field kHalted{
      .name = "HALTED", .bit = 0, .access = Access::kClearOnOne, .description = "halt request"};
  static constexpr Field kBkpt{
      .name = "BKPT", .bit = 1, .access = Access::kClearOnOne, .description = "breakpoint"};
  static constexpr Field kDwttrap{
      .name = "DWTTRAP", .bit = 2, .access = Access::kClearOnOne, .description = "watchpoint"};
  static constexpr Field kVcatch{
      .name = "VCATCH", .bit = 3, .access = Access::kClearOnOne, .description = "vector catch"};
  static constexpr Field kExternal{.name = "EXTERNAL",
                                   .bit = 4,
                                   .access = Access::kClearOnOne,
                                   .description = "external debug request"};
  static constexpr Field kFields[] = {kHalted, kBkpt, kDwttrap, kVcatch, kExternal};
  static constexpr Register kRegister{.name = "DFSR",
                                      .offset = 0x30,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "debug fault status"};
};

inline constexpr Field kAddressFields[] = {
    {.name = "ADDRESS", .width = 32, .description = "the faulting address, when marked valid"}};
inline constexpr Register kMmfar{.name = "MMFAR",
                                 .offset = 0x34,
                                 .sizes = kWords,
                                 .fields = kAddressFields,
                                 .description = "MemManage fault address"};
inline constexpr Register kBfar{.name = "BFAR",
                                .offset = 0x38,
                                .sizes = kWords,
                                .fields = kAddressFields,
                                .description = "bus fault address"};
inline constexpr Field kAfsrFields[] = {{.name = "IMPDEF",
                                         .width = 32,
                                         .access = Access::kReadOnly,
                                         .description = "implementation defined; reads 0"}};
inline constexpr Register kAfsr{.name = "AFSR",
                                .offset = 0x3C,
                                .sizes = kWords,
                                .fields = kAfsrFields,
                                .description = "auxiliary fault status"};

// Two registers outside the block, beside the NVIC's arrays.
struct Actlr {
  static constexpr Field kDismcycint{
      .name = "DISMCYCINT", .bit = 0, .description = "multi-cycle instructions not interrupted"};
  static constexpr Field kDisdefwbuf{
      .name = "DISDEFWBUF", .bit = 1, .description = "default write buffer disabled"};
  static constexpr Field kDisfold{.name = "DISFOLD", .bit = 2, .description = "IT folding off"};
  static constexpr Field kFields[] = {kDismcycint, kDisdefwbuf, kDisfold};
  static constexpr Register kRegister{
      .name = "ACTLR", .offset = 0x008, .fields = kFields, .description = "auxiliary control"};
};
struct Stir {
  static constexpr Field kIntid{.name = "INTID",
                                .width = 9,
                                .access = Access::kWriteOnly,
                                .description = "the interrupt to pend"};
  static constexpr Field kFields[] = {kIntid};
  static constexpr Register kRegister{.name = "STIR",
                                      .offset = 0xF00,
                                      .fields = kFields,
                                      .description = "software trigger interrupt"};
};

// The system control block, at offsets from CPUID (0xD00 into the space).
inline constexpr RegisterMap<16> kRegisters = std::array<Register, 16>{{
    Cpuid::kRegister,
    Icsr::kRegister,
    Vtor::kRegister,
    Aircr::kRegister,
    Scr::kRegister,
    Ccr::kRegister,
    kShpr1,
    kShpr2,
    kShpr3,
    Shcsr::kRegister,
    Cfsr::kRegister,
    Hfsr::kRegister,
    Dfsr::kRegister,
    kMmfar,
    kBfar,
    kAfsr,
}};

}  // namespace scb

class Scb final : public Peripheral {
 public:
  // Exception numbers.
  static constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                       kUsageFault = 6, kSvcall = 11, kDebugMonitor = 12, kPendSv = 14,
                       kSysTick = 15, kIrq0 = 16;
  static constexpr int kIrqCount = 60;  // WWDG .. DMA2_Channel4_5
  static constexpr int kExceptionCount = kIrq0 + kIrqCount;
  static constexpr int kNoException = 0;
  // Execution priority of thread mode with nothing boosting it.
  static constexpr int kThreadPriority = 256;

  // Offsets from 0xE000E000: the NVIC's ranges and the words kept apart,
  // then the system control block, whose registers are declared above.
  // Offsets in the System Control Space (ACTLR and STIR as declared above).
  static constexpr std::uint32_t kIctr = 0x004, kActlr = scb::Actlr::kRegister.offset,
                                 kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280,
                                 kIabr = 0x300, kIpr = 0x400, kStir = scb::Stir::kRegister.offset;
  static constexpr std::uint32_t kCpuid = 0xD00;  // where the block begins
  static constexpr std::uint32_t kIcsr = kCpuid + scb::Icsr::kRegister.offset,
                                 kVtor = kCpuid + scb::Vtor::kRegister.offset,
                                 kAircr = kCpuid + scb::Aircr::kRegister.offset,
                                 kScr = kCpuid + scb::Scr::kRegister.offset,
                                 kCcr = kCpuid + scb::Ccr::kRegister.offset,
                                 kShpr1 = kCpuid + scb::kShpr1.offset,
                                 kShpr2 = kCpuid + scb::kShpr2.offset,
                                 kShpr3 = kCpuid + scb::kShpr3.offset,
                                 kShcsr = kCpuid + scb::Shcsr::kRegister.offset,
                                 kCfsr = kCpuid + scb::Cfsr::kRegister.offset,
                                 kHfsr = kCpuid + scb::Hfsr::kRegister.offset,
                                 kDfsr = kCpuid + scb::Dfsr::kRegister.offset,
                                 kMmfar = kCpuid + scb::kMmfar.offset,
                                 kBfar = kCpuid + scb::kBfar.offset,
                                 kAfsr = kCpuid + scb::kAfsr.offset;

  // attention: something became pending or a priority changed (the board
  // re-checks what to take). system_reset: AIRCR.SYSRESETREQ was written.
  Scb(Diagnostics& diagnostics, std::function<void()> attention,
      std::function<void()> system_reset);

  std::string_view name() const override { return "SCB"; }
  RegisterBlock register_block() const override;
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // --- exception state, used by the board ---
  // IPSR holds nine bits, whatever an image or a debugger put there: a
  // number beyond the table is neither pending nor active, never an index.
  static bool in_table(int n) { return n >= 0 && n < kExceptionCount; }
  void set_pending(int n);
  void clear_pending(int n) {
    if (in_table(n)) pending_.reset(static_cast<std::size_t>(n));
  }
  bool pending(int n) const { return in_table(n) && pending_[static_cast<std::size_t>(n)]; }
  bool active(int n) const { return in_table(n) && active_[static_cast<std::size_t>(n)]; }
  bool any_active() const { return active_.any(); }
  std::size_t active_count() const { return active_.count(); }
  void activate(int n);  // taken: pending -> active
  void deactivate(int n) {
    if (in_table(n)) active_.reset(static_cast<std::size_t>(n));
  }
  // Exception being handled, as the core's IPSR shows it (ICSR.VECTACTIVE).
  void set_current(int n) { current_ = n; }
  int current() const { return current_; }

  // Group priority of exception n (-3, -2, -1 for the fixed ones).
  int group_priority(int n) const;
  // Execution priority from the active exceptions and the masks of the core.
  int execution_priority(bool primask, bool faultmask, std::uint32_t basepri) const;
  // The pending exception that would be taken at this execution priority, or
  // kNoException.
  int next_to_take(int execution_priority) const;
  bool any_pending() const { return pending_.any(); }

  bool fault_enabled(int n) const;
  void record_fault(std::uint32_t cfsr_bits) { regs_.word<scb::Cfsr>() |= cfsr_bits; }
  void record_bus_address(std::uint32_t a) {
    regs_.at<scb::kBfar.offset>() = a;
    regs_.word<scb::Cfsr>() |= scb::Cfsr::kBfarvalid.mask();
  }
  void record_mm_address(std::uint32_t a) {
    regs_.at<scb::kMmfar.offset>() = a;
    regs_.word<scb::Cfsr>() |= scb::Cfsr::kMmarvalid.mask();
  }
  void record_hardfault(std::uint32_t hfsr_bits) { regs_.word<scb::Hfsr>() |= hfsr_bits; }
  void record_debug_event(std::uint32_t dfsr_bits) { regs_.word<scb::Dfsr>() |= dfsr_bits; }

  // The fault status registers as a person reads them: "CFSR 0x00000400
  // (IMPRECISERR), HFSR 0x40000000 (FORCED)", with MMFAR and BFAR when
  // they hold an address; "no fault status" when all are clear.
  std::string fault_status_text() const;

  std::uint32_t vtor() const { return regs_.word<scb::Vtor>(); }
  bool stack_align_8() const { return scb::Ccr::kStkalign.on(ccr()); }
  bool nonbase_thread_enable() const { return scb::Ccr::kNonbasethrdena.on(ccr()); }
  std::uint32_t cfsr() const { return regs_.word<scb::Cfsr>(); }
  std::uint32_t hfsr() const { return regs_.word<scb::Hfsr>(); }
  std::uint32_t bfar() const { return regs_.at<scb::kBfar.offset>(); }
  std::uint32_t mmfar() const { return regs_.at<scb::kMmfar.offset>(); }
  std::uint32_t shcsr() const;
  std::uint32_t icsr() const;
  std::uint32_t ccr() const { return regs_.word<scb::Ccr>(); }
  std::uint32_t aircr() const { return regs_.word<scb::Aircr>(); }
  std::uint8_t raw_priority(int n) const { return prio_[static_cast<std::size_t>(n)]; }
  bool irq_enabled(int irq) const { return enabled_.test(static_cast<std::size_t>(irq)); }
  std::uint32_t peek(std::uint32_t offset) override { return read_word(offset); }

 private:
  std::uint32_t read_word(std::uint32_t offset);
  std::uint32_t block_word(std::uint32_t at) const;  // at: from CPUID
  void write_word(std::uint32_t offset, std::uint32_t value);
  bool priority_byte(std::uint32_t offset, int& n) const;  // SHPR/IPR byte -> exception
  void set_priority(int n, std::uint32_t value);
  std::uint32_t group_mask() const;
  std::uint32_t priorities(int n, unsigned count) const;
  std::uint32_t nvic_bits(std::uint32_t word, const std::bitset<kExceptionCount>& set,
                          int base) const;
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.pending_, s.active_, s.enabled_, s.prio_, s.current_, s.regs_, s.actlr_);
  }

  Diagnostics& diag_;
  std::function<void()> attention_;
  std::function<void()> system_reset_;

  std::bitset<kExceptionCount> pending_;
  std::bitset<kExceptionCount> active_;
  std::bitset<kIrqCount> enabled_;  // NVIC ISER
  std::array<std::uint8_t, kExceptionCount> prio_{};
  int current_ = 0;

  RegisterFile<scb::kRegisters> regs_;  // the block from CPUID; the NVIC's arrays are above
  std::uint32_t actlr_ = 0;
};

}  // namespace board

// SCB and NVIC: the Cortex-M3 System Control Space (0xE000E000-0xE000EFFF,
// SysTick excepted) and the exception state behind it.
//
// Modelled: CPUID (r1p1), ICSR (NMI, PendSV and SysTick set/clear-pending,
// VECTACTIVE, VECTPENDING, ISRPENDING, RETTOBASE), VTOR, AIRCR (VECTKEY,
// PRIGROUP, SYSRESETREQ resets the board), SCR, CCR (STKALIGN decides frame
// alignment), SHPR1-3 and the NVIC priorities with the four priority bits of
// this part, SHCSR (active, pended and enable bits), CFSR, HFSR, MMFAR, BFAR
// (write 1 to clear where the architecture says so), ICTR, STIR, and the NVIC
// ISER/ICER/ISPR/ICPR/IABR/IPR for the part's 60 interrupts, decoded by the
// Nvic, a model of its own mapped at 0xE000E100. The models' interrupt
// request lines (irq_line.h) end here, level sensitive: a rising line pends
// its interrupt, and while it stays high an ICPR write or the return from its
// handler pends it again. The board takes the
// exceptions (board.cpp); the Scb holds pending and active state and chooses
// what is taken.
// SCR's SLEEPONEXIT and SEVONPEND are the board's to act on (board.h: the
// core's sleep); every exception that enters the pending state is told to
// the board (on_pend), which sets the core's event register for it.
// SLEEPDEEP is stored: the core sleeps the same either way (the part's Stop
// and Standby modes are not modelled).
// Not modelled: debug registers (DFSR is stored), the ID registers (read 0,
// reported once), the UNALIGN_TRP and DIV_0_TRP traps (stored, reported
// once), VECTRESET, the MPU (absent on this part: its registers read 0).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

// The system control block's registers, at offsets from CPUID (0xE000ED00).
// The priority bytes and the fault status registers take any size (CFSR's
// three parts are byte and half-word registers of their own); the rest words
// only.
namespace scb {

// With these reset values the word reads 0x411FC231: 0x41 in bits 31-24, 1 in 23-20, 0xF in 19-16,
// 0xC23 in 15-4 and 1 in 3-0. The fields leave no gaps, so changing one value changes just its own
// hex digits.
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
  // Stands after the fields and before kRegister because the initializer of a static constexpr
  // member can use only members declared above it. The register structs below keep the same order.
  static constexpr Field kFields[] = {kRevision, kPartno, kConstant, kVariant, kImplementer};
  static constexpr Register kRegister{.name = "CPUID",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "CPU identification"};
};

// No member of Scb stores this word. icsr() puts it together from the exception state, so a pend
// made by a device and one made through this register show up in the same bits.
struct Icsr {
  // Nine bits match the width of IPSR, so a number up to 511 fits although the exception table
  // ends at 75.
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
  // Holds an exception number, not an interrupt number: interrupt 5 is exception 21 (0x15) and
  // shows as 0x00015000.
  static constexpr Field kVectpending{.name = "VECTPENDING",
                                      .bit = 12,
                                      .width = 10,
                                      .access = Access::kReadOnly,
                                      .description = "the pending exception taken next"};
  static constexpr Field kIsrpending{.name = "ISRPENDING",
                                     .bit = 22,
                                     .access = Access::kReadOnly,
                                     .description = "an external interrupt is pending"};
  // Set and clear are separate bits so that software can change one pend with a single store and
  // no read-modify-write. Writing 0x02000000 drops the SysTick pend and 0x04000000 raises it; the
  // zeros in such a write leave PendSV and the NMI alone.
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
  // The NMI has a set bit but no matching clear bit: once pended through this register it can't be
  // withdrawn the same way.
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
  // Covers bits 7 to 29, a mask of 0x3FFFFF80, so a table base is a multiple of 128 bytes: of
  // 0x08004012 the field holds only 0x08004000.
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

// Of all these fields only PRIGROUP is state that Scb keeps, in prigroup_. The rest are requests,
// the key or constants, which is why aircr() can rebuild the word from the reset value and that
// one number.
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
  // A value p makes bits 7 to p+1 of a priority byte the group and bits p to 0 the subpriority.
  // Only the group decides preemption. With 5, priority 0x60 splits into group 0x40 and
  // subpriority 0x20, so it can't preempt a handler at 0x40. With four priority bits, values 0 to
  // 3 all leave the whole priority as group.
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
  // Differs from the value read back, so storing a word just read from AIRCR fails the key check.
  // Software has to replace the upper half: 0x05FA0004 requests a reset and 0x05FA0300 sets
  // PRIGROUP to 3.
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
  // Off after reset on r1p1 (on from r2p0): the frame is 8-byte aligned only
  // once software sets it.
  static constexpr Field kStkalign{
      .name = "STKALIGN", .bit = 9, .description = "exception frames 8-byte aligned"};
  static constexpr Field kFields[] = {kNonbasethrdena, kUsersetmpend, kUnalignTrp,
                                      kDiv0Trp,        kBfhfnmign,    kStkalign};
  static constexpr Register kRegister{.name = "CCR",
                                      .offset = 0x14,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "configuration and control"};
};

// Each handler has one byte, and exception n sits at offset 0x18 + (n - 4) across the three
// registers: UsageFault (6) at 0x1A, SVCall (11) at 0x1F, SysTick (15) at 0x23.
inline constexpr Field kShpr1Fields[] = {
    {.name = "PRI_4", .width = 8, .description = "MemManage priority"},
    {.name = "PRI_5", .bit = 8, .width = 8, .description = "BusFault priority"},
    {.name = "PRI_6", .bit = 16, .width = 8, .description = "UsageFault priority"}};
// The lower three bytes belong to exceptions 8 to 10, which the architecture reserves, so they
// have no fields.
inline constexpr Field kShpr2Fields[] = {
    {.name = "PRI_11", .bit = 24, .width = 8, .description = "SVCall priority"}};
inline constexpr Field kShpr3Fields[] = {
    {.name = "PRI_14", .bit = 16, .width = 8, .description = "PendSV priority"},
    {.name = "PRI_15", .bit = 24, .width = 8, .description = "SysTick priority"}};
// These Register objects share their names with the offset constants in Scb. Inside that class the
// plain name is the offset from 0xE000E000 (0xD18), and the description needs the scb:: prefix.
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

// A view over three kinds of state: active bits, pended bits and enables. Only the enables have a
// member of their own, shcsr_enables_; the others mirror active_ and pending_. Bit positions don't
// follow exception numbers: exceptions 4, 5 and 6 have their active bits at 0, 1 and 3.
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
  // The pended bits are in another order than the active and enable bits: UsageFault comes first
  // here, then MemManage and BusFault. A shift from one group to the other would therefore pick
  // the wrong fault.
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
  // Bits 16 to 18, or 0x00070000. All three are 0 at reset, so until software enables a handler
  // its fault goes to HardFault.
  static constexpr std::uint32_t kEnables =
      kMemfaultena.mask() | kBusfaultena.mask() | kUsgfaultena.mask();
};

// Written 1, a fault status bit is cleared.
struct Cfsr {
  // Bits 0 to 7 form the MemManage part, readable as a byte at 0x28. Clearing takes a 1 in the bit
  // itself: writing 0x02 removes DACCVIOL and keeps the others, while writing back the whole value
  // read clears everything that was set in it.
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
  // Tells whether MMFAR means anything. record_mm_address() sets it together with the address;
  // once it is cleared, whatever MMFAR still holds is stale.
  static constexpr Field kMmarvalid{.name = "MMARVALID",
                                    .bit = 7,
                                    .access = Access::kClearOnOne,
                                    .description = "MMFAR holds the address"};
  // Bits 8 to 15 form the bus fault part, the byte at 0x29, where this is bit 0.
  static constexpr Field kIbuserr{.name = "IBUSERR",
                                  .bit = 8,
                                  .access = Access::kClearOnOne,
                                  .description = "bus fault on an instruction fetch"};
  // Precise means the stacked PC points at the instruction that failed, and BFAR can give the
  // address it used.
  static constexpr Field kPreciserr{.name = "PRECISERR",
                                    .bit = 9,
                                    .access = Access::kClearOnOne,
                                    .description = "precise data bus error"};
  // A buffered store can fail after the core has moved on. The stacked PC then points past the
  // culprit and BFAR gets no address, so this bit normally appears without BFARVALID.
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
  // Bits 16 to 31 form the UsageFault part, the half-word at 0x2A, so this is bit 0 there and
  // DIVBYZERO (bit 25) is bit 9.
  static constexpr Field kUndefinstr{.name = "UNDEFINSTR",
                                     .bit = 16,
                                     .access = Access::kClearOnOne,
                                     .description = "undefined instruction"};
  // The usual cause is a BX or BLX to an even address, such as 0x08000100 instead of 0x08000101:
  // bit 0 of the target becomes the Thumb bit, and this core runs only Thumb code.
  static constexpr Field kInvstate{.name = "INVSTATE",
                                   .bit = 17,
                                   .access = Access::kClearOnOne,
                                   .description = "invalid state (Thumb bit clear)"};
  static constexpr Field kInvpc{.name = "INVPC",
                                .bit = 18,
                                .access = Access::kClearOnOne,
                                .description = "invalid exception return"};
  // The Cortex-M3 has no floating-point unit, so floating-point instructions are among those that
  // raise this.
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
  // A failed vector read goes straight to HardFault, since the address of the handler is just what
  // could not be read.
  static constexpr Field kVecttbl{.name = "VECTTBL",
                                  .bit = 1,
                                  .access = Access::kClearOnOne,
                                  .description = "bus fault on a vector table read"};
  // Set when a configurable fault has its handler disabled or can't preempt the running code. The
  // cause stays in CFSR, so the two are read together: HFSR 0x40000000 with CFSR 0x00008200 is an
  // escalated precise bus fault whose address is in BFAR.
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

// Shared by MMFAR and BFAR. The mark of validity is not in these registers but in CFSR, as
// MMARVALID and BFARVALID.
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

// ACTLR sits before the NVIC's arrays, apart from the block; STIR after
// them, declared with the block (0x200 from CPUID, 0xE000EF00), where the
// architecture lists it among the system control registers.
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
                                      .offset = 0x200,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "software trigger interrupt"};
};

// The system control block, at offsets from CPUID (0xD00 into the space),
// and STIR.
inline constexpr RegisterMap<17, Stir::kRegister.offset + 4> kRegisters = std::array<Register, 17>{{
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
    Stir::kRegister,
}};

}  // namespace scb

// The NVIC's registers (0xE000E100-0xE000ECFF), at offsets from ISER0: a bit
// per interrupt in ISER, ICER, ISPR, ICPR and IABR, a priority byte per
// interrupt in IPR, for the part's 60 interrupts. Each field is named after
// the interrupt it holds.
namespace nvic {

// An interrupt of the part (RM0008's vector table for high-density parts),
// with the peripheral that raises it.
struct Interrupt {
  std::string_view name;
  std::string_view peripheral;
  std::string_view description;
};

inline constexpr std::size_t kCount = 60;
inline constexpr Interrupt kInterrupts[kCount] = {
    {"WWDG", "WWDG", "Window watchdog interrupt"},
    {"PVD", "PWR", "PVD through EXTI line 16"},
    {"TAMPER", "BKP", "Tamper interrupt"},
    {"RTC", "RTC", "RTC global interrupt"},
    {"FLASH", "FLASH", "Flash global interrupt"},
    {"RCC", "RCC", "RCC global interrupt"},
    {"EXTI0", "EXTI", "EXTI line 0 interrupt"},
    {"EXTI1", "EXTI", "EXTI line 1 interrupt"},
    {"EXTI2", "EXTI", "EXTI line 2 interrupt"},
    {"EXTI3", "EXTI", "EXTI line 3 interrupt"},
    {"EXTI4", "EXTI", "EXTI line 4 interrupt"},
    {"DMA1_Channel1", "DMA1", "DMA1 channel 1 global interrupt"},
    {"DMA1_Channel2", "DMA1", "DMA1 channel 2 global interrupt"},
    {"DMA1_Channel3", "DMA1", "DMA1 channel 3 global interrupt"},
    {"DMA1_Channel4", "DMA1", "DMA1 channel 4 global interrupt"},
    {"DMA1_Channel5", "DMA1", "DMA1 channel 5 global interrupt"},
    {"DMA1_Channel6", "DMA1", "DMA1 channel 6 global interrupt"},
    {"DMA1_Channel7", "DMA1", "DMA1 channel 7 global interrupt"},
    {"ADC1_2", "ADC1", "ADC1 and ADC2 global interrupt"},
    {"USB_HP_CAN_TX", "USB", "USB high priority or CAN TX interrupts"},
    {"USB_LP_CAN_RX0", "USB", "USB low priority or CAN RX0 interrupts"},
    {"CAN_RX1", "CAN", "CAN RX1 interrupt"},
    {"CAN_SCE", "CAN", "CAN SCE interrupt"},
    {"EXTI9_5", "EXTI", "EXTI lines 9 to 5 interrupts"},
    {"TIM1_BRK", "TIM1", "TIM1 break interrupt"},
    {"TIM1_UP", "TIM1", "TIM1 update interrupt"},
    {"TIM1_TRG_COM", "TIM1", "TIM1 trigger and commutation interrupts"},
    {"TIM1_CC", "TIM1", "TIM1 capture compare interrupt"},
    {"TIM2", "TIM2", "TIM2 global interrupt"},
    {"TIM3", "TIM3", "TIM3 global interrupt"},
    {"TIM4", "TIM4", "TIM4 global interrupt"},
    {"I2C1_EV", "I2C1", "I2C1 event interrupt"},
    {"I2C1_ER", "I2C1", "I2C1 error interrupt"},
    {"I2C2_EV", "I2C2", "I2C2 event interrupt"},
    {"I2C2_ER", "I2C2", "I2C2 error interrupt"},
    {"SPI1", "SPI1", "SPI1 global interrupt"},
    {"SPI2", "SPI2", "SPI2 global interrupt"},
    {"USART1", "USART1", "USART1 global interrupt"},
    {"USART2", "USART2", "USART2 global interrupt"},
    {"USART3", "USART3", "USART3 global interrupt"},
    {"EXTI15_10", "EXTI", "EXTI lines 15 to 10 interrupts"},
    {"RTCAlarm", "RTC", "RTC alarm through EXTI line 17"},
    {"USBWakeup", "USB", "USB wakeup from suspend through EXTI line 18"},
    {"TIM8_BRK", "TIM8", "TIM8 break interrupt"},
    {"TIM8_UP", "TIM8", "TIM8 update interrupt"},
    {"TIM8_TRG_COM", "TIM8", "TIM8 trigger and commutation interrupts"},
    {"TIM8_CC", "TIM8", "TIM8 capture compare interrupt"},
    {"ADC3", "ADC3", "ADC3 global interrupt"},
    {"FSMC", "FSMC", "FSMC global interrupt"},
    {"SDIO", "SDIO", "SDIO global interrupt"},
    {"TIM5", "TIM5", "TIM5 global interrupt"},
    {"SPI3", "SPI3", "SPI3 global interrupt"},
    {"UART4", "UART4", "UART4 global interrupt"},
    {"UART5", "UART5", "UART5 global interrupt"},
    {"TIM6", "TIM6", "TIM6 global interrupt"},
    {"TIM7", "TIM7", "TIM7 global interrupt"},
    {"DMA2_Channel1", "DMA2", "DMA2 channel 1 global interrupt"},
    {"DMA2_Channel2", "DMA2", "DMA2 channel 2 global interrupt"},
    {"DMA2_Channel3", "DMA2", "DMA2 channel 3 global interrupt"},
    {"DMA2_Channel4_5", "DMA2", "DMA2 channel 4 and channel 5 global interrupts"},
};

// Where each array begins, from ISER0 (0xE000E100); the architecture gives
// each bit array 16 words and the priorities 124, of which this part
// implements two and fifteen. The rest reads as 0 and ignores writes.
inline constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180,
                               kIabr = 0x200, kIpr = 0x300;
inline constexpr std::uint32_t kBitArraySize = 0x40, kIprArraySize = 0x1F0;
inline constexpr std::size_t kBitWords = (kCount + 31) / 32;
inline constexpr std::size_t kIprWords = kCount / 4;

// Bit word `word` of an array: a field per interrupt it holds.
template <std::size_t Word>
constexpr auto interrupt_bits(Access access) {
  constexpr std::size_t n = kCount - 32 * Word < 32 ? kCount - 32 * Word : 32;
  std::array<Field, n> fields{};
  for (std::size_t i = 0; i < n; ++i) {
    const Interrupt& irq = kInterrupts[32 * Word + i];
    fields[i] = {.name = irq.name,
                 .bit = static_cast<std::uint8_t>(i),
                 .access = access,
                 .description = irq.description};
  }
  return fields;
}

// Set-enable and set-pending read the state and set it where written 1;
// clear-enable and clear-pending read the same state and clear it.
inline constexpr auto kIserFields0 = interrupt_bits<0>(Access::kActOnOne);
inline constexpr auto kIserFields1 = interrupt_bits<1>(Access::kActOnOne);
inline constexpr auto kIcerFields0 = interrupt_bits<0>(Access::kClearOnOne);
inline constexpr auto kIcerFields1 = interrupt_bits<1>(Access::kClearOnOne);
inline constexpr auto kIabrFields0 = interrupt_bits<0>(Access::kReadOnly);
inline constexpr auto kIabrFields1 = interrupt_bits<1>(Access::kReadOnly);

// A priority byte per interrupt; the part implements bits 7:4 of each, the
// rest reads as 0.
inline constexpr auto kIprFields = [] {
  std::array<std::array<Field, 4>, kIprWords> all{};
  for (std::size_t w = 0; w < kIprWords; ++w) {
    for (std::size_t i = 0; i < 4; ++i) {
      const Interrupt& irq = kInterrupts[4 * w + i];
      all[w][i] = {.name = irq.name,
                   .bit = static_cast<std::uint8_t>(8 * i),
                   .width = 8,
                   .description = irq.description};
    }
  }
  return all;
}();
inline constexpr std::string_view kIprNames[kIprWords] = {
    "IPR0", "IPR1", "IPR2",  "IPR3",  "IPR4",  "IPR5",  "IPR6", "IPR7",
    "IPR8", "IPR9", "IPR10", "IPR11", "IPR12", "IPR13", "IPR14"};

inline constexpr std::size_t kRegisterCount = 5 * kBitWords + kIprWords;
inline constexpr RegisterMap<kRegisterCount, kIpr + 4 * kIprWords> kRegisters = [] {
  std::array<Register, kRegisterCount> r{{
      {"ISER0", kIser, kWords, kIserFields0, "interrupt set-enable, 0-31"},
      {"ISER1", kIser + 4, kWords, kIserFields1, "interrupt set-enable, 32-59"},
      {"ICER0", kIcer, kWords, kIcerFields0, "interrupt clear-enable, 0-31"},
      {"ICER1", kIcer + 4, kWords, kIcerFields1, "interrupt clear-enable, 32-59"},
      {"ISPR0", kIspr, kWords, kIserFields0, "interrupt set-pending, 0-31"},
      {"ISPR1", kIspr + 4, kWords, kIserFields1, "interrupt set-pending, 32-59"},
      {"ICPR0", kIcpr, kWords, kIcerFields0, "interrupt clear-pending, 0-31"},
      {"ICPR1", kIcpr + 4, kWords, kIcerFields1, "interrupt clear-pending, 32-59"},
      {"IABR0", kIabr, kWords, kIabrFields0, "interrupt active, 0-31"},
      {"IABR1", kIabr + 4, kWords, kIabrFields1, "interrupt active, 32-59"},
  }};
  for (std::size_t w = 0; w < kIprWords; ++w) {
    r[5 * kBitWords + w] = {kIprNames[w], static_cast<std::uint32_t>(kIpr + 4 * w), kAnySize,
                            kIprFields[w], "interrupt priorities, four a register"};
  }
  return r;
}();

}  // namespace nvic

class Scb;

// The NVIC's registers as a model of their own, named NVIC in traces, the
// debugger's register view and the description file. The interrupts' state
// is the exception state the Scb keeps; this model decodes the NVIC's
// accesses to it. Words only but for the priorities, which take any size.
// Bits of interrupts the part does not implement read as 0 and ignore
// writes, as the architecture says: writing them is no error.
class Nvic final : public Peripheral {
 public:
  static constexpr std::uint32_t kOffset = 0x100;  // from the System Control Space
  static constexpr std::uint32_t kSize = 0xC00;    // up to the system control block
  static constexpr std::string_view kName = "NVIC";

  Nvic(Scb& scb, Diagnostics& diagnostics) : scb_(scb), diag_(diagnostics) {}

  std::string_view name() const override { return kName; }
  RegisterBlock register_block() const override { return {0, nvic::kRegisters.registers()}; }
  void reset() override {}  // the state is the Scb's, reset with it
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) override;
  // Nothing of its own to keep: the Scb's snapshot holds the state.
  void save_state(StateWriter&) const override {}
  void load_state(StateReader&) override {}

 private:
  // Within the arrays the architecture lays out, past what this part has.
  static bool unimplemented(std::uint32_t offset);
  std::uint32_t word(const Register& r) const;

  Scb& scb_;
  Diagnostics& diag_;
};

class Scb final : public Peripheral, public IrqSink {
 public:
  // Exception numbers.
  static constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                       kUsageFault = 6, kSvcall = 11, kDebugMonitor = 12, kPendSv = 14,
                       kSysTick = 15, kIrq0 = 16;
  static constexpr int kIrqCount = static_cast<int>(nvic::kCount);  // WWDG .. DMA2_Channel4_5
  static constexpr int kExceptionCount = kIrq0 + kIrqCount;
  static constexpr int kNoException = 0;
  // Execution priority of thread mode with nothing boosting it.
  static constexpr int kThreadPriority = 256;
  // The bits of a priority byte this part implements (four); the others,
  // in the priority registers and in BASEPRI, read as 0.
  static constexpr std::uint32_t kPriorityBits = 0xF0;

  // Offsets in the System Control Space: the words before the NVIC, then
  // the system control block, whose registers are declared above, and STIR.
  // The NVIC's arrays between them are the Nvic's.
  static constexpr std::uint32_t kIctr = 0x004, kActlr = scb::Actlr::kRegister.offset;
  static constexpr std::uint32_t kCpuid = 0xD00;  // where the block begins
  static constexpr std::uint32_t kStir = kCpuid + scb::Stir::kRegister.offset;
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
  // Offsets here count from 0xE000E000, but those in the scb register descriptions count from
  // 0xE000ED00: CFSR is 0xD28 here and 0x28 there.
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // Saving and loading share fields(), so both go through the members in the same order and can't
  // drift apart.
  void save_state(StateWriter& w) const override { fields(*this, w); }
  // Only restores the members and does not call attention_, so a restored pend is not announced;
  // checking for something to take is up to the caller.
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
  // A return that did not happen: n is active again, and a pend of it that
  // came while its handler ran stays.
  void reactivate(int n) {
    if (in_table(n)) active_.set(static_cast<std::size_t>(n));
  }
  // Told of each exception that enters the pending state (one already
  // pending does not enter it again) that is enabled, or of any with
  // SCR.SEVONPEND set: the board's event register.
  void on_pend(std::function<void(int n)> listener) { pended_ = std::move(listener); }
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
  // A quick test that ignores enables and priorities. True doesn't mean something will be taken:
  // the pend may belong to a disabled interrupt or be too low in priority, and next_to_take() then
  // gives kNoException.
  bool any_pending() const { return pending_.any(); }

  // IrqSink: the models' interrupt request lines (line() reads one).
  void pulse_line(int irq) override;
  // The board returned from exception n's handler: an interrupt whose line
  // is still high pends again.
  void returned_from(int n);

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
  // they hold an address ("BFAR 0x40013808 (USART1)", the region of the
  // memory map it lies in); "no fault status" when all are clear.
  std::string fault_status_text() const;

  std::uint32_t vtor() const { return regs_.word<scb::Vtor>(); }
  bool stack_align_8() const { return scb::Ccr::kStkalign.on(ccr()); }
  bool nonbase_thread_enable() const { return scb::Ccr::kNonbasethrdena.on(ccr()); }
  bool sleep_on_exit() const { return scb::Scr::kSleeponexit.on(regs_.word<scb::Scr>()); }
  bool sev_on_pend() const { return scb::Scr::kSevonpend.on(regs_.word<scb::Scr>()); }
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

  // The NVIC's registers, mapped by the board beside this model.
  Nvic& nvic() { return nvic_; }

 private:
  friend class Nvic;
  void line_rose(int irq) override;
  // Pends every exception in `set`, telling on_pend of those that were not.
  void pend_all(const std::bitset<kExceptionCount>& set);
  std::uint32_t read_word(std::uint32_t offset);
  std::uint32_t block_word(std::uint32_t at) const;  // at: from CPUID
  void write_word(std::uint32_t offset, std::uint32_t value);
  bool priority_byte(std::uint32_t offset, int& n) const;  // SHPR byte -> exception
  void set_priority(int n, std::uint32_t value);
  std::uint32_t group_mask() const;
  std::uint32_t priorities(int n, unsigned count) const;
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.pending_, s.active_, s.enabled_, s.lines_, s.prio_, s.current_, s.regs_, s.actlr_);
  }

  Diagnostics& diag_;
  std::function<void()> attention_;
  std::function<void()> system_reset_;
  std::function<void(int)> pended_;

  // Independent of active_: an exception can be in both sets when it is pended again during its
  // own handler.
  std::bitset<kExceptionCount> pending_;
  // Holds several bits when handlers are nested, the preempted ones as well as the running one.
  std::bitset<kExceptionCount> active_;
  // Indexed by interrupt number, so bit 0 here goes with bit 16 of pending_ and active_.
  std::bitset<kIrqCount> enabled_;  // NVIC ISER
  // Register bytes by exception number. The fixed priorities -3 to -1 can't be held in an unsigned
  // byte, so group_priority() has to supply them for Reset, NMI and HardFault.
  std::array<std::uint8_t, kExceptionCount> prio_{};
  // Kept beside active_ because the set alone doesn't tell which of several nested handlers is
  // running.
  int current_ = 0;

  RegisterFile<scb::kRegisters> regs_;  // the block from CPUID; the NVIC's arrays are above
  std::uint32_t actlr_ = 0;
  Nvic nvic_;
};

}  // namespace board

// Board-wide facilities of the larkspur image: the fault record, the stack
// bounds with their paint pattern, and the marker that keeps an API function
// in the image when nothing in the firmware calls it.
#ifndef LARKSPUR_PLATFORM_LARKSPUR_H_
#define LARKSPUR_PLATFORM_LARKSPUR_H_

#include <cstddef>
#include <cstdint>

// The link drops unreferenced sections (--gc-sections). Functions of a
// module's interface that the loop does not call (DelayUs, OLED_DrawBMP, ...)
// stay in the image with this, so a debugger or the board can call them: the
// linker script keeps every .text.larkspur_api section.
#define LARKSPUR_KEEP __attribute__((used, section(".text.larkspur_api")))

// What went wrong since reset, counted per kind. One global, readable by name
// (`print larkspur_faults` in gdb). Every field is a 32-bit counter that
// wraps; the layout is fixed (offsets in bytes):
//   0 i2c_busy_timeouts    the bus never became free before a START
//   4 i2c_start_timeouts   START never completed (EV5)
//   8 i2c_addr_timeouts    the panel never acknowledged its address (EV6)
//  12 i2c_byte_timeouts    a control or payload byte never completed (EV8_2)
//  16 i2c_bus_resets      BUSY stayed set after the STOP: I2C2 software reset
//  20 i2c_bus_clears      a line stayed low after that: SCL clocked by hand
//  24 panel_reinits       the panel's set-up run again after the link went down
//  28 adc_cal_timeouts    reset calibration or calibration never finished
//  32 adc_eoc_timeouts    a polled conversion never showed its end
//  36 hse_failures        1 if the crystal did not start at this reset
// SystemInit clears it (it lives outside .bss, see system_stm32f10x.cpp).
struct FaultRecord {
  std::uint32_t i2c_busy_timeouts;
  std::uint32_t i2c_start_timeouts;
  std::uint32_t i2c_addr_timeouts;
  std::uint32_t i2c_byte_timeouts;
  std::uint32_t i2c_bus_resets;
  std::uint32_t i2c_bus_clears;
  std::uint32_t panel_reinits;
  std::uint32_t adc_cal_timeouts;
  std::uint32_t adc_eoc_timeouts;
  std::uint32_t hse_failures;
};
static_assert(offsetof(FaultRecord, i2c_busy_timeouts) == 0);
static_assert(offsetof(FaultRecord, i2c_start_timeouts) == 4);
static_assert(offsetof(FaultRecord, i2c_addr_timeouts) == 8);
static_assert(offsetof(FaultRecord, i2c_byte_timeouts) == 12);
static_assert(offsetof(FaultRecord, i2c_bus_resets) == 16);
static_assert(offsetof(FaultRecord, i2c_bus_clears) == 20);
static_assert(offsetof(FaultRecord, panel_reinits) == 24);
static_assert(offsetof(FaultRecord, adc_cal_timeouts) == 28);
static_assert(offsetof(FaultRecord, adc_eoc_timeouts) == 32);
static_assert(offsetof(FaultRecord, hse_failures) == 36);
static_assert(sizeof(FaultRecord) == 40);

// Stack: 1 KiB from _sstack (lowest word) up to _estack (initial SP, the top
// of RAM). Reset_Handler fills every word below its own frame with the paint
// pattern; the lowest word that no longer holds it is the high-water mark.
inline constexpr std::uint32_t kStackPaint = 0xDEADBEEFu;

extern "C" {
extern FaultRecord larkspur_faults;
extern std::uint32_t _sstack[];
extern std::uint32_t _estack[];
}

#endif  // LARKSPUR_PLATFORM_LARKSPUR_H_

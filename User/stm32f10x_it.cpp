// System exception handlers. Nothing in the firmware raises an exception on
// purpose: no interrupt is enabled, SysTick runs with TICKINT clear, nothing
// issues SVC or pends PendSV. The four faults stop the processor where a
// debugger finds it; MemManage, BusFault and UsageFault stay disabled in
// SHCSR, so every fault escalates to HardFault.
#include "stm32f10x_it.h"

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) {
  for (;;) {
  }
}

void MemManage_Handler(void) {
  for (;;) {
  }
}

void BusFault_Handler(void) {
  for (;;) {
  }
}

void UsageFault_Handler(void) {
  for (;;) {
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {}

}  // extern "C"

// Handlers of the Cortex-M3 system exceptions, entered only through the
// vector table.
#ifndef LARKSPUR_USER_STM32F10X_IT_H_
#define LARKSPUR_USER_STM32F10X_IT_H_

#ifdef __cplusplus
extern "C" {
#endif

void NMI_Handler(void);
__attribute__((noreturn)) void HardFault_Handler(void);
__attribute__((noreturn)) void MemManage_Handler(void);
__attribute__((noreturn)) void BusFault_Handler(void);
__attribute__((noreturn)) void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // LARKSPUR_USER_STM32F10X_IT_H_

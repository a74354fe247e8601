// Peripheral library: external interrupt/event controller.
#include "stm32f10x_exti.h"

namespace {

// A register of EXTI by its offset, as the mode and trigger values name them.
volatile u32& exti_register(u32 offset) {
  return *reinterpret_cast<volatile u32*>(EXTI_BASE + offset);
}

}  // namespace

extern "C" {

void EXTI_DeInit(void) {
  EXTI->IMR = 0;
  EXTI->EMR = 0;
  EXTI->RTSR = 0;
  EXTI->FTSR = 0;
  EXTI->PR = EXTI_LINES;
}

void EXTI_Init(const EXTI_InitTypeDef* EXTI_InitStruct) {
  const u32 lines = EXTI_InitStruct->EXTI_Line & EXTI_LINES;
  if (EXTI_InitStruct->EXTI_LineCmd == DISABLE) {
    exti_register(EXTI_InitStruct->EXTI_Mode) &= ~lines;
    return;
  }
  EXTI->IMR &= ~lines;
  EXTI->EMR &= ~lines;
  EXTI->RTSR &= ~lines;
  EXTI->FTSR &= ~lines;
  // The edges first: an unmasked line whose edges are being chosen could
  // pend on a stale selection.
  if (EXTI_InitStruct->EXTI_Trigger == EXTI_Trigger_Rising_Falling) {
    EXTI->RTSR |= lines;
    EXTI->FTSR |= lines;
  } else {
    exti_register(EXTI_InitStruct->EXTI_Trigger) |= lines;
  }
  exti_register(EXTI_InitStruct->EXTI_Mode) |= lines;
}

void EXTI_GenerateSWInterrupt(u32 EXTI_Line) {
  EXTI->SWIER |= EXTI_Line & EXTI_LINES;
}

FlagStatus EXTI_GetFlagStatus(u32 EXTI_Line) {
  return (EXTI->PR & EXTI_Line) != 0 ? SET : RESET;
}

FlagStatus EXTI_GetITStatus(u32 EXTI_Line) {
  return (EXTI->PR & EXTI_Line) != 0 && (EXTI->IMR & EXTI_Line) != 0 ? SET : RESET;
}

void EXTI_ClearITPendingBit(u32 EXTI_Line) {
  EXTI->PR = EXTI_Line & EXTI_LINES;  // write 1 clears; 0 leaves the others
}

void EXTI_ClearFlag(u32 EXTI_Line) {
  EXTI->PR = EXTI_Line & EXTI_LINES;
}

}  // extern "C"

// Peripheral library: core helpers.
#include "misc.h"

extern "C" {

void SysTick_CLKSourceConfig(u32 SysTick_CLKSource) {
  if (SysTick_CLKSource == SysTick_CLKSource_HCLK) {
    SysTick->CTRL |= SysTick_CTRL_CLKSOURCE_Msk;
  } else {
    SysTick->CTRL &= ~SysTick_CTRL_CLKSOURCE_Msk;
  }
}

void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP);
}

void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct) {
  const u32 n = NVIC_InitStruct->NVIC_IRQChannel;
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[n >> 5] = 1u << (n & 31u);
    return;
  }
  // PRIGROUP p puts the group priority in bits 7..p+1 of the byte: of the
  // four implemented bits (7..4), 7 - p go to preemption (none from p = 7,
  // all four from p = 3 and below).
  const u32 prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> 8;
  const u32 preempt_bits = prigroup >= 7 ? 0 : prigroup <= 3 ? NVIC_PRIO_BITS : 7 - prigroup;
  const u32 sub_bits = NVIC_PRIO_BITS - preempt_bits;
  const u32 preempt =
      NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority & ((1u << preempt_bits) - 1u);
  const u32 sub = NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1u);
  NVIC->IP[n] = static_cast<u8>(((preempt << sub_bits) | sub) << (8u - NVIC_PRIO_BITS));
  NVIC->ISER[n >> 5] = 1u << (n & 31u);
}

}  // extern "C"

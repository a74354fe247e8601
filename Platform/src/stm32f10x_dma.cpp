// Peripheral library: DMA controller channels.
#include "stm32f10x_dma.h"

#include <cstdint>

extern "C" {

// Sets up, starts and stops DMA channels, and reads and clears their interrupt flags. Configure a
// channel while it is off, then set its interrupt enables and start it with DMA_Cmd. This reset
// leaves the channel disabled with its old flags cleared, ready for DMA_Init.
void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx) {
  DMAy_Channelx->CCR &= ~DMA_CCR1_EN;
  DMAy_Channelx->CCR = 0;
  DMAy_Channelx->CNDTR = 0;
  DMAy_Channelx->CPAR = 0;
  DMAy_Channelx->CMAR = 0;

  // The channel's four flags (GIF, TCIF, HTIF, TEIF) sit at 4 x (channel - 1)
  // in its controller's flag registers.
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(DMAy_Channelx);
  const bool second = address >= DMA2_BASE;
  const std::uintptr_t first_channel = second ? DMA2_Channel1_BASE : DMA1_Channel1_BASE;
  // Channel 3 of DMA1 lies two strides past channel 1, so index is 2 and its flags are bits 11..8.
  const u32 index = static_cast<u32>((address - first_channel) / DMA_Channel_STRIDE);
  DMA_TypeDef* const dma = second ? DMA2 : DMA1;
  // Writing 1 clears a flag and 0 leaves it, so the other channels' flags survive this plain
  // assignment.
  dma->IFCR = (DMA_IFCR_CGIF1 | DMA_IFCR_CTCIF1 | DMA_IFCR_CHTIF1 | DMA_IFCR_CTEIF1)
              << (4u * index);
}

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, const DMA_InitTypeDef* DMA_InitStruct) {
  // Everything but EN and the three interrupt enables comes from the record.
  constexpr u32 kConfigured = DMA_CCR1_DIR | DMA_CCR1_CIRC | DMA_CCR1_PINC | DMA_CCR1_MINC |
                              DMA_CCR1_PSIZE | DMA_CCR1_MSIZE | DMA_CCR1_PL | DMA_CCR1_MEM2MEM;
  // EN keeps its value here, so a running channel stays on, and the hardware then ignores the
  // count and address writes below.
  u32 ccr = DMAy_Channelx->CCR & ~kConfigured;
  ccr |= DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
         DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize |
         DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority |
         DMA_InitStruct->DMA_M2M;
  DMAy_Channelx->CCR = ccr;
  DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize;
  DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
  DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    DMAy_Channelx->CCR |= DMA_CCR1_EN;
  } else {
    DMAy_Channelx->CCR &= ~DMA_CCR1_EN;
  }
}

void DMA_ITConfig(DMA_Channel_TypeDef* DMAy_Channelx, u32 DMA_IT, FunctionalState NewState) {
  // Masking keeps a stray bit in DMA_IT from changing EN or the transfer configuration.
  const u32 enables = DMA_IT & (DMA_IT_TC | DMA_IT_HT | DMA_IT_TE);
  if (NewState != DISABLE) {
    DMAy_Channelx->CCR |= enables;
  } else {
    DMAy_Channelx->CCR &= ~enables;
  }
}

// SET if at least one flag in the mask is raised, whether or not its interrupt is enabled.
FlagStatus DMA_GetITStatus(u32 DMAy_IT) {
  return (DMA1->ISR & DMAy_IT) != 0 ? SET : RESET;
}

void DMA_ClearITPendingBit(u32 DMAy_IT) {
  DMA1->IFCR = DMAy_IT;
}

}  // extern "C"

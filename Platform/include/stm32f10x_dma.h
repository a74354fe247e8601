// Peripheral library: DMA controller channels.
#ifndef LARKSPUR_PLATFORM_STM32F10X_DMA_H_
#define LARKSPUR_PLATFORM_STM32F10X_DMA_H_

#include "stm32f10x.h"

// The addresses and the size have registers of their own; the other members take constants already
// positioned for CCR, which occupy separate bits and can be OR-ed.
struct DMA_InitTypeDef {
  u32 DMA_PeripheralBaseAddr;
  u32 DMA_MemoryBaseAddr;
  u32 DMA_DIR;
  // Counted in items of the peripheral's data size, not in bytes: 16 half-words are 16, not 32.
  // The maximum is 65535.
  u32 DMA_BufferSize;
  u32 DMA_PeripheralInc;
  u32 DMA_MemoryInc;
  u32 DMA_PeripheralDataSize;
  u32 DMA_MemoryDataSize;
  u32 DMA_Mode;
  u32 DMA_Priority;
  u32 DMA_M2M;
};

inline constexpr u32 DMA_DIR_PeripheralSRC = 0x0000;
inline constexpr u32 DMA_DIR_PeripheralDST = DMA_CCR1_DIR;
inline constexpr u32 DMA_PeripheralInc_Disable = 0x0000;
inline constexpr u32 DMA_PeripheralInc_Enable = DMA_CCR1_PINC;
inline constexpr u32 DMA_MemoryInc_Disable = 0x0000;
inline constexpr u32 DMA_MemoryInc_Enable = DMA_CCR1_MINC;
inline constexpr u32 DMA_PeripheralDataSize_Byte = 0x0000;
// PSIZE starts at bit 8 and MSIZE at bit 10, so the peripheral and memory constants for one width
// differ and cannot be swapped.
inline constexpr u32 DMA_PeripheralDataSize_HalfWord = 0x0100;
inline constexpr u32 DMA_PeripheralDataSize_Word = 0x0200;
inline constexpr u32 DMA_MemoryDataSize_Byte = 0x0000;
inline constexpr u32 DMA_MemoryDataSize_HalfWord = 0x0400;
inline constexpr u32 DMA_MemoryDataSize_Word = 0x0800;
inline constexpr u32 DMA_Mode_Normal = 0x0000;
// The count reloads at zero and the transfer runs on; in normal mode the channel must be disabled
// and given a new count.
inline constexpr u32 DMA_Mode_Circular = DMA_CCR1_CIRC;
inline constexpr u32 DMA_Priority_Low = 0x0000;
inline constexpr u32 DMA_Priority_Medium = 0x1000;
inline constexpr u32 DMA_Priority_High = 0x2000;
inline constexpr u32 DMA_Priority_VeryHigh = 0x3000;
inline constexpr u32 DMA_M2M_Disable = 0x0000;
inline constexpr u32 DMA_M2M_Enable = DMA_CCR1_MEM2MEM;

// A channel's interrupt enables in CCR.
inline constexpr u32 DMA_IT_TC = DMA_CCR1_TCIE;
inline constexpr u32 DMA_IT_HT = DMA_CCR1_HTIE;
inline constexpr u32 DMA_IT_TE = DMA_CCR1_TEIE;

// DMA1's flags in ISR (and their clear bits in IFCR) for channel 1; channel n
// has the same four 4 (n - 1) bits higher.
inline constexpr u32 DMA1_IT_GL1 = DMA_ISR_GIF1;
inline constexpr u32 DMA1_IT_TC1 = DMA_ISR_TCIF1;
inline constexpr u32 DMA1_IT_HT1 = DMA_ISR_HTIF1;
inline constexpr u32 DMA1_IT_TE1 = DMA_ISR_TEIF1;

extern "C" {
// Channel off, its registers zeroed and its four flags cleared.
void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx);
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, const DMA_InitTypeDef* DMA_InitStruct);
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);
// The channel's interrupt enables (DMA_IT_TC, _HT, _TE) on or off.
void DMA_ITConfig(DMA_Channel_TypeDef* DMAy_Channelx, u32 DMA_IT, FunctionalState NewState);
// DMA1's flags, by their ISR bits.
FlagStatus DMA_GetITStatus(u32 DMAy_IT);
// Clears DMA1's flags by their ISR bits (IFCR has them at the same places);
// clearing a channel's global flag clears its three others too.
void DMA_ClearITPendingBit(u32 DMAy_IT);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_DMA_H_

// Peripheral library: I2C interface (master transmitter as the firmware uses it).
#ifndef LARKSPUR_PLATFORM_STM32F10X_I2C_H_
#define LARKSPUR_PLATFORM_STM32F10X_I2C_H_

#include "stm32f10x.h"

struct I2C_InitTypeDef {
  u32 I2C_ClockSpeed;  // SCL frequency in Hz; above 100 kHz selects fast mode
  u16 I2C_Mode;
  u16 I2C_DutyCycle;  // fast mode: low/high time 2 or 16/9
  u16 I2C_OwnAddress1;
  u16 I2C_Ack;
  u16 I2C_AcknowledgedAddress;
};

inline constexpr u16 I2C_Mode_I2C = 0x0000;
inline constexpr u16 I2C_DutyCycle_16_9 = 0x4000;  // CCR DUTY set
inline constexpr u16 I2C_DutyCycle_2 = 0xBFFF;     // CCR DUTY clear
inline constexpr u16 I2C_Ack_Enable = 0x0400;
inline constexpr u16 I2C_Ack_Disable = 0x0000;
inline constexpr u16 I2C_AcknowledgedAddress_7bit = 0x4000;  // OAR1 bit 14 must be kept set
inline constexpr u8 I2C_Direction_Transmitter = 0x00;
inline constexpr u8 I2C_Direction_Receiver = 0x01;

// Events: SR1 in bits 15..0, SR2 in bits 23..16.
inline constexpr u32 I2C_EVENT_MASTER_MODE_SELECT = 0x00030001;                // EV5
inline constexpr u32 I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED = 0x00070082;  // EV6
inline constexpr u32 I2C_EVENT_MASTER_BYTE_TRANSMITTED = 0x00070084;           // EV8_2

// Flags: bit 28 set for an SR1 flag (bits 15..0), clear for an SR2 flag
// (bits 23..16).
inline constexpr u32 I2C_FLAG_MSL = I2C_SR2_MSL << 16;
inline constexpr u32 I2C_FLAG_BUSY = I2C_SR2_BUSY << 16;
inline constexpr u32 I2C_FLAG_TRA = I2C_SR2_TRA << 16;
inline constexpr u32 I2C_FLAG_SB = 0x10000000 | I2C_SR1_SB;
inline constexpr u32 I2C_FLAG_ADDR = 0x10000000 | I2C_SR1_ADDR;
inline constexpr u32 I2C_FLAG_BTF = 0x10000000 | I2C_SR1_BTF;
inline constexpr u32 I2C_FLAG_TXE = 0x10000000 | I2C_SR1_TXE;
inline constexpr u32 I2C_FLAG_BERR = 0x10000000 | I2C_SR1_BERR;
inline constexpr u32 I2C_FLAG_ARLO = 0x10000000 | I2C_SR1_ARLO;
inline constexpr u32 I2C_FLAG_AF = 0x10000000 | I2C_SR1_AF;

// Interrupt enables in CR2: events (SB, ADDR, BTF), the buffer (TxE, with
// events on) and errors (BERR, ARLO, AF, ...).
inline constexpr u16 I2C_IT_ERR = I2C_CR2_ITERREN;
inline constexpr u16 I2C_IT_EVT = I2C_CR2_ITEVTEN;
inline constexpr u16 I2C_IT_BUF = I2C_CR2_ITBUFEN;

extern "C" {
// Pulses the peripheral's reset line in RCC: every register to its reset value.
void I2C_DeInit(I2C_TypeDef* I2Cx);
// Derives CR2 FREQ, CCR and TRISE from PCLK1 as RCC reports it at the call.
void I2C_Init(I2C_TypeDef* I2Cx, const I2C_InitTypeDef* I2C_InitStruct);
void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
void I2C_ITConfig(I2C_TypeDef* I2Cx, u16 I2C_IT, FunctionalState NewState);
void I2C_GenerateSTART(I2C_TypeDef* I2Cx, FunctionalState NewState);
void I2C_GenerateSTOP(I2C_TypeDef* I2Cx, FunctionalState NewState);
void I2C_Send7bitAddress(I2C_TypeDef* I2Cx, u8 Address, u8 I2C_Direction);
void I2C_SendData(I2C_TypeDef* I2Cx, u8 Data);
// Reads SR1 then SR2 (which clears ADDR) and reports whether every bit of the
// event is set.
ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, u32 I2C_EVENT);
FlagStatus I2C_GetFlagStatus(I2C_TypeDef* I2Cx, u32 I2C_FLAG);
void I2C_SoftwareResetCmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Clears SR1 error flags (written as 0; other SR1 bits ignore the write).
void I2C_ClearFlag(I2C_TypeDef* I2Cx, u32 I2C_FLAG);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_I2C_H_

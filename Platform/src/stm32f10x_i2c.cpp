// Peripheral library: I2C interface.
#include "stm32f10x_i2c.h"

#include "stm32f10x_rcc.h"

namespace {

void set_or_clear(volatile u32& reg, u32 mask, FunctionalState state) {
  if (state != DISABLE) {
    reg |= mask;
  } else {
    reg &= ~mask;
  }
}

constexpr u32 divide_up(u32 n, u32 d) {
  return (n + d - 1) / d;
}

constexpr u32 kSr1FlagTag = 0x10000000u;
constexpr u32 kFlagBits = 0x00FFFFFFu;

}  // namespace

extern "C" {

void I2C_DeInit(I2C_TypeDef* I2Cx) {
  const u32 reset_bit = I2Cx == I2C1 ? RCC_APB1RSTR_I2C1RST : RCC_APB1RSTR_I2C2RST;
  RCC_APB1PeriphResetCmd(reset_bit, ENABLE);
  RCC_APB1PeriphResetCmd(reset_bit, DISABLE);
}

void I2C_Init(I2C_TypeDef* I2Cx, const I2C_InitTypeDef* I2C_InitStruct) {
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const u32 pclk1 = clocks.PCLK1_Frequency;
  const u32 freq_mhz = pclk1 / 1000000u;
  I2Cx->CR2 = (I2Cx->CR2 & ~I2C_CR2_FREQ) | freq_mhz;

  // CCR and TRISE may only be written while the peripheral is disabled.
  I2Cx->CR1 &= ~I2C_CR1_PE;

  // The SCL period divider is rounded up, so the bus never runs faster than
  // asked (exact at PCLK1 = 36 MHz and 400 kHz: 30).
  const u32 speed = I2C_InitStruct->I2C_ClockSpeed;
  u32 ccr = 0;
  if (speed <= 100000u) {
    // Standard mode: high = low = CCR periods of PCLK1; the smallest CCR is 4.
    u32 divider = divide_up(pclk1, speed * 2u);
    if (divider < 4) divider = 4;
    ccr = divider;
    I2Cx->TRISE = freq_mhz + 1u;  // 1000 ns maximum rise time
  } else {
    // Fast mode: low/high = 2 (period 3 x CCR) or 16/9 (period 25 x CCR).
    u32 divider = 0;
    if (I2C_InitStruct->I2C_DutyCycle == I2C_DutyCycle_16_9) {
      divider = divide_up(pclk1, speed * 25u);
      ccr = I2C_CCR_DUTY;
    } else {
      divider = divide_up(pclk1, speed * 3u);
    }
    if (divider == 0) divider = 1;
    ccr |= I2C_CCR_FS | (divider & I2C_CCR_CCR);
    I2Cx->TRISE = freq_mhz * 300u / 1000u + 1u;  // 300 ns maximum rise time
  }
  I2Cx->CCR = ccr;
  I2Cx->CR1 |= I2C_CR1_PE;

  I2Cx->CR1 = (I2Cx->CR1 & ~(I2C_CR1_ACK | I2C_CR1_SMBTYPE | I2C_CR1_SMBUS)) |
              I2C_InitStruct->I2C_Mode | I2C_InitStruct->I2C_Ack;
  I2Cx->OAR1 =
      static_cast<u32>(I2C_InitStruct->I2C_AcknowledgedAddress) | I2C_InitStruct->I2C_OwnAddress1;
}

void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  set_or_clear(I2Cx->CR1, I2C_CR1_PE, NewState);
}

void I2C_ITConfig(I2C_TypeDef* I2Cx, u16 I2C_IT, FunctionalState NewState) {
  set_or_clear(I2Cx->CR2, I2C_IT & (I2C_IT_ERR | I2C_IT_EVT | I2C_IT_BUF), NewState);
}

void I2C_GenerateSTART(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  set_or_clear(I2Cx->CR1, I2C_CR1_START, NewState);
}

void I2C_GenerateSTOP(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  set_or_clear(I2Cx->CR1, I2C_CR1_STOP, NewState);
}

void I2C_Send7bitAddress(I2C_TypeDef* I2Cx, u8 Address, u8 I2C_Direction) {
  if (I2C_Direction != I2C_Direction_Transmitter) {
    Address |= 0x01u;
  } else {
    Address &= static_cast<u8>(~0x01u);
  }
  I2Cx->DR = Address;
}

void I2C_SendData(I2C_TypeDef* I2Cx, u8 Data) {
  I2Cx->DR = Data;
}

ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, u32 I2C_EVENT) {
  const u32 sr1 = I2Cx->SR1;
  const u32 sr2 = I2Cx->SR2;  // after SR1: this pair of reads clears ADDR
  const u32 last_event = (sr1 | (sr2 << 16)) & kFlagBits;
  return (last_event & I2C_EVENT) == I2C_EVENT ? SUCCESS : ERROR;
}

FlagStatus I2C_GetFlagStatus(I2C_TypeDef* I2Cx, u32 I2C_FLAG) {
  const u32 bits = I2C_FLAG & kFlagBits;
  const u32 status =
      (I2C_FLAG & kSr1FlagTag) != 0 ? (I2Cx->SR1 & bits) : (I2Cx->SR2 & (bits >> 16));
  return status != 0 ? SET : RESET;
}

void I2C_SoftwareResetCmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
  set_or_clear(I2Cx->CR1, I2C_CR1_SWRST, NewState);
}

void I2C_ClearFlag(I2C_TypeDef* I2Cx, u32 I2C_FLAG) {
  I2Cx->SR1 = ~I2C_FLAG & 0xFFFFu;
}

}  // extern "C"

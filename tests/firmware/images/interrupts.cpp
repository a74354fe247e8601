// A test image of the board's own in which every step is an interrupt's:
// ADC1 converts PC0 without end and DMA1 channel 1 copies each result into a
// ring of kBlock samples, whose transfer-complete interrupt averages it;
// SysTick ticks every millisecond and starts the panel's transfers; I2C2's
// event and error interrupts carry each transfer byte by byte; the button on
// PA0 (pulled up, EXTI0 on the falling edge) switches the line on the panel
// between the input in volts and the raw code. Between interrupts the core
// sleeps in WFI. The panel's font is the drivers' own (oled/codetab.h).
//
// Panel traffic: one transfer at a time, each begun by a tick once the last
// one's STOP is on the wire (the STOP bit back to 0 and the bus free: the
// reference manual forbids a new START before). First the set-up with the
// display off, then the whole memory cleared, then the line, which turns the
// display on; the line is sent again when its text changes, at most every
// kRedrawTicks.
#include <array>
#include <cstddef>
#include <cstdint>

#include "oled/OLED_I2C.h"
#include "stm32f10x.h"

extern "C" {
// The panel driver's 6x8 font: glyph k is character 0x20 + k, six columns.
extern const unsigned char F6x8[92][6];

// What the handlers did, for the debugger and the tests.
volatile u32 irq_ticks = 0;       // SysTick interrupts
volatile u32 irq_blocks = 0;      // DMA blocks averaged
volatile u16 irq_average = 0;     // the latest block's mean code
volatile u32 irq_presses = 0;     // button presses taken (bounces dropped)
volatile u8 irq_show_raw = 0;     // 1: the line shows the raw code
volatile u32 irq_transfers = 0;   // panel transfers completed
volatile u32 irq_bus_errors = 0;  // transfers ended by a NACK or a lost arbitration
}

namespace {

constexpr u32 kTickHz = 1000;
constexpr std::size_t kBlock = 64;  // samples averaged: 64 x 28 us = 1.792 ms
constexpr u32 kRedrawTicks = 100;   // faster than a person reads
constexpr u32 kReleasedTicks = 50;  // a fall is a press once PA0 has been high this long
constexpr u8 kLinePage = 3;
constexpr std::size_t kColumns = 128;
constexpr std::size_t kLineChars = kColumns / 6;  // 21

// Input code to millivolts at the terminal: code * 3.3 V / 4096 * 115 / 15,
// in integers (4095 * 379500 fits 32 bits), truncated.
constexpr u32 kMillivoltsTimes = 3300u * 115u;  // over 15 * 4096
constexpr u32 kMillivoltsOver = 15u * 4096u;
static_assert(4095ull * kMillivoltsTimes < (1ull << 32));

// Calibration ends within about 700 core cycles; a poll takes at least 8.
constexpr u32 kCalibrationPolls = 1u << 16;

constexpr u8 kDataStream = 0x40;  // control byte: Co = 0, D/C# = 1, every byte after it data
constexpr u8 kOneCommand = 0x80;  // Co = 1, D/C# = 0: one command byte, then a control byte

// The panel set up, its display off until the memory is clear: horizontal
// addressing over the whole memory, so the clear and every line are plain
// runs of data.
constexpr std::array<u8, 31> kSetup = {
    0x00,              // control byte (Co = 0, D/C# = 0): every byte after it a command
    0xAE,              // display off
    0x20, 0x00,        // horizontal addressing
    0x21, 0x00, 0x7F,  // columns 0..127
    0x22, 0x00, 0x07,  // pages 0..7
    0x40,              // start line 0
    0x81, 0xFF,        // contrast 255
    0xA1,              // segment remap: column 0 at the left
    0xC8,              // COM scan remapped: page 0 at the top
    0xA6,              // normal display
    0xA8, 0x3F,        // multiplex ratio 64
    0xA4,              // output follows display memory
    0xD3, 0x00,        // display offset 0
    0xD5, 0xF0,        // clock divide 1, oscillator fastest
    0xD9, 0x22,        // pre-charge 2 + 2 clocks
    0xDA, 0x12,        // COM pins: alternative
    0xDB, 0x20,        // VCOMH about 0.77 x VCC
    0x8D, 0x14,        // charge pump on
};
constexpr std::array<u8, 1> kClearHead = {kDataStream};
constexpr u16 kClearZeros = kColumns * 8;

// The line's transfer: its page as the window (single commands, Co = 1),
// the display on, then its 128 columns.
constexpr std::array<u8, 15> kLineHead = {
    kOneCommand, 0x21, kOneCommand, 0x00,      kOneCommand, 0x7F,       // columns 0..127
    kOneCommand, 0x22, kOneCommand, kLinePage, kOneCommand, kLinePage,  // the line's page
    kOneCommand, 0xAF,                                                  // display on
    kDataStream};
std::array<u8, kLineHead.size() + kColumns> line_transfer{};

// Transfers waiting, a bit each, sent lowest bit first.
enum Pending : u8 { kSetupTransfer = 1, kClearTransfer = 2, kLineTransfer = 4 };
volatile u8 pending = 0;

// kIdle: a tick may begin a transfer; kSending: the handlers carry one;
// kStopping: its STOP is asked for, and a tick sees when it is on the wire.
enum class Link : u8 { kIdle, kSending, kStopping };
volatile Link link = Link::kIdle;
u8 current = 0;  // the Pending bit of the transfer on the wire
const u8* next_byte = nullptr;
u16 bytes_left = 0;
u16 zeros_left = 0;  // then this many zeros

// Set by a handler that has something for the main loop.
volatile bool news = false;

// The ring the DMA fills, over and over.
volatile u16 samples[kBlock];

// When PA0 was last seen low: by the ticks, which look at it, and by every
// fall. The contact's bounces, pressed or let go, all fall soon after.
u32 last_low = 0;
bool low_before = false;

// A line of text: kLineChars characters, '\0' past its end.
struct Text {
  char c[kLineChars];
};

// The line as last queued, and when.
Text shown;
bool drawn = false;
u32 drawn_at = 0;

constexpr u32 kLinkInterrupts = I2C_CR2_ITEVTEN | I2C_CR2_ITBUFEN | I2C_CR2_ITERREN;

void begin(u8 kind, const u8* head, u16 head_bytes, u16 zeros) {
  current = kind;
  next_byte = head;
  bytes_left = head_bytes;
  zeros_left = zeros;
  link = Link::kSending;
  I2C2->CR2 |= I2C_CR2_ITEVTEN | I2C_CR2_ITERREN;  // TxE too once the address is through (EV6)
  I2C2->CR1 |= I2C_CR1_START;
}

void begin_next() {
  const u8 waiting = pending;
  if (waiting & kSetupTransfer) {
    begin(kSetupTransfer, kSetup.data(), kSetup.size(), 0);
  } else if (waiting & kClearTransfer) {
    begin(kClearTransfer, kClearHead.data(), kClearHead.size(), kClearZeros);
  } else if (waiting & kLineTransfer) {
    begin(kLineTransfer, line_transfer.data(), line_transfer.size(), 0);
  }
}

void end_transfer() {
  I2C2->CR2 &= ~kLinkInterrupts;
  link = Link::kStopping;
}

// No C library: plain loops (the build keeps them from becoming memset or
// memcmp calls).
bool same(const Text& a, const Text& b) {
  for (std::size_t i = 0; i < kLineChars; ++i) {
    if (a.c[i] != b.c[i]) return false;
  }
  return true;
}

// Appends the decimal digits of n (no leading zeros) at text.c[at]; returns the end.
std::size_t put_number(Text& text, std::size_t at, u32 n) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count != 0 && at < kLineChars) text.c[at++] = digits[--count];
  return at;
}

std::size_t put_text(Text& text, std::size_t at, const char* s) {
  while (*s != '\0' && at < kLineChars) text.c[at++] = *s++;
  return at;
}

// "IN: 12.650 V", or "RAW: 2048".
void line_text(Text& text, u16 code, bool raw) {
  for (char& c : text.c) c = '\0';
  if (raw) {
    put_number(text, put_text(text, 0, "RAW: "), code);
    return;
  }
  const u32 millivolts = code * kMillivoltsTimes / kMillivoltsOver;
  std::size_t at = put_text(text, 0, "IN: ");
  at = put_number(text, at, millivolts / 1000);
  at = put_text(text, at, ".");
  const u32 fraction = millivolts % 1000;
  text.c[at++] = static_cast<char>('0' + fraction / 100);
  text.c[at++] = static_cast<char>('0' + fraction / 10 % 10);
  text.c[at++] = static_cast<char>('0' + fraction % 10);
  put_text(text, at, " V");
}

void render(const Text& text) {
  u8* column = line_transfer.data();
  for (const u8 b : kLineHead) *column++ = b;
  for (const char c : text.c) {
    unsigned index = static_cast<unsigned char>(c) - 0x20u;
    if (c == '\0' || index >= sizeof F6x8 / sizeof F6x8[0]) index = 0;  // the space
    for (const u8 b : F6x8[index]) *column++ = b;
  }
  while (column != line_transfer.data() + line_transfer.size()) *column++ = 0;
}

// The line again when its text has changed, once the last one has gone.
void update_line() {
  if ((pending & kLineTransfer) != 0 || irq_blocks == 0) return;
  Text text;
  line_text(text, irq_average, irq_show_raw != 0);
  if (drawn && same(text, shown)) return;
  const u32 now = irq_ticks;
  if (drawn && now - drawn_at < kRedrawTicks) return;
  render(text);
  for (std::size_t i = 0; i < kLineChars; ++i) shown.c[i] = text.c[i];
  drawn = true;
  drawn_at = now;
  __disable_irq();  // the handlers clear bits of it
  pending = pending | kLineTransfer;
  __enable_irq();
}

bool wait_calibration(FlagStatus (*status)(ADC_TypeDef*)) {
  for (u32 polls = kCalibrationPolls; polls != 0; --polls) {
    if (status(ADC1) == RESET) return true;
  }
  return false;
}

void start_sampling() {
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1 | RCC_APB2Periph_GPIOC, ENABLE);
  GPIO_InitTypeDef pin;
  pin.GPIO_Pin = GPIO_Pin_0;
  pin.GPIO_Speed = GPIO_Speed_2MHz;
  pin.GPIO_Mode = GPIO_Mode_AIN;
  GPIO_Init(GPIOC, &pin);

  DMA_DeInit(DMA1_Channel1);
  DMA_InitTypeDef dma;
  dma.DMA_PeripheralBaseAddr = ADC1_BASE + offsetof(ADC_TypeDef, DR);
  dma.DMA_MemoryBaseAddr = static_cast<u32>(reinterpret_cast<std::uintptr_t>(samples));
  dma.DMA_DIR = DMA_DIR_PeripheralSRC;
  dma.DMA_BufferSize = kBlock;
  dma.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  dma.DMA_MemoryInc = DMA_MemoryInc_Enable;
  dma.DMA_PeripheralDataSize = DMA_PeripheralDataSize_HalfWord;
  dma.DMA_MemoryDataSize = DMA_MemoryDataSize_HalfWord;
  dma.DMA_Mode = DMA_Mode_Circular;
  dma.DMA_Priority = DMA_Priority_High;
  dma.DMA_M2M = DMA_M2M_Disable;
  DMA_Init(DMA1_Channel1, &dma);
  DMA_ITConfig(DMA1_Channel1, DMA_IT_TC, ENABLE);
  DMA_Cmd(DMA1_Channel1, ENABLE);

  ADC_InitTypeDef adc;
  adc.ADC_Mode = ADC_Mode_Independent;
  adc.ADC_ScanConvMode = DISABLE;
  adc.ADC_ContinuousConvMode = ENABLE;
  adc.ADC_ExternalTrigConv = ADC_ExternalTrigConv_None;
  adc.ADC_DataAlign = ADC_DataAlign_Right;
  adc.ADC_NbrOfChannel = 1;
  ADC_Init(ADC1, &adc);
  RCC_ADCCLKConfig(RCC_PCLK2_Div8);  // 9 MHz: 239.5 + 12.5 cycles a conversion, 28 us
  ADC_RegularChannelConfig(ADC1, ADC_Channel_10, 1, ADC_SampleTime_239Cycles5);
  ADC_DMACmd(ADC1, ENABLE);
  ADC_Cmd(ADC1, ENABLE);
  // A calibration that runs out leaves ADC1 uncalibrated but converting.
  ADC_ResetCalibration(ADC1);
  wait_calibration(ADC_GetResetCalibrationStatus);
  ADC_StartCalibration(ADC1);
  wait_calibration(ADC_GetCalibrationStatus);
  ADC_SoftwareStartConvCmd(ADC1, ENABLE);
}

void start_button() {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_AFIO, ENABLE);
  GPIO_InitTypeDef pin;
  pin.GPIO_Pin = GPIO_Pin_0;
  pin.GPIO_Speed = GPIO_Speed_2MHz;
  pin.GPIO_Mode = GPIO_Mode_IPU;  // the button pulls PA0 to ground
  GPIO_Init(GPIOA, &pin);
  GPIO_EXTILineConfig(GPIO_PortSourceGPIOA, GPIO_PinSource0);
  EXTI_InitTypeDef line;
  line.EXTI_Line = EXTI_Line0;
  line.EXTI_Mode = EXTI_Mode_Interrupt;
  line.EXTI_Trigger = EXTI_Trigger_Falling;
  line.EXTI_LineCmd = ENABLE;
  EXTI_Init(&line);
  EXTI_ClearITPendingBit(EXTI_Line0);
}

void enable(IRQn_Type irq, u8 priority) {
  NVIC_InitTypeDef nvic;
  nvic.NVIC_IRQChannel = static_cast<u8>(irq);
  nvic.NVIC_IRQChannelPreemptionPriority = priority;
  nvic.NVIC_IRQChannelSubPriority = 0;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);
}

}  // namespace

extern "C" {

// Every tick: the button looked at, and a transfer whose STOP is on the
// wire lets the next begin.
void SysTick_Handler(void) {
  irq_ticks = irq_ticks + 1;
  if ((GPIOA->IDR & GPIO_Pin_0) == 0) {
    last_low = irq_ticks;
    low_before = true;
  }
  if (link == Link::kStopping) {
    if ((I2C2->CR1 & I2C_CR1_STOP) != 0 || (I2C2->SR2 & I2C_SR2_BUSY) != 0) return;
    link = Link::kIdle;
  }
  if (link == Link::kIdle) begin_next();
}

// The master transmitter's events (RM0008): EV5 SB, cleared by the SR1 read
// and the address written; EV6 ADDR, cleared by the SR1 read and an SR2
// read; EV8 TxE, each byte written; EV8_2 TxE with BTF, the last byte gone:
// STOP.
void I2C2_EV_IRQHandler(void) {
  const u32 sr1 = I2C2->SR1;
  if (sr1 & I2C_SR1_SB) {
    I2C2->DR = OLED_ADDRESS;
    return;
  }
  if (sr1 & I2C_SR1_ADDR) {
    (void)I2C2->SR2;
    I2C2->CR2 |= I2C_CR2_ITBUFEN;
    return;
  }
  if ((sr1 & I2C_SR1_TXE) == 0) return;
  if (bytes_left != 0 || zeros_left != 0) {
    if (bytes_left != 0) {
      I2C2->DR = *next_byte++;
      --bytes_left;
    } else {
      I2C2->DR = 0;
      --zeros_left;
    }
    // The last byte is in: BTF, not TxE, tells when it has gone.
    if (bytes_left == 0 && zeros_left == 0) I2C2->CR2 &= ~I2C_CR2_ITBUFEN;
    return;
  }
  if (sr1 & I2C_SR1_BTF) {
    I2C2->CR1 |= I2C_CR1_STOP;
    end_transfer();
    pending = pending & static_cast<u8>(~current);
    irq_transfers = irq_transfers + 1;
    news = true;
  }
}

// A NACK (AF) leaves the master holding the bus: STOP. A lost arbitration
// has already ended master mode. Either way the transfer stays pending and a
// later tick sends it again.
void I2C2_ER_IRQHandler(void) {
  const u32 sr1 = I2C2->SR1;
  const u32 errors = sr1 & (I2C_SR1_AF | I2C_SR1_ARLO | I2C_SR1_BERR);
  I2C2->SR1 = ~errors & 0xFFFFu;  // the error flags clear on a 0 written
  if (sr1 & I2C_SR1_AF) I2C2->CR1 |= I2C_CR1_STOP;
  end_transfer();
  irq_bus_errors = irq_bus_errors + 1;
}

// A block of kBlock samples has come: its mean. The next conversion lands
// in samples[0] 28 us later; the sum takes a few.
void DMA1_Channel1_IRQHandler(void) {
  if (DMA_GetITStatus(DMA1_IT_TC1) == RESET) return;
  DMA_ClearITPendingBit(DMA1_IT_TC1);
  u32 sum = 0;
  for (const volatile u16& s : samples) sum += s;
  irq_average = static_cast<u16>(sum / kBlock);
  irq_blocks = irq_blocks + 1;
  news = true;
}

// The button: a fall after PA0 has been high for kReleasedTicks is a press,
// which switches the line; any other is a bounce.
void EXTI0_IRQHandler(void) {
  EXTI_ClearITPendingBit(EXTI_Line0);
  const u32 now = irq_ticks;
  const bool bounce = low_before && now - last_low < kReleasedTicks;
  last_low = now;
  low_before = true;
  if (bounce) return;
  irq_presses = irq_presses + 1;
  irq_show_raw = irq_show_raw != 0 ? 0 : 1;
  news = true;
}

}  // extern "C"

int main(void) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_4);  // all four bits preempt
  start_sampling();
  I2C_Configuration();  // the panel driver's: PB10/PB11, 400 kHz fast mode
  start_button();
  // The bus first, so a transfer's bytes never wait; SysTick is last (15).
  enable(I2C2_EV_IRQn, 0);
  enable(I2C2_ER_IRQn, 0);
  enable(DMA1_Channel1_IRQn, 1);
  enable(EXTI0_IRQn, 2);
  pending = kSetupTransfer | kClearTransfer;
  SysTick_Config(SystemCoreClock / kTickHz);

  for (;;) {
    update_line();
    // Masked, so news that comes between the look and the WFI still wakes it.
    __disable_irq();
    if (!news) __WFI();
    news = false;
    __enable_irq();
  }
}

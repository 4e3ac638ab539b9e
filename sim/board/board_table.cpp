#include "board/board_table.h"

#include <string>

#include "models/adc.h"
#include "models/gpio.h"
#include "models/placeholder.h"
#include "models/pwm.h"
#include "models/signals.h"
#include "models/sysctl.h"
#include "models/timer.h"
#include "models/uart.h"
#include "models/watchdog.h"

namespace boardsim {
namespace {

// Takes its settings from the context and never touches c.sysctl, so it can run while that pointer
// is still unset. The instance number is ignored, as the chip has one such block.
std::unique_ptr<Peripheral> make_sysctl(const ModelContext& c, unsigned) {
  return std::make_unique<SysCtl>(c.log, c.sysctl_options);
}
// The instance number becomes the port letter: 0 gives 'A' and 5 gives 'F'. One model serves both
// of the row's base addresses, so the APB and AHB apertures share the same port state.
std::unique_ptr<Peripheral> make_gpio(const ModelContext& c, unsigned port) {
  return std::make_unique<GpioPort>(static_cast<char>('A' + port), c.log, c.pins);
}
// Dereferences c.sysctl, so the system control model must already exist and must outlive this one
// if the model keeps the reference. The cast only matches the signed index used for UARTs; the
// table passes 0 to 7.
std::unique_ptr<Peripheral> make_uart(const ModelContext& c, unsigned index) {
  return std::make_unique<Uart>(static_cast<int>(index), *c.sysctl, c.log, c.signals);
}
// Both modules get the same c.analog_input, so ADC0 and ADC1 sample the same host voltages; only
// the module number differs.
std::unique_ptr<Peripheral> make_adc(const ModelContext& c, unsigned module) {
  return std::make_unique<Adc>(module, *c.sysctl, c.log, c.analog_input);
}
// PWM0 and PWM1 drive the same signal sink, so the module number is what keeps their outputs
// apart.
std::unique_ptr<Peripheral> make_pwm(const ModelContext& c, unsigned module) {
  return std::make_unique<Pwm>(module, *c.sysctl, c.log, c.signals);
}

// Blocks not modelled yet: plain registers (models/placeholder.h), named as in the chip's map.
template <const char* Kind>
std::unique_ptr<Peripheral> make_placeholder(const ModelContext& c, unsigned index) {
  // Copied into a std::string so that the comparisons below test the text; on the bare pointer, ==
  // would compare addresses.
  const std::string kind = Kind;
  // Kinds with a single instance keep their bare name; the others get the number appended.
  // Instance 2 of "SSI" is named "SSI2", while "USB" stays "USB". A new single-instance kind must
  // be added here, or its model would be named with a trailing 0.
  const bool single = kind == "USB" || kind == "DMA" || kind == "EEPROM" || kind == "HIB" || kind == "COMP" || kind == "FLASH";
  return std::make_unique<PlaceholderModel>(single ? kind : kind + std::to_string(index), kind, c.log);
}
// Named arrays, because a string literal can't be a template argument while an array with static
// storage can. Passing the kind as a template argument gives each kind its own function with the
// common factory signature, which has no parameter for it.
constexpr char kSsi[] = "SSI", kI2c[] = "I2C", kQei[] = "QEI", kCan[] = "CAN", kUsb[] = "USB", kDma[] = "DMA",
               kEeprom[] = "EEPROM", kHib[] = "HIB", kComp[] = "COMP", kFlash[] = "FLASH";
// Common part of the two timer factories. Both kinds count their instances from 0, so TIMER0 and
// WTIMER0 arrive with the same index and only the kind tells them apart.
std::unique_ptr<Peripheral> make_timer_of(Timer::Kind kind, const ModelContext& c, unsigned index) {
  const bool wide = kind == Timer::Kind::Wide;
  // The order of the pair matters: element 0 is the CCP0 signal, which belongs to timer A, and
  // element 1 is CCP1, for timer B. Swapping them would put each half's output on the other's pin.
  return std::make_unique<Timer>(kind, index, *c.sysctl, c.log, c.signals,
                                 std::array<SignalId, 2>{signal_id(ccp_signal(wide, index, 0)),
                                                         signal_id(ccp_signal(wide, index, 1))});
}
// Fixes the kind, since a row can pass only an instance number: TIMER3's row gives a narrow timer
// with index 3.
std::unique_ptr<Peripheral> make_timer(const ModelContext& c, unsigned index) {
  return make_timer_of(Timer::Kind::Narrow, c, index);
}
// The wide counterpart, with its own numbering: WTIMER3 also has index 3, but gets the wide
// timers' CCP signals.
std::unique_ptr<Peripheral> make_wtimer(const ModelContext& c, unsigned index) {
  return make_timer_of(Timer::Kind::Wide, c, index);
}
// Only the index, clock source and log are passed in; the watchdog's links to the core's NMI and
// to the chip reset are not made here.
std::unique_ptr<Peripheral> make_watchdog(const ModelContext& c, unsigned index) {
  return std::make_unique<Watchdog>(index, *c.sysctl, c.log);
}

// Fills the unused places in a row's five interrupt lines. They can't be left out or set to 0,
// because 0 is a real input, GPIOA's. A line's place in the list says which of the block's
// interrupts it is: PWM0's fifth entry, 9, is its fault interrupt.
constexpr std::int16_t kNo = BlockRow::kNoIrq;

// clang-format off
const BlockRow kRows[] = {
    // name             bases                          factory      gate                  inst  interrupt lines
    {"system control", {0x400F'E000, 0},           make_sysctl, GateClass::None,       0, {28, kNo, kNo, kNo, kNo}},
    {"GPIOA",          {0x4000'4000, 0x4005'8000}, make_gpio,   GateClass::Gpio,       0, {0, kNo, kNo, kNo, kNo}},
    {"GPIOB",          {0x4000'5000, 0x4005'9000}, make_gpio,   GateClass::Gpio,       1, {1, kNo, kNo, kNo, kNo}},
    {"GPIOC",          {0x4000'6000, 0x4005'A000}, make_gpio,   GateClass::Gpio,       2, {2, kNo, kNo, kNo, kNo}},
    {"GPIOD",          {0x4000'7000, 0x4005'B000}, make_gpio,   GateClass::Gpio,       3, {3, kNo, kNo, kNo, kNo}},
    {"GPIOE",          {0x4002'4000, 0x4005'C000}, make_gpio,   GateClass::Gpio,       4, {4, kNo, kNo, kNo, kNo}},
    {"GPIOF",          {0x4002'5000, 0x4005'D000}, make_gpio,   GateClass::Gpio,       5, {30, kNo, kNo, kNo, kNo}},
    {"UART0",          {0x4000'C000, 0},           make_uart,   GateClass::Uart,       0, {5, kNo, kNo, kNo, kNo}},
    {"UART1",          {0x4000'D000, 0},           make_uart,   GateClass::Uart,       1, {6, kNo, kNo, kNo, kNo}},
    {"UART2",          {0x4000'E000, 0},           make_uart,   GateClass::Uart,       2, {33, kNo, kNo, kNo, kNo}},
    {"UART3",          {0x4000'F000, 0},           make_uart,   GateClass::Uart,       3, {59, kNo, kNo, kNo, kNo}},
    {"UART4",          {0x4001'0000, 0},           make_uart,   GateClass::Uart,       4, {60, kNo, kNo, kNo, kNo}},
    {"UART5",          {0x4001'1000, 0},           make_uart,   GateClass::Uart,       5, {61, kNo, kNo, kNo, kNo}},
    {"UART6",          {0x4001'2000, 0},           make_uart,   GateClass::Uart,       6, {62, kNo, kNo, kNo, kNo}},
    {"UART7",          {0x4001'3000, 0},           make_uart,   GateClass::Uart,       7, {63, kNo, kNo, kNo, kNo}},
    // ADC0, ADC1: sequencers 0-3.
    {"ADC0",           {0x4003'8000, 0},           make_adc,    GateClass::Adc,        0, {14, 15, 16, 17, kNo}},
    {"ADC1",           {0x4003'9000, 0},           make_adc,    GateClass::Adc,        1, {48, 49, 50, 51, kNo}},
    // PWM0: generators 0-3, then the fault interrupt.
    {"PWM0",           {0x4002'8000, 0},           make_pwm,    GateClass::Pwm,        0, {10, 11, 12, 45, 9}},
    {"PWM1",           {0x4002'9000, 0},           make_pwm,    GateClass::Pwm,        1, {134, 135, 136, 137, 138}},
    // Not modelled yet: plain registers; their interrupt lines are named but never raised.
    {"SSI0",           {0x4000'8000, 0},           make_placeholder<kSsi>,    GateClass::Ssi,        0, {7, kNo, kNo, kNo, kNo}},
    {"SSI1",           {0x4000'9000, 0},           make_placeholder<kSsi>,    GateClass::Ssi,        1, {34, kNo, kNo, kNo, kNo}},
    {"SSI2",           {0x4000'A000, 0},           make_placeholder<kSsi>,    GateClass::Ssi,        2, {57, kNo, kNo, kNo, kNo}},
    {"SSI3",           {0x4000'B000, 0},           make_placeholder<kSsi>,    GateClass::Ssi,        3, {58, kNo, kNo, kNo, kNo}},
    {"I2C0",           {0x4002'0000, 0},           make_placeholder<kI2c>,    GateClass::I2c,        0, {8, kNo, kNo, kNo, kNo}},
    {"I2C1",           {0x4002'1000, 0},           make_placeholder<kI2c>,    GateClass::I2c,        1, {37, kNo, kNo, kNo, kNo}},
    {"I2C2",           {0x4002'2000, 0},           make_placeholder<kI2c>,    GateClass::I2c,        2, {68, kNo, kNo, kNo, kNo}},
    {"I2C3",           {0x4002'3000, 0},           make_placeholder<kI2c>,    GateClass::I2c,        3, {69, kNo, kNo, kNo, kNo}},
    {"QEI0",           {0x4002'C000, 0},           make_placeholder<kQei>,    GateClass::Qei,        0, {13, kNo, kNo, kNo, kNo}},
    {"QEI1",           {0x4002'D000, 0},           make_placeholder<kQei>,    GateClass::Qei,        1, {38, kNo, kNo, kNo, kNo}},
    {"CAN0",           {0x4004'0000, 0},           make_placeholder<kCan>,    GateClass::Can,        0, {39, kNo, kNo, kNo, kNo}},
    {"CAN1",           {0x4004'1000, 0},           make_placeholder<kCan>,    GateClass::Can,        1, {40, kNo, kNo, kNo, kNo}},
    {"USB",            {0x4005'0000, 0},           make_placeholder<kUsb>,    GateClass::Usb,        0, {44, kNo, kNo, kNo, kNo}},
    // uDMA: software transfer done, bus error.
    {"DMA",            {0x400F'F000, 0},           make_placeholder<kDma>,    GateClass::Dma,        0, {46, 47, kNo, kNo, kNo}},
    {"EEPROM",         {0x400A'F000, 0},           make_placeholder<kEeprom>, GateClass::Eeprom,     0, {29, kNo, kNo, kNo, kNo}},
    {"HIB",            {0x400F'C000, 0},           make_placeholder<kHib>,    GateClass::Hib,        0, {43, kNo, kNo, kNo, kNo}},
    // The comparator block: comparators 0 and 1.
    {"COMP",           {0x4003'C000, 0},           make_placeholder<kComp>,   GateClass::Comparator, 0, {25, 26, kNo, kNo, kNo}},
    // Flash control shares line 29 with the EEPROM; it has no clock gate.
    {"flash control",  {0x400F'D000, 0},           make_placeholder<kFlash>,  GateClass::None,       0, {29, kNo, kNo, kNo, kNo}},
    // Timers: timer A, timer B.
    {"TIMER0",         {0x4003'0000, 0},           make_timer,  GateClass::Timer,      0, {19, 20, kNo, kNo, kNo}},
    {"TIMER1",         {0x4003'1000, 0},           make_timer,  GateClass::Timer,      1, {21, 22, kNo, kNo, kNo}},
    {"TIMER2",         {0x4003'2000, 0},           make_timer,  GateClass::Timer,      2, {23, 24, kNo, kNo, kNo}},
    {"TIMER3",         {0x4003'3000, 0},           make_timer,  GateClass::Timer,      3, {35, 36, kNo, kNo, kNo}},
    {"TIMER4",         {0x4003'4000, 0},           make_timer,  GateClass::Timer,      4, {70, 71, kNo, kNo, kNo}},
    {"TIMER5",         {0x4003'5000, 0},           make_timer,  GateClass::Timer,      5, {92, 93, kNo, kNo, kNo}},
    {"WTIMER0",        {0x4003'6000, 0},           make_wtimer, GateClass::WideTimer,  0, {94, 95, kNo, kNo, kNo}},
    {"WTIMER1",        {0x4003'7000, 0},           make_wtimer, GateClass::WideTimer,  1, {96, 97, kNo, kNo, kNo}},
    {"WTIMER2",        {0x4004'C000, 0},           make_wtimer, GateClass::WideTimer,  2, {98, 99, kNo, kNo, kNo}},
    {"WTIMER3",        {0x4004'D000, 0},           make_wtimer, GateClass::WideTimer,  3, {100, 101, kNo, kNo, kNo}},
    {"WTIMER4",        {0x4004'E000, 0},           make_wtimer, GateClass::WideTimer,  4, {102, 103, kNo, kNo, kNo}},
    {"WTIMER5",        {0x4004'F000, 0},           make_wtimer, GateClass::WideTimer,  5, {104, 105, kNo, kNo, kNo}},
    // The watchdogs share one interrupt line (the board ORs them).
    {"WDT0",           {0x4000'0000, 0},           make_watchdog, GateClass::Watchdog, 0, {18, kNo, kNo, kNo, kNo}},
    {"WDT1",           {0x4000'1000, 0},           make_watchdog, GateClass::Watchdog, 1, {18, kNo, kNo, kNo, kNo}},
};
// clang-format on

}  // namespace

// A view of the static table, not a copy, so pointers to its rows stay valid for the whole run, as
// a board that keeps them needs. The rows are const; a caller wanting extra ones passes its own
// array in BoardOptions::blocks.
std::span<const BlockRow> board_blocks() { return kRows; }

}  // namespace boardsim

#include "models/sysctl.h"

#include "bus/hex.h"
#include "bus/register_block.h"

namespace boardsim {
namespace {

// Fixed registers.
constexpr std::uint32_t kDid0 = 0x000;
constexpr std::uint32_t kDc0 = 0x008;
constexpr std::uint32_t kDc1 = 0x010;
constexpr std::uint32_t kDc2 = 0x014;
constexpr std::uint32_t kSrcr0 = 0x040;
constexpr std::uint32_t kSrcr2 = 0x048;
constexpr std::uint32_t kRis = 0x050;
constexpr std::uint32_t kImc = 0x054;
constexpr std::uint32_t kMisc = 0x058;
constexpr std::uint32_t kResc = 0x05C;
constexpr std::uint32_t kRcc = 0x060;
constexpr std::uint32_t kGpioHbCtl = 0x06C;
constexpr std::uint32_t kRcc2 = 0x070;
constexpr std::uint32_t kMoscCtl = 0x07C;
constexpr std::uint32_t kRcgc0 = 0x100;
constexpr std::uint32_t kRcgc2 = 0x108;
constexpr std::uint32_t kPllFreq0 = 0x160;
constexpr std::uint32_t kPllFreq1 = 0x164;
constexpr std::uint32_t kPllStat = 0x168;

// Identification and legacy capabilities, from knowledge of the part (revision chosen: B1).
constexpr std::uint32_t kDid0Value = (1u << 28) | (0x05u << 16) | (0x01u << 8) | 0x01u;
constexpr std::uint32_t kDc0Value = (0x7Fu << 16) | 0x7Fu;  // 32 KiB SRAM, 256 KiB flash
// clang-format off
constexpr std::uint32_t kDc1Value = (1u << 28)     // WDT1
                                    | (3u << 24)   // CAN1, CAN0
                                    | (3u << 20)   // PWM1, PWM0
                                    | (3u << 16)   // ADC1, ADC0
                                    | (2u << 12)   // MINSYSDIV: 80 MHz
                                    | (3u << 10)   // ADC1SPD: 1 Msps
                                    | (3u << 8)    // ADC0SPD: 1 Msps
                                    | 0xFFu;       // MPU HIB TEMPSNS PLL WDT0 SWO SWD JTAG
constexpr std::uint32_t kDc2Value = (3u << 24)     // COMP1, COMP0
                                    | (0xFu << 16) // TIMER3-0
                                    | (0xFu << 12) // I2C1HS, I2C1, I2C0HS, I2C0
                                    | (3u << 8)    // QEI1, QEI0
                                    | (3u << 4)    // SSI1, SSI0
                                    | 0x7u;        // UART2-0
// clang-format on

// Interrupt flags (RIS/IMC/MISC share the layout).
constexpr std::uint32_t kInterruptBits = 0xDCA;  // BOR0, VDDA, MOSCPUP, USBPLLL, PLLL, MOF, BOR1

constexpr std::uint32_t kRescPowerOn = 1u << 1;
constexpr std::uint32_t kRescBits = 0x1003F;  // MOSCFAIL, WDT1, SW, WDT0, BOR, POR, EXT
constexpr std::uint32_t kMoscCtlCval = 1u << 0;
constexpr std::uint32_t kMoscCtlWritable = 0x7;

constexpr RegisterName kUnmodelled[] = {
    {0x004, "DID1"},     {0x018, "DC3"},       {0x01C, "DC4"},        {0x020, "DC5"},
    {0x024, "DC6"},      {0x028, "DC7"},       {0x02C, "DC8"},        {0x030, "PBORCTL"},
    {0x110, "SCGC0"},    {0x114, "SCGC1"},     {0x118, "SCGC2"},      {0x120, "DCGC0"},
    {0x124, "DCGC1"},    {0x128, "DCGC2"},     {0x144, "DSLPCLKCFG"}, {0x14C, "SYSPROP"},
    {0x150, "PIOSCCAL"}, {0x154, "PIOSCSTAT"}, {0x188, "SLPPWRCFG"},  {0x18C, "DSLPPWRCFG"},
    {0x190, "DC9"},      {0x1A0, "NVMSTAT"},   {0x1B4, "LDOSPCTL"},   {0x1B8, "LDOSPCAL"},
    {0x1BC, "LDODPCTL"}, {0x1C0, "LDODPCAL"},  {0x1CC, "SDPMST"},
};



}  // namespace

SysCtl::SysCtl(SimLog& log, SysCtlOptions options)
    : log_(log), options_(options), clocks_(log_, options_), gates_(log_, options_, clocks_), resc_(kRescPowerOn) {}

void SysCtl::advance_to(Picos now) { catch_up(now); }

// Latches the flags of oscillator and PLL events that have happened by `now`.
void SysCtl::catch_up(Picos now) { ris_ |= clocks_.newly_latched_flags(now); }

bool SysCtl::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  catch_up(now);
  value = 0;
  if (offset % size != 0) {
    log_.guest("misaligned " + std::to_string(size) + "-byte read at " + hex(offset) + " ignored");
    return true;
  }
  const std::uint32_t word = read_word(offset & ~3u, now);
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  value = (word >> shift) & lanes;
  return true;
}

bool SysCtl::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  catch_up(now);
  ++writes_;
  if (offset % size != 0) {
    log_.guest("misaligned " + std::to_string(size) + "-byte write at " + hex(offset) + " ignored");
    return true;
  }
  if (size != 4) {
    log_.guest(std::to_string(size) + "-byte write to word register at " + hex(offset) + " ignored");
    return true;
  }
  write_word(offset, value, now);
  return true;
}

std::uint32_t SysCtl::read_word(std::uint32_t offset, Picos now) {
  switch (offset) {
    case kDid0: return kDid0Value;
    case kDc0: return kDc0Value;
    case kDc1: return kDc1Value;
    case kDc2: return kDc2Value;
    case kRis: return ris_;
    case kImc: return imc_;
    case kMisc: return ris_ & imc_;
    case kResc: return resc_;
    case kRcc: return clocks_.rcc();
    case kGpioHbCtl: return gates_.gpiohbctl();
    case kRcc2: return clocks_.rcc2();
    case kMoscCtl: return moscctl_;
    case kPllStat: return clocks_.pll_locked(now) ? 1u : 0u;
    case kPllFreq0: return clocks_.pllfreq0();
    case kPllFreq1: return clocks_.pllfreq1();
    default: break;
  }
  if (offset >= kSrcr0 && offset <= kSrcr2) return gates_.read_legacy((offset - kSrcr0) / 4, true);
  if (offset >= kRcgc0 && offset <= kRcgc2) return gates_.read_legacy((offset - kRcgc0) / 4, false);
  if (auto v = gates_.read_class_group(offset, now)) return *v;
  if (auto reg = unmodelled_register_name(offset)) {
    log_.unimplemented_once(*reg + " (reads 0, writes ignored)");
    return 0;
  }
  log_.guest("read of reserved offset " + hex(offset) + " (reads 0)");
  return 0;
}

void SysCtl::write_word(std::uint32_t offset, std::uint32_t value, Picos now) {
  switch (offset) {
    case kRcc: clocks_.write_rcc(value, now); return;
    case kRcc2: clocks_.write_rcc2(value, now); return;
    case kImc:
      log_.check_reserved("IMC", value, kInterruptBits);
      imc_ = value & kInterruptBits;
      if (imc_) log_.unimplemented_once("system-control interrupt (IMC): IRQ 28 is never raised");
      return;
    case kMisc:
      log_.check_reserved("MISC", value, kInterruptBits);
      ris_ = write_one_to_clear(ris_, value, kInterruptBits);
      return;
    case kResc:
      log_.check_reserved("RESC", value, kRescBits);
      resc_ &= value;
      return;
    case kGpioHbCtl: gates_.write_gpiohbctl(value); return;
    case kMoscCtl:
      log_.check_reserved("MOSCCTL", value, kMoscCtlWritable);
      moscctl_ = value & kMoscCtlWritable;
      if (moscctl_ & kMoscCtlCval) log_.unimplemented_once("main oscillator validation (MOSCCTL.CVAL)");
      return;
    case kDid0: log_.write_read_only("DID0"); return;
    case kDc0: log_.write_read_only("DC0"); return;
    case kDc1: log_.write_read_only("DC1"); return;
    case kDc2: log_.write_read_only("DC2"); return;
    case kRis: log_.write_read_only("RIS"); return;
    case kPllFreq0: log_.write_read_only("PLLFREQ0"); return;
    case kPllFreq1: log_.write_read_only("PLLFREQ1"); return;
    case kPllStat: log_.write_read_only("PLLSTAT"); return;
    default: break;
  }
  if (offset >= kSrcr0 && offset <= kSrcr2)
    return gates_.write_legacy((offset - kSrcr0) / 4, true, value, now);
  if (offset >= kRcgc0 && offset <= kRcgc2)
    return gates_.write_legacy((offset - kRcgc0) / 4, false, value, now);
  if (gates_.write_class_group(offset, value, now)) return;
  if (auto reg = unmodelled_register_name(offset)) {
    log_.unimplemented_once(*reg + " (reads 0, writes ignored)");
    return;
  }
  log_.guest("write of " + hex(value) + " to reserved offset " + hex(offset) + " ignored");
}

std::optional<std::string> SysCtl::unmodelled_register_name(std::uint32_t offset) const {
  if (const char* name = register_name(kUnmodelled, offset)) return std::string(name);
  return gates_.unmodelled_class_register(offset);
}

}  // namespace boardsim

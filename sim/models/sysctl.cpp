/*
 * Builds the register map of the system control block and ties its registers to the objects that
 * hold the state behind them. Writes to the clock and gate registers are passed to clocks_ and
 * gates_, and most reads of those registers are computed from the same two objects, so the
 * per-class registers and their legacy views agree. Interrupt state lives in RIS and IMC: catch_up
 * latches timed clock events into RIS, MISC shows and clears them, and update_irq must follow each
 * change to either register to keep the interrupt line in step.
 */
#include "models/sysctl.h"

#include <string>

namespace boardsim {
namespace {

// Identification and legacy capabilities, from knowledge of the part (revision chosen: B1).
constexpr std::uint32_t kDid0Value = (1u << 28) | (0x05u << 16) | (0x01u << 8) | 0x01u;
// Both fields count units less one: 0x7F is 127, so 128 units of 256 bytes make 32 KiB and 128
// units of 2 KiB make 256 KiB.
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

constexpr std::uint32_t kRescPowerOn = 1u << 1;
// By the field layout declared below, PWRDN and BYPASS are both set, so the PLL is off and
// bypassed at reset. SYSDIV holds 0xF but USESYSDIV is clear.
constexpr std::uint32_t kRccReset = 0x078E3AD1;
// USERCC2 is clear here, so RCC governs the clock until the guest sets that bit.
constexpr std::uint32_t kRcc2Reset = 0x07C06810;

// The flags of RIS, IMC and MISC, which share the layout.
struct InterruptFlag {
  // The stem only: RIS, IM or MIS is appended for the register in which the flag is declared.
  const char* name;
  unsigned bit;
};
constexpr InterruptFlag kInterruptFlags[] = {{"BOR0", 11},   {"VDDA", 10}, {"MOSCPUP", 8}, {"USBPLLL", 7},
                                             {"PLLL", 6},    {"MOF", 3},   {"BOR1", 1}};

// Registers this model does not implement: they read 0 and ignore writes.
struct Unmodelled {
  std::uint32_t offset;
  const char* name;
};
// The legacy run-mode gates and resets (RCGC0-2, SRCR0-2) are absent because
// declare_legacy_registers gives them working views.
constexpr Unmodelled kUnmodelled[] = {
    {0x004, "DID1"},     {0x018, "DC3"},       {0x01C, "DC4"},        {0x020, "DC5"},
    {0x024, "DC6"},      {0x028, "DC7"},       {0x02C, "DC8"},        {0x030, "PBORCTL"},
    {0x110, "SCGC0"},    {0x114, "SCGC1"},     {0x118, "SCGC2"},      {0x120, "DCGC0"},
    {0x124, "DCGC1"},    {0x128, "DCGC2"},     {0x144, "DSLPCLKCFG"}, {0x14C, "SYSPROP"},
    {0x150, "PIOSCCAL"}, {0x154, "PIOSCSTAT"}, {0x188, "SLPPWRCFG"},  {0x18C, "DSLPPWRCFG"},
    {0x190, "DC9"},      {0x1A0, "NVMSTAT"},   {0x1B4, "LDOSPCTL"},   {0x1B8, "LDOSPCAL"},
    {0x1BC, "LDODPCTL"}, {0x1C0, "LDODPCAL"},  {0x1CC, "SDPMST"},
};
constexpr const char* kReadsZero = "reads 0, writes ignored";
// Separate from kReadsZero because these registers read back their reset value, which need not be
// 0.
constexpr const char* kSleepGate = "sleep-mode clock gating: writes ignored";

// Per-class groups: register = group + 4 * class slot.
constexpr std::uint32_t kPpGroup = 0x300;
// With the stride of 4, the SR register of slot 2 is at 0x500 + 8 = 0x508.
constexpr std::uint32_t kSrGroup = 0x500;
constexpr std::uint32_t kRcgcGroup = 0x600;
constexpr std::uint32_t kScgcGroup = 0x700;
constexpr std::uint32_t kDcgcGroup = 0x800;
constexpr std::uint32_t kPrGroup = 0xA00;
// The legacy registers are indexed by register number instead of class slot: RCGC2 is at 0x100 + 8
// = 0x108.
constexpr std::uint32_t kRcgc0 = 0x100;
constexpr std::uint32_t kSrcr0 = 0x040;

}  // namespace

// The registers are declared last because their initial values are read from clocks_ and gates_,
// which must already be built. gates_ in turn takes clocks_, so the members' order in the class
// matters.
SysCtl::SysCtl(SimLog& log, SysCtlOptions options)
    : RegisterModel(SysCtlLog::kName, log, RegisterCollection::SubWord::WordWritesOnly),
      log_(regs_),
      options_(options),
      clocks_(log_, options_),
      gates_(log_, options_, clocks_) {
  declare_registers();
}

// The handlers capture this, and ris_ and imc_ point at registers inside regs_, so the object must
// stay where it was built and later define calls must not move earlier registers.
void SysCtl::declare_registers() {
  regs_.define(0x000, "DID0", kDid0Value).field("DID0", 31, 0, Access::ReadOnly);
  regs_.define(0x008, "DC0", kDc0Value).field("DC0", 31, 0, Access::ReadOnly);
  regs_.define(0x010, "DC1", kDc1Value).field("DC1", 31, 0, Access::ReadOnly);
  regs_.define(0x014, "DC2", kDc2Value).field("DC2", 31, 0, Access::ReadOnly);

  ris_ = &regs_.define(0x050, "RIS", 0);
  imc_ = &regs_.define(0x054, "IMC", 0);
  Register& misc = regs_.define(0x058, "MISC", 0);
  for (const InterruptFlag& f : kInterruptFlags) {
    ris_->flag(std::string(f.name) + "RIS", f.bit, Access::ReadOnly);
    imc_->flag(std::string(f.name) + "IM", f.bit, Access::ReadWrite);
    misc.flag(std::string(f.name) + "MIS", f.bit, Access::WriteOneToClear);
  }
  // A flag may already be latched when its mask bit is set, so a write to the mask alone can raise
  // or drop the interrupt.
  imc_->on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { update_irq(now); });
  // MISC has no state of its own. With RIS 0x48 and IMC 0x40 it reads 0x40.
  misc.on_read([this](Picos) { return ris_->value() & imc_->value(); })
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos now) {
        // Ones clear the raw flags, whether or not IMC enables them: RIS 0x48 with 0x40 written
        // leaves 0x08. Reserved bits are masked out of the written value first.
        ris_->set(ris_->value() & ~(written & ~ris_->reserved()));
        update_irq(now);
      });

  regs_.define(0x05C, "RESC", kRescPowerOn)
      .flag("MOSCFAIL", 16, Access::ReadWrite)
      .flag("WDT1", 5, Access::ReadWrite)
      .flag("SW", 4, Access::ReadWrite)
      .flag("WDT0", 3, Access::ReadWrite)
      .flag("BOR", 2, Access::ReadWrite)
      .flag("POR", 1, Access::ReadWrite)
      .flag("EXT", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t written, std::uint32_t, Picos) {
        // With only POR set (0x02), writing 0x12 leaves 0x02, and writing 0x10 leaves 0.
        regs_.at(0x05C).set(old & written);  // a cause is cleared by writing 0, never set
      });

  declare_clock_registers();
  declare_class_registers();
  declare_legacy_registers();
  for (const Unmodelled& u : kUnmodelled) regs_.define(u.offset, u.name, 0).unmodelled(kReadsZero);
}

// clocks_ owns the RCC and RCC2 values. Each write goes to it first and its answer is then stored
// back, so the guest reads what was accepted and not merely what it wrote.
void SysCtl::declare_clock_registers() {
  regs_.define(0x060, "RCC", kRccReset)
      .flag("ACG", 27, Access::Unmodelled)
      .field("SYSDIV", 26, 23, Access::ReadWrite)
      .flag("USESYSDIV", 22, Access::ReadWrite)
      .flag("USEPWMDIV", 20, Access::ReadWrite)
      .field("PWMDIV", 19, 17, Access::ReadWrite)
      .flag("PWRDN", 13, Access::ReadWrite)
      .flag("BYPASS", 11, Access::ReadWrite)
      .field("XTAL", 10, 6, Access::ReadWrite)
      .field("OSCSRC", 5, 4, Access::ReadWrite)
      .flag("MOSCDIS", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
        clocks_.write_rcc(regs_.value(0x060), now);
        regs_.at(0x060).set(clocks_.rcc());  // a reserved XTAL code leaves the field as it was
      });
  regs_.define(0x06C, "GPIOHBCTL", SysCtlGates::kGpioHbCtlReset)
      .flag("PORTF", 5, Access::ReadWrite)
      .flag("PORTE", 4, Access::ReadWrite)
      .flag("PORTD", 3, Access::ReadWrite)
      .flag("PORTC", 2, Access::ReadWrite)
      .flag("PORTB", 1, Access::ReadWrite)
      .flag("PORTA", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) {
        gates_.set_gpiohbctl(regs_.value(0x06C));
      });
  regs_.define(0x070, "RCC2", kRcc2Reset)
      .flag("USERCC2", 31, Access::ReadWrite)
      .flag("DIV400", 30, Access::ReadWrite)
      .field("SYSDIV2", 28, 23, Access::ReadWrite)
      .flag("SYSDIV2LSB", 22, Access::ReadWrite)
      .flag("USBPWRDN", 14, Access::Unmodelled)
      .flag("PWRDN2", 13, Access::ReadWrite)
      .flag("BYPASS2", 11, Access::ReadWrite)
      .field("OSCSRC2", 6, 4, Access::ReadWrite)
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
        clocks_.write_rcc2(regs_.value(0x070), now);
        regs_.at(0x070).set(clocks_.rcc2());  // a reserved OSCSRC2 code leaves the field
      });
  regs_.define(0x07C, "MOSCCTL", 0)
      .flag("NOXTAL", 2, Access::ReadWrite)
      .flag("MOSCIM", 1, Access::ReadWrite)
      .flag("CVAL", 0, Access::Unmodelled);
  // The value given to define is only the starting one; each read asks clocks_ again, so the
  // result follows later clock changes.
  regs_.define(0x160, "PLLFREQ0", clocks_.pllfreq0())
      .field("MFRAC", 19, 10, Access::ReadOnly)
      .field("MINT", 9, 0, Access::ReadOnly)
      .on_read([this](Picos) { return clocks_.pllfreq0(); });
  regs_.define(0x164, "PLLFREQ1", clocks_.pllfreq1())
      .field("Q", 12, 8, Access::ReadOnly)
      .field("N", 4, 0, Access::ReadOnly)
      .on_read([this](Picos) { return clocks_.pllfreq1(); });
  // Lock is worked out from the time of the read, so a guest polling this bit sees it change
  // without any event having to update the register.
  regs_.define(0x168, "PLLSTAT", 0).flag("LOCK", 0, Access::ReadOnly).on_read([this](Picos now) {
    return clocks_.pll_locked(now) ? 1u : 0u;
  });
}

// PPx, SRx, RCGCx, PRx of every class of this part; its sleep and deep-sleep gates unmodelled.
void SysCtl::declare_class_registers() {
  for (unsigned slot = 0; slot < kClassSlots; ++slot) {
    const std::uint32_t present = SysCtlGates::present(slot);
    // A class with no instances gets no registers at all, so its offsets stay undeclared in each
    // group.
    if (present == 0) continue;
    const std::string cls = SysCtlGates::class_name(slot);
    const std::uint32_t at = 4 * slot;
    Register& pp = regs_.define(kPpGroup + at, "PP" + cls, present);
    Register& sr = regs_.define(kSrGroup + at, "SR" + cls, 0);
    Register& rcgc = regs_.define(kRcgcGroup + at, "RCGC" + cls, SysCtlGates::gated_at_reset(slot));
    Register& pr = regs_.define(kPrGroup + at, "PR" + cls, SysCtlGates::gated_at_reset(slot));
    for (unsigned i = 0; i < kMaxInstances; ++i) {
      // Only fitted instances get a bit: present 0x5 declares bits 0 and 2 and leaves bit 1
      // reserved.
      if (!((present >> i) & 1)) continue;
      const std::string n = std::to_string(i);
      pp.flag("P" + n, i, Access::ReadOnly);
      sr.flag("R" + n, i, Access::ReadWrite);
      rcgc.flag("R" + n, i, Access::ReadWrite);
      pr.flag("R" + n, i, Access::ReadOnly);
    }
    // SR and RCGC are read from gates_ and not from the stored word, because a write to a legacy
    // register can change the same state.
    sr.on_read([this, slot](Picos) { return gates_.sr(slot); })
        .on_write([this, slot](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
          gates_.set_sr(slot, regs_.value(kSrGroup + 4 * slot), now);
        });
    rcgc.on_read([this, slot](Picos) { return gates_.rcgc(slot); })
        .on_write([this, slot](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
          gates_.set_rcgc(slot, regs_.value(kRcgcGroup + 4 * slot), now);
        });
    // Readiness depends on the time of the read as well as on the gate, hence now is passed here
    // and not for SR or RCGC.
    pr.on_read([this, slot](Picos now) { return gates_.pr(slot, now); });
    // Sleep-mode gates: read their reset value (the run-mode one), writes ignored.
    regs_.define(kScgcGroup + at, "SCGC" + cls, SysCtlGates::gated_at_reset(slot)).unmodelled(kSleepGate);
    regs_.define(kDcgcGroup + at, "DCGC" + cls, SysCtlGates::gated_at_reset(slot)).unmodelled(kSleepGate);
  }
}

// RCGC0-2 and SRCR0-2: views of the per-class gate and reset registers.
void SysCtl::declare_legacy_registers() {
  std::size_t count = 0;
  // One table serves all six registers; legacy_bits sets count to its length, and each row's reg
  // picks the register number it belongs to.
  const SysCtlGates::LegacyBit* bits = SysCtlGates::legacy_bits(count);
  for (unsigned reg = 0; reg < 3; ++reg) {
    for (const bool reset_group : {false, true}) {
      const std::uint32_t offset = (reset_group ? kSrcr0 : kRcgc0) + 4 * reg;
      Register& r = regs_.define(offset, (reset_group ? "SRCR" : "RCGC") + std::to_string(reg),
                                 gates_.read_legacy(reg, reset_group));
      for (std::size_t i = 0; i < count; ++i)
        if (bits[i].reg == reg) r.flag(bits[i].name, bits[i].bit, Access::ReadWrite);
      // The ADC speed fields exist only in RCGC0, while COMP1 below is declared in both RCGC1 and
      // SRCR1.
      if (reg == 0 && !reset_group) r.field("ADC1SPD", 11, 10, Access::Unmodelled).field("ADC0SPD", 9, 8, Access::Unmodelled);
      if (reg == 1) r.flag("COMP1", 25, Access::Unmodelled);
      // gates_ knows nothing of the bits declared unmodelled, so these are merged in from the
      // register's own word. The register is looked up by offset on each read.
      r.on_read([this, reg, reset_group, offset](Picos) {
         const Register& self = *regs_.find(offset);
         return gates_.read_legacy(reg, reset_group) | (self.value() & self.bits(Access::Unmodelled));
       }).on_write([this, reg, reset_group, offset](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
        gates_.write_legacy(reg, reset_group, regs_.value(offset), now);
      });
    }
  }
}

void SysCtl::advance_to(Picos now) { catch_up(now); }

// Latches the flags of oscillator and PLL events that have happened by `now`, each at its time.
void SysCtl::catch_up(Picos now) {
  // Events are taken one at a time in order of due time, including one due exactly at now. The
  // loop ends only because newly_latched_flags uses up the event, moving next_flag_time on.
  for (Picos due = clocks_.next_flag_time(); due <= now; due = clocks_.next_flag_time()) {
    ris_->set(ris_->value() | clocks_.newly_latched_flags(due));
    // Stamped with the event's own time, not now, so the interrupt does not appear late when the
    // model catches up over a long step.
    update_irq(due);
  }
}

// The line is a level: it stays high while at least one flag is both latched and enabled, so
// clearing one of two such flags does not drop it.
void SysCtl::update_irq(Picos now) { irq_.set((ris_->value() & imc_->value()) != 0, now); }

// The count goes up before the base class handles the write, so it includes writes that are then
// refused.
bool SysCtl::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  ++writes_;
  return RegisterModel::write(offset, size, value, now);
}

}  // namespace boardsim

#include "core/scs.h"
#include "bus/hex.h"

#include <string>

namespace boardsim {
namespace {

constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0;
constexpr std::uint32_t kCpuidReg = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C;
constexpr std::uint32_t kScr = 0xD10, kCcr = 0xD14, kShpr = 0xD18;
constexpr std::uint32_t kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30;
constexpr std::uint32_t kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C, kIdPfr0 = 0xD40, kCpacr = 0xD88;
constexpr std::uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98;
constexpr std::uint32_t kMpuRbar = 0xD9C, kDhcsr = 0xDF0, kDemcr = 0xDFC;
constexpr std::uint32_t kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C;
constexpr std::uint32_t kMvfr0 = 0xF40, kMvfr1 = 0xF44;

constexpr std::uint32_t kIctrValue = 4;  // (4 + 1) * 32 interrupt lines cover IRQs 0-138
constexpr std::uint32_t kMvfr0Value = 0x1011'0021;  // single precision, 16 double registers
constexpr std::uint32_t kMvfr1Value = 0x1100'0011;
constexpr std::uint32_t kMpuTypeValue = 0x0000'0800;  // 8 regions, unified
constexpr std::uint32_t kAircrKey = 0x05FA, kAircrReadKey = 0xFA05;
constexpr std::uint32_t kCcrReset = 0x0000'0200;
constexpr std::uint32_t kFpccrReset = 0xC000'0000;
constexpr std::uint32_t kShcsrEnables = 0x0007'0000;

// SHCSR's active and pending bits, by exception (0: the exception has no such bit there).
struct ShcsrBits {
  std::uint32_t exception, active, pended;
};
constexpr ShcsrBits kShcsrBits[] = {
    {kExcMemManage, 1u << 0, 1u << 13}, {kExcBusFault, 1u << 1, 1u << 14}, {kExcUsageFault, 1u << 3, 1u << 12},
    {kExcSvCall, 1u << 7, 1u << 15},    {kExcDebugMonitor, 1u << 8, 0},    {kExcPendSv, 1u << 10, 0},
    {kExcSysTick, 1u << 11, 0},
};

// ICSR
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27;
constexpr std::uint32_t kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPending = 1u << 22;
constexpr std::uint32_t kRetToBase = 1u << 11;
// DEMCR bits a system reset keeps: TRCENA and the vector catches.
constexpr std::uint32_t kDemcrKept = 0x0100'07F1;

// A write callback that needs only the time.
template <typename F>
Register::WriteCallback after_write(F f) {
  return [f](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { f(now); };
}

// An exception's SHPR byte is implemented: MemManage, BusFault, UsageFault, SVCall, DebugMonitor,
// PendSV, SysTick.
constexpr bool has_priority_byte(unsigned exception) {
  return (exception >= 4 && exception <= 6) || exception == 11 || exception == 12 || exception >= 14;
}

}  // namespace

Scs::Scs(SimLog& log)
    : log_(log), regs_("scs", log), nvic_(log), systick_([this] { nvic_.pend(kExcSysTick); }) {
  declare_systick();
  declare_identification();
  declare_control();
  declare_priorities();
  declare_faults();
  declare_mpu();
  declare_debug();
  declare_fpu();
  nvic_.set_change_listener([this](bool pended) {
    if (link_.exception_changed) link_.exception_changed(pended);
  });
  reset();
}

// Registers that only identify the core: read-only constants (a write is a guest error).
void Scs::declare_identification() {
  regs_.define(kIctr, "ICTR", kIctrValue).field("INTLINESNUM", 3, 0, Access::ReadOnly);
  regs_.define(kCpuidReg, "CPUID", kCpuid)
      .field("IMPLEMENTER", 31, 24, Access::ReadOnly)
      .field("VARIANT", 23, 20, Access::ReadOnly)
      .field("ARCH", 19, 16, Access::ReadOnly)
      .field("PARTNO", 15, 4, Access::ReadOnly)
      .field("REVISION", 3, 0, Access::ReadOnly);
  const char* const features[] = {"ID_PFR0",  "ID_PFR1",  "ID_DFR0",  "ID_AFR0",  "ID_MMFR0", "ID_MMFR1",
                                  "ID_MMFR2", "ID_MMFR3", "ID_ISAR0", "ID_ISAR1", "ID_ISAR2", "ID_ISAR3",
                                  "ID_ISAR4"};
  for (unsigned i = 0; i < 13; ++i)
    regs_.define(kIdPfr0 + 4 * i, features[i], 0).unmodelled("the CPUID feature block reads 0");
  regs_.define(kMvfr0, "MVFR0", kMvfr0Value).field("MVFR0", 31, 0, Access::ReadOnly);
  regs_.define(kMvfr1, "MVFR1", kMvfr1Value).field("MVFR1", 31, 0, Access::ReadOnly);
}

void Scs::declare_control() {
  actlr_ = &regs_.define(kActlr, "ACTLR", 0)
                .flag("DISOOFP", 9, Access::Unmodelled)
                .flag("DISFPCA", 8, Access::Unmodelled)
                .flag("DISFOLD", 2, Access::Unmodelled)
                .flag("DISDEFWBUF", 1, Access::ReadWrite)
                .flag("DISMCYCINT", 0, Access::Unmodelled);
  // The pend bits are the exceptions' state: a read shows it, a written 1 changes it.
  regs_.define(kIcsr, "ICSR", 0)
      .flag("NMIPENDSET", 31, Access::ReadWrite)
      .flag("PENDSVSET", 28, Access::ReadWrite)
      .flag("PENDSVCLR", 27, Access::WriteOnly)
      .flag("PENDSTSET", 26, Access::ReadWrite)
      .flag("PENDSTCLR", 25, Access::WriteOnly)
      .flag("ISRPREEMPT", 23, Access::ReadOnly)
      .flag("ISRPENDING", 22, Access::ReadOnly)
      .field("VECTPENDING", 20, 12, Access::ReadOnly)
      .flag("RETTOBASE", 11, Access::ReadOnly)
      .field("VECTACTIVE", 8, 0, Access::ReadOnly)
      .on_read([this](Picos) { return read_icsr(); })
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
        write_icsr(written & lanes);
      });
  vtor_ = &regs_.define(kVtor, "VTOR", 0).field("TBLOFF", 31, 10, Access::ReadWrite).on_write(after_write([this](Picos) {
    check_vtor();
  }));
  // The key is checked on the whole word written; a read shows VECTKEYSTAT and PRIGROUP.
  regs_.define(kAircr, "AIRCR", kAircrReadKey << 16)
      .field("VECTKEY", 31, 16, Access::ReadWrite)
      .flag("ENDIANNESS", 15, Access::ReadOnly)
      .field("PRIGROUP", 10, 8, Access::ReadWrite)
      .flag("SYSRESETREQ", 2, Access::WriteOnly)
      .flag("VECTCLRACTIVE", 1, Access::WriteOnly)
      .flag("VECTRESET", 0, Access::WriteOnly)
      .on_read([this](Picos) { return aircr(); })
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) { write_aircr(written, lanes); });
  scr_ = &regs_.define(kScr, "SCR", 0)
              .flag("SEVONPEND", 4, Access::ReadWrite)
              .flag("SLEEPDEEP", 2, Access::ReadWrite)
              .flag("SLEEPONEXIT", 1, Access::ReadWrite)
              .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
                if ((scr_->value() & ~old) & (1u << 2))
                  log_.unimplemented(name(), "SCR.SLEEPDEEP: deep sleep is modelled as sleep (run-mode clocks, DSLPCLKCFG not applied)");
              });
  ccr_ = &regs_.define(kCcr, "CCR", kCcrReset)
              .flag("STKALIGN", 9, Access::ReadWrite)
              .flag("BFHFNMIGN", 8, Access::ReadWrite)
              .flag("DIV_0_TRP", 4, Access::ReadWrite)
              .flag("UNALIGN_TRP", 3, Access::ReadWrite)
              .flag("USERSETMPEND", 1, Access::ReadWrite)
              .flag("NONBASETHRDENA", 0, Access::ReadWrite)
              .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
                if (ccr_->value() != old && link_.ccr_changed) link_.ccr_changed();
              });
  cpacr_ = &regs_.define(kCpacr, "CPACR", 0)
                .field("CP11", 23, 22, Access::ReadWrite)
                .field("CP10", 21, 20, Access::ReadWrite)
                .on_write(after_write([this](Picos) { cpacr_written(); }));
}

// SHPR1-3: the priority bytes of the system handlers, kept by the NVIC with the IRQs' (3 bits; the
// low 5 read 0 and ignore writes). The bytes of exceptions the core does not have are reserved.
void Scs::declare_priorities() {
  for (unsigned word = 0; word < 3; ++word) {
    const std::uint32_t offset = kShpr + 4 * word;
    Register& reg = regs_.define(offset, "SHPR" + std::to_string(word + 1), 0);
    const unsigned first = 4 + 4 * word;
    for (unsigned b = 0; b < 4; ++b) {
      if (!has_priority_byte(first + b)) continue;
      const std::string pri = "PRI_" + std::to_string(first + b);
      reg.field(pri, 8 * b + 7, 8 * b + 5, Access::ReadWrite).field(pri + "_LOW", 8 * b + 4, 8 * b, Access::ReadOnly);
    }
    reg.on_read([this, first](Picos) {
         std::uint32_t v = 0;
         for (unsigned b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(nvic_.priority_byte(first + b)) << (8 * b);
         return v;
       })
        .on_write([this, first](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
          for (unsigned b = 0; b < 4; ++b)
            if ((lanes >> (8 * b) & 0xFF) && has_priority_byte(first + b))
              nvic_.set_priority_byte(first + b, static_cast<std::uint8_t>(written >> (8 * b)));
        });
  }
  // The enables are stored here; the active and pended bits are the exceptions' state.
  shcsr_ = &regs_.define(kShcsr, "SHCSR", 0)
                .flag("USGFAULTENA", 18, Access::ReadWrite)
                .flag("BUSFAULTENA", 17, Access::ReadWrite)
                .flag("MEMFAULTENA", 16, Access::ReadWrite)
                .flag("SVCALLPENDED", 15, Access::ReadWrite)
                .flag("BUSFAULTPENDED", 14, Access::ReadWrite)
                .flag("MEMFAULTPENDED", 13, Access::ReadWrite)
                .flag("USGFAULTPENDED", 12, Access::ReadWrite)
                .flag("SYSTICKACT", 11, Access::ReadWrite)
                .flag("PENDSVACT", 10, Access::ReadWrite)
                .flag("MONITORACT", 8, Access::ReadWrite)
                .flag("SVCALLACT", 7, Access::ReadWrite)
                .flag("USGFAULTACT", 3, Access::ReadWrite)
                .flag("BUSFAULTACT", 1, Access::ReadWrite)
                .flag("MEMFAULTACT", 0, Access::ReadWrite)
                .on_read([this](Picos) { return shcsr(); })
                .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
                  write_shcsr(written, lanes);
                });
}

// The fault status registers: set by the core as the faults happen, cleared by the guest (W1C).
void Scs::declare_faults() {
  Register& cfsr = regs_.define(kCfsr, "CFSR", 0);
  const std::pair<const char*, unsigned> cfsr_bits[] = {
      {"DIVBYZERO", 25}, {"UNALIGNED", 24}, {"NOCP", 19},     {"INVPC", 18},   {"INVSTATE", 17},
      {"UNDEFINSTR", 16}, {"BFARVALID", 15}, {"LSPERR", 13},  {"STKERR", 12},  {"UNSTKERR", 11},
      {"IMPRECISERR", 10}, {"PRECISERR", 9}, {"IBUSERR", 8},  {"MMARVALID", 7}, {"MLSPERR", 5},
      {"MSTKERR", 4},     {"MUNSTKERR", 3},  {"DACCVIOL", 1}, {"IACCVIOL", 0}};
  for (const auto& [bit_name, bit] : cfsr_bits) cfsr.flag(bit_name, bit, Access::WriteOneToClear);
  cfsr_ = &cfsr.cleared_with_all_ones();
  hfsr_ = &regs_.define(kHfsr, "HFSR", 0)
               .flag("DEBUGEVT", 31, Access::WriteOneToClear)
               .flag("FORCED", 30, Access::WriteOneToClear)
               .flag("VECTTBL", 1, Access::WriteOneToClear)
               .cleared_with_all_ones();
  regs_.define(kDfsr, "DFSR", 0)
      .cleared_with_all_ones()
      .flag("EXTERNAL", 4, Access::WriteOneToClear)
      .flag("VCATCH", 3, Access::WriteOneToClear)
      .flag("DWTTRAP", 2, Access::WriteOneToClear)
      .flag("BKPT", 1, Access::WriteOneToClear)
      .flag("HALTED", 0, Access::WriteOneToClear);
  mmfar_ = &regs_.define(kMmfar, "MMFAR", 0).field("ADDRESS", 31, 0, Access::ReadWrite);
  bfar_ = &regs_.define(kBfar, "BFAR", 0).field("ADDRESS", 31, 0, Access::ReadWrite);
  // Implementation defined; nothing on this core sets it.
  regs_.define(kAfsr, "AFSR", 0).field("AFSR", 31, 0, Access::ReadOnly).writes_ignored();
}

// The MPU's registers are stored (regions by MPU_RNR) but not enforced.
void Scs::declare_mpu() {
  regs_.define(kMpuType, "MPU_TYPE", kMpuTypeValue)
      .field("IREGION", 23, 16, Access::ReadOnly)
      .field("DREGION", 15, 8, Access::ReadOnly)
      .flag("SEPARATE", 0, Access::ReadOnly);
  regs_.define(kMpuCtrl, "MPU_CTRL", 0)
      .flag("PRIVDEFENA", 2, Access::ReadWrite)
      .flag("HFNMIENA", 1, Access::ReadWrite)
      .flag("ENABLE", 0, Access::Unmodelled);
  mpu_rnr_ = &regs_.define(kMpuRnr, "MPU_RNR", 0)
                  .field("REGION", 7, 0, Access::ReadWrite)
                  .on_write(after_write([this](Picos) { mpu_rnr_->set(mpu_rnr_->value() & 7); }));
  // MPU_RBAR and MPU_RASR, then their aliases A1-A3: all name the region MPU_RNR selects.
  for (unsigned alias = 0; alias < 4; ++alias) {
    const std::string suffix = alias == 0 ? "" : "_A" + std::to_string(alias);
    const std::uint32_t rbar = kMpuRbar + 8 * alias;
    regs_.define(rbar, "MPU_RBAR" + suffix, 0)
        .field("ADDR", 31, 5, Access::ReadWrite)
        .flag("VALID", 4, Access::WriteOnly)
        .field("REGION", 3, 0, Access::ReadWrite)
        .on_read([this](Picos) {
          const unsigned region = mpu_rnr_->value() & 7;
          return mpu_rbar_[region] | region;
        })
        .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
          if (written & lanes & 0x10) mpu_rnr_->set(written & 7);  // VALID selects the region
          std::uint32_t& word = mpu_rbar_[mpu_rnr_->value() & 7];
          const std::uint32_t m = lanes & 0xFFFF'FFE0;
          word = (word & ~m) | (written & m);
        });
    Register& rasr = regs_.define(rbar + 4, "MPU_RASR" + suffix, 0)
                         .flag("XN", 28, Access::ReadWrite)
                         .field("AP", 26, 24, Access::ReadWrite)
                         .field("TEX", 21, 19, Access::ReadWrite)
                         .flag("S", 18, Access::ReadWrite)
                         .flag("C", 17, Access::ReadWrite)
                         .flag("B", 16, Access::ReadWrite)
                         .field("SRD", 15, 8, Access::ReadWrite)
                         .field("SIZE", 5, 1, Access::ReadWrite)
                         .flag("ENABLE", 0, Access::ReadWrite);
    const std::uint32_t fields = ~rasr.reserved();
    rasr.on_read([this](Picos) { return mpu_rasr_[mpu_rnr_->value() & 7]; })
        .on_write([this, fields](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
          std::uint32_t& word = mpu_rasr_[mpu_rnr_->value() & 7];
          const std::uint32_t m = lanes & fields;
          word = (word & ~m) | (written & m);
        });
  }
}

// Halting debug is the debugger port's (the GDB stub), not these registers'; DEMCR's TRCENA
// enables the DWT, its monitor and vector-catch bits are stored only.
void Scs::declare_debug() {
  const char* const halting[] = {"DHCSR", "DCRSR", "DCRDR"};
  for (unsigned i = 0; i < 3; ++i)
    regs_.define(kDhcsr + 4 * i, halting[i], 0).unmodelled("halting debug is the debugger port's");
  demcr_ = &regs_.define(kDemcr, "DEMCR", 0)
                .flag("TRCENA", 24, Access::ReadWrite)
                .flag("MON_REQ", 19, Access::Unmodelled)
                .flag("MON_STEP", 18, Access::Unmodelled)
                .flag("MON_PEND", 17, Access::Unmodelled)
                .flag("MON_EN", 16, Access::Unmodelled)
                .flag("VC_HARDERR", 10, Access::Unmodelled)
                .flag("VC_INTERR", 9, Access::Unmodelled)
                .flag("VC_BUSERR", 8, Access::Unmodelled)
                .flag("VC_STATERR", 7, Access::Unmodelled)
                .flag("VC_CHKERR", 6, Access::Unmodelled)
                .flag("VC_NOCPERR", 5, Access::Unmodelled)
                .flag("VC_MMERR", 4, Access::Unmodelled)
                .flag("VC_CORERESET", 0, Access::Unmodelled);
}

void Scs::declare_fpu() {
  fpccr_ = &regs_.define(kFpccr, "FPCCR", kFpccrReset)
                .flag("ASPEN", 31, Access::ReadWrite)
                .flag("LSPEN", 30, Access::ReadWrite)
                .flag("MONRDY", 8, Access::ReadWrite)
                .flag("BFRDY", 6, Access::ReadWrite)
                .flag("MMRDY", 5, Access::ReadWrite)
                .flag("HFRDY", 4, Access::ReadWrite)
                .flag("THREAD", 3, Access::ReadWrite)
                .flag("USER", 1, Access::ReadWrite)
                .flag("LSPACT", 0, Access::ReadWrite);
  fpcar_ = &regs_.define(kFpcar, "FPCAR", 0).field("ADDRESS", 31, 3, Access::ReadWrite);
  regs_.define(kFpdscr, "FPDSCR", 0)
      .flag("AHP", 26, Access::ReadWrite)
      .flag("DN", 25, Access::ReadWrite)
      .flag("FZ", 24, Access::ReadWrite)
      .field("RMODE", 23, 22, Access::ReadWrite);
}

// SysTick's registers; the counter (core/systick.h) keeps the state that moves with time, the
// declarations what a write stores (CSR's control bits, RELOAD).
void Scs::declare_systick() {
  const auto written = [this](std::uint32_t offset) {
    return [this, offset](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { systick_written(offset, now); };
  };
  syst_csr_ = &regs_.define(SysTick::kCsr, "SYST_CSR", 0)
      .flag("COUNTFLAG", 16, Access::ReadOnly)
      .flag("CLKSOURCE", 2, Access::ReadWrite)
      .flag("TICKINT", 1, Access::ReadWrite)
      .flag("ENABLE", 0, Access::ReadWrite)
      .on_read([this](Picos now) { return systick_.read(SysTick::kCsr, now); })  // clears COUNTFLAG
      .on_write(written(SysTick::kCsr));
  regs_.define(SysTick::kRvr, "SYST_RVR", 0).field("RELOAD", 23, 0, Access::ReadWrite).on_write(written(SysTick::kRvr));
  // Any write clears the count (and COUNTFLAG), whatever its value.
  regs_.define(SysTick::kCvr, "SYST_CVR", 0)
      .field("CURRENT", 23, 0, Access::ReadWrite)
      .on_read([this](Picos now) { return systick_.read(SysTick::kCvr, now); })
      .on_write(written(SysTick::kCvr));
  // No calibration value is known for this chip: reads 0.
  regs_.define(SysTick::kCalib, "SYST_CALIB", 0)
      .flag("NOREF", 31, Access::ReadOnly)
      .flag("SKEW", 30, Access::ReadOnly)
      .field("TENMS", 23, 0, Access::ReadOnly);
}

void Scs::systick_written(std::uint32_t offset, Picos now) {
  systick_.write(offset, regs_.value(offset), now);
  if (link_.systick_changed) link_.systick_changed();
}

void Scs::reset() {
  const std::uint32_t kept = demcr_->value() & kDemcrKept;
  regs_.reset();
  demcr_->set(kept);
  nvic_.reset();
  systick_.reset();
  mpu_rbar_.fill(0);
  mpu_rasr_.fill(0);
}

bool Scs::fpu_accessible() const {
  const std::uint32_t cp10 = (cpacr() >> 20) & 3;
  return cp10 == 1 || cp10 == 3;
}

bool Scs::fault_enabled(std::uint32_t exception) const {
  const std::uint32_t enables = shcsr_->value();
  switch (exception) {
    case kExcMemManage: return enables & (1u << 16);
    case kExcBusFault: return enables & (1u << 17);
    case kExcUsageFault: return enables & (1u << 18);
    default: return false;
  }
}

void Scs::set_handler_active(std::uint32_t exception, bool active) {
  if (active) nvic_.activate(exception);
  else nvic_.deactivate(exception);
}

std::uint32_t Scs::shcsr() const {
  std::uint32_t v = shcsr_->value() & kShcsrEnables;
  for (const ShcsrBits& b : kShcsrBits) {
    if (nvic_.active(b.exception)) v |= b.active;
    if (nvic_.pending(b.exception)) v |= b.pended;
  }
  return v;
}

// The enables are stored; a pended bit pends or clears its exception; an active bit written with
// a new value makes the exception active or inactive, which the core's execution priority follows
// (software that does this without fixing the stacked frames gets the faults the architecture
// warns of: a return from a handler no longer active is an INVPC UsageFault).
void Scs::write_shcsr(std::uint32_t value, std::uint32_t lanes) {
  for (const std::uint32_t fault : {kExcMemManage, kExcBusFault, kExcUsageFault})
    nvic_.set_fault_enabled(fault, fault_enabled(fault));
  for (const ShcsrBits& b : kShcsrBits) {
    if (b.pended & lanes) {
      if (value & b.pended) nvic_.pend(b.exception);
      else nvic_.clear_pending(b.exception);
    }
    const bool active = value & b.active;
    if (!(b.active & lanes) || active == nvic_.active(b.exception)) continue;
    if (link_.set_active) link_.set_active(b.exception, active);
    else nvic_.set_active(b.exception, active);
  }
}

void Scs::set_lazy_fp_frame(std::uint32_t frame_address) {
  fpccr_->set_bits(1u, true);  // LSPACT
  fpcar_->set(frame_address & ~7u);
}

void Scs::clear_lazy_fp() { fpccr_->set_bits(1u, false); }

std::uint32_t Scs::aircr() const { return kAircrReadKey << 16 | nvic_.prigroup() << 8; }

// SHPR, the NVIC's priority bytes and CFSR (with its MMFSR, BFSR and UFSR parts) take byte and
// halfword accesses; the architecture gives the other registers as words only.
bool Scs::byte_accessible(std::uint32_t offset) const {
  return (offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShcsr) ||
         (offset >= kCfsr && offset < kCfsr + 4);
}

// The NVIC's registers or the SCS's own; nothing for an offset with no register.
RegisterCollection* Scs::collection_for(std::uint32_t offset) {
  if (regs_.find(offset & ~3u)) return &regs_;  // SysTick's, polled, first
  if (nvic_.registers().find(offset & ~3u)) return &nvic_.registers();
  return nullptr;
}

// The SCS carries out a narrower access to a word-only register on the bytes it covers, as the
// collection does for every register; it is logged, since the architecture makes it unpredictable.
void Scs::warn_sub_word(std::uint32_t offset, unsigned size, const char* access) {
  if (size == 4 || byte_accessible(offset)) return;
  const Register* reg = regs_.find(offset & ~3u);
  if (!reg) reg = nvic_.registers().find(offset & ~3u);
  log_.guest_error(name(), std::to_string(size) + "-byte " + access + " of word-only " +
                               (reg ? reg->name() : "register at " + hex(kBase + offset)));
}

bool Scs::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  if (offset == SysTick::kCsr && size == 4) {  // the collection's word read, looked up once
    value = regs_.read_word(*syst_csr_, now);
    return true;
  }
  warn_sub_word(offset, size, "read");
  if (RegisterCollection* regs = collection_for(offset)) return regs->read(offset, size, now, value);
  unknown(offset, false);
  value = 0;
  return true;
}

bool Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  warn_sub_word(offset, size, "write");
  if (RegisterCollection* regs = collection_for(offset)) return regs->write(offset, size, value, now);
  unknown(offset, true);
  return true;
}

void Scs::write_icsr(std::uint32_t bits) {
  if ((bits & kPendSvSet) && (bits & kPendSvClr)) log_.guest_error(name(), "ICSR write sets PENDSVSET and PENDSVCLR");
  if ((bits & kPendStSet) && (bits & kPendStClr)) log_.guest_error(name(), "ICSR write sets PENDSTSET and PENDSTCLR");
  if (bits & kPendSvClr) nvic_.clear_pending(kExcPendSv);
  else if (bits & kPendSvSet) nvic_.pend(kExcPendSv);
  if (bits & kPendStClr) nvic_.clear_pending(kExcSysTick);
  else if (bits & kPendStSet) nvic_.pend(kExcSysTick);
  if ((bits & kNmiPendSet) && link_.pend_nmi) link_.pend_nmi();
}

std::uint32_t Scs::read_icsr() const {
  const std::uint32_t active = link_.active_exception ? link_.active_exception() : 0;
  const unsigned count = link_.active_count ? link_.active_count() : 0;
  std::uint32_t v = active & 0x1FF;
  if (count <= 1) v |= kRetToBase;
  if (const auto next = nvic_.next_pending()) v |= (next->exception & 0x1FF) << 12;
  if (nvic_.any_irq_pending()) v |= kIsrPending;
  if (nvic_.pending(kExcPendSv)) v |= kPendSvSet;
  if (nvic_.pending(kExcSysTick)) v |= kPendStSet;
  if (link_.nmi_pending && link_.nmi_pending()) v |= kNmiPendSet;
  return v;
}

// VTOR keeps what was written (bits 9:0 are reserved, the collection logs them); a table outside
// flash and SRAM is kept too, as the chip keeps it: the next vector fetch faults.
void Scs::check_vtor() {
  const std::uint32_t table = vtor();
  constexpr std::uint32_t kFlashEnd = 0x4'0000;
  const bool in_flash = table < kFlashEnd;
  const bool in_sram = table >= chip::kSramBase && table - chip::kSramBase < chip::kSramSize;
  if (!in_flash && !in_sram)
    log_.guest_error(name(), "VTOR " + hex(table) + " names a vector table outside flash and SRAM");
}

void Scs::write_aircr(std::uint32_t value, std::uint32_t lanes) {
  if (lanes != 0xFFFF'FFFF || (value >> 16) != kAircrKey) {
    log_.guest_error(name(), "AIRCR write " + hex(value) + " without the 0x05FA key: ignored");
    return;
  }
  nvic_.set_prigroup((value >> 8) & 7);
  if (value & 3) log_.guest_error(name(), "AIRCR.VECTRESET/VECTCLRACTIVE outside debug: ignored");
  if ((value & (1u << 2)) && link_.request_system_reset) link_.request_system_reset();
}

void Scs::cpacr_written() {
  const std::uint32_t v = cpacr();
  if (((v >> 20) & 3) != ((v >> 22) & 3))
    log_.guest_error(name(), "CPACR " + hex(v) + ": CP11 access differs from CP10");
  if (link_.fpu_access_changed) link_.fpu_access_changed();
}

void Scs::unknown(std::uint32_t offset, bool is_write) {
  log_.unimplemented(name(), std::string(is_write ? "write to " : "read of ") + "register at " +
                                 hex(kBase + offset) + " (reads 0, writes ignored)");
}

}  // namespace boardsim

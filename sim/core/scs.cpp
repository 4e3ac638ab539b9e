#include "core/scs.h"
#include "bus/hex.h"

#include <sstream>

namespace boardsim {
namespace {

constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0;
constexpr std::uint32_t kCpuidReg = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C;
constexpr std::uint32_t kScr = 0xD10, kCcr = 0xD14, kShpr = 0xD18, kShprEnd = 0xD24;
constexpr std::uint32_t kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30;
constexpr std::uint32_t kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C, kCpacr = 0xD88;
constexpr std::uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98;
constexpr std::uint32_t kMpuRbar = 0xD9C, kMpuEnd = 0xDBC, kDemcr = 0xDFC;
constexpr std::uint32_t kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C;
constexpr std::uint32_t kMvfr0 = 0xF40, kMvfr1 = 0xF44;

constexpr std::uint32_t kIctrValue = 4;  // (4 + 1) * 32 interrupt lines cover IRQs 0-138
constexpr std::uint32_t kMvfr0Value = 0x1011'0021;  // single precision, 16 double registers
constexpr std::uint32_t kMvfr1Value = 0x1100'0011;
constexpr std::uint32_t kMpuTypeValue = 0x0000'0800;  // 8 regions, unified
constexpr std::uint32_t kAircrKey = 0x05FA, kAircrReadKey = 0xFA05;
constexpr std::uint32_t kCcrReset = 0x0000'0200, kCcrWritable = 0x0000'031B;
constexpr std::uint32_t kFpccrReset = 0xC000'0000, kFpccrWritable = 0xC000'017B;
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
constexpr std::uint32_t kCpacrFields = 0x00F0'0000;


std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t lanes, std::uint32_t writable) {
  const std::uint32_t m = lanes & writable;
  return (old & ~m) | (value & m);
}

std::uint32_t lanes_for(std::uint32_t offset, unsigned size) {
  const std::uint32_t bytes = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
  return bytes << (8 * (offset & 3));
}

// ICSR
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27;
constexpr std::uint32_t kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPending = 1u << 22;
constexpr std::uint32_t kRetToBase = 1u << 11;
// DEMCR bits a system reset keeps: TRCENA and the vector catches.
constexpr std::uint32_t kDemcrKept = 0x0100'07F1, kDemcrWritable = 0x010F'07F1;

}  // namespace

Scs::Scs(SimLog& log)
    : log_(log), regs_("scs", log), nvic_(log), systick_([this] { nvic_.pend(kExcSysTick); }) {
  declare_systick();
  nvic_.set_change_listener([this](bool pended) {
    if (link_.exception_changed) link_.exception_changed(pended);
  });
  reset();
}

// SysTick's registers; the counter (core/systick.h) keeps the state that moves with time, the
// declarations what a write stores (CSR's control bits, RELOAD).
void Scs::declare_systick() {
  const auto written = [this](std::uint32_t offset) {
    return [this, offset](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { systick_written(offset, now); };
  };
  regs_.define(SysTick::kCsr, "SYST_CSR", 0)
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
  regs_.reset();
  nvic_.reset();
  systick_.reset();
  demcr_ &= kDemcrKept;
  actlr_ = scr_ = vtor_ = 0;
  shcsr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = cpacr_ = fpcar_ = fpdscr_ = 0;
  mpu_ctrl_ = mpu_rnr_ = 0;
  ccr_ = kCcrReset;
  fpccr_ = kFpccrReset;
  mpu_rbar_.fill(0);
  mpu_rasr_.fill(0);
}

bool Scs::fpu_accessible() const {
  const std::uint32_t cp10 = (cpacr_ >> 20) & 3;
  return cp10 == 1 || cp10 == 3;
}

bool Scs::fault_enabled(std::uint32_t exception) const {
  switch (exception) {
    case kExcMemManage: return shcsr_ & (1u << 16);
    case kExcBusFault: return shcsr_ & (1u << 17);
    case kExcUsageFault: return shcsr_ & (1u << 18);
    default: return false;
  }
}

void Scs::set_handler_active(std::uint32_t exception, bool active) {
  if (active) nvic_.activate(exception);
  else nvic_.deactivate(exception);
}

std::uint32_t Scs::shcsr() const {
  std::uint32_t v = shcsr_ & kShcsrEnables;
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
  shcsr_ = merge(shcsr_, value, lanes, kShcsrEnables);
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
  fpccr_ |= 1u;  // LSPACT
  fpcar_ = frame_address & ~7u;
}

void Scs::clear_lazy_fp() { fpccr_ &= ~1u; }

std::uint32_t Scs::aircr() const { return kAircrReadKey << 16 | nvic_.prigroup() << 8; }

bool Scs::byte_accessible(std::uint32_t offset) const {
  return (offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd) ||
         (offset >= kCfsr && offset < kCfsr + 4);
}

// The SCS carries out a narrower access to a word-only register on the bytes it covers, as the
// collection does for every register; it is logged, since the architecture makes it unpredictable.
void Scs::warn_sub_word(std::uint32_t offset, unsigned size, const char* access) {
  if (size == 4 || byte_accessible(offset)) return;
  const Register* reg = regs_.find(offset & ~3u);
  log_.guest_error(name(), std::to_string(size) + "-byte " + access + " of word-only " +
                               (reg ? reg->name() : "register at " + hex(kBase + offset)));
}

bool Scs::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  warn_sub_word(offset, size, "read");
  if (regs_.find(offset & ~3u)) return regs_.read(offset, size, now, value);
  const std::uint32_t shift = 8 * (offset & 3);
  const std::uint32_t word = read_word(offset & ~3u, now);
  value = size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
  return true;
}

bool Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  warn_sub_word(offset, size, "write");
  if (regs_.find(offset & ~3u)) return regs_.write(offset, size, value, now);
  const std::uint32_t shift = 8 * (offset & 3);
  write_word(offset & ~3u, size >= 4 ? value : value << shift, lanes_for(offset, size), now);
  return true;
}

std::uint32_t Scs::read_word(std::uint32_t offset, Picos) {
  std::uint32_t nvic_value = 0;
  if (nvic_.read(offset, nvic_value)) return nvic_value;
  if (offset >= kShpr && offset < kShprEnd) {
    const unsigned first = 4 + (offset - kShpr);
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(nvic_.priority_byte(first + b)) << (8 * b);
    return v;
  }
  if (offset >= kMpuRbar && offset < kMpuEnd) {
    const bool rasr = ((offset - kMpuRbar) / 4) % 2 == 1;
    const unsigned region = mpu_rnr_ & 7;
    return rasr ? mpu_rasr_[region] : (mpu_rbar_[region] | region);
  }
  switch (offset) {
    case kIctr: return kIctrValue;
    case kActlr: return actlr_;
    case kCpuidReg: return kCpuid;
    case kIcsr: return read_icsr();
    case kDemcr: return demcr_;
    case kVtor: return vtor_;
    case kAircr: return aircr();
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: return shcsr();
    case kCfsr: return cfsr_;
    case kHfsr: return hfsr_;
    case kDfsr: return dfsr_;
    case kMmfar: return mmfar_;
    case kBfar: return bfar_;
    case kAfsr: return 0;
    case kCpacr: return cpacr_;
    case kMpuType: return kMpuTypeValue;
    case kMpuCtrl: return mpu_ctrl_;
    case kMpuRnr: return mpu_rnr_;
    case kStir: return 0;
    case kFpccr: return fpccr_;
    case kFpcar: return fpcar_;
    case kFpdscr: return fpdscr_;
    case kMvfr0: return kMvfr0Value;
    case kMvfr1: return kMvfr1Value;
    default: unknown(offset, false); return 0;
  }
}

void Scs::write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos) {
  if (nvic_.write(offset, value, lanes)) return;
  if (offset >= kShpr && offset < kShprEnd) {
    const unsigned i = offset - kShpr;
    for (unsigned b = 0; b < 4; ++b) {
      if (!(lanes & (0xFFu << (8 * b)))) continue;
      const unsigned exception = 4 + i + b;
      const bool implemented = exception <= 6 || exception == 11 || exception == 12 || exception >= 14;
      if (implemented) nvic_.set_priority_byte(exception, static_cast<std::uint8_t>(value >> (8 * b)));
    }
    return;
  }
  if (offset >= kMpuRbar && offset < kMpuEnd) {
    const bool rasr = ((offset - kMpuRbar) / 4) % 2 == 1;
    if (rasr) {
      mpu_rasr_[mpu_rnr_ & 7] = merge(mpu_rasr_[mpu_rnr_ & 7], value, lanes, ~0u);
    } else {
      if (value & lanes & 0x10) mpu_rnr_ = value & 7;  // VALID selects the region
      mpu_rbar_[mpu_rnr_ & 7] = merge(mpu_rbar_[mpu_rnr_ & 7], value, lanes, 0xFFFF'FFE0);
    }
    return;
  }
  switch (offset) {
    case kIctr: case kCpuidReg: case kMpuType: case kMvfr0: case kMvfr1:
      read_only(offset);
      return;
    case kActlr: actlr_ = merge(actlr_, value, lanes, 0x307); return;
    case kIcsr: write_icsr(value & lanes); return;
    case kVtor: write_vtor(value, lanes); return;
    case kDemcr: demcr_ = merge(demcr_, value, lanes, kDemcrWritable); return;
    case kAircr: write_aircr(value, lanes); return;
    case kScr: {
      const std::uint32_t before = scr_;
      scr_ = merge(scr_, value, lanes, 0x16);
      if ((scr_ & ~before) & (1u << 2)) log_.unimplemented(name(), "SCR.SLEEPDEEP: deep sleep is modelled as sleep (run-mode clocks, DSLPCLKCFG not applied)");
      return;
    }
    case kCcr: write_ccr(value, lanes); return;
    case kShcsr: write_shcsr(value, lanes); return;
    case kCfsr: cfsr_ &= ~(value & lanes); return;
    case kHfsr: hfsr_ &= ~(value & lanes); return;
    case kDfsr: dfsr_ &= ~(value & lanes); return;
    case kMmfar: mmfar_ = merge(mmfar_, value, lanes, ~0u); return;
    case kBfar: bfar_ = merge(bfar_, value, lanes, ~0u); return;
    case kAfsr: return;
    case kCpacr: write_cpacr(value, lanes); return;
    case kMpuCtrl:
      mpu_ctrl_ = merge(mpu_ctrl_, value, lanes, 7);
      if (mpu_ctrl_ & 1) log_.unimplemented(name(), "MPU enabled: regions are not enforced");
      return;
    case kMpuRnr: mpu_rnr_ = merge(mpu_rnr_, value, lanes, 0xFF) & 7; return;
    case kStir: nvic_.software_trigger(value & lanes); return;
    case kFpccr: fpccr_ = merge(fpccr_, value, lanes, kFpccrWritable); return;
    case kFpcar: fpcar_ = merge(fpcar_, value, lanes, 0xFFFF'FFF8); return;
    case kFpdscr: fpdscr_ = merge(fpdscr_, value, lanes, 0x07C0'0000); return;
    default: unknown(offset, true); return;
  }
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

void Scs::write_vtor(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t requested = merge(vtor_, value, lanes, ~0u);
  vtor_ = requested & 0xFFFF'FC00;
  if (requested & 0x3FF)
    log_.guest_error(name(), "VTOR write " + hex(requested) + " sets reserved bits 9:0 (table at " + hex(vtor_) + ")");
  constexpr std::uint32_t kFlashEnd = 0x4'0000;
  const bool in_flash = vtor_ < kFlashEnd;
  const bool in_sram = vtor_ >= chip::kSramBase && vtor_ - chip::kSramBase < chip::kSramSize;
  if (!in_flash && !in_sram)
    log_.guest_error(name(), "VTOR " + hex(vtor_) + " names a vector table outside flash and SRAM");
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

void Scs::write_ccr(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t before = ccr_;
  ccr_ = merge(ccr_, value, lanes, kCcrWritable);
  if (ccr_ != before && link_.ccr_changed) link_.ccr_changed();
}

void Scs::write_cpacr(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t v = value & lanes;
  if (v & ~kCpacrFields) log_.guest_error(name(), "CPACR write " + hex(value) + " sets reserved bits");
  cpacr_ = merge(cpacr_, value, lanes, kCpacrFields);
  if (((cpacr_ >> 20) & 3) != ((cpacr_ >> 22) & 3))
    log_.guest_error(name(), "CPACR " + hex(cpacr_) + ": CP11 access differs from CP10");
  if (link_.fpu_access_changed) link_.fpu_access_changed();
}

// In the register collection's wording, with the architecture's register names.
void Scs::read_only(std::uint32_t offset) {
  const char* reg = offset == kIctr        ? "ICTR"
                    : offset == kCpuidReg  ? "CPUID"
                    : offset == kMpuType   ? "MPU_TYPE"
                    : offset == kMvfr0     ? "MVFR0"
                    : offset == kMvfr1     ? "MVFR1"
                                           : nullptr;
  log_.guest_error(name(), reg ? std::string("write to read-only ") + reg + " ignored"
                               : "write to read-only register at " + hex(kBase + offset) + " ignored");
}

void Scs::unknown(std::uint32_t offset, bool is_write) {
  log_.unimplemented(name(), std::string(is_write ? "write to " : "read of ") + "register at " +
                                 hex(kBase + offset) + " (reads 0, writes ignored)");
}

}  // namespace boardsim

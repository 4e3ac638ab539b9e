#include "core/scs.h"
#include "bus/hex.h"

#include <sstream>

namespace boardsim {
namespace {

constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kStCsr = 0x010, kStRvr = 0x014, kStCvr = 0x018, kStCalib = 0x01C;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kNvicBankSize = 0x40;  // 16 words per bank in the architecture
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0;
constexpr std::uint32_t kCpuidReg = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C;
constexpr std::uint32_t kScr = 0xD10, kCcr = 0xD14, kShpr = 0xD18, kShprEnd = 0xD24;
constexpr std::uint32_t kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30;
constexpr std::uint32_t kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C, kCpacr = 0xD88;
constexpr std::uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98;
constexpr std::uint32_t kMpuRbar = 0xD9C, kMpuEnd = 0xDBC;
constexpr std::uint32_t kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C;
constexpr std::uint32_t kMvfr0 = 0xF40, kMvfr1 = 0xF44;

constexpr std::uint32_t kIctrValue = 4;  // (4 + 1) * 32 interrupt lines cover IRQs 0-138
constexpr std::uint32_t kMvfr0Value = 0x1011'0021;  // single precision, 16 double registers
constexpr std::uint32_t kMvfr1Value = 0x1100'0011;
constexpr std::uint32_t kMpuTypeValue = 0x0000'0800;  // 8 regions, unified
constexpr std::uint32_t kAircrKey = 0x05FA, kAircrReadKey = 0xFA05;
constexpr std::uint32_t kCcrReset = 0x0000'0200, kCcrWritable = 0x0000'031B;
constexpr std::uint32_t kFpccrReset = 0xC000'0000, kFpccrWritable = 0xC000'017B;
constexpr std::uint32_t kShcsrWritable = 0x0007'FD8B;
constexpr std::uint32_t kCpacrFields = 0x00F0'0000;


std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t lanes, std::uint32_t writable) {
  const std::uint32_t m = lanes & writable;
  return (old & ~m) | (value & m);
}

std::uint32_t lanes_for(std::uint32_t offset, unsigned size) {
  const std::uint32_t bytes = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
  return bytes << (8 * (offset & 3));
}

// Priority registers keep the 3 implemented bits of each byte.
constexpr std::uint8_t kPriorityMask = 0xE0;

}  // namespace

Scs::Scs(SimLog& log) : log_(log) { reset(); }

void Scs::reset() {
  actlr_ = st_csr_ = st_rvr_ = scr_ = prigroup_ = vtor_ = 0;
  shcsr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = cpacr_ = fpcar_ = fpdscr_ = 0;
  mpu_ctrl_ = mpu_rnr_ = 0;
  ccr_ = kCcrReset;
  fpccr_ = kFpccrReset;
  mpu_rbar_.fill(0);
  mpu_rasr_.fill(0);
  iser_.fill(0);
  ispr_.fill(0);
  ipr_.fill(0);
  shpr_.fill(0);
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

std::uint32_t Scs::priority(std::uint32_t exception) const {
  if (exception < 4 || exception > 15) return 0;
  return shpr_[exception - 4];
}

void Scs::set_handler_active(std::uint32_t exception, bool active) {
  std::uint32_t bit = 0;
  switch (exception) {
    case kExcMemManage: bit = 1u << 0; break;
    case kExcBusFault: bit = 1u << 1; break;
    case kExcUsageFault: bit = 1u << 3; break;
    case kExcSvCall: bit = 1u << 7; break;
    default: return;
  }
  shcsr_ = active ? shcsr_ | bit : shcsr_ & ~bit;
}

void Scs::set_lazy_fp_frame(std::uint32_t frame_address) {
  fpccr_ |= 1u;  // LSPACT
  fpcar_ = frame_address & ~7u;
}

void Scs::clear_lazy_fp() { fpccr_ &= ~1u; }

std::uint32_t Scs::aircr() const { return kAircrReadKey << 16 | prigroup_ << 8; }

bool Scs::byte_accessible(std::uint32_t offset) const {
  return (offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd) ||
         (offset >= kCfsr && offset < kCfsr + 4);
}

bool Scs::read(std::uint32_t offset, unsigned size, Picos, std::uint32_t& value) {
  if (size != 4 && !byte_accessible(offset))
    log_.guest_error(name(), std::to_string(size) + "-byte read of word-only register at " + hex(kBase + offset));
  const std::uint32_t shift = 8 * (offset & 3);
  const std::uint32_t word = read_word(offset & ~3u);
  value = size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
  return true;
}

bool Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos) {
  if (size != 4 && !byte_accessible(offset))
    log_.guest_error(name(), std::to_string(size) + "-byte write of word-only register at " + hex(kBase + offset));
  const std::uint32_t shift = 8 * (offset & 3);
  write_word(offset & ~3u, size >= 4 ? value : value << shift, lanes_for(offset, size));
  return true;
}

std::uint32_t Scs::read_word(std::uint32_t offset) {
  if (offset >= kIser && offset < kIabr + kNvicBankSize) {
    const unsigned index = (offset & (kNvicBankSize - 1)) / 4;
    if (index >= kNvicWords) return 0;
    const std::uint32_t bank = offset & ~(kNvicBankSize - 1);
    if (bank == kIser || bank == kIcer) return iser_[index];
    if (bank == kIspr || bank == kIcpr) return ispr_[index];
    return 0;  // IABR: no interrupt is ever active
  }
  if (offset >= kIpr && offset < kIprEnd) {
    const unsigned i = offset - kIpr;
    if (i >= kNvicPriorityBytes) return 0;
    return ipr_[i] | ipr_[i + 1] << 8 | ipr_[i + 2] << 16 | static_cast<std::uint32_t>(ipr_[i + 3]) << 24;
  }
  if (offset >= kShpr && offset < kShprEnd) {
    const unsigned i = offset - kShpr;
    return shpr_[i] | shpr_[i + 1] << 8 | shpr_[i + 2] << 16 | static_cast<std::uint32_t>(shpr_[i + 3]) << 24;
  }
  if (offset >= kMpuRbar && offset < kMpuEnd) {
    const bool rasr = ((offset - kMpuRbar) / 4) % 2 == 1;
    const unsigned region = mpu_rnr_ & 7;
    return rasr ? mpu_rasr_[region] : (mpu_rbar_[region] | region);
  }
  switch (offset) {
    case kIctr: return kIctrValue;
    case kActlr: return actlr_;
    case kStCsr: {
      const std::uint32_t v = st_csr_;
      st_csr_ &= ~(1u << 16);  // COUNTFLAG clears on read
      return v;
    }
    case kStRvr: return st_rvr_;
    case kStCvr: return 0;  // SysTick never counts
    case kStCalib: return 0;
    case kCpuidReg: return kCpuid;
    case kIcsr: {
      const std::uint32_t active = link_.active_exception ? link_.active_exception() : 0;
      const unsigned count = link_.active_count ? link_.active_count() : 0;
      return (active & 0x1FF) | (count <= 1 ? 1u << 11 : 0);
    }
    case kVtor: return vtor_;
    case kAircr: return aircr();
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: return shcsr_;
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

bool Scs::write_nvic(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (offset >= kIser && offset < kIabr + kNvicBankSize) {
    const unsigned index = (offset & (kNvicBankSize - 1)) / 4;
    const std::uint32_t bank = offset & ~(kNvicBankSize - 1);
    const std::uint32_t bits = value & lanes;
    if (bank == kIabr) {
      read_only(offset);
    } else if (index < kNvicWords) {
      const unsigned first_irq = index * 32;
      if (bank == kIser && (bits & ~iser_[index])) {
        log_.unimplemented(name(), "interrupt delivery: IRQ enable " + hex(bits & ~iser_[index]) +
                                       " in ISER" + std::to_string(index) + " (IRQs from " +
                                       std::to_string(first_irq) + ")");
      }
      if (bank == kIser) iser_[index] |= bits;
      if (bank == kIcer) iser_[index] &= ~bits;
      if (bank == kIspr && bits) {
        log_.unimplemented(name(), "interrupt delivery: IRQ pend " + hex(bits) + " in ISPR" + std::to_string(index));
        ispr_[index] |= bits;
      }
      if (bank == kIcpr) ispr_[index] &= ~bits;
    }
    return true;
  }
  if (offset >= kIpr && offset < kIprEnd) {
    const unsigned i = offset - kIpr;
    for (unsigned b = 0; b < 4 && i + b < kNvicPriorityBytes; ++b)
      if (lanes & (0xFFu << (8 * b))) ipr_[i + b] = static_cast<std::uint8_t>((value >> (8 * b)) & kPriorityMask);
    return true;
  }
  return false;
}

void Scs::write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (write_nvic(offset, value, lanes)) return;
  if (offset >= kShpr && offset < kShprEnd) {
    const unsigned i = offset - kShpr;
    for (unsigned b = 0; b < 4; ++b) {
      if (!(lanes & (0xFFu << (8 * b)))) continue;
      const unsigned exception = 4 + i + b;
      const bool implemented = exception <= 6 || exception == 11 || exception == 12 || exception >= 14;
      if (implemented) shpr_[i + b] = static_cast<std::uint8_t>((value >> (8 * b)) & kPriorityMask);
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
    case kIctr: case kStCalib: case kCpuidReg: case kMpuType: case kMvfr0: case kMvfr1:
      read_only(offset);
      return;
    case kActlr: actlr_ = merge(actlr_, value, lanes, 0x307); return;
    case kStCsr: write_systick_csr(value, lanes); return;
    case kStRvr: st_rvr_ = merge(st_rvr_, value, lanes, 0x00FF'FFFF); return;
    case kStCvr: st_csr_ &= ~(1u << 16); return;  // any write clears the counter and COUNTFLAG
    case kIcsr: write_icsr(value & lanes); return;
    case kVtor: vtor_ = merge(vtor_, value, lanes, 0xFFFF'FC00); return;
    case kAircr: write_aircr(value, lanes); return;
    case kScr:
      scr_ = merge(scr_, value, lanes, 0x16);
      if (scr_) log_.unimplemented(name(), "sleep modes (SCR " + hex(scr_) + ")");
      return;
    case kCcr: write_ccr(value, lanes); return;
    case kShcsr: {
      const std::uint32_t before = shcsr_;
      shcsr_ = merge(shcsr_, value, lanes, kShcsrWritable);
      if ((shcsr_ ^ before) & 0x0000'FD8B)
        log_.guest_error(name(), "SHCSR write changes active/pending bits (" + hex(shcsr_) + ")");
      return;
    }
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
    case kStir: log_.unimplemented(name(), "STIR: software-triggered IRQ " + std::to_string(value & 0x1FF)); return;
    case kFpccr: fpccr_ = merge(fpccr_, value, lanes, kFpccrWritable); return;
    case kFpcar: fpcar_ = merge(fpcar_, value, lanes, 0xFFFF'FFF8); return;
    case kFpdscr: fpdscr_ = merge(fpdscr_, value, lanes, 0x07C0'0000); return;
    default: unknown(offset, true); return;
  }
}

void Scs::write_icsr(std::uint32_t bits) {
  if (bits & (1u << 31)) {
    if (link_.pend_nmi) link_.pend_nmi();
  }
  if (bits & (1u << 28)) log_.unimplemented(name(), "ICSR.PENDSVSET: PendSV is not delivered");
  if (bits & (1u << 26)) log_.unimplemented(name(), "ICSR.PENDSTSET: SysTick exception is not delivered");
}

void Scs::write_aircr(std::uint32_t value, std::uint32_t lanes) {
  if (lanes != 0xFFFF'FFFF || (value >> 16) != kAircrKey) {
    log_.guest_error(name(), "AIRCR write " + hex(value) + " without the 0x05FA key: ignored");
    return;
  }
  prigroup_ = (value >> 8) & 7;
  if (value & 3) log_.guest_error(name(), "AIRCR.VECTRESET/VECTCLRACTIVE outside debug: ignored");
  if ((value & (1u << 2)) && link_.request_system_reset) link_.request_system_reset();
}

void Scs::write_ccr(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t before = ccr_;
  ccr_ = merge(ccr_, value, lanes, kCcrWritable);
  const std::uint32_t set = ccr_ & ~before;
  if (set & (1u << 3)) log_.unimplemented(name(), "CCR.UNALIGN_TRP: unaligned accesses do not trap");
  if (set & (1u << 8)) log_.unimplemented(name(), "CCR.BFHFNMIGN: bus faults are not ignored at priority -1");
  if (set & 3) log_.unimplemented(name(), "CCR.USERSETMPEND/NONBASETHRDENA have no effect");
}

void Scs::write_cpacr(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t v = value & lanes;
  if (v & ~kCpacrFields) log_.guest_error(name(), "CPACR write " + hex(value) + " sets reserved bits");
  cpacr_ = merge(cpacr_, value, lanes, kCpacrFields);
  if (((cpacr_ >> 20) & 3) != ((cpacr_ >> 22) & 3))
    log_.guest_error(name(), "CPACR " + hex(cpacr_) + ": CP11 access differs from CP10");
  if (link_.fpu_access_changed) link_.fpu_access_changed();
}

void Scs::write_systick_csr(std::uint32_t value, std::uint32_t lanes) {
  st_csr_ = merge(st_csr_, value, lanes, 7);
  if (st_csr_ & 1) log_.unimplemented(name(), "SysTick enabled: the counter does not run");
  if (st_csr_ & 2) log_.unimplemented(name(), "SysTick interrupt is not delivered");
}

void Scs::read_only(std::uint32_t offset) {
  log_.guest_error(name(), "write to read-only register at " + hex(kBase + offset));
}

void Scs::unknown(std::uint32_t offset, bool is_write) {
  log_.unimplemented(name(), std::string(is_write ? "write to " : "read of ") + "register at " +
                                 hex(kBase + offset) + " (reads 0, writes ignored)");
}

}  // namespace boardsim

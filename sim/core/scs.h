// System control space of the Cortex-M4 core, 0xE000E000-0xE000EFFF (offsets relative to that).
//
// Every register is declared once on a register collection ("scs"; the NVIC's banks and STIR on
// the NVIC's own, "nvic"): reset value, fields and their access, read and write callbacks where
// the register has behaviour. Reserved bits, read-only registers, W1C bits, unmodelled fields and
// registers (logged once) and reset() come from the declarations, in the collection's wording.
//
// Models: ICTR, ACTLR (DISDEFWBUF; the other bits stored only), SysTick (core/systick.h), the NVIC
// banks and STIR (core/nvic.h, which also holds the exception state and SHPR's priority bytes),
// CPUID, ICSR (NMIPENDSET, PENDSVSET/CLR, PENDSTSET/CLR, VECTPENDING, ISRPENDING, RETTOBASE,
// VECTACTIVE), VTOR (the core fetches vectors from the table it names; bits 9:0 are reserved on
// this chip), AIRCR (key checked on the whole word; PRIGROUP; SYSRESETREQ asks the board for a
// system reset), SCR (SLEEPONEXIT, SEVONPEND; SLEEPDEEP sleeps as SLEEP does), CCR, SHPR1-3,
// SHCSR (enables; the active and pending bits are the exceptions' state, and writing them changes
// it), CFSR/HFSR/DFSR (W1C), MMFAR, BFAR, AFSR (reads 0), CPACR, DEMCR (TRCENA; the monitor and
// vector-catch bits stored only; TRCENA and the vector catches kept across a system reset), MPU
// registers (storage only), FPCCR, FPCAR, FPDSCR, MVFR0/1.
// What the architecture makes different here: SHPR, NVIC priority and CFSR accept byte and
// halfword accesses; other registers are word registers, and a narrower access is logged as a
// guest error and still carried out on the addressed bytes. Unprivileged access is refused by
// the core before it reaches this block (Cpu::ppb_access_allowed).
// CCR's traps (UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN) are the core's (cpu.h); a CCR write tells it.
// Does not model: enforcing the MPU, the CPUID feature block and the halting-debug registers
// (DHCSR, DCRSR, DCRDR: the debugger port is the GDB stub); they read 0, the first access logged.
// Guest errors besides the collection's: a wrong AIRCR key, CP10 and CP11 access fields that
// differ, VECTRESET/VECTCLRACTIVE, a VTOR naming a table outside flash and SRAM, PENDSVSET with
// PENDSVCLR (or PENDSTSET with PENDSTCLR).
// Offsets with no register read 0 and ignore writes, logged as unimplemented (this block has
// implementation-defined space). No access to this block faults.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "bus/irq_line.h"
#include "bus/memory_bus.h"
#include "bus/peripheral.h"
#include "bus/register_collection.h"
#include "core/nvic.h"
#include "core/systick.h"

namespace boardsim {

// Exception numbers of the core.
enum ExceptionNumber : std::uint32_t {
  kExcReset = 1,
  kExcNmi = 2,
  kExcHardFault = 3,
  kExcMemManage = 4,
  kExcBusFault = 5,
  kExcUsageFault = 6,
  kExcSvCall = 11,
  kExcDebugMonitor = 12,
  kExcPendSv = 14,
  kExcSysTick = 15,
};

// The name of a fault exception; `other` for any other exception number, worded by the caller.
constexpr const char* fault_exception_name(std::uint32_t exception, const char* other) {
  switch (exception) {
    case kExcHardFault: return "HardFault";
    case kExcMemManage: return "MemManage";
    case kExcBusFault: return "BusFault";
    case kExcUsageFault: return "UsageFault";
    default: return other;
  }
}

// Fault status bits, as in CFSR and HFSR.
namespace fault_bits {
inline constexpr std::uint32_t kIaccViol = 1u << 0;
inline constexpr std::uint32_t kDaccViol = 1u << 1;
inline constexpr std::uint32_t kMmarValid = 1u << 7;
inline constexpr std::uint32_t kIbusErr = 1u << 8;
inline constexpr std::uint32_t kPreciseErr = 1u << 9;
inline constexpr std::uint32_t kImpreciseErr = 1u << 10;
inline constexpr std::uint32_t kUnstkErr = 1u << 11;
inline constexpr std::uint32_t kStkErr = 1u << 12;
inline constexpr std::uint32_t kBfarValid = 1u << 15;
inline constexpr std::uint32_t kUndefInstr = 1u << 16;
inline constexpr std::uint32_t kInvState = 1u << 17;
inline constexpr std::uint32_t kInvPc = 1u << 18;
inline constexpr std::uint32_t kNoCp = 1u << 19;
inline constexpr std::uint32_t kUnaligned = 1u << 24;
inline constexpr std::uint32_t kDivByZero = 1u << 25;
// HFSR
inline constexpr std::uint32_t kVectTbl = 1u << 1;
inline constexpr std::uint32_t kForced = 1u << 30;
inline constexpr std::uint32_t kDebugEvt = 1u << 31;
}  // namespace fault_bits

class Scs : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = bus_region::kScsBase;
  static constexpr std::uint32_t kCpuid = 0x410F'C241;

  // What the SCS reads from, or asks of, the core. Unset members are treated as "nothing".
  struct CoreLink {
    std::function<std::uint32_t()> active_exception;  // ICSR.VECTACTIVE (0 in thread mode)
    std::function<unsigned()> active_count;           // how many exceptions are active (RETTOBASE)
    std::function<void()> request_system_reset;       // AIRCR.SYSRESETREQ
    std::function<void()> pend_nmi;                   // ICSR.NMIPENDSET
    std::function<void()> fpu_access_changed;         // CPACR written
    std::function<bool()> nmi_pending;                // ICSR.NMIPENDSET read
    std::function<void(bool)> exception_changed;      // an exception pended (true) or enabled
    std::function<void()> systick_changed;            // the counter's next event moved
    std::function<void(std::uint32_t, bool)> set_active;  // SHCSR: an active bit written
    std::function<void()> ccr_changed;                     // CCR written (the traps)
  };

  explicit Scs(SimLog& log);
  void set_core_link(CoreLink link) { link_ = std::move(link); }
  // A system reset (DEMCR's debug bits survive it).
  void reset();

  // The NVIC's inputs, for the board to wire the models' interrupt lines to.
  IrqSink& interrupt_inputs() { return nvic_; }
  Nvic& nvic() { return nvic_; }
  const Nvic& nvic() const { return nvic_; }
  SysTick& systick() { return systick_; }
  std::uint32_t scr() const { return scr_->value(); }
  bool sleep_on_exit() const { return scr() & (1u << 1); }
  bool sev_on_pend() const { return scr() & (1u << 4); }
  std::uint32_t demcr() const { return demcr_->value(); }
  bool trace_enabled() const { return demcr() & (1u << 24); }

  std::string_view name() const override { return "scs"; }
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  bool steady_read(std::uint32_t offset, unsigned size) const override {
    return offset == SysTick::kCsr && size == 4 && systick_.csr_steady();
  }
  Picos next_event() const override { return systick_.next_event(); }
  // For the poll-loop fast-forward of a loop the core has not yet run a pass of: what a read of
  // `offset` would return from `now` on, and until when (exclusive), with no effect; 0 when that
  // is not known (only SYST_CSR with COUNTFLAG clear is).
  Picos steady_value(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) const {
    return offset == SysTick::kCsr && size == 4 ? systick_.steady_csr(now, value) : 0;
  }
  // A register by its name, the NVIC's too (as a read would return it, neither logged nor traced).
  std::optional<std::uint32_t> register_value(std::string_view name, Picos now) override {
    if (auto value = regs_.value_of(name, now)) return value;
    return nvic_.registers().value_of(name, now);
  }
  // The SCS's own declared registers (the NVIC's: nvic().registers()).
  const RegisterCollection& registers() const { return regs_; }

  // State the core's exception logic needs.
  std::uint32_t cpacr() const { return cpacr_->value(); }
  bool fpu_accessible() const;  // CP10 grants privileged access (the firmware runs privileged)
  std::uint32_t ccr() const { return ccr_->value(); }
  bool stack_align() const { return ccr() & (1u << 9); }
  bool div0_trap() const { return ccr() & (1u << 4); }
  bool unalign_trap() const { return ccr() & (1u << 3); }
  bool bus_faults_ignored_at_negative_priority() const { return ccr() & (1u << 8); }  // BFHFNMIGN
  bool precise_store_faults() const { return actlr_->value() & (1u << 1); }  // ACTLR.DISDEFWBUF
  std::uint32_t vtor() const { return vtor_->value(); }
  // Whether a configurable fault (MemManage, BusFault, UsageFault) has its SHCSR enable bit.
  bool fault_enabled(std::uint32_t exception) const;
  // Priority byte of a configurable exception (4-154), as the 3 implemented bits in 7:5.
  std::uint32_t priority(std::uint32_t exception) const { return nvic_.priority_byte(exception); }
  void set_handler_active(std::uint32_t exception, bool active);
  std::uint32_t shcsr() const;  // the enables, and the active and pending state of the exceptions
  std::uint32_t cfsr() const { return cfsr_->value(); }
  std::uint32_t hfsr() const { return hfsr_->value(); }
  std::uint32_t bfar() const { return bfar_->value(); }
  std::uint32_t mmfar() const { return mmfar_->value(); }
  std::uint32_t fpccr() const { return fpccr_->value(); }
  std::uint32_t fpcar() const { return fpcar_->value(); }
  std::uint32_t aircr() const;

  // Fault recording by the core: status bits are sticky until the guest clears them (W1C).
  void record_cfsr(std::uint32_t bits) { cfsr_->set_bits(bits, true); }
  void record_hfsr(std::uint32_t bits) { hfsr_->set_bits(bits, true); }
  void set_bfar(std::uint32_t address) { bfar_->set(address); }
  void set_mmfar(std::uint32_t address) { mmfar_->set(address); }
  void set_lazy_fp_frame(std::uint32_t frame_address);  // FPCCR.LSPACT + FPCAR
  void clear_lazy_fp();

 private:
  void declare_systick();
  void declare_identification();
  void declare_control();
  void declare_priorities();
  void declare_faults();
  void declare_mpu();
  void declare_debug();
  void declare_fpu();
  void systick_written(std::uint32_t offset, Picos now);
  RegisterCollection* collection_for(std::uint32_t offset);
  void warn_sub_word(std::uint32_t offset, unsigned size, const char* access);
  bool byte_accessible(std::uint32_t offset) const;
  void write_icsr(std::uint32_t value);
  void write_shcsr(std::uint32_t value, std::uint32_t lanes);
  void write_aircr(std::uint32_t value, std::uint32_t lanes);
  void check_vtor();
  void cpacr_written();
  std::uint32_t read_icsr() const;
  void unknown(std::uint32_t offset, bool is_write);

  SimLog& log_;
  CoreLink link_;
  RegisterCollection regs_;
  Nvic nvic_;
  SysTick systick_;
  // The registers the core reads often or the model sets (declared in the constructor).
  Register *actlr_ = nullptr, *scr_ = nullptr, *ccr_ = nullptr, *vtor_ = nullptr, *shcsr_ = nullptr;
  Register *cfsr_ = nullptr, *hfsr_ = nullptr, *mmfar_ = nullptr, *bfar_ = nullptr, *cpacr_ = nullptr;
  Register *fpccr_ = nullptr, *fpcar_ = nullptr, *mpu_rnr_ = nullptr, *demcr_ = nullptr;
  // SYST_CSR, which delay loops poll: its word reads skip the collection's lookup.
  const Register* syst_csr_ = nullptr;
  std::array<std::uint32_t, 8> mpu_rbar_{}, mpu_rasr_{};
};

}  // namespace boardsim

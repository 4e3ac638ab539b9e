// The Cortex-M4 core of the board: unicorn 2.1.1 executes the instructions, this class adds what
// unicorn lacks on an M-profile core: the memory map, a cycle clock, the exception model (entry
// and return, priorities and masks, tail-chaining, late arrival, lazy FP stacking, fault
// escalation, lockup; the NVIC and SysTick are in the SCS), sleep, parking on a branch to itself,
// loop acceleration, bit-band aliases, the DWT cycle counter, breakpoints and profiling.
//
// Memory map: flash 256 KiB at 0 (read and execute; a store is a bus fault), SRAM 32 KiB at
// 0x20000000 (painted with kSramPaint at power-on for the stack high-water mark, kept across a
// system reset), the peripheral region 0x40000000-0x400FFFFF and the private peripheral bus
// 0xE0000000-0xE00FFFFF through a MemoryBus (the board), everything else a bus fault.
//
// Clock: every instruction costs the cycles of instruction_timing.h, with one more cycle of
// pipeline refill whenever an instruction is not the sequential successor of the previous one
// (a taken branch); time = cycles * the system-clock period, rebased when the clock changes.
// A peripheral access happens at the time its instruction completes.
//
// Faults (deviations from the chip, on purpose):
//  - A bus error from the peripheral region or the PPB cannot abort the access inside unicorn
//    (stopping there replays the store for ever), so the access completes (a load reads 0, a
//    store is dropped), and the fault is taken before the next instruction, with the faulting
//    instruction's address stacked as the return address. A load's destination register (and a
//    base write-back) therefore already changed when the handler runs.
//  - Stores fault imprecisely on the chip (the stacked PC is some later instruction); here the
//    stacked PC is the store itself, CFSR says IMPRECISERR and BFAR is not valid (precise with
//    ACTLR.DISDEFWBUF=1).
//  - Unmapped or read-only memory is caught before the access, so those faults are exact.
//  - With the FPU state active (CONTROL.FPCA) the extended frame is reserved; with FPCCR.LSPEN
//    (reset) the handler's first FP instruction writes S0-S15/FPSCR there (lazy stacking), and
//    the return restores them when they were written.
//  - A stacking fault takes the derived BusFault (or HardFault) on the unwritten frame; an
//    unstacking fault escalates.
//  - Alignment (cpu_alignment.cpp): an access that must be aligned and is not is a UsageFault
//    (UNALIGNED) before the instruction runs; inside an IT block (where the core cannot stop)
//    it is not checked and the access is made unaligned.
//  - CCR.BFHFNMIGN at priority -1/-2: a precise data bus fault is ignored (a peripheral load
//    reads 0; an unmapped access is skipped, its registers unchanged).
//  - An imprecise (store) fault is asynchronous: an enabled BusFault that cannot preempt waits
//    pending. Escalated to HardFault at priority -1/-2 it locks the core up here (the chip would
//    keep it pending).
//  - Interrupts are taken at instruction boundaries; the run stops at each event that may pend
//    one (cpu_interrupts.cpp); one that arrives during unstacking is taken by pop preemption.
//  - Lockup (a fault at priority -1 or -2) stops the core for good; time still passes.
//  - A stop requested inside an IT block is deferred to the end of the block (unicorn cannot
//    resume in the middle of one); the IT instruction itself is a stop point, and after four
//    deferred instructions in a row (the most a block holds) the core stops wherever it is, so a
//    loop made only of IT blocks, or a branch into the middle of one, cannot hold off a stop. A single step over an IT block runs the
//    whole block.
// Parking: an unconditional branch to itself parks the core; time then passes as if it spun
// (each pass counted as an instruction), which is exactly what stepping would give. NMI unparks.
// WFI/WFE sleep: nothing executes and time goes to the next event that could wake the core.
// Loop acceleration: `subs rN, #1; bne <subs>` (or `bhi`, which leaves a counter of 0 after one
// pass) is fast-forwarded from the code hook, never past the stop time, so cycles, instructions,
// registers and every event match stepping it. So are poll loops (a load, a test, a branch back)
// while the model they read cannot change: after a pass that read the value, or from their first
// pass when the SCS can say what a read returns (SYST_CSR with COUNTFLAG clear); and a SysTick
// delay, that poll on COUNTFLAG counted by `subs rC, #1; bne <poll>`, runs period by period in
// the code hook (each period's flag read made through the bus at its cycle), no engine access.
// Code in SRAM runs at 1 cycle per instruction (plus refills) and cannot be parked, accelerated,
// profiled or stopped at by a breakpoint: those use the decoded flash table.
// Block mode (cpu_blocks.cpp, accelerated mode only): code that runs a while with no peripheral
// access and no instruction needing the per-instruction hook runs without it, each translated
// block charged at its entry from its sums; a peripheral, PPB, bit-band or unmapped access stops
// the engine before its instruction (its software TLB refuses those pages), and so does a block
// that needs the hook or inside which a stop falls, and the per-instruction mode goes on from
// there. Divides and IT blocks whose members cannot be settled from the flags after their block
// keep a code hook each. Every count, time and access is the per-instruction mode's.
// Log ("core"): unmapped accesses, stores to flash, stacking faults, vectors without the Thumb bit
// or unreadable, and lockups are guest errors; ROM accesses (bus faults here) and CPU exceptions
// unicorn raises that the core does not know are unimplemented.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/elf_image.h"
#include "core/coverage.h"
#include "core/instruction_timing.h"
#include "core/memory_operand.h"
#include "bus/memory_bus.h"
#include "bus/peripheral.h"
#include "core/dwt.h"
#include "core/nvic.h"
#include "core/scs.h"

struct uc_struct;

namespace boardsim {

struct CoreRegisters {
  std::array<std::uint32_t, 16> r{};  // r13 = the active SP, r15 = PC
  std::uint32_t xpsr = 0, msp = 0, psp = 0, control = 0, primask = 0, basepri = 0, faultmask = 0;
  std::uint32_t fpscr = 0;
  std::array<std::uint32_t, 32> s{};
};

struct CallProfile {
  struct Figures {
    std::uint64_t count = 0, total = 0, min = 0, max = 0;
    void add(std::uint64_t v);
    double mean() const { return count ? static_cast<double>(total) / static_cast<double>(count) : 0.0; }
  };
  std::uint64_t calls = 0;           // completed calls (entry to return)
  Figures cycles, instructions;      // per completed call
  // From one return to the next entry: what runs outside the function between two calls.
  Figures gap_cycles, gap_instructions;
  std::optional<std::uint64_t> last_return_cycles, last_return_instructions;
};

class Cpu {
 public:
  static constexpr std::uint32_t kFlashSize = ElfImage::kFlashSize;
  static constexpr std::uint32_t kSramBase = chip::kSramBase;
  static constexpr std::uint32_t kSramSize = chip::kSramSize;
  static constexpr std::uint32_t kPeripheralBase = bus_region::kPeripheralBase;
  static constexpr std::uint32_t kPeripheralSize = bus_region::kPeripheralSize;
  static constexpr std::uint32_t kPpbBase = bus_region::kPpbBase;
  static constexpr std::uint32_t kPpbSize = bus_region::kPpbSize;
  static constexpr std::uint32_t kSramPaint = 0xDEAD'BEEF;
  static constexpr unsigned kBranchRefill = 1;
  static constexpr unsigned kExceptionEntryCycles = 12;
  static constexpr unsigned kExceptionReturnCycles = 10;
  static constexpr unsigned kTailChainCycles = 6;

  // Sleeping: after WFI, WFE or a return with SCR.SLEEPONEXIT, until an event wakes the core.
  enum class State { Running, Parked, LockedUp, Sleeping };
  enum class StopReason { TimeReached, Breakpoint, ResetRequested, Debug };
  // Why a run stopped for the debugger (StopReason::Debug; see debug.cpp).
  enum class DebugStop { None, Step, Breakpoint, Watchpoint, FaultEntry, Lockup };
  struct WatchHit {
    std::uint32_t address = 0;  // the first byte of the access
    bool write = false;
  };

  Cpu(const ElfImage& image, MemoryBus& bus, Scs& scs, SimLog& log, bool accelerate = true);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // SRAM painted, then a core reset.
  void power_on();
  // Core reset: registers from the vector table, exception state cleared. Memory is kept.
  void reset();

  // Runs until the time reaches `until` (the first instruction boundary at or after it), or a
  // breakpoint is reached, or the guest asked for a system reset.
  StopReason run_until(Picos until);
  // Held in reset (the board's RESET pin low): time passes to `until` and nothing runs; the core
  // starts from its reset state when it runs again.
  void hold_until(Picos until);

  Picos now() const { return base_time_ + (cycles_ - base_cycles_) * period_; }
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t instructions() const { return instructions_; }
  // The system clock changed: later cycles take the new period.
  void set_clock_hz(std::uint32_t hz);
  std::uint32_t clock_hz() const { return clock_hz_; }
  bool accelerated() const { return accelerate_; }

  void raise_nmi();
  void request_system_reset();
  void fpu_access_changed();

  State state() const { return state_; }
  // How a sleeping core went to sleep (None while it does not sleep).
  enum class SleepKind { None, Wfi, Wfe, OnExit };
  SleepKind sleep_kind() const {
    if (state_ != State::Sleeping) return SleepKind::None;
    if (sleep_on_exit_return_) return SleepKind::OnExit;
    return sleep_for_event_ ? SleepKind::Wfe : SleepKind::Wfi;
  }
  std::uint32_t pc() const { return pc_; }        // next instruction (parking / lockup address)
  std::uint32_t active_exception() const { return active_.empty() ? 0 : active_.back(); }
  unsigned active_count() const { return static_cast<unsigned>(active_.size()); }
  std::uint64_t exceptions_taken() const { return exceptions_taken_; }
  std::uint64_t skipped_passes() const { return skipped_passes_; }  // loop passes fast-forwarded
  std::uint64_t block_stints() const { return block_stints_; }  // times block mode was entered

  // Breakpoints are one-shot: the core stops before executing `address` the first time.
  void add_breakpoint(std::uint32_t address);
  void add_profile(std::uint32_t entry);
  const CallProfile* profile(std::uint32_t entry) const;

  // Debugging (debug.cpp), as the chip's debug unit does it: breakpoints that stay until removed
  // (counted, so two inserts at one address need two removes), data watchpoints that stop after
  // the instruction whose access touched them, single steps, and vector catch (a stop at the
  // first instruction of a fault handler, and at lockup). The run stops with StopReason::Debug;
  // take_debug_stop() says why. Only flash code can hold a breakpoint.
  bool insert_breakpoint(std::uint32_t address);
  bool remove_breakpoint(std::uint32_t address);
  void insert_watchpoint(std::uint32_t address, std::uint32_t length, bool on_read, bool on_write);
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, bool on_read, bool on_write);
  // Before the debugger lets the core go again: a step runs one instruction (a pass of a parked
  // branch counts as one); the instruction at a breakpoint the core stopped at runs.
  void debug_resume(bool step);
  void set_vector_catch(bool on) { vector_catch_ = on; }
  // The debugger went away: its break- and watchpoints and any stop for it go too.
  void clear_debug_points();
  DebugStop take_debug_stop();
  const WatchHit& last_watch_hit() const { return watch_hit_; }
  // Memory as the debugger sees it: flash and SRAM directly, the peripheral region and the PPB
  // through the bus (with the access's side effects), in the widest aligned accesses that fit.
  bool debug_read(std::uint32_t address, std::uint8_t* out, std::size_t length);
  bool debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t length);
  // Flash programming as the flash controller does it: erase whole 1 KiB blocks to 0xFF, program
  // by clearing bits; the new code is decoded afresh (breakpoints stay).
  static constexpr std::uint32_t kFlashBlock = 1024;
  bool erase_flash(std::uint32_t address, std::uint32_t length);
  bool program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t length);
  // xPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL, S0-S31 (32+i), FPSCR, by their names.
  enum class SpecialRegister { Xpsr, Msp, Psp, Primask, Basepri, Faultmask, Control, Fpscr };
  void write_special_register(SpecialRegister which, std::uint32_t value);
  void write_float_register(int s, std::uint32_t value);

  CoreRegisters registers() const;
  void write_register(int reg, std::uint32_t value);  // r0-r15, for tests
  bool read_memory(std::uint32_t address, void* out, std::size_t length) const;  // flash or SRAM
  std::uint32_t read_word(std::uint32_t address) const;  // 0 if unreadable
  // A copy of SRAM as it is now (valid until the next call).
  const std::uint8_t* sram() const {
    uc_mem_read_sram(sram_.get());
    return sram_.get();
  }
  const std::string& lockup_reason() const { return lockup_reason_; }
  // Faults raised since power-on (kept across resets), and the first of them: the exception it was
  // raised as (before any escalation) and the address of the instruction it is reported at.
  // Each fault as it was taken: the status registers right then, the handler it entered (0 for a
  // lockup), and whether that handler returned from it.
  struct FaultRecord {
    std::uint32_t exception = 0;
    std::uint32_t pc = 0;
    std::uint32_t cfsr = 0, hfsr = 0;
    std::optional<std::uint32_t> bfar;
    std::uint32_t handler = 0;    // the exception entered for it (HardFault when escalated)
    std::uint32_t handler_pc = 0;  // its vector
    std::uint64_t cycle = 0;
    std::uint32_t epoch = 0;  // resets since power-on before the fault
    bool locked_up = false;
    bool returned = false;
  };
  // Resets since power-on.
  std::uint32_t epoch() const { return epoch_; }
  static constexpr std::size_t kFaultRecordsKept = 64;
  std::uint64_t faults_raised() const { return faults_raised_; }
  const std::optional<FaultRecord>& first_fault() const { return first_fault_; }
  // The first kFaultRecordsKept faults since power-on (first_fault() is the first of them).
  const std::vector<FaultRecord>& fault_records() const { return fault_records_; }
  // Faults whose handler returned (the run went on).
  std::uint64_t faults_returned() const { return faults_returned_; }
  std::uint64_t sleeps() const { return sleeps_; }
  std::uint64_t sleep_cycles() const { return sleep_cycles_; }
  std::uint64_t tail_chains() const { return tail_chains_; }
  std::uint64_t late_arrivals() const { return late_arrivals_; }
  std::uint64_t pop_preemptions() const { return pop_preemptions_; }  // returns abandoned for a tail-chain
  std::uint64_t bus_faults_ignored() const { return bus_faults_ignored_; }  // CCR.BFHFNMIGN

  // Records executed flash from now on (cpu_coverage.cpp); call before the first run.
  void enable_coverage();
  const ExecutedCode* executed_code() const { return executed_.get(); }

 private:
  enum class Exit {
    None, Time, Attention, Breakpoint, Parked, Sleep, NoCp, DivideByZero, Unaligned, Interrupt, Rehook, Unblock, Debug,
    TryBlocks
  };
  struct PendingFault {
    std::uint32_t address = 0;
    std::uint32_t pc = 0;
    enum Kind { Load, Store, Fetch } kind = Load;
    bool from_mmio = false;
  };
  struct Fault {
    std::uint32_t exception = 0;
    std::uint32_t cfsr = 0;
    std::uint32_t hfsr = 0;
    std::optional<std::uint32_t> bfar;
    static Fault of(std::uint32_t exception, std::uint32_t cfsr = 0, std::uint32_t hfsr = 0) {
      return Fault{exception, cfsr, hfsr, std::nullopt};
    }
  };
  struct ProfileFrame {
    std::uint32_t entry = 0, return_address = 0, sp = 0;
    std::uint64_t start_cycles = 0, start_instructions = 0;
  };

  // Table entries: cycles in bits 7:0, flags above.
  static constexpr std::uint32_t kUndecoded = 1u << 8;
  static constexpr std::uint32_t kLoopHead = 1u << 9;
  static constexpr std::uint32_t kSelfBranch = 1u << 10;
  static constexpr std::uint32_t kDivide = 1u << 11;
  static constexpr std::uint32_t kFloat = 1u << 12;
  static constexpr std::uint32_t kBreak = 1u << 13;
  static constexpr std::uint32_t kProfileEntry = 1u << 14;
  static constexpr std::uint32_t kProfileReturn = 1u << 15;
  static constexpr std::uint32_t kInItBlock = 1u << 16;
  static constexpr std::uint32_t kRearm = 1u << 17;  // the exit of a quietened loop entry
  static constexpr std::uint32_t kPollHead = 1u << 18;  // the load of a poll loop (is_poll_loop)
  static constexpr std::uint32_t kSleepOp = 1u << 19;   // WFI/WFE
  static constexpr std::uint32_t kWaitEvent = 1u << 20;  // WFE
  static constexpr std::uint32_t kSendEvent = 1u << 21;  // SEV
  static constexpr std::uint32_t kMaskWrite = 1u << 22;  // MSR/CPS: look for an exception after it
  static constexpr std::uint32_t kItSite = 1u << 23;     // an IT instruction block mode charges from its hook
  static constexpr std::uint32_t kXpsrThumb = 1u << 24;  // (an xPSR bit, not a table flag)
  static constexpr std::uint32_t kAlignAlways = 1u << 25;  // faults unaligned (cpu_alignment.cpp)
  static constexpr std::uint32_t kAlignTrap = 1u << 26;    // faults unaligned under CCR.UNALIGN_TRP
  // What keeps block mode away for a while when the per-instruction mode meets it (see note_busy).
  static constexpr std::uint32_t kBusyMask = kSelfBranch | kBreak | kProfileEntry | kProfileReturn | kRearm |
                                             kSleepOp | kSendEvent | kMaskWrite | kLoopHead | kPollHead | kFloat;
  static constexpr std::uint32_t kSramEntry = 1;  // code in SRAM: 1 cycle, never special
  // Marks on a fast-forwarded loop's instructions after its head that keep it from being skipped.
  static constexpr std::uint32_t kLoopBodyMarks = kUndecoded | kBreak | kProfileEntry | kProfileReturn | kInItBlock;

  static void on_code(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void on_interrupt(uc_struct* uc, std::uint32_t intno, void* self);
  static bool on_invalid_memory(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* self);
  static std::uint64_t on_mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
  static std::uint64_t on_ppb_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_ppb_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);

  void open_engine();
  void predecode();
  void uc_mem_read_sram(std::uint8_t* out) const;
  void slow_path(std::uint32_t pc, std::uint32_t size, std::uint32_t entry);
  std::uint32_t decode_entry(std::uint32_t pc);
  void stop_here(std::uint32_t pc, Exit exit);
  bool nmi_active() const;
  // Something the run loop must handle before the next instruction. A pending NMI counts only
  // when it can be taken, or the core would stop on every instruction of the NMI handler.
  bool attention() const {
    return pending_fault_.has_value() || reset_requested_ || (nmi_pending_ && !nmi_active()) ||
           debug_stop_ != DebugStop::None || exception_check_;
  }
  std::uint64_t cycles_at(Picos t) const;
  void refresh_hook_limit() {
    hook_limit_ = attention() || single_step_ || !watchpoints_.empty() ? 0 : std::min(stop_cycles_, blocks_again_at_);
  }
  void refresh_slow_mask();
  void set_stop_time(Picos until);
  void fast_forward_loop(std::uint32_t pc, std::uint32_t entry);
  void fast_forward_poll(std::uint32_t pc, std::uint32_t entry);
  struct FirstPollPass;
  std::optional<FirstPollPass> first_poll_pass(std::uint32_t pc);
  const PollLoop* poll_loop_at(std::uint32_t pc);
  std::uint32_t tst_operand(const PollLoop& loop) const;
  struct DelayLoop {
    PollLoop poll;
    unsigned counter = 0;  // rC
    std::uint64_t subs_cost = 0, bne_cost = 0;
  };
  bool run_delay_periods(std::uint32_t pc, std::uint32_t entry);
  std::optional<DelayLoop> delay_loop_at(std::uint32_t pc);
  bool allowed_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value);
  // Stepped mode's countdown loops, counted per block (see cpu.cpp).
  void install_hooks();
  void loop_pass(std::uint32_t head);
  void loop_branch(std::uint32_t head);
  void step_decrement(std::uint32_t head);
  void stopped_in_block(std::uint32_t pc) { block_stop_pc_ = pc; }
  void spin_parked();
  // Block mode (cpu_blocks.cpp).
  struct BlockCost;
  struct ItMember;
  bool blocks_possible() const;
  // Block mode is tried only after the per-instruction mode ran kQuietCycles with no peripheral
  // access and no instruction that needs its hook: every switch drops all translated code, which
  // code that keeps touching peripherals or parking in delay loops would pay for over and over.
  // Inline: every peripheral access of a poll loop calls it.
  static constexpr std::uint64_t kQuietCycles = 400'000;
  void note_busy() {
    if (!accelerate_) return;
    const std::uint64_t quiet_from = cycles_ + kQuietCycles;
    if (quiet_from > blocks_again_at_) blocks_again_at_ = quiet_from;
    refresh_hook_limit();
  }
  bool use_blocks();
  void enter_blocks();
  void leave_blocks(bool gave_up);
  int run_blocks(bool& precise_now);  // an uc_err
  static void on_fast_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void on_block_site(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
  static bool on_tlb_fill(uc_struct* uc, std::uint64_t address, int type, void* entry, void* self);
  const BlockCost& block_cost(std::uint32_t address, std::uint32_t size);
  BlockCost sum_block(std::uint32_t address, std::uint32_t size);
  void settle_block(std::uint32_t end, bool include_end);
  void charge_it_members(std::size_t first, std::size_t count, unsigned nzcv, std::uint32_t end);
  void block_entry_slow(uc_struct* uc, std::uint32_t address, std::uint32_t size);
  void charge_block(std::uint32_t address, std::uint32_t size, const BlockCost& b, std::uint64_t start);
  unsigned flags() const;  // N, Z, C, V in bits 3-0
  void profile_entry(std::uint32_t pc);
  void record_profile_entry(std::uint32_t pc);
  void quieten_loop_entry(std::uint32_t pc);
  void rearm_loop_entry();
  void profile_return(std::uint32_t pc);
  void mark(std::uint32_t address, std::uint32_t flag, bool on);
  bool mmio_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value);
  void note_fault(PendingFault fault);
  void handle_exit(int uc_error);
  std::uint32_t flash_word(std::uint32_t address) const;

  // Debugging (debug.cpp).
  bool debug_break_at(std::uint32_t pc) const;
  bool step_done() const { return single_step_ && instructions_ != step_start_instructions_; }
  bool debug_parked_pass();
  bool watch_hit_before(std::uint32_t pc);
  void note_exception_entry(std::uint32_t exception);
  void note_lockup();
  static void on_watched_access(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value,
                                void* self);
  void refresh_watch_hook();
  // Memory operands and the alignment rules (cpu_alignment.cpp).
  const MemoryOperand& operand_at(std::uint32_t pc);
  std::uint32_t operand_address(const MemoryOperand& m, std::uint32_t pc) const;
  bool misaligned_access(std::uint32_t pc);
  // The alignment check's own view of an operand, one per halfword of flash: only the low bits of
  // the address matter, so a base and an index register and a constant mod 4 are all it needs.
  struct AlignOperand {
    enum class State : std::uint8_t { Undecoded, Registers, Never, Always, Lookup };
    State state = State::Undecoded;
    std::int8_t base = -1, index = -1;  // r0-r14, -1 none
    std::uint8_t shift = 0;
    bool subtract_index = false;
    std::uint8_t offset = 0;  // the constant part of the address, mod 4
    std::uint8_t mask = 0;    // required alignment - 1
  };
  static AlignOperand align_operand(const MemoryOperand& m, std::uint32_t pc);
  bool misaligned_fast(std::uint32_t pc);
  const AlignOperand& align_operand_at(std::uint32_t pc);
  bool block_misaligned(const BlockCost& b);
  // Whether the slow path would do nothing at `pc` but find its access aligned: no other slow
  // reason, no stop due (the same conditions the fast path relies on), not inside an IT block.
  bool aligned_and_plain(std::uint32_t pc, std::uint32_t entry, std::uint64_t cycles) {
    constexpr std::uint32_t kAlign = kAlignAlways | kAlignTrap;
    if ((entry & slow_mask_ & ~kAlign) != 0 || (entry & kInItBlock) || cycles >= hook_limit_) return false;
    if (exit_ != Exit::None || rehook_pending_) return false;
    return !misaligned_fast(pc);
  }
  // Interrupts, sleep and the time of the next interrupt (cpu_interrupts.cpp).
  bool interrupts_live() const;
  Picos next_interrupt_event();
  void refresh_event_limit();
  void service_events();
  bool take_pending_exception();
  void take_nmi();
  std::optional<Nvic::Candidate> preempting(int priority) const;
  void on_exception_changed(bool newly_pending);
  void after_bus_access(std::uint32_t address, bool is_write);
  // Bit-band aliases and the DWT cycle counter (cpu_bit_band.cpp).
  void map_bit_band_aliases();
  template <std::uint32_t kAliasBase>
  static std::uint64_t on_bit_band_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* self);
  template <std::uint32_t kAliasBase>
  static void on_bit_band_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
  bool bit_band_access(std::uint32_t alias, unsigned size, bool is_write, std::uint32_t& value);
  bool target_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value);
  bool dwt_access(std::uint32_t address, bool is_write, std::uint32_t& value);
  bool ppb_access_allowed(std::uint32_t address, bool is_write);
  void execute_sleep(std::uint32_t pc, std::uint32_t entry);
  enum class LoopStep { Again, Stop, RunGuest };
  LoopStep loop_step(StopReason& reason, bool in_engine);
  bool sleep_in_engine(std::uint32_t pc, std::uint32_t entry);
  bool wake_up();
  void sleep_until_event();
  void lazy_fp_save();
  // Exceptions (cpu_exceptions.cpp).
  int execution_priority() const;
  int execution_priority_without_primask() const;
  int mask_priority(bool with_primask) const;
  int priority_of_context(std::size_t active_count) const;
  int exception_priority(std::uint32_t exception) const;
  void take_pending_fault();
  void ignore_bus_fault(const PendingFault& pending);
  void pend_bus_fault(int record);
  void take_interrupt(std::uint32_t intno);
  void raise_fault(const Fault& fault, std::uint32_t return_address);
  // most_urgent_pending: `exception` is the pending one next_pending() chose, nothing changed since.
  void enter_exception(std::uint32_t exception, std::uint32_t return_address, bool most_urgent_pending = false);
  bool stack_frame(std::uint32_t exception, std::uint32_t return_address);
  void stacking_fault(std::uint32_t exception, std::uint32_t frame, std::uint32_t return_address);
  void stack_fp_state(std::uint32_t fp_area);
  void enter_handler(std::uint32_t exception, std::uint32_t exc_return);
  void tail_chain(std::uint32_t exception, std::uint32_t exc_return);
  void set_exception_active(std::uint32_t exception, bool active);
  bool pop_preempted(std::uint32_t exc_return);
  void unstack(std::uint32_t exc_return);
  void unstack_fp_state(std::uint32_t fp_area);
  static constexpr int kNoFaultRecord = -1, kNotKept = -2;
  int record_fault(const Fault& fault, std::uint32_t return_address, std::uint32_t handler);
  void handler_serves_fault(std::uint32_t handler, int record);
  void exception_return(std::uint32_t exc_return);
  void lock_up(const std::string& why);
  bool write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words);
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  static bool is_special(int uc_reg);
  // While it lives, unprivileged thread code's special registers are reachable (see cpu.cpp).
  class SpecialAccess {
   public:
    SpecialAccess(const Cpu& cpu, int uc_reg);
    ~SpecialAccess();
    SpecialAccess(const SpecialAccess&) = delete;
    SpecialAccess& operator=(const SpecialAccess&) = delete;

   private:
    uc_struct* uc_;
    bool raised_ = false;
  };
  void rebuild_mode_flags();
  // The special registers the exception paths look at, read once in a batch and kept until the
  // guest runs again (the run loop and every hook the guest reaches the host through forget them)
  // or the host writes one of them; IPSR, which the guest cannot write, is ipsr_.
  struct Specials {
    std::uint32_t control = 0, ipsr = 0, basepri = 0, primask = 0, faultmask = 0;
  };
  const Specials& specials() const;
  void forget_specials() const { specials_valid_ = false; }
  // CONTROL alone (readable unprivileged): one read when the batch is not at hand.
  std::uint32_t control_now() const;
  // An exception return the interrupt hook completes without leaving the engine (cpu_exceptions.cpp).
  bool return_in_engine(std::uint32_t intno);

  const ElfImage& image_;
  MemoryBus& bus_;
  Scs& scs_;
  SimLog& log_;
  const bool accelerate_;
  uc_struct* uc_ = nullptr;
  InstructionDecoder decoder_;
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], FreeDeleter> flash_;  // page-aligned, mapped into unicorn
  std::unique_ptr<std::uint8_t[], FreeDeleter> sram_;
  std::vector<std::uint32_t> table_;            // per halfword of flash, then kSramEntry
  std::map<std::uint32_t, InstructionInfo> info_;  // decoded details of flagged instructions

  // Clock and hook state, read on every instruction: one cache line of its own.
  alignas(64) std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t hook_limit_ = 0;
  const std::uint32_t* entries_ = nullptr;  // table_.data()
  std::uint32_t next_pc_ = 0, current_pc_ = 0;
  std::uint32_t slow_mask_ = 0;
  std::uint64_t stop_cycles_ = 0;
  Picos base_time_ = 0, stop_time_ = 0;
  std::uint64_t base_cycles_ = 0;
  Picos period_ = period_ps(16'000'000);
  std::uint32_t clock_hz_ = 16'000'000;

  Exit exit_ = Exit::None;
  static constexpr unsigned kMaxItBlockLength = 4;
  unsigned deferred_in_it_ = 0;  // consecutive instructions a wanted stop waited on (IT blocks)
  std::uint32_t exit_intno_ = 0;
  std::optional<PendingFault> pending_fault_;
  bool nmi_pending_ = false;
  bool reset_requested_ = false;
  State state_ = State::Running;
  std::string lockup_reason_;
  std::uint32_t pc_ = 0;
  std::vector<std::uint32_t> active_;
  std::uint64_t exceptions_taken_ = 0;
  std::uint64_t skipped_passes_ = 0;
  std::uint64_t faults_raised_ = 0;
  std::uint64_t faults_returned_ = 0;
  std::optional<FaultRecord> first_fault_;
  std::vector<FaultRecord> fault_records_;
  std::uint32_t epoch_ = 0;
  bool powered_ = false;
  // Per active exception (parallel to active_): the index of the fault record it serves, kNotKept
  // for a fault past the records kept, kNoFaultRecord for no fault.
  std::vector<int> active_fault_;
  std::uint32_t entry_exc_return_ = 0;  // EXC_RETURN of the frame stack_frame() just pushed
  // What stack_frame() leaves to enter_handler's register batch: the main stack's new SP, and xPSR
  // (for its flags).
  std::optional<std::uint32_t> entry_sp_, entry_flags_;
  mutable Specials specials_;
  mutable bool specials_valid_ = false;
  // IPSR as the engine holds it, which only the core changes (exception entry and return, reset,
  // the debugger's xPSR): no read needed.
  std::uint32_t ipsr_ = 0;
  // The record of the fault a pending BusFault will serve when taken (imprecise, or derived).
  std::optional<int> waiting_bus_fault_record_;

  // Interrupts and sleep.
  std::uint64_t until_cycles_ = 0;   // the stop asked for; stop_cycles_ may be earlier (an event)
  bool exception_check_ = false;     // something may now preempt: look before the next instruction
  bool event_register_ = false;      // WFE/SEV
  bool sleep_for_event_ = false;     // asleep in WFE (an event wakes it) rather than WFI
  std::optional<std::uint32_t> sleep_on_exit_return_;  // asleep on the way back to thread mode
  std::uint64_t sleeps_ = 0, sleep_cycles_ = 0, tail_chains_ = 0, late_arrivals_ = 0, pop_preemptions_ = 0;
  std::uint64_t bus_faults_ignored_ = 0;
  Dwt dwt_{log_};

  std::vector<std::uint32_t> breakpoints_;
  std::map<std::uint32_t, CallProfile> profiles_;
  std::vector<ProfileFrame> profile_frames_;
  std::map<std::uint32_t, unsigned> return_marks_;
  // A profiled function whose first instruction is a countdown loop comes back to its entry on
  // every pass, with the same SP: once checked, the entry is quietened (its mark lifted) while the
  // core stays in the loop, which it can leave only through the instruction after it (marked
  // kRearm), an exception or a register write from here; each of those puts the mark back.
  struct QuietLoop {
    std::uint32_t entry = 0, exit = 0;
  };
  std::optional<QuietLoop> quiet_loop_entry_;
  // The last peripheral read, for the poll-loop fast-forward.
  struct LastRead {
    std::uint32_t pc = 0, address = 0, value = 0;
    unsigned size = 0;
    std::uint64_t cycle = 0;
    bool valid = false;
  };
  LastRead last_read_;
  // The poll loop decoded last (poll_loop_at), by its address and its six bytes of code.
  std::optional<PollLoop> poll_loop_;
  std::uint32_t poll_loop_pc_ = 0;
  std::uint64_t poll_loop_code_ = 0;
  // The poll loop whose load last read outside the SCS (a UART's flags): its first pass is not
  // worked out (only the SCS says what a read returns), and its base register is not read for it.
  std::uint32_t polls_elsewhere_ = ~0u;
  // A poll loop's pass worked out before the core ran one (fast_forward_poll): the read it would
  // make (its cycle set by the caller), until when that read stays the same, the pass's outcome.
  struct FirstPollPass {
    LastRead read;
    Picos steady = 0;
    PollPass pass;
    unsigned rt = 0;
    std::uint32_t xpsr = 0;  // before the pass
  };
  // Stepped mode: the countdown loops whose two instructions have no code hook and are counted
  // by the block hook, one call per pass; off for good after a block that mixes them with other
  // code (a loop entered by falling into it).
  std::vector<std::uint32_t> block_loops_;
  std::uint32_t block_lo_ = 0, block_hi_ = 0;
  bool block_loops_off_ = false;
  bool rehook_pending_ = false;
  // Where a stop from the block hook left the core: after it, unicorn's PC register holds the
  // start of the last block entered from its main loop, not of the chained block that stopped.
  std::optional<std::uint32_t> block_stop_pc_;
  std::vector<std::size_t> code_hooks_;
  std::size_t block_hook_ = 0;
  std::unique_ptr<ExecutedCode> executed_;

  // Block mode (cpu_blocks.cpp): what a translated block costs, by its first halfword.
  struct BlockCost {
    std::uint32_t generation = 0;  // table_generation_ when summed; 0: not summed
    std::uint32_t size = 0;
    std::uint32_t cycles = 0, instructions = 0;  // all but IT members and divides
    std::uint32_t reserve = 0;  // the most its members, divides and refills can add
    std::uint32_t last_pc = 0, last_static_pc = 0;  // its last instruction; the last charged at entry
    std::uint32_t members_first = 0, members_count = 0;  // settled from the flags after it
    std::uint32_t align_first = 0, align_count = 0;  // alignment checks made at its entry (align_sites_)
    bool plain = false;  // false: it needs the per-instruction mode
    bool wants_sites = false;  // not plain until divides or IT instructions in it have site hooks
  };
  struct ItMember {
    std::uint32_t address = 0, follower = 0;  // follower: the next instruction, after the last member
    std::uint8_t condition = 0, cost = 0;
    bool last = false;  // the IT block's last member
  };
  // A charge made inside the running block by a site hook (a divide, the members of an IT
  // instruction with a hook): where it applies, for a block cut short there.
  struct BlockCharge {
    std::uint32_t pc = 0, cycles = 0, instructions = 0;
  };
  std::vector<BlockCost> block_costs_;
  std::vector<ItMember> it_members_;
  std::vector<BlockCharge> block_charges_;
  std::vector<std::uint32_t> block_sites_, wanted_sites_;
  std::vector<std::size_t> fast_hooks_;
  std::uint32_t table_generation_ = 1;
  std::uint32_t costs_generation_ = 0;  // table_generation_ the it_members_ belong to
  bool in_blocks_ = false;
  bool block_open_ = false;   // a block was charged and may still be running
  bool block_refused_ = false;  // the TLB hook refused an access: unicorn stopped before it
  bool block_stopped_ = false;  // a hook stopped block mode (at a block's start or a site)
  bool block_stop_gave_up_ = false;
  bool resume_in_arm_state_ = false;  // the per-instruction mode starts without the Thumb bit  // at a block block mode cannot charge (not a stop due)
  std::uint32_t pending_end_ = 0;
  std::uint32_t block_start_ = 0;
  std::uint64_t block_start_cycles_ = 0, block_start_instructions_ = 0;
  std::uint32_t pending_members_first_ = 0, pending_members_count_ = 0;  // of the block just run
  std::uint32_t block_prev_next_pc_ = 0, block_prev_current_pc_ = 0;
  std::uint64_t block_prev_cycles_ = 0;
  std::uint64_t blocks_again_at_ = 0;  // from this cycle count block mode may be tried again
  std::uint64_t blocks_backoff_ = 0;
  std::uint64_t blocks_entered_at_ = 0;
  std::uint64_t block_stints_ = 0;

  // Debugging (debug.cpp).
  struct Watchpoint {
    std::uint32_t address = 0, length = 0;
    bool on_read = false, on_write = false;
  };
  std::map<std::uint32_t, unsigned> debug_breakpoints_;  // address -> insert count
  std::vector<Watchpoint> watchpoints_;
  // What each instruction accesses, decoded when a watchpoint first needs it.
  MemoryOperandDecoder operand_decoder_;
  std::map<std::uint32_t, MemoryOperand> operands_;
  std::vector<AlignOperand> align_operands_;  // per halfword of flash (cpu_alignment.cpp)
  std::vector<std::uint32_t> align_sites_;     // block mode: the instructions checked at block entries
  std::uint32_t watch_checked_pc_ = 0;
  std::uint64_t watch_checked_instructions_ = ~0ull;
  std::size_t watch_hook_ = 0;  // unicorn's hook handle while any watchpoint is set
  bool single_step_ = false;
  bool vector_catch_ = false;
  std::uint64_t step_start_instructions_ = 0;
  // The instruction a resumed run starts with is not stopped at by its own breakpoint.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> resume_from_;  // pc, instructions
  DebugStop debug_stop_ = DebugStop::None;
  WatchHit watch_hit_;
};

}  // namespace boardsim

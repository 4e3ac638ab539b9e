/*
 * Words what the guest's faults did to the core, as one line of text and as JSON statistics, and
 * decides whether a run counts as faulted or failed. The board is only read: a fault record is
 * combined with the core's present state, so the same record can get a different outcome later in
 * the run. The text line joins the first fault, its outcome and, where that differs, the state the
 * core ended in.
 */
#include "bus/hex.h"
#include "frontends/fault_report.h"


namespace boardsim {
namespace {

// `names` pairs a bit number, below 32, with its name; names come out in table order and set bits
// without an entry are skipped. With the CFSR table, 0x8200 has bits 9 and 15 set and gives
// PRECISERR, BFARVALID.
std::vector<std::string> bit_names(std::uint32_t value, const std::pair<unsigned, const char*>* names, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    if (value & (1u << names[i].first)) out.emplace_back(names[i].second);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "none" : out;
}

std::string where(const Board& board, std::uint32_t pc) {
  std::string out = "pc " + hex(pc);
  if (auto name = board.image().symbol_at(pc)) out += " in " + *name;
  return out;
}

std::string handler_name(const Board& board, const Cpu::FaultRecord& f) {
  if (auto name = board.image().symbol_at(f.handler_pc)) return *name;
  return hex(f.handler_pc);
}

// What became of the core after the fault: as the fault's own record says (its handler returned,
// a reset came) or, for a fault of the present run since the last reset, where the core is now.
std::string outcome(const Board& board, const Cpu::FaultRecord& f) {
  const Cpu& cpu = board.cpu();
  // The record's own ending is tested first: a handler that returned is still reported so after a
  // later reset.
  if (f.returned) return "the handler returned";
  // An older epoch means a reset came since, so the live state read below no longer belongs to
  // this fault.
  if (f.epoch < cpu.epoch()) return f.locked_up ? "the core locked up, then a reset" : "a reset in the handler";
  if (cpu.state() == Cpu::State::LockedUp) return "core locked up at " + where(board, cpu.pc()) + ": " + cpu.lockup_reason();
  // Being parked is put down to this fault only while its own handler is the active exception;
  // otherwise the handler is just named.
  if (const auto parked = board.parked_at(); parked && cpu.active_exception() == f.handler) return "parked in " + *parked;
  return "in " + handler_name(board, f);
}

// Where the core ended, when the first fault's outcome does not say it.
std::optional<std::string> end_state(const Board& board, const std::string& said) {
  const Cpu& cpu = board.cpu();
  std::string state;
  if (cpu.state() == Cpu::State::LockedUp) state = "core locked up at " + where(board, cpu.pc()) + ": " + cpu.lockup_reason();
  else if (const auto parked = board.parked_at(); parked && cpu.active_exception() != 0) state = "parked in " + *parked;
  // Equal wording means the first fault's outcome already said it. If that fault's handler
  // returned and a later fault locked the core up, the texts differ and both are shown.
  if (state.empty() || state == said) return std::nullopt;
  return state;
}

std::string describe(const Board& board, const Cpu::FaultRecord& f) {
  return std::string(fault_exception_name(f.exception, "fault")) + " (CFSR " + hex32(f.cfsr) + " " +
         joined(cfsr_bit_names(f.cfsr)) + "; HFSR " + hex32(f.hfsr) + " " + joined(hfsr_bit_names(f.hfsr)) +
         ") at " + where(board, f.pc);
}

void add_record(JsonObject& out, const Board& board, const Cpu::FaultRecord& f) {
  out.add("exception", fault_exception_name(f.exception, "fault")).add_hex("pc", f.pc);
  out.add("function", board.image().symbol_at(f.pc));
  out.add("cfsr_bits", joined(cfsr_bit_names(f.cfsr))).add("hfsr_bits", joined(hfsr_bit_names(f.hfsr)));
}

}  // namespace

std::vector<std::string> cfsr_bit_names(std::uint32_t cfsr) {
  static const std::pair<unsigned, const char*> kNames[] = {
      {0, "IACCVIOL"}, {1, "DACCVIOL"}, {3, "MUNSTKERR"}, {4, "MSTKERR"}, {5, "MLSPERR"}, {7, "MMARVALID"},
      {8, "IBUSERR"}, {9, "PRECISERR"}, {10, "IMPRECISERR"}, {11, "UNSTKERR"}, {12, "STKERR"}, {13, "LSPERR"},
      {15, "BFARVALID"}, {16, "UNDEFINSTR"}, {17, "INVSTATE"}, {18, "INVPC"}, {19, "NOCP"},
      {24, "UNALIGNED"}, {25, "DIVBYZERO"}};
  return bit_names(cfsr, kNames, std::size(kNames));
}

std::vector<std::string> hfsr_bit_names(std::uint32_t hfsr) {
  static const std::pair<unsigned, const char*> kNames[] = {{1, "VECTTBL"}, {30, "FORCED"}, {31, "DEBUGEVT"}};
  return bit_names(hfsr, kNames, std::size(kNames));
}

bool guest_faulted(const Board& board) {
  // Lockup is tested separately, so it counts even with no fault raised.
  return board.cpu().faults_raised() > 0 || board.cpu().state() == Cpu::State::LockedUp;
}

bool guest_failed(const Board& board) {
  const Cpu& cpu = board.cpu();
  if (cpu.state() == Cpu::State::LockedUp) return true;
  if (cpu.faults_raised() == 0) return false;
  // A raised fault alone is no failure: the core must also be parked inside an exception. Parked
  // with no active exception, for instance after the handler returned, does not count.
  return cpu.state() == Cpu::State::Parked && cpu.active_exception() != 0;
}

std::optional<std::string> fault_line(const Board& board) {
  if (!guest_faulted(board)) return std::nullopt;
  const Cpu& cpu = board.cpu();
  std::string line = "guest fault: ";
  std::string said;
  if (const auto& first = cpu.first_fault()) {
    said = outcome(board, *first);
    line += describe(board, *first) + "; " + said;
    if (cpu.faults_raised() > 1) line += "; " + std::to_string(cpu.faults_raised()) + " faults in all";
  }
  // With no first fault `said` is empty and the line still ends in "guest fault: ", so no
  // separator is added.
  if (const auto state = end_state(board, said)) line += std::string(said.empty() ? "" : "; ") + *state;
  if (cpu.epoch() > 0) line += "; " + std::to_string(cpu.epoch()) + (cpu.epoch() == 1 ? " reset" : " resets");
  return line;
}

void add_fault_stats(JsonObject& stats, const Board& board) {
  const Cpu& cpu = board.cpu();
  stats.add("faults", cpu.faults_raised());
  if (const auto& first = cpu.first_fault()) {
    JsonObject f;
    add_record(f, board, *first);
    stats.add("first_fault", f);
  } else {
    // An explicit null keeps the key present when no first fault is recorded.
    stats.add_null("first_fault");
  }
  stats.add("fault_line", fault_line(board));
  stats.add("faults_returned", cpu.faults_returned());
  std::vector<JsonObject> list;
  for (const Cpu::FaultRecord& r : cpu.fault_records()) {
    JsonObject f;
    add_record(f, board, r);
    f.add_hex("cfsr", r.cfsr).add_hex("hfsr", r.hfsr);
    if (r.bfar) f.add_hex("bfar", *r.bfar);
    // A record that locked up the core gets an empty value here instead of a handler name.
    f.add("handler", r.locked_up ? std::optional<std::string>{} : std::optional<std::string>{handler_name(board, r)});
    f.add("cycle", r.cycle).add("after_resets", r.epoch).add("outcome", outcome(board, r));
    list.push_back(f);
  }
  stats.add("fault_list", list);
}

}  // namespace boardsim

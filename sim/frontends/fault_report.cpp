#include "bus/hex.h"
#include "frontends/fault_report.h"


namespace boardsim {
namespace {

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
  return board.cpu().faults_raised() > 0 || board.cpu().state() == Cpu::State::LockedUp;
}

std::optional<std::string> fault_line(const Board& board) {
  if (!guest_faulted(board)) return std::nullopt;
  const Cpu& cpu = board.cpu();
  const std::uint32_t cfsr = board.scs().cfsr(), hfsr = board.scs().hfsr();
  std::string line = "guest fault: ";
  if (const auto& first = cpu.first_fault()) {
    line += std::string(fault_exception_name(first->exception, "fault")) + " (CFSR " + hex32(cfsr) + " " +
            joined(cfsr_bit_names(cfsr)) + "; HFSR " + hex32(hfsr) + " " + joined(hfsr_bit_names(hfsr)) + ") at " +
            where(board, first->pc);
  }
  if (cpu.state() == Cpu::State::LockedUp) {
    line += std::string(cpu.first_fault() ? "; " : "") + "core locked up at " + where(board, cpu.pc()) + ": " +
            cpu.lockup_reason();
  } else if (const auto parked = board.parked_at()) {
    line += "; parked in " + *parked;
  } else {
    line += "; the core runs on (the handler returned)";
  }
  if (cpu.faults_raised() > 1) line += "; " + std::to_string(cpu.faults_raised()) + " faults in all";
  return line;
}

void add_fault_stats(JsonObject& stats, const Board& board) {
  const Cpu& cpu = board.cpu();
  stats.add("faults", cpu.faults_raised());
  if (const auto& first = cpu.first_fault()) {
    const std::uint32_t cfsr = board.scs().cfsr(), hfsr = board.scs().hfsr();
    JsonObject f;
    f.add("exception", fault_exception_name(first->exception, "fault")).add_hex("pc", first->pc);
    f.add("function", board.image().symbol_at(first->pc));
    f.add("cfsr_bits", joined(cfsr_bit_names(cfsr))).add("hfsr_bits", joined(hfsr_bit_names(hfsr)));
    stats.add("first_fault", f);
  } else {
    stats.add_null("first_fault");
  }
  stats.add("fault_line", fault_line(board));
}

}  // namespace boardsim

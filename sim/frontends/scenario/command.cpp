/*
 * Runs one scenario against a firmware image on a simulated board and turns the outcome into
 * console text, reports and an exit status. Control passes once through run(): paths are checked
 * for clashes, inputs read, outputs opened, the board built, the steps run and the outputs put in
 * place. Once the paths are known to be distinct, a refusal before the run goes through bad_input,
 * so that a JUnit report can still tell why. After the run, an output that fails turns the status
 * into 2 whatever the verdict was. The closing order matters: the board goes before the trace it
 * writes to, and each file is closed before its commit.
 */
#include "frontends/scenario/command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "board/board.h"
#include "bus/sim_log.h"
#include "frontends/coverage_report.h"
#include "frontends/output_files.h"
#include "frontends/scenario/junit.h"
#include "frontends/scenario/parser.h"
#include "frontends/scenario/runner.h"
#include "frontends/stop_signal.h"
#include "parts/diagram.h"

namespace boardsim::scenario {
namespace {

// "speed_control.knob_mid" for scenarios/speed_control/knob_mid.yaml: the image's folder and the
// file's name, which is how CI servers group the cases.
std::string classname_of(const std::string& file) {
  const std::filesystem::path p(file);
  const std::string folder = p.parent_path().filename().string();
  // A bare "knob_mid.yaml" has no parent folder and gives "knob_mid", without a leading dot.
  return (folder.empty() ? "" : folder + ".") + p.stem().string();
}

// Writes a whole report beside its path and puts it in place, as every output of a run is
// (throws FileError naming the option).
void write_report(const std::string& option, const std::string& path, const std::string& text) {
  OutputFile file(option, path);
  std::ofstream out(file.write_path(), std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show only here; the state is checked after it
  // and before the commit. When fail() throws, the destructor of `file` removes the temporary
  // file.
  out.close();
  if (!out) file.fail(errno);
  file.commit();
}

// Holds references to the caller's options and streams, so it must not outlive them;
// run_scenario_command keeps it for a single call.
class ScenarioCommand {
 public:
  ScenarioCommand(const CliOptions& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {}
  int run();

 private:
  int bad_input(const std::string& message, const std::string& type);
  bool write_junit(JunitCase c);

  const CliOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  // Empty until the scenario has been parsed; until then bad_input names the case after the
  // scenario file's stem.
  std::string name_;
};

// Takes the case by value because it fills in the class name. A FileError ends here as a message
// and false, so a report that cannot be written does not keep run() from its other outputs.
bool ScenarioCommand::write_junit(JunitCase c) {
  if (o_.junit.empty()) return true;
  c.classname = classname_of(o_.scenario);
  try {
    write_report("--junit", o_.junit, junit_xml("scenarios", {c}));
    return true;
  } catch (const FileError& e) {
    err_ << "boardsim: " << e.what() << std::endl;
    return false;
  }
}

int ScenarioCommand::bad_input(const std::string& message, const std::string& type) {
  err_ << "boardsim: " << message << std::endl;
  JunitCase c;
  c.name = name_.empty() ? std::filesystem::path(o_.scenario).stem().string() : name_;
  c.error = JunitCase::Problem{message, type, message};
  // The result is not needed: the status is 2 already, and write_junit has printed its own error.
  write_junit(c);
  return 2;
}

int ScenarioCommand::run() {
  try {
    // A report written over the scenario or the image would destroy it.
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--junit", &o_.junit},
                                       {"--coverage", &o_.coverage}, {"--vcd", &o_.vcd},
                                       {"--console-out", &o_.console_out}, {"--trace-mmio", &o_.trace_mmio},
                                       {"--log", &o_.log}})
      if (!path->empty()) outputs.emplace_back(option, *path);
    std::vector<std::pair<std::string, std::string>> inputs = {{"--scenario", o_.scenario}, {"image", o_.image}};
    if (!o_.diagram.empty()) inputs.emplace_back("--diagram", o_.diagram);
    check_distinct_files(inputs, outputs);
  } catch (const FileError& e) {
    // Does not go through bad_input: if --junit names the scenario file, writing the report would
    // replace that very file.
    err_ << "boardsim: " << e.what() << std::endl;
    return 2;
  }
  Scenario scenario;
  try {
    scenario = load_scenario(o_.scenario);
  } catch (const ScenarioError& e) {
    return bad_input(e.what(), "BadScenario");
  }
  name_ = scenario.name;
  std::optional<ElfImage> image;
  try {
    image = ElfImage::load(o_.image);
    image->check_vector_table();
  } catch (const ElfError& e) {
    return bad_input(e.what(), "BadImage");
  }
  // Checked whole before the run; the board puts its parts on its nets.
  std::optional<Diagram> diagram;
  if (!o_.diagram.empty()) {
    try {
      diagram = read_diagram_file(o_.diagram);
    } catch (const DiagramError& e) {
      return bad_input(std::string("--diagram ") + e.what(), "BadDiagram");
    }
  }
  // The log is written beside its path and put in place at the end, as in a plain run: a run
  // refused from here on leaves an existing file as it was.
  std::unique_ptr<OutputFile> log_out;
  // Declared before `log`, which writes into it, and after `log_out`, so on an early return the
  // stream closes before the temporary file is removed.
  std::ofstream log_file;
  if (!o_.log.empty()) {
    try {
      log_out = std::make_unique<OutputFile>("--log", o_.log);
    } catch (const FileError& e) {
      return bad_input(e.what(), "BadOutput");
    }
    log_file.open(log_out->write_path(), std::ios::binary | std::ios::trunc);
    if (!log_file) return bad_input("--log: cannot write " + shown(o_.log), "BadOutput");
  }
  // The cast gives both arms of the conditional one type, std::ostream&.
  StreamLog log(o_.log.empty() ? static_cast<std::ostream&>(std::cerr) : log_file);

  std::optional<LineTable> line_table;
  if (!o_.coverage.empty()) {
    try {
      line_table = LineTable::read(o_.image);
    } catch (const LineTableError& e) {
      return bad_input(std::string("--coverage: ") + e.what(), "BadImage");
    }
  }
  // The outputs written while the board runs, put in place at the end.
  std::unique_ptr<OutputFile> vcd_file, trace_file;
  // Its place among the declarations counts on an early return: destruction runs backwards, so the
  // board goes first, then fclose runs, then trace_file removes the temporary file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
  try {
    if (!o_.vcd.empty()) vcd_file = std::make_unique<OutputFile>("--vcd", o_.vcd);
    if (!o_.trace_mmio.empty()) {
      trace_file = std::make_unique<OutputFile>("--trace-mmio", o_.trace_mmio);
      trace.reset(std::fopen(trace_file->write_path().c_str(), "w"));
      if (!trace) trace_file->fail(errno);
    }
  } catch (const FileError& e) {
    return bad_input(e.what(), "BadOutput");
  }

  BoardOptions bo;
  bo.mmio_trace = trace.get();
  bo.accelerate = o_.accelerate;
  bo.sysctl.crystal_present = scenario.board.crystal;
  bo.sysctl.pll_locks = scenario.board.pll_locks;
  // The board gets the temporary path, so a VCD of an unfinished run never stands at the final
  // one.
  if (vcd_file) bo.vcd_path = vcd_file->write_path();
  bo.vcd_pins = o_.vcd_pins;
  bo.coverage = line_table.has_value();
  if (diagram) bo.diagram = *diagram;
  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(*image, log, bo);
  } catch (const std::runtime_error& e) {
    return bad_input(std::string("--vcd: ") + e.what(), "BadOutput");
  }
  // The inputs take the scenario's starting values before the runner is made, so the first step
  // already sees them.
  board->set_ain0_volts(scenario.board.ain0_volts);
  for (const auto& [channel, volts] : scenario.board.ain_volts) board->set_ain_volts(channel, volts);
  board->set_die_temperature(scenario.board.die_celsius);
  for (const std::string& timer : scenario.board.rtc_clocks) board->set_rtc_clock(timer, true);
  // A control of a part the board does not have is an error of the file, as an unknown key is.
  for (const Step& step : scenario.steps) {
    const auto* c = std::get_if<SetControl>(&step.action);
    if (!c) continue;
    const Part* part = board->parts().part(c->part);
    // An unknown part yields an empty list, so one search catches both mistakes and the message
    // then tells them apart. The check needs the built board, which knows its parts, and covers
    // all steps, so a wrong name in the last one is refused before the first one runs.
    const auto controls = part ? part->control_names() : std::vector<std::string>{};
    if (std::find(controls.begin(), controls.end(), c->control) == controls.end())
      return bad_input(scenario.file + ":" + std::to_string(step.line) + ": set-control: " +
                           (part ? c->part + " has no control '" + c->control + "'"
                                 : "no part '" + c->part + "' on the board or in the diagram"),
                       "BadScenario");
  }

  std::ostringstream report;
  report << "scenario '" << scenario.name << "' (" << scenario.file << ") on " << o_.image << "\n";
  out_ << report.str() << std::flush;
  const auto wall_start = std::chrono::steady_clock::now();
  Runner runner(scenario, *board, out_);
  catch_stop_signals();
  // A stopped outcome takes the same path below as a finished one, so its reports and traces are
  // still written; its status is 1, as it did not pass.
  runner.stop_when(stop_requested);
  const Outcome outcome = runner.run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  board->finish();
  log.finish();
  const std::string& steps = runner.log();

  char summary[160];
  // Simulated time is in picoseconds: a sim_end of 2500000000000 prints as 2.500000 s.
  std::snprintf(summary, sizeof summary, "%s: '%s', %zu steps, %.6f s simulated, %.3f s wall",
                outcome.passed ? "PASS" : outcome.stopped ? "STOPPED" : "FAIL", scenario.name.c_str(), scenario.steps.size(),
                static_cast<double>(outcome.sim_end) * 1e-12, wall);
  out_ << summary << "\n";
  if (!outcome.passed) out_ << outcome.failure << "\n";
  out_ << std::flush;

  int status = outcome.passed ? 0 : 1;
  JunitCase c;
  c.name = scenario.name;
  c.seconds = wall;
  c.output = report.str() + steps + summary + "\n";
  // A stopped run has no verdict: an error of the case, not a failure of the firmware.
  if (outcome.stopped) c.error = JunitCase::Problem{outcome.failure, "Stopped", steps};
  else if (!outcome.passed) c.failure = JunitCase::Problem{outcome.failure, "StepFailed", steps};
  // Written before the other outputs, so a failure of one of those shows in the exit status and on
  // the error stream but not in the report.
  if (!write_junit(c)) status = 2;
  try {
    // The first failure skips everything after it in this block: if --coverage cannot be written,
    // the trace, the VCD and the log are not committed and their temporary files are removed.
    if (!o_.console_out.empty()) write_report("--console-out", o_.console_out, board->take_uart0_tx());
    if (line_table) {
      std::ostringstream lcov;
      // The pointer may be followed because bo.coverage was set exactly when line_table has a
      // value.
      write_lcov(*line_table, *board->cpu().executed_code(), lcov);
      write_report("--coverage", o_.coverage, lcov.str());
    }
    // Asked while the board still exists, since the next line destroys it.
    if (vcd_file && board->vcd_write_failed()) vcd_file->fail(board->vcd_write_error());
    board.reset();  // it writes to the trace
    if (trace_file) {
      // release() gives up ownership, so the file is not closed a second time by the unique_ptr.
      // The result of fclose counts because buffered bytes may fail to reach the disk only now.
      if (std::fclose(trace.release()) != 0) trace_file->fail(errno);
      trace_file->commit();
    }
    if (vcd_file) vcd_file->commit();
    if (log_out) {
      // If the stream failed earlier and the close itself sets no error, fail() gets 0, "not
      // known", instead of a leftover errno from some other call.
      errno = 0;
      log_file.close();
      if (log_file.fail()) log_out->fail(errno);
      log_out->commit();
    }
  } catch (const FileError& e) {
    err_ << "boardsim: " << e.what() << std::endl;
    status = 2;
  }
  return status;
}

}  // namespace

int run_scenario_command(const CliOptions& options, std::ostream& out, std::ostream& err) {
  return ScenarioCommand(options, out, err).run();
}

}  // namespace boardsim::scenario

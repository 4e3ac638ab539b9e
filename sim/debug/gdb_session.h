// The command layer of the GDB remote serial protocol for one Cortex-M4F target: each decoded
// packet in, the reply (or the action to take) out. No sockets and no simulator: the caller
// frames, sends and runs (see rsp_packet.h, debug_target.h).
//
// Served: qSupported (packet size, no-ack mode, qXfer), QStartNoAckMode, ?, g/G, p/P, m/M/X,
// c/s and vCont (one thread), Z0-Z4/z0-z4, qXfer:features:read (target.xml: the M-profile core
// registers with xPSR, the system registers MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL, and
// the VFP registers), qXfer:memory-map:read (flash with 1 KiB erase blocks, SRAM, peripherals,
// the private peripheral bus), vFlashErase/vFlashWrite/vFlashDone, qRcmd, D, k, and the few
// queries GDB makes on connecting (qAttached, qC, H, qfThreadInfo). Anything else: an empty reply.
// Refusals are counted by kind for the server's report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "debug/debug_target.h"

namespace boardsim::debug {

struct MemoryRegion {
  enum class Kind { Flash, Ram };
  Kind kind = Kind::Ram;
  std::uint32_t start = 0, length = 0, block = 0;  // block: the flash erase size
};

struct Action {
  enum class Kind { Reply, Continue, Step, Detach, Kill };
  Kind kind = Kind::Reply;
  std::string reply;                // Reply and Detach: the reply payload
  std::vector<std::string> output;  // console output (qRcmd), sent as O packets before the reply
};

class GdbSession {
 public:
  GdbSession(DebugTarget& target, std::vector<MemoryRegion> memory_map, std::size_t packet_size);

  Action handle(const std::string& packet);
  // The stop reply after a Continue or Step (console lines come first, as O packets).
  Action stop_reply(const Stop& stop);
  bool no_ack() const { return no_ack_; }
  // Packets answered with an error, and those not supported (an empty reply), by their first
  // characters.
  const std::map<std::string, unsigned>& refused() const { return refused_; }
  const std::map<std::string, unsigned>& unsupported() const { return unsupported_; }

  static std::string target_xml();
  std::string memory_map_xml() const;

 private:
  Action reply(std::string payload) { return Action{Action::Kind::Reply, std::move(payload), {}}; }
  Action refuse(const std::string& packet, std::string payload);
  Action query(const std::string& packet);
  Action v_packet(const std::string& packet);
  Action read_registers();
  Action write_registers(const std::string& packet);
  Action read_register(const std::string& packet);
  Action write_register(const std::string& packet);
  Action read_memory(const std::string& packet);
  Action write_memory(const std::string& packet, bool binary);
  Action point(const std::string& packet, bool insert);
  Action resume(const std::string& packet, Action::Kind kind);
  Action xfer(const std::string& packet);
  Action monitor(const std::string& packet);
  std::string register_hex(int gdb_number);

  DebugTarget& target_;
  std::vector<MemoryRegion> memory_map_;
  std::size_t packet_size_;
  bool no_ack_ = false;
  std::map<std::string, unsigned> refused_, unsupported_;
};

}  // namespace boardsim::debug

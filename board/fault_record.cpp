/*
 * Reads the firmware's fault counters out of board memory by symbol and turns the non-zero ones
 * into one line of text.
 */
#include "board/fault_record.h"

namespace board {

std::optional<FaultCounters> read_fault_record(Board& board) {
  const ElfSymbol* s = board.symbol("larkspur_faults");
  if (s == nullptr || s->size != sizeof(FaultCounters)) return std::nullopt;
  FaultCounters c{};
  // The bytes are copied as they lie, so host and target must share a byte order.
  if (!board.read_memory(s->address(), c.data(), sizeof c)) return std::nullopt;
  return c;
}

std::string describe_faults(const FaultCounters& counters) {
  std::string out;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out.append(kFaultCounterNames[i]).append(" ").append(std::to_string(counters[i]));
  }
  return out;
}

}  // namespace board

/*
 * Turns a write that check_write() found setting reserved or read-only bits into guest errors that
 * name the register, the bits or the field; it only reports and leaves the register's value alone.
 */
#include "board/core/registers.h"

#include <string>

namespace board {

namespace {

std::string bit_list(std::uint32_t bits) {
  std::string list;
  for (int b = 0; b < 32; ++b) {
    if ((bits >> b & 1u) != 0) list += (list.empty() ? "" : ", ") + std::to_string(b);
  }
  return list;
}

}  // namespace

void report_write_fields(const Register& r, const WriteCheck& check, Diagnostics& diagnostics,
                         std::string_view model, std::uint32_t written, std::uint32_t lanes,
                         std::uint32_t current) {
  const std::string name(r.name);
  // With no writable field, one report for the register says it all, so the bits are not gone
  // through.
  if (check.all_read_only) {
    diagnostics.guest_error_once(model, name,
                                 "write to the read-only " + name + ": nothing changes");
    return;
  }
  if (const std::uint32_t reserved = written & check.reserved; reserved != 0) {
    diagnostics.guest_error_once(
        model, name, name + " write " + hex(written) + " sets reserved bits " + bit_list(reserved));
  }
  for (const Field& f : r.fields) {
    if (f.access != Access::kReadOnly || (f.mask() & lanes) == 0) continue;
    // A 1 where the field reads 0: the firmware means to set what only the
    // chip sets.
    if ((written & ~current & f.mask()) == 0) continue;
    // A 3-bit field reading 2 may be written back as 2, or as 0, unreported; written 3 it is
    // reported, since bit 0 is 1 where it reads 0.
    diagnostics.guest_error_once(model, name + "." + std::string(f.name),
                                 name + "." + std::string(f.name) + " is read-only: written " +
                                     std::to_string(f.get(written)) + ", it reads " +
                                     std::to_string(f.get(current)));
  }
}

}  // namespace board

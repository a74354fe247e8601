/*
 * Builds an XML tree of the chip's peripherals, interrupts, registers and fields with pugixml,
 * then returns it as text or writes it to a file. svd_text first walks the wiring to pick the
 * peripherals that have registers and to note their interrupts, then walks those picks to emit
 * them, with small helpers that each append one kind of element to a parent node. Elements come
 * out in the order of the calls, and the CMSIS-SVD schema expects a set order, so the calls cannot
 * be rearranged freely.
 */
#include "frontend/outputs/svd.h"

#include <algorithm>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "board/core/format.h"
#include "frontend/outputs/output_file.h"

namespace outputs {

namespace {

using board::Access;
using board::Field;
using board::Register;

// The clear-on-zero and clear-on-one kinds fall to the default and read as read-write; field()
// adds the element that tells them apart.
const char* access_text(Access a) {
  switch (a) {
    case Access::kReadOnly:
      return "read-only";
    case Access::kWriteOnly:
      return "write-only";
    default:
      return "read-write";
  }
}

// A register is read-only or write-only when every field is.
const char* register_access(const Register& r) {
  // One field of another kind clears a flag for good: a read-only field beside a write-only one
  // clears both, which gives read-write.
  bool all_read = true, all_write = true;
  for (const Field& f : r.fields) {
    all_read = all_read && f.access == Access::kReadOnly;
    all_write = all_write && f.access == Access::kWriteOnly;
  }
  return all_read ? "read-only" : all_write ? "write-only" : "read-write";
}

// pugixml copies the string and escapes markup characters when it saves, so callers may pass
// temporaries and unescaped text.
void text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

void field(pugi::xml_node fields, const Field& f) {
  pugi::xml_node n = fields.append_child("field");
  text(n, "name", std::string(f.name));
  text(n, "description", f.description.empty() ? std::string(f.name) : std::string(f.description));
  text(n, "bitOffset", std::to_string(f.bit));
  text(n, "bitWidth", std::to_string(f.width));
  text(n, "access", access_text(f.access));
  if (f.access == Access::kClearOnZero) text(n, "modifiedWriteValues", "zeroToClear");
  if (f.access == Access::kClearOnOne) text(n, "modifiedWriteValues", "oneToClear");
}

void interrupt(pugi::xml_node p, std::string_view name, int irq) {
  pugi::xml_node i = p.append_child("interrupt");
  text(i, "name", std::string(name));
  // The table is indexed only when the number passes this range check; otherwise the name doubles
  // as the description.
  const bool known = irq >= 0 && irq < static_cast<int>(board::nvic::kCount);
  text(i, "description",
       known ? std::string(board::nvic::kInterrupts[static_cast<std::size_t>(irq)].description)
             : std::string(name));
  text(i, "value", std::to_string(irq));
}

}  // namespace

std::string svd_text(const board::Voltmeter& vm) {
  pugi::xml_document doc;
  // With a declaration in the tree, pugixml's save writes this one and does not add its default.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node device = doc.append_child("device");
  device.append_attribute("schemaVersion") = "1.1";
  device.append_attribute("xmlns:xs") = "http://www.w3.org/2001/XMLSchema-instance";
  device.append_attribute("xs:noNamespaceSchemaLocation") = "CMSIS-SVD.xsd";
  text(device, "name", "larkspur");
  text(device, "version", "1.0");
  text(device, "description",
       "STM32F103 high-density as the larkspur virtual board models it: the registers and fields "
       "its models decode");
  pugi::xml_node cpu = device.append_child("cpu");
  text(cpu, "name", "CM3");
  text(cpu, "revision", "r1p1");
  text(cpu, "endian", "little");
  text(cpu, "mpuPresent", "false");
  text(cpu, "fpuPresent", "false");
  text(cpu, "nvicPrioBits", "4");
  text(cpu, "vendorSystickConfig", "false");
  text(device, "addressUnitBits", "8");
  text(device, "width", "32");
  text(device, "size", "32");
  text(device, "resetValue", "0x00000000");
  text(device, "resetMask", "0xFFFFFFFF");
  pugi::xml_node peripherals = device.append_child("peripherals");
  // Each interrupt once: with the row that raises it, the others (of what
  // the board does not model) with the NVIC.
  std::set<int> listed;
  // Collected in a pass of its own because the NVIC's entry needs the interrupts of all described
  // rows, including those that come after it in the wiring.
  std::vector<std::pair<const board::PeripheralRow*, const board::Peripheral*>> described;
  for (const board::PeripheralRow& row : vm.wiring()) {
    const board::Peripheral* model = vm.board().model(row.name);
    // A row skipped here adds nothing to listed, so its interrupts are given to the NVIC below.
    if (model == nullptr || model->register_block().registers.empty()) continue;
    described.emplace_back(&row, model);
    for (const board::IrqRow& line : row.lines()) listed.insert(line.irq);
  }
  for (const auto& [row, model] : described) {
    const board::Peripheral::RegisterBlock block = model->register_block();
    pugi::xml_node p = peripherals.append_child("peripheral");
    text(p, "name", std::string(row->name));
    text(p, "description", std::string(row->name));
    // The register offsets below count from the start of the block, so the block's own offset goes
    // into the base address.
    text(p, "baseAddress", board::hex(row->base + block.offset));
    std::uint32_t span = 0;
    // The block reaches to the end of its highest 32-bit register, in whatever order they are
    // declared: a highest offset of 0x18 gives a size of 0x1C.
    for (const Register& r : block.registers) span = std::max(span, r.offset + 4);
    pugi::xml_node ab = p.append_child("addressBlock");
    text(ab, "offset", "0x0");
    text(ab, "size", board::hex(span));
    text(ab, "usage", "registers");
    for (const board::IrqRow& line : row->lines()) interrupt(p, line.name, line.irq);
    if (row->name == board::Nvic::kName) {
      for (int n = 0; n < static_cast<int>(board::nvic::kCount); ++n) {
        if (!listed.contains(n)) {
          interrupt(p, board::nvic::kInterrupts[static_cast<std::size_t>(n)].name, n);
        }
      }
    }
    pugi::xml_node regs = p.append_child("registers");
    for (const Register& r : block.registers) {
      pugi::xml_node reg = regs.append_child("register");
      text(reg, "name", std::string(r.name));
      text(reg, "description",
           r.description.empty() ? std::string(r.name) : std::string(r.description));
      text(reg, "addressOffset", board::hex(r.offset));
      text(reg, "size", "32");
      text(reg, "access", register_access(r));
      // Overrides the device-wide default of zero given above.
      text(reg, "resetValue", board::hex(board::reset_value(r)));
      pugi::xml_node fields = reg.append_child("fields");
      for (const Field& f : r.fields) field(fields, f);
    }
  }
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

// Success is reported only after the commit; a failure to open or to commit returns the file's own
// error text.
board::Status write_svd(const board::Voltmeter& vm, const std::string& path) {
  OutputFile file(path);
  if (!file.ok()) return board::Failure{file.error()};
  file.stream() << svd_text(vm);
  if (!file.commit()) return board::Failure{file.error()};
  return board::ok();
}

}  // namespace outputs

#include "frontend/outputs/svd.h"

#include <algorithm>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "board/core/format.h"
#include "frontend/outputs/output_file.h"

namespace outputs {

namespace {

using board::Access;
using board::Field;
using board::Register;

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
  bool all_read = true, all_write = true;
  for (const Field& f : r.fields) {
    all_read = all_read && f.access == Access::kReadOnly;
    all_write = all_write && f.access == Access::kWriteOnly;
  }
  return all_read ? "read-only" : all_write ? "write-only" : "read-write";
}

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

// The part's interrupts listed with peripheral p: its own, and with the NVIC
// those of the peripherals the file does not describe (the board does not
// model them), so that each interrupt is listed once.
void interrupts(pugi::xml_node p, std::string_view name,
                const std::set<std::string_view>& described) {
  for (std::size_t n = 0; n < board::nvic::kCount; ++n) {
    const board::nvic::Interrupt& irq = board::nvic::kInterrupts[n];
    const bool here = irq.peripheral == name ||
                      (name == board::Nvic::kName && !described.contains(irq.peripheral));
    if (!here) continue;
    pugi::xml_node i = p.append_child("interrupt");
    text(i, "name", std::string(irq.name));
    text(i, "description", std::string(irq.description));
    text(i, "value", std::to_string(n));
  }
}

}  // namespace

std::string svd_text(const board::Board& board) {
  pugi::xml_document doc;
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
  std::set<std::string_view> described;
  for (const board::Board::Mapped& m : board.mapped_models()) {
    if (!m.model->register_block().registers.empty()) described.insert(m.model->name());
  }
  for (const board::Board::Mapped& m : board.mapped_models()) {
    const board::Peripheral::RegisterBlock block = m.model->register_block();
    if (block.registers.empty()) continue;
    pugi::xml_node p = peripherals.append_child("peripheral");
    text(p, "name", std::string(m.model->name()));
    text(p, "description", std::string(m.model->name()));
    text(p, "baseAddress", board::hex(m.base + block.offset));
    std::uint32_t span = 0;
    for (const Register& r : block.registers) span = std::max(span, r.offset + 4);
    pugi::xml_node ab = p.append_child("addressBlock");
    text(ab, "offset", "0x0");
    text(ab, "size", board::hex(span));
    text(ab, "usage", "registers");
    interrupts(p, m.model->name(), described);
    pugi::xml_node regs = p.append_child("registers");
    for (const Register& r : block.registers) {
      pugi::xml_node reg = regs.append_child("register");
      text(reg, "name", std::string(r.name));
      text(reg, "description",
           r.description.empty() ? std::string(r.name) : std::string(r.description));
      text(reg, "addressOffset", board::hex(r.offset));
      text(reg, "size", "32");
      text(reg, "access", register_access(r));
      text(reg, "resetValue", board::hex(board::reset_value(r)));
      pugi::xml_node fields = reg.append_child("fields");
      for (const Field& f : r.fields) field(fields, f);
    }
  }
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

board::Status write_svd(const board::Board& board, const std::string& path) {
  OutputFile file(path);
  if (!file.ok()) return board::Failure{file.error()};
  file.stream() << svd_text(board);
  if (!file.commit()) return board::Failure{file.error()};
  return board::ok();
}

}  // namespace outputs

/*
 * Builds the whole report as an XML tree in memory, then saves it through an output file that
 * replaces the destination only on commit. The cases are walked twice, because the suite's totals
 * are set before its test cases are added.
 */
#include "frontend/outputs/junit.h"

#include <cstdio>
#include <pugixml.hpp>

#include "frontend/outputs/output_file.h"

namespace outputs {

board::Status write_junit(const std::string& path, const std::string& suite,
                          const std::vector<JunitCase>& cases, double seconds) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  std::size_t failures = 0, errors = 0;
  for (const JunitCase& c : cases) {
    if (c.passed) continue;
    // A case that did not pass counts once: five cases with one failed check and one error give
    // tests 5, failures 1, errors 1.
    ++(c.error ? errors : failures);
  }
  pugi::xml_node suites = doc.append_child("testsuites");
  pugi::xml_node s = suites.append_child("testsuite");
  s.append_attribute("name") = suite.c_str();
  s.append_attribute("tests") = static_cast<unsigned long long>(cases.size());
  s.append_attribute("failures") = static_cast<unsigned long long>(failures);
  s.append_attribute("errors") = static_cast<unsigned long long>(errors);
  s.append_attribute("time") = seconds;
  for (const JunitCase& c : cases) {
    pugi::xml_node t = s.append_child("testcase");
    t.append_attribute("name") = c.name.c_str();
    t.append_attribute("classname") = c.classname.c_str();
    if (c.passed) continue;
    pugi::xml_node f = t.append_child(c.error ? "error" : "failure");
    f.append_attribute("message") = c.message.c_str();
    if (!c.detail.empty()) f.append_child(pugi::node_pcdata).set_value(c.detail.c_str());
  }
  OutputFile out(path);
  if (!out.ok()) return board::Failure{out.error()};
  // save() returns nothing; a failed open or write shows up in commit() instead.
  doc.save(out.stream(), "  ", pugi::format_default, pugi::encoding_utf8);
  if (!out.commit()) return board::Failure{out.error()};
  return board::ok();
}

}  // namespace outputs

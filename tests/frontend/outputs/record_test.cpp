// The reading record: CSV fields quoted as RFC 4180 has them, the columns
// in the order the header names them, and the JSON form.
#include "frontend/outputs/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace outputs {
namespace {

// RFC 4180: a field holding a comma, a double quote, CR or LF is enclosed
// in double quotes, and a double quote inside it is written twice.
TEST(CsvField, QuotedOnlyWhenItMustBe) {
  struct Case {
    const char* text;
    const char* field;
  };
  // A quote costs two extra characters at least: the lone quote becomes four, one to open, two for
  // the doubled quote and one to close. The last case shows that an apostrophe, a semicolon or a
  // space does not call for quoting.
  for (const Case& c : {Case{"VOL: 12.649999 V", "VOL: 12.649999 V"}, Case{"", ""},
                        Case{"a,b", "\"a,b\""}, Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                        Case{"\"", "\"\"\"\""}, Case{"two\nlines", "\"two\nlines\""},
                        Case{"cr\r", "\"cr\r\""}, Case{"it's; fine", "it's; fine"}}) {
    EXPECT_EQ(csv_field(c.text), c.field) << c.text;
  }
}

// Splits one CSV record as RFC 4180 reads it (quoted fields, doubled quotes).
std::vector<std::string> rfc4180_fields(const std::string& row) {
  // Starting with one empty field makes n separating commas give n + 1 fields, so an empty row
  // reads as one empty field and a trailing comma leaves an empty last one.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      // The doubled quote has to be tested before the lone one, or its first half would end the
      // quoted part. Inside quotes, a""b reads as a"b; the bound on i + 1 lets a quote that ends
      // the row count as the closing one.
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        // The closing quote does not end the field; the next comma outside quotes does.
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

ReadingRow sample_row() {
  ReadingRow r;
  // One digit more than the CSV keeps: nine decimals give 206.123456789.
  r.seconds = 206.1234567891;
  r.input_volts = 12.65;
  r.codes = {2047, 2048, 2049, 2048, 2048, 2048, 2048, 2048, 2048, 2049};
  r.mean = 2048;
  // Holds both a comma and quotes, so the row splits correctly only if this field was escaped.
  r.line = "VOL: \"12,6\" V";
  r.reading = "12.649999 V";
  r.faults = {"panel-nack-data", "adc-stuck"};
  // Ten different values, so two counters written under each other's names would show.
  r.counters = FaultCounters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return r;
}

TEST(ReadingRecordCsv, HeaderThenOneRowWhoseFieldsSitUnderTheirNames) {
  std::ostringstream out;
  {
    // No finish() here: leaving the scope ends the record before out is read.
    ReadingRecord rec(out, ReadingRecord::Format::kCsv);
    rec.add(sample_row());
    ReadingRow none;  // a run that does not follow passes: no codes, no mean
    none.seconds = 1.5;
    none.line = "COUNT: 0001";
    rec.add(none);
  }
  std::istringstream in(out.str());
  std::string header, first, second, extra;
  // Reading line by line works because no field in these rows holds a newline.
  ASSERT_TRUE(std::getline(in, header) && std::getline(in, first) && std::getline(in, second));
  EXPECT_FALSE(std::getline(in, extra)) << out.str();
  EXPECT_EQ(header,
            "seconds,input_volts,code1,code2,code3,code4,code5,code6,code7,code8,code9,code10,"
            "mean,line,reading,faults,i2c_busy_timeouts,i2c_start_timeouts,i2c_addr_timeouts,"
            "i2c_byte_timeouts,i2c_bus_resets,i2c_bus_clears,panel_reinits,adc_cal_timeouts,"
            "adc_eoc_timeouts,hse_failures");
  const std::vector<std::string> names = rfc4180_fields(header);
  const std::vector<std::string> f = rfc4180_fields(first);
  // 26 columns: 2 + 10 codes + mean, line, reading and faults + 10 counters.
  ASSERT_EQ(f.size(), names.size()) << first;
  std::vector<std::string> expect = {"206.123456789", "12.650000",
                                     "2047",          "2048",
                                     "2049",          "2048",
                                     "2048",          "2048",
                                     "2048",          "2048",
                                     "2048",          "2049",
                                     "2048",          "VOL: \"12,6\" V",
                                     "12.649999 V",   "panel-nack-data adc-stuck"};
  for (int n = 1; n <= 10; ++n) expect.push_back(std::to_string(n));
  EXPECT_EQ(f, expect) << first;
  // Nothing known is an empty field, not 0.
  std::vector<std::string> blank(names.size());
  // Index 13 is the line column, after seconds, input_volts, ten codes and the mean. The input
  // voltage is a plain number, so an unset one reads 0.000000 and not blank.
  blank[0] = "1.500000000";
  blank[1] = "0.000000";
  blank[13] = "COUNT: 0001";
  EXPECT_EQ(rfc4180_fields(second), blank) << second;
}

// What a record writes when it ends with nothing added.
std::string record_of_nothing(ReadingRecord::Format format) {
  std::ostringstream out;
  // Held by pointer so that reset() can destroy the record while the stream is still there to be
  // read.
  auto rec = std::make_unique<ReadingRecord>(out, format);
  rec.reset();
  return out.str();
}

TEST(ReadingRecordCsv, ARunWithoutReadingsStillHasItsHeader) {
  const std::string text = record_of_nothing(ReadingRecord::Format::kCsv);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("seconds,input_volts,code1,", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(ReadingRecordJson, AnArrayOfObjectsWithNullWhereNothingIsKnown) {
  std::ostringstream out;
  {
    ReadingRecord rec(out, ReadingRecord::Format::kJson);
    rec.add(sample_row());
    ReadingRow none;
    none.line = "COUNT: 0001";
    rec.add(none);
    // The destructor still runs after this, so it must not close the array a second time: the
    // parser below rejects trailing text.
    rec.finish();
    rec.add(sample_row());  // after finish: dropped
  }
  const nlohmann::json j = nlohmann::json::parse(out.str());
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["line"], "VOL: \"12,6\" V");
  EXPECT_EQ(j[0]["mean"], 2048);
  EXPECT_EQ(j[0]["codes"].size(), 10u);
  EXPECT_EQ(j[0]["faults"], nlohmann::json::array({"panel-nack-data", "adc-stuck"}));
  EXPECT_EQ(j[0]["fault_counters"]["i2c_busy_timeouts"], 1);
  EXPECT_EQ(j[0]["fault_counters"]["hse_failures"], 10);
  EXPECT_TRUE(j[1]["mean"].is_null());
  EXPECT_TRUE(j[1]["fault_counters"].is_null());
  // Unknown codes are an empty array, unlike the mean and the counters, which are null.
  EXPECT_EQ(j[1]["codes"], nlohmann::json::array());

  EXPECT_EQ(nlohmann::json::parse(record_of_nothing(ReadingRecord::Format::kJson)),
            nlohmann::json::array());
}

TEST(ReadingRecord, FormatFromTheExtension) {
  EXPECT_EQ(ReadingRecord::format_of("r.json"), ReadingRecord::Format::kJson);
  EXPECT_EQ(ReadingRecord::format_of("r.csv"), ReadingRecord::Format::kCsv);
  // Without a dot there is no extension, so the name alone does not select JSON.
  EXPECT_EQ(ReadingRecord::format_of("json"), ReadingRecord::Format::kCsv);
  // The last extension decides.
  EXPECT_EQ(ReadingRecord::format_of("r.json.csv"), ReadingRecord::Format::kCsv);
}

}  // namespace
}  // namespace outputs

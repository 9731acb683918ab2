// The README's status table is the header's status list, row for row.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "norvane_quic.h"

namespace {

struct Row {
  long value;
  std::string name;
  std::string meaning;
};

std::vector<Row> header_rows() {
  std::vector<Row> rows;
// Expanded once per entry of the header's list, in list order: (X, -1, "m") becomes {-1,
// "NORVANE_QUIC_X", "m"}.
#define NQ_ROW(name, value, meaning) rows.push_back({(value), "NORVANE_QUIC_" #name, meaning});
  NORVANE_QUIC_STATUSES(NQ_ROW)
#undef NQ_ROW
  return rows;
}

std::vector<Row> readme_rows() {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto begin = all.find("<!-- statuses:begin -->");
  const auto end = all.find("<!-- statuses:end -->");
  std::vector<Row> rows;
  // An unreadable README leaves the text empty, so it ends here too; the caller then sees no rows
  // and fails on the count.
  if (begin == std::string::npos || end == std::string::npos) return rows;
  const std::string section = all.substr(begin, end - begin);
  // Names match capitals and underscores only, and a meaning cannot hold a pipe. Lines of another
  // shape, such as the table's heading, are skipped without an error.
  const std::regex row(R"(\| (-?[0-9]+) \| `([A-Z_]+)` \| ([^|\n]+) \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), row), done; it != done; ++it)
    rows.push_back({std::stol((*it)[1]), (*it)[2], (*it)[3]});
  return rows;
}

TEST(StatusTable, ReadmeListsTheHeadersStatusesInOrder) {
  const auto expected = header_rows();
  const auto listed = readme_rows();
  // Must stop the test on a mismatch, since the loop indexes both lists by the header's length.
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i].value, expected[i].value) << expected[i].name;
    EXPECT_EQ(listed[i].name, expected[i].name);
    EXPECT_EQ(listed[i].meaning, expected[i].meaning) << expected[i].name;
  }
}

}  // namespace

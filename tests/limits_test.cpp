// The README's Limits section, the header's and the code's limits table list the same bounds and values.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "config/limits.hpp"
#include "norvane_quic.h"

namespace {

static_assert(NORVANE_QUIC_MAX_CLOSE_REASON_LEN == nq::limits::close_reason_bytes);

// The name and value of every row between the markers of a file of the source tree.
std::map<std::string, std::uint64_t> listed_limits(const std::string& file, const std::string& begin_marker,
                                                   const std::string& end_marker, const std::regex& row) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto begin = all.find(begin_marker);
  const auto end = all.find(end_marker);
  std::map<std::string, std::uint64_t> rows;
  if (begin == std::string::npos || end == std::string::npos) return rows;
  const std::string section = all.substr(begin, end - begin);
  for (std::sregex_iterator it(section.begin(), section.end(), row), done; it != done; ++it)
    rows[(*it)[1]] = std::stoull((*it)[2]);
  return rows;
}

void expect_every_limit(const std::map<std::string, std::uint64_t>& rows, const std::string& where) {
  ASSERT_FALSE(rows.empty()) << where << " has no limits table";
  for (const auto& entry : nq::limits::kTable) {
    const auto it = rows.find(std::string(entry.name));
    ASSERT_NE(it, rows.end()) << entry.name << " is missing from " << where;
    EXPECT_EQ(it->second, entry.value) << entry.name << " in " << where;
  }
  EXPECT_EQ(rows.size(), std::size(nq::limits::kTable)) << where << " lists a limit the code does not have";
}

TEST(Limits, ReadmeAndHeaderListEveryLimitWithItsValue) {
  expect_every_limit(listed_limits("README.md", "<!-- limits:begin -->", "<!-- limits:end -->",
                                   std::regex(R"(\| `([a-z_]+)` \| ([0-9]+) )")),
                     "README.md");
  expect_every_limit(listed_limits("include/norvane_quic.h", "(limits:begin)", "(limits:end)",
                                   std::regex(R"(\n \*   ([a-z_]+) +([0-9]+) )")),
                     "norvane_quic.h");
}

}  // namespace

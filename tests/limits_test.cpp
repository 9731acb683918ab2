// The README's Limits section and the code's limits table list the same bounds with the same values.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "config/limits.hpp"
#include "norvane_quic.h"

namespace {

// Checked at compile time, so a mismatch between the public macro and the internal constant stops
// the build before any test runs.
static_assert(NORVANE_QUIC_MAX_CLOSE_REASON_LEN == nq::limits::close_reason_bytes);

// An unreadable file leaves the text empty, so the markers are not found and the map comes back
// empty, which the test reports as a missing table.
std::map<std::string, std::uint64_t> readme_limits() {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto begin = all.find("<!-- limits:begin -->");
  const auto end = all.find("<!-- limits:end -->");
  std::map<std::string, std::uint64_t> rows;
  if (begin == std::string::npos || end == std::string::npos) return rows;
  const std::string section = all.substr(begin, end - begin);
  // A row with some_limit in backquotes and 1200 in the next cell yields that pair; 1,200 would
  // not match, since a space must follow the digits.
  const std::regex row(R"(\| `([a-z_]+)` \| ([0-9]+) )");
  for (std::sregex_iterator it(section.begin(), section.end(), row), done; it != done; ++it)
    rows[(*it)[1]] = std::stoull((*it)[2]);
  return rows;
}

TEST(Limits, ReadmeListsEveryLimitWithItsValue) {
  const auto rows = readme_limits();
  ASSERT_FALSE(rows.empty()) << "README.md has no limits table";
  for (const auto& entry : nq::limits::kTable) {
    const auto it = rows.find(std::string(entry.name));
    ASSERT_NE(it, rows.end()) << entry.name << " is missing from the README";
    EXPECT_EQ(it->second, entry.value) << entry.name;
  }
  // The loop has already found each table name, so, names being distinct, an equal count rules out
  // extra rows.
  EXPECT_EQ(rows.size(), std::size(nq::limits::kTable)) << "the README lists a limit the code does not have";
}

}  // namespace

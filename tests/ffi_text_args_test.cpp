/*
 * Runs tables of valid and invalid texts through the UTF-8 check, the white space trimming and the
 * socket address parser, and prints the failing row's text on a mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "ffi/text_args.hpp"

namespace nq {
namespace {

TEST(TextArgs, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"norvane-quic-v1", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"ok\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// Trimming takes white space from both ends and leaves it inside, so "a b" keeps its space. It
// works on whole characters: c2 a0 is removed as one, while c3 a9 stays.
TEST(TextArgs, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  127.0.0.1:5000\n", "127.0.0.1:5000"},
      {"\t a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space and ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// An IPv6 address needs brackets, and a port of plain digits is required after either form: 65535
// passes, 65536 and +5 do not. Host names are refused, as the parser takes numeric addresses only.
TEST(TextArgs, ParsesNumericSocketAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:4433", true, "::1", 4433},
      {"[2001:db8::1]:65535", true, "2001:db8::1", 65535},
      {"localhost:5000", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+5", false, "", 0},
      {"::1:4433", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]4433", false, "", 0},
      {"1.2.3:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    // The assertion ends the test on a mismatch, so the dereferences below are reached only when a
    // value is present.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->address().to_string(), c.address) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace nq

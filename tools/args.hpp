// A small command-line parser: options with or without a value (repeatable when declared so)
// and positional arguments, checked against what each subcommand declares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nqtool {

struct OptionRule {
  std::string name;  // without the leading "--"
  bool takes_value = false;
  bool repeatable = false;
};

class Args {
 public:
  // Throws a usage error for unknown options, missing values, repeats and a wrong positional count.
  Args(const std::vector<std::string>& argv, const std::vector<OptionRule>& options, std::size_t min_positional,
       std::size_t max_positional);

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  const std::string& value(const std::string& name) const;  // the option must be present
  std::string value_or(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& values(const std::string& name) const;
  const std::string& required(const std::string& name) const;  // usage error when absent
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

// Parses a count or a size: a decimal number with an optional K, M or G suffix (powers of 1024).
std::uint64_t parse_size(const std::string& option, const std::string& text);

}  // namespace nqtool

/*
 * Sorts a command's arguments into positional ones and options, checked against the rules the
 * command passes in. The constructor does all the parsing and throws a CliError with kExitUsage at
 * the first mistake, so the accessors work on a complete result. Option values stay text here;
 * parse_size turns one into a number when the caller asks.
 */
#include "args.hpp"

#include <algorithm>
#include <limits>

#include "cli_error.hpp"

namespace nqtool {

Args::Args(const std::vector<std::string>& argv, const std::vector<OptionRule>& options, std::size_t min_positional,
           std::size_t max_positional) {
  bool options_ended = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" or a single-dash word such as "-x" counts as positional.
    if (options_ended || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string inline_value;
    const bool has_inline = name.find('=') != std::string::npos;
    // The first '=' divides name from value, so "--x=a=b" gives the name "x" and the value "a=b".
    if (has_inline) {
      inline_value = name.substr(name.find('=') + 1);
      name.resize(name.find('='));
    }
    const auto rule = std::find_if(options.begin(), options.end(), [&](const OptionRule& r) { return r.name == name; });
    if (rule == options.end()) throw CliError(kExitUsage, "unknown option " + arg);
    if (values_.count(name) != 0 && !rule->repeatable) throw CliError(kExitUsage, "option --" + name + " given twice");
    if (!rule->takes_value) {
      if (has_inline) throw CliError(kExitUsage, "option --" + name + " takes no value");
      // Creates an entry with no values, which marks the flag as given and lets the duplicate
      // check above see it.
      values_[name];
      continue;
    }
    if (!has_inline) {
      if (i + 1 >= argv.size()) throw CliError(kExitUsage, "option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, even one starting with "--", and the
      // increment keeps it from being parsed again.
      inline_value = argv[++i];
    }
    values_[name].push_back(inline_value);
  }
  if (positional_.size() < min_positional) throw CliError(kExitUsage, "missing argument");
  if (positional_.size() > max_positional)
    throw CliError(kExitUsage, "unexpected argument '" + positional_.back() + "'");
}

// The option must have been given with a value: at() throws for an absent name, and a flag's list
// has no last element.
const std::string& Args::value(const std::string& name) const { return values_.at(name).back(); }

std::string Args::value_or(const std::string& name, const std::string& fallback) const {
  return has(name) ? value(name) : fallback;
}

const std::vector<std::string>& Args::values(const std::string& name) const {
  // Static, so the reference returned for an absent option stays valid after the call.
  static const std::vector<std::string> kNone;
  const auto found = values_.find(name);
  return found == values_.end() ? kNone : found->second;
}

const std::string& Args::required(const std::string& name) const {
  if (!has(name)) throw CliError(kExitUsage, "option --" + name + " is required");
  return value(name);
}

std::uint64_t parse_size(const std::string& option, const std::string& text) {
  const auto bad = [&] { return CliError(kExitUsage, "invalid value '" + text + "' for --" + option); };
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 so far, a next digit of 5 just fits and 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw bad();
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) throw bad();
  const std::string suffix = text.substr(digits);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (suffix == "G" || suffix == "g")
    shift = 30;
  else if (!suffix.empty())
    throw bad();
  // Refuses a value whose top bits the shift would lose; "4K" passes and becomes 4 << 10, or 4096.
  if (shift != 0 && value > (std::numeric_limits<std::uint64_t>::max() >> shift)) throw bad();
  return value << shift;
}

}  // namespace nqtool

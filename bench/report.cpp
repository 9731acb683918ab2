/*
 * Turns measured figures into the text of the result: an aligned table, then one verdict line per
 * target. A Figure without a value travels through all of it without a special case at the caller:
 * it prints its stated reason, yields no ratio and fails its target. Verdicts are taken from the
 * unrounded numbers, while the printed text is rounded separately.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nq::bench {
namespace {

// Picks a format by magnitude so that figures keep about three significant digits: 1234.6 prints
// as 1235, 12.345 as 12.3 and 0.00123 as 0.0012. Zero is named in the third branch, or it would
// fall through to the exponent form.
std::string number(double v) {
  char text[64];
  const double magnitude = std::fabs(v);
  if (magnitude >= 1000) std::snprintf(text, sizeof text, "%.0f", v);
  else if (magnitude >= 100) std::snprintf(text, sizeof text, "%.1f", v);
  else if (magnitude >= 0.01 || v == 0) std::snprintf(text, sizeof text, "%.3g", v);
  else if (magnitude >= 0.0001) std::snprintf(text, sizeof text, "%.4f", v);
  else std::snprintf(text, sizeof text, "%.2e", v);
  return text;
}

std::string show(const Figure& f) { return f.value ? number(*f.value) : (f.missing.empty() ? "n/a" : f.missing); }

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

bool Target::passed() const {
  if (!measured.value) return false;
  const double v = *measured.value;
  switch (op) {
    case Op::AtLeast: return v >= goal;
    case Op::AtMost: return v <= goal;
    case Op::Below: return v < goal;
  }
  // Reached only when op holds none of the three enumerators.
  return false;
}

// A zero denominator gives a missing figure too, so neither infinity nor NaN reaches the table.
Figure ratio(const Figure& numerator, const Figure& denominator) {
  if (!numerator.value || !denominator.value || *denominator.value == 0) return {std::nullopt, "-"};
  return {*numerator.value / *denominator.value, {}};
}

void print_table(std::ostream& out, const std::vector<Row>& rows) {
  const std::vector<std::string> head = {"workload", "metric", "subject", "measured", "reference", "ref value", "ratio"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows) {
    const bool has_ref = !r.reference.empty();
    cells.push_back({r.workload, r.metric, r.subject, show(r.measured), has_ref ? r.reference : "-",
                     has_ref ? show(r.reference_value) : "-",
                     has_ref ? [&] {
                       const Figure q = ratio(r.measured, r.reference_value);
                       return q.value ? fixed(*q.value, 3) : std::string("-");
                     }()
                             : "-"});
  }
  // Each column is as wide as its longest cell or its heading, whichever is longer, so the resize
  // below only ever pads and never cuts.
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& row : cells) width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (std::size_t c = 0; c < row.size(); ++c) {
      std::string cell = row[c];
      cell.resize(width[c], ' ');
      text += cell;
      if (c + 1 < row.size()) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  line(head);
  std::string rule;
  for (std::size_t c = 0; c < head.size(); ++c) rule += std::string(width[c], '-') + (c + 1 < head.size() ? "  " : "");
  out << rule << '\n';
  for (const auto& row : cells) line(row);
}

void print_targets(std::ostream& out, const std::vector<Target>& targets) {
  for (const Target& t : targets) {
    const char* op = t.op == Target::Op::AtLeast ? ">=" : t.op == Target::Op::AtMost ? "<=" : "<";
    out << "target " << t.name << ' ' << (t.measured.value ? fixed(*t.measured.value, t.decimals) : "n/a") << ' '
        << op << fixed(t.goal, t.decimals) << ' ' << (t.passed() ? "pass" : "miss") << '\n';
  }
}

}  // namespace nq::bench

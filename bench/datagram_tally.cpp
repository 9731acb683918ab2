/*
 * Turns per-tag counts into the figures of the datagram workloads. The receiving child writes its
 * Tally out under keys built by tag_key. In the parent, datagram_metrics looks up the same keys
 * and sets them against the sender's report.
 */
#include "datagram_tally.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nq::bench {

// Step 0 gives 20, step 1 gives 25, step 17 about 888.
double step_rate_per_ms(int k) { return 20.0 * std::pow(1.25, k); }

std::string tag_key(const char* what, std::uint8_t tag) { return std::string(what) + "_" + std::to_string(tag); }

double Tally::seconds() const noexcept {
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max(), last = 0;
  for (std::size_t tag = 0; tag < count.size(); ++tag) {
    // An unseen tag still has a first time of 0, which would pass for the earliest.
    if (count[tag] == 0) continue;
    first = std::min(first, first_ns[tag]);
    last = std::max(last, last_ns[tag]);
  }
  return last > first ? static_cast<double>(last - first) / 1e9 : 0;
}

void Tally::report(Link& link) const {
  for (std::size_t tag = 0; tag < count.size(); ++tag) {
    if (count[tag] == 0) continue;
    const auto t = static_cast<std::uint8_t>(tag);
    link.report(tag_key("received", t), static_cast<double>(count[tag]));
    link.report(tag_key("seconds", t), static_cast<double>(last_ns[tag] - first_ns[tag]) / 1e9);
  }
}

double best_step_rate(const std::array<std::uint64_t, 256>& received, std::chrono::milliseconds step) {
  double best = 0;
  // Divides by the step's sending time, not the receiver's span: 5500 datagrams in 55 ms make
  // 100000 per second.
  for (int k = 0; k < kRateSteps; ++k)
    best = std::max(best, static_cast<double>(received[step_tag(k)]) * 1000.0 / static_cast<double>(step.count()));
  return best;
}

Metrics datagram_metrics(const Metrics& sender, const Metrics& receiver) {
  auto get = [](const Metrics& m, const std::string& key) {
    const auto it = m.find(key);
    // Tags without datagrams are not reported, so a missing key means zero.
    return it == m.end() ? 0.0 : it->second;
  };
  std::array<std::uint64_t, 256> received{};
  for (int k = 0; k < kRateSteps; ++k)
    received[step_tag(k)] = static_cast<std::uint64_t>(get(receiver, tag_key("received", step_tag(k))));
  const auto step = std::chrono::milliseconds(static_cast<long>(sender.at("step_ms")));
  Metrics m;
  m["delivered_per_s"] = best_step_rate(received, step);
  const double blast = get(receiver, tag_key("received", kBlastTag));
  if (const double seconds = get(receiver, tag_key("seconds", kBlastTag)); seconds > 0)
    m["blast_delivered_per_s"] = blast / seconds;
  // With 1000 sent and 900 received the share is 0.1.
  m["blast_loss_share"] = 1.0 - blast / sender.at(tag_key("sent", kBlastTag));
  if (const auto paced = sender.find(tag_key("sent", kPacedTag)); paced != sender.end())
    m["loss_share"] = 1.0 - get(receiver, tag_key("received", kPacedTag)) / paced->second;
  return m;
}

}  // namespace nq::bench

// The benchmark program: every workload of the library next to its reference, run in interleaved
// rounds (A B A B ...) on loopback, then one table of medians with ratios and one closing line per
// target. Usage: norvane_bench [--quick] [--rounds N] [--only FAMILY[,FAMILY...]]
// Families: bulk, two_connections, datagrams, handshakes, rtt, rtt_under_load, memory, events.
// The round-trip and datagram families run at least plan.noisy_rounds rounds whatever N is.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_keys.hpp"
#include "capi_workloads.hpp"
#include "metrics.hpp"
#include "ngtcp2_examples.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "tls_tcp_reference.hpp"
#include "transport_workloads.hpp"
#include "udp_reference.hpp"
#include "unavailable.hpp"

namespace nq::bench {
namespace {

// One workload under the name by which Results files its runs. rows() and targets() look it up by
// the same text, so a name changed in families() alone turns their figures into "n/a (not run)".
struct Variant {
  std::string name;
  std::function<Metrics()> run;
};

// Variants to be compared with each other. They take turns within a round, and --only selects or
// leaves out the whole group.
struct Family {
  std::string name;
  std::vector<Variant> variants;
  // A lower bound: run() takes the larger of this and the plan's rounds, so a plan of 3 with a
  // minimum of 5 gives 5.
  int min_rounds = 1;
};

// Every run of every variant, by variant name.
class Results {
 public:
  void add(const std::string& variant, Metrics run) { runs_[variant].push_back(std::move(run)); }
  // `label` goes into the table, `why` into the notes under it.
  void fail(const std::string& variant, std::string label, std::string why) {
    // One failure outweighs earlier successes: if rounds 1 and 2 worked and round 3 failed, get()
    // answers with this label and not with the median of two runs.
    missing_[variant] = std::move(label);
    notes_.push_back(variant + ": " + why);
  }
  const std::vector<std::string>& notes() const noexcept { return notes_; }
  bool failed(const std::string& variant) const { return missing_.count(variant) != 0; }

  // Tries the failure label first, then whether there are runs, then whether they produced the
  // key. A Figure without a value carries the text that explains its absence, so callers need no
  // error path.
  Figure get(const std::string& variant, const std::string& key) const {
    if (const auto it = missing_.find(variant); it != missing_.end()) return {std::nullopt, it->second};
    const auto it = runs_.find(variant);
    if (it == runs_.end()) return {std::nullopt, "n/a (not run)"};
    // Worked out anew on each call from the runs stored so far, so figures should be read after
    // the last round.
    const Metrics medians = median_by_key(it->second);
    if (const auto m = medians.find(key); m != medians.end()) return {m->second, {}};
    return {std::nullopt, "n/a"};
  }

 private:
  std::map<std::string, std::vector<Metrics>> runs_;
  std::map<std::string, std::string> missing_;
  std::vector<std::string> notes_;
};

// Each pair starts with a space, so the text can follow the "name:" already printed on the
// progress line.
std::string describe(const Metrics& m) {
  std::ostringstream out;
  for (const auto& [key, value] : m) out << ' ' << key << '=' << value;
  return out.str();
}

// A B A B ...: each round runs every variant once, so that slow drifts of the machine hit all alike.
// A variant that cannot run, or failed, is not tried again.
void run_family(const Family& family, int rounds, Results& results) {
  for (int round = 1; round <= rounds; ++round) {
    for (const Variant& v : family.variants) {
      // Checked in every round, because a variant may fail in a later one. The other variants of
      // the family carry on.
      if (results.failed(v.name)) continue;
      // Flushed before the run starts, so that a slow or stuck workload can be told by name.
      // Progress goes to stderr and leaves stdout to the report.
      std::cerr << "[" << family.name << " " << round << "/" << rounds << "] " << v.name << ":" << std::flush;
      try {
        // Nothing is stored until the workload returns, so a run that throws leaves no partial
        // metrics behind.
        Metrics m = v.run();
        std::cerr << describe(m) << '\n';
        results.add(v.name, std::move(m));
      } catch (const Unavailable& e) {
        std::cerr << " n/a: " << e.what() << '\n';
        // The reason goes into the table itself here, while a failure below only points to the
        // notes.
        results.fail(v.name, std::string("n/a (") + e.what() + ")", std::string("not run: ") + e.what());
      } catch (const std::exception& e) {
        std::cerr << " failed: " << e.what() << '\n';
        results.fail(v.name, "failed, see notes", std::string("failed: ") + e.what());
      }
    }
  }
}

// Lists the workloads without running any. The lambdas hold references to keys and plan, so both
// must outlive the returned list; run() keeps them as locals beside its loop. A new family also
// needs its name in the usage text, and its figures need entries in rows() or targets() to be
// seen.
std::vector<Family> families(const Keys& keys, const Plan& plan) {
  // Families without a third member keep min_rounds at 1; the three that pass plan.noisy_rounds
  // ask for more. The 1 or 2 passed to the bulk workloads is what sets "bulk" apart from
  // "two_connections".
  return {
      {"bulk",
       {{"transport bulk", [&] { return transport_bulk(keys, plan, 1); }},
        {"capi bulk", [&] { return capi_bulk(keys, plan); }},
        {"tls bulk", [&] { return tls_bulk(keys, plan, 1); }},
        {"examples bulk", [&] { return examples_bulk(plan); }}}},
      {"two_connections",
       {{"transport bulk x2", [&] { return transport_bulk(keys, plan, 2); }},
        {"tls bulk x2", [&] { return tls_bulk(keys, plan, 2); }}}},
      {"datagrams",
       {{"transport datagrams", [&] { return transport_datagrams(keys, plan); }},
        {"capi datagrams", [&] { return capi_datagrams(keys, plan); }},
        {"udp datagrams", [&] { return udp_datagrams(plan); }}},
       plan.noisy_rounds},
      {"handshakes",
       {{"transport handshakes", [&] { return transport_handshakes(keys, plan); }},
        {"tls handshakes", [&] { return tls_handshakes(keys, plan); }}}},
      {"rtt",
       {{"transport rtt", [&] { return transport_rtt(keys, plan); }},
        {"capi rtt", [&] { return capi_rtt(keys, plan); }},
        {"tls rtt", [&] { return tls_rtt(keys, plan); }}},
       plan.noisy_rounds},
      {"rtt_under_load",
       {{"transport loaded rtt", [&] { return transport_rtt_under_load(keys, plan); }},
        {"tls loaded rtt", [&] { return tls_rtt_under_load(keys, plan); }}},
       plan.noisy_rounds},
      {"memory", {{"transport memory", [&] { return transport_memory(keys, plan); }}}},
      {"events", {{"capi events", [&] { return capi_events(keys, plan); }}}},
  };
}

// Builds the table in print order. Rows exist for families left out by --only as well; their
// figures then read "n/a (not run)", so the table keeps its shape whatever was selected.
std::vector<Row> rows(const Results& r) {
  // Fetches the figures for one row. Leaving out the reference label gives a row without
  // comparison, as for the idle connections, which have no counterpart to be measured against.
  auto row = [&](std::string workload, std::string metric, std::string subject, const std::string& variant,
                 const std::string& key, std::string reference = {}, const std::string& ref_variant = {},
                 const std::string& ref_key = {}) {
    Row out{std::move(workload), std::move(metric), std::move(subject), r.get(variant, key), std::move(reference), {}};
    // An empty ref_key means both sides use the same metric, as with "mbps" in the bulk rows. The
    // flat-out datagram rows need it: they set the transport's "blast_delivered_per_s" against
    // "delivered_per_s" of plain UDP, which has a different key.
    if (!out.reference.empty()) out.reference_value = r.get(ref_variant, ref_key.empty() ? key : ref_key);
    return out;
  };
  // Short forms for the names that recur below; they must equal the variant names in families().
  const std::string tb = "transport bulk", cb = "capi bulk", lb = "tls bulk", eb = "examples bulk";
  // The aggregate rows for two connections are compared with the same stack on one connection, so
  // their ratio shows scaling: 800 MB/s against 500 gives 1.6. Their CPU rows compare the two
  // stacks instead.
  return {
      row("bulk, 1 connection", "MB/s", "transport", tb, "mbps", "TLS/TCP", lb),
      row("bulk, 1 connection", "MB/s", "transport", tb, "mbps", "ngtcp2 examples", eb),
      row("bulk, 1 connection", "MB/s", "C interface", cb, "mbps", "transport", tb),
      row("bulk, 1 connection", "MB/s", "C interface", cb, "mbps", "TLS/TCP", lb),
      row("bulk, 1 connection", "client CPU s/GiB", "transport", tb, "client_cpu_s_per_gib", "TLS/TCP", lb),
      row("bulk, 1 connection", "server CPU s/GiB", "transport", tb, "server_cpu_s_per_gib", "TLS/TCP", lb),
      row("bulk, 1 connection", "client CPU s/GiB", "transport", tb, "client_cpu_s_per_gib", "ngtcp2 examples", eb),
      row("bulk, 1 connection", "server CPU s/GiB", "transport", tb, "server_cpu_s_per_gib", "ngtcp2 examples", eb),
      row("bulk, 1 connection", "client CPU s/GiB", "C interface", cb, "client_cpu_s_per_gib", "transport", tb),
      row("bulk, 1 connection", "server CPU s/GiB", "C interface", cb, "server_cpu_s_per_gib", "transport", tb),
      row("bulk, 2 connections", "aggregate MB/s", "transport", "transport bulk x2", "mbps", "transport, 1 conn", tb),
      row("bulk, 2 connections", "aggregate MB/s", "TLS/TCP", "tls bulk x2", "mbps", "TLS/TCP, 1 conn", lb),
      row("bulk, 2 connections", "client CPU s/GiB", "transport", "transport bulk x2", "client_cpu_s_per_gib",
          "TLS/TCP", "tls bulk x2"),
      row("bulk, 2 connections", "server CPU s/GiB", "transport", "transport bulk x2", "server_cpu_s_per_gib",
          "TLS/TCP", "tls bulk x2"),
      row("datagrams 1200 B", "delivered/s, best step", "transport", "transport datagrams", "delivered_per_s",
          "plain UDP", "udp datagrams"),
      row("datagrams 1200 B", "delivered/s, best step", "C interface", "capi datagrams", "delivered_per_s",
          "transport", "transport datagrams"),
      row("datagrams 1200 B", "lost share, paced", "transport", "transport datagrams", "loss_share"),
      row("datagrams 1200 B", "delivered/s, flat out", "transport", "transport datagrams", "blast_delivered_per_s",
          "plain UDP", "udp datagrams", "delivered_per_s"),
      row("datagrams 1200 B", "delivered/s, flat out", "C interface", "capi datagrams", "blast_delivered_per_s",
          "transport", "transport datagrams"),
      row("datagrams 1200 B", "lost share, flat out", "transport", "transport datagrams", "blast_loss_share",
          "plain UDP", "udp datagrams", "loss_share"),
      row("datagrams 1200 B", "lost share, flat out", "C interface", "capi datagrams", "blast_loss_share"),
      row("handshakes, 16 clients", "per second", "transport", "transport handshakes", "handshakes_per_s", "TLS/TCP",
          "tls handshakes"),
      row("round trip 64 B", "median us", "transport", "transport rtt", "rtt_median_us", "TLS/TCP", "tls rtt"),
      row("round trip 64 B", "p99 us", "transport", "transport rtt", "rtt_p99_us", "TLS/TCP", "tls rtt"),
      row("round trip 64 B", "median us", "C interface", "capi rtt", "rtt_median_us", "transport", "transport rtt"),
      row("round trip 64 B", "p99 us", "C interface", "capi rtt", "rtt_p99_us", "transport", "transport rtt"),
      row("round trip beside bulk", "median us", "transport", "transport loaded rtt", "rtt_median_us", "TLS/TCP",
          "tls loaded rtt"),
      row("round trip beside bulk", "p99 us", "transport", "transport loaded rtt", "rtt_p99_us", "TLS/TCP",
          "tls loaded rtt"),
      row("round trip beside bulk", "bulk MB/s", "transport", "transport loaded rtt", "bulk_mbps", "TLS/TCP",
          "tls loaded rtt"),
      row("idle connections", "server bytes/conn", "transport", "transport memory", "server_bytes_per_connection"),
      row("idle connections", "client bytes/conn", "transport", "transport memory", "client_bytes_per_connection"),
      row("events", "events/s", "C interface", "capi events", "events_per_s"),
  };
}

// The worse of two figures where less is better. A missing side is returned as it is, so the
// target cannot be met on the strength of the other side alone: 40000 and 50000 give 50000, but
// 40000 and a failure give the failure.
Figure larger(const Figure& a, const Figure& b) {
  if (!a.value) return a;
  if (!b.value) return b;
  return {std::max(*a.value, *b.value), {}};
}

// Turns the medians into pass or fail conditions, each with a comparison and a limit. Rates must
// reach a lower limit, while times, CPU, loss and memory must stay under an upper one, so the
// direction has to be chosen with the metric.
std::vector<Target> targets(const Results& r) {
  using Op = Target::Op;
  // Divides a's figure by b's for the same key, with the measured side first. Round trips of 110
  // us against 100 give 1.1, within the 1.15 allowed; swapping the arguments would turn the
  // meaning of the limit round.
  auto q = [&](const std::string& a, const std::string& b, const std::string& key) {
    return ratio(r.get(a, key), r.get(b, key));
  };
  // Loss and memory are judged as absolute figures, because no reference is involved; the other
  // entries are ratios.
  return {
      {"bulk_vs_tls", q("transport bulk", "tls bulk", "mbps"), Op::AtLeast, 1.0, 2},
      {"bulk_vs_ngtcp2_examples", q("transport bulk", "examples bulk", "mbps"), Op::AtLeast, 2.5, 2},
      {"two_connections", q("transport bulk x2", "transport bulk", "mbps"), Op::AtLeast, 1.6, 2},
      {"handshakes_vs_tls", q("transport handshakes", "tls handshakes", "handshakes_per_s"), Op::AtLeast, 0.9, 2},
      {"datagrams_vs_udp", q("transport datagrams", "udp datagrams", "delivered_per_s"), Op::AtLeast, 0.5, 2},
      {"datagram_loss", r.get("transport datagrams", "loss_share"), Op::Below, 0.01, 4},
      {"rtt_vs_tls", q("transport rtt", "tls rtt", "rtt_median_us"), Op::AtMost, 1.15, 2},
      {"rtt_under_load_vs_tls", q("transport loaded rtt", "tls loaded rtt", "rtt_median_us"), Op::AtMost, 1.5, 2},
      {"server_cpu_vs_tls", q("transport bulk", "tls bulk", "server_cpu_s_per_gib"), Op::AtMost, 1.10, 2},
      {"client_cpu_vs_tls", q("transport bulk", "tls bulk", "client_cpu_s_per_gib"), Op::AtMost, 1.00, 2},
      {"memory_per_connection",
       larger(r.get("transport memory", "server_bytes_per_connection"),
              r.get("transport memory", "client_bytes_per_connection")),
       Op::AtMost, 65536, 0},
      {"capi_bulk_vs_transport", q("capi bulk", "transport bulk", "mbps"), Op::AtLeast, 0.85, 2},
      {"capi_bulk_vs_tls", q("capi bulk", "tls bulk", "mbps"), Op::AtLeast, 0.75, 2},
      {"capi_rtt_vs_transport", q("capi rtt", "transport rtt", "rtt_median_us"), Op::AtMost, 1.2, 2},
      {"capi_datagrams_vs_transport", q("capi datagrams", "transport datagrams", "delivered_per_s"), Op::AtLeast,
       0.9, 2},
  };
}

// Returns the exit status for wrong arguments, so that callers can write "return usage()". --help
// prints the same text but discards the 2 and ends with 0.
int usage() {
  std::cerr << "usage: norvane_bench [--quick] [--rounds N] [--only FAMILY[,FAMILY...]]\n"
               "families: bulk, two_connections, datagrams, handshakes, rtt, rtt_under_load, memory, events\n"
               "(datagrams, rtt and rtt_under_load run at least 5 rounds)\n";
  return 2;
}

int run(int argc, char** argv) {
  Plan plan = Plan::full();
  // 0 stands for "not given", which is why smaller values than 1 are refused below.
  int rounds = 0;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      usage();
      return 0;
    } else if (arg == "--quick") {
      plan = Plan::quick();
    } else if (arg == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for text that does not start with a number, so "abc" is turned away by the
      // same check as 0.
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) return usage();
    } else if (arg == "--only" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      // Splits at commas and adds to the set, so "--only bulk,rtt" and two separate --only options
      // select the same families.
      for (std::string name; std::getline(list, name, ',');) only.insert(name);
    } else {
      return usage();
    }
  }
  // Applied after the loop because --quick replaces the whole plan: with "--rounds 7 --quick" the
  // 7 would otherwise be lost.
  if (rounds > 0) plan.rounds = rounds;
  ::signal(SIGPIPE, SIG_IGN);

  // One set of keys serves all workloads and is made before the first of them, outside their
  // measurements.
  const Keys keys = Keys::generate();
  Results results;
  for (const Family& family : families(keys, plan))
    if (only.empty() || only.count(family.name))
      run_family(family, std::max(plan.rounds, family.min_rounds), results);

  // The heading names both round counts, since the families with a minimum may have run more often
  // than the plan says.
  std::cout << "\nnorvane-quic benchmark on loopback: median of " << plan.rounds << " interleaved rounds ("
            << std::max(plan.rounds, plan.noisy_rounds) << " for datagrams and round trips); bulk "
            << plan.bulk_bytes / kMiB << " MiB per connection; every server runs " << plan.server_threads
            << " threads (the library runtime's count); " << plan.handshake_clients
            << " handshake clients; MB = 10^6 bytes; ratio = measured / reference\n\n";
  // Read only now that the last family is done, so each median covers all its rounds.
  print_table(std::cout, rows(results));
  if (!results.notes().empty()) {
    std::cout << "\nnotes:\n";
    for (const auto& note : results.notes()) std::cout << "  " << note << '\n';
  }
  std::cout << '\n';
  print_targets(std::cout, targets(results));
  // A missed target does not change the exit status. 0 means that the report was printed, 2 that
  // the arguments were wrong, and 1 comes from main.
  return 0;
}

}  // namespace
}  // namespace nq::bench

int main(int argc, char** argv) {
  // run_family already turns a workload's exception into a note, so what arrives here comes from
  // the setup or the report and ends the program.
  try {
    return nq::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norvane_bench: " << e.what() << '\n';
    return 1;
  }
}

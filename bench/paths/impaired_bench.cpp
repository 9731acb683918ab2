// The impaired-path benchmark: the library's own tool, TLS 1.3 over TCP and ngtcp2's example pair
// move the same file between two network namespaces over the same shaped path, in interleaved
// rounds (A B C A B C ...), every copy checked against the file's SHA-256. Prints one table of
// medians with ratios and closing "target" lines. Needs root.
// Usage: norvane_impaired --tool PATH [--quick] [--rounds N] [--only PATH[,PATH...]]
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_keys.hpp"
#include "file_digest.hpp"
#include "impaired_paths.hpp"
#include "lab.hpp"
#include "metrics.hpp"
#include "report.hpp"
#include "transfer.hpp"

namespace nq::bench {
namespace {

namespace fs = std::filesystem;

// These serve both as keys into PathResult::runs and as labels in the table.
const char* const kOurs = "ours";
const char* const kTls = "TLS/TCP";
const char* const kExamples = "ngtcp2 examples";

// rounds 0 means not given, and an empty `only` selects all paths.
struct Options {
  std::string tool;
  bool quick = false;
  int rounds = 0;
  std::set<std::string> only;
};

int usage() {
  std::cerr << "usage: norvane_impaired --tool PATH [--quick] [--rounds N] [--only PATH[,PATH...]]\npaths:";
  for (const auto& p : impaired_paths()) std::cerr << ' ' << p.name;
  std::cerr << '\n';
  return 2;
}

// 2097152 bytes give "2 MiB"; 1572864 are no whole number of MiB and give "1536 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes / 1024) + " KiB";
}

std::string fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Random content, so that nothing along the way can compress it.
void write_random_file(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  for (std::uint64_t left = bytes; left > 0;) {
    // The last piece may be shorter: 2.5 MiB are written as 1, 1 and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    for (std::size_t done = 0; done < n;) {
      // getrandom may deliver less than asked or be interrupted, so the rest is requested again.
      const ssize_t got = ::getrandom(chunk.data() + done, n - done, 0);
      if (got > 0) done += static_cast<std::size_t>(got);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // The error state sticks, so a failed open or an earlier failed write shows here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PathResult {
  std::map<std::string, std::vector<Outcome>> runs;  // by program
  std::vector<std::string> notes;
};

// A run whose server never started has no duration; it rates 0 instead of dividing by zero.
double rate(const Outcome& o) { return o.seconds > 0 ? static_cast<double>(o.delivered) / 1e6 / o.seconds : 0; }

// The goodput of a program's runs: their median, or with `mean` all bytes over all the time. A run
// given up counts with what it delivered by then; a damaged copy counts as nothing.
Figure goodput(const std::vector<Outcome>& runs, std::uint64_t bytes, bool mean) {
  if (runs.empty()) return {std::nullopt, "n/a"};
  std::vector<double> rates;
  double total_bytes = 0, total_seconds = 0;
  for (const auto& o : runs) {
    // All bytes present but not intact means damaged. Of a 10 MB file, 4 MB delivered in 8 s count
    // as 0.5 MB/s, while 10 damaged MB count as 0.
    const bool counts = o.intact || o.delivered < bytes;
    rates.push_back(counts ? rate(o) : 0);
    total_bytes += counts ? static_cast<double>(o.delivered) : 0;
    // Time is added for damaged runs too, so they pull the mean down.
    total_seconds += o.seconds;
  }
  // 1 MB in 1 s and 1 MB in 3 s give 2 / 4 = 0.5 MB/s here, where the median of the two rates
  // would be 0.67. Slow transfers thus weigh by the time they take.
  if (mean) return {total_seconds > 0 ? total_bytes / 1e6 / total_seconds : 0, {}};
  return {median(rates), {}};
}

int intact_count(const std::vector<Outcome>& runs) {
  int n = 0;
  for (const auto& o : runs) n += o.intact ? 1 : 0;
  return n;
}

std::string describe(const Outcome& o) {
  std::string text = fixed(rate(o), 3) + " MB/s in " + fixed(o.seconds, 2) + " s, " +
                     (o.intact ? "intact" : std::to_string(o.delivered) + " bytes, not intact");
  if (!o.note.empty()) text += " (" + o.note + ")";
  return text;
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      usage();
      return 0;
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--tool" && i + 1 < argc) {
      options.tool = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
      if (options.rounds < 1) return usage();
    } else if (arg == "--only" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) options.only.insert(name);
    } else {
      return usage();
    }
  }
  if (options.tool.empty()) return usage();
  // Names are checked before anything is set up, so a mistyped path ends the program at once.
  for (const auto& name : options.only) {
    bool known = false;
    for (const auto& p : impaired_paths()) known = known || p.name == name;
    if (!known) return usage();
  }
  if (::geteuid() != 0) {
    std::cerr << "norvane_impaired: needs root (network namespaces, nftables, tc)\n";
    return 2;
  }
  // An explicit --rounds wins over --quick, which otherwise lowers the default from 3 to 1.
  const int rounds = options.rounds > 0 ? options.rounds : options.quick ? 1 : 3;
  ::signal(SIGPIPE, SIG_IGN);

  // The files and copies live in memory where it can, so that no disk sets the pace.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "norvane-impaired-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string work = pattern;
  // Declared before the lab and the transfers, so it is destroyed after them and the directory
  // outlasts whatever still uses it. It also cleans up when an exception leaves this function.
  struct RemoveWork {
    std::string dir;
    ~RemoveWork() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_work{work};
  const std::string site = work + "/site";
  fs::create_directories(site);

  Lab lab(work);
  const OursTransfer ours(options.tool, work);
  const TlsTransfer tls(Keys::generate());
  // Only this pair may be absent: its exception is kept as text and the other two programs still
  // run. A failure to set up those ends the benchmark.
  std::optional<ExamplesTransfer> examples;
  std::string examples_missing;
  try {
    examples.emplace(work);
  } catch (const std::exception& e) {
    examples_missing = e.what();
  }

  // Holds pointers to the entries of impaired_paths(), so these must stay in place until the
  // report is printed.
  std::vector<std::pair<const ImpairedPath*, PathResult>> results;
  for (const ImpairedPath& path : impaired_paths()) {
    if (!options.only.empty() && options.only.count(path.name) == 0) continue;
    PathResult result;
    lab.apply(path.shape);
    // The new shape has to be in force and the path usable before the first transfer, or the setup
    // would count as transfer time.
    lab.wait_reachable(std::chrono::seconds(10));
    Job job;
    job.bytes = options.quick ? path.quick_bytes : path.bytes;
    job.name = path.name + ".bin";
    job.site = site;
    job.file = site + "/" + job.name;
    job.work_dir = work;
    job.limit = path.limit;
    write_random_file(job.file, job.bytes);
    // Taken from the file as written, so copies are compared with what is really served.
    job.digest = file_digest(job.file);
    // Read once, outside the timed transfers.
    const std::vector<std::uint8_t> content = read_file(job.file);
    // A path with 5 transfers per round and 3 rounds gets 15 turns of each program.
    const int transfers = path.transfers_per_round * rounds;
    for (int t = 1; t <= transfers; ++t) {
      // Runs one program once, reports it on stderr and files the outcome. The outcome is moved
      // into the list last, because the note still needs it.
      auto one = [&](const char* program, auto&& body) {
        std::cerr << "[" << path.name << " " << t << "/" << transfers << "] " << program << ": " << std::flush;
        Outcome o = body();
        std::cerr << describe(o) << '\n';
        if (!o.intact) result.notes.push_back(std::string(program) + " run " + std::to_string(t) + ": " + describe(o));
        result.runs[program].push_back(std::move(o));
      };
      // One transfer of each program per turn, so that drifts of the machine reach them alike.
      one(kOurs, [&] { return ours.run(lab, job); });
      one(kTls, [&] { return tls.run(lab, job, content); });
      if (examples) one(kExamples, [&] { return examples->run(lab, job); });
    }
    if (!examples) result.notes.push_back(std::string(kExamples) + ": not run: " + examples_missing);
    // Frees the space before the next path, so that only one source file exists at a time.
    fs::remove(job.file);
    results.emplace_back(&path, std::move(result));
  }

  std::cout << "\nnorvane-quic over impaired paths between two network namespaces: median goodput (file size / "
               "time from the client's start to its end, handshake included) of "
            << rounds << " interleaved round" << (rounds == 1 ? "" : "s")
            << " (where several transfers a round: all bytes over all the time); MB = 10^6 bytes; ratio = ours / "
               "reference\n\n";
  std::vector<Row> rows;
  std::vector<Target> targets;
  for (const auto& [path, result] : results) {
    const std::string workload =
        path->name + " (" + size_text(options.quick ? path->quick_bytes : path->bytes) +
        (path->transfers_per_round > 1 ? ", mean of " + std::to_string(path->transfers_per_round * rounds) : "") + ")";
    // `result` is const, so operator[] is not available; a program without runs gets the shared
    // empty list, which stays valid for the returned reference.
    auto runs = [&](const char* program) -> const std::vector<Outcome>& {
      static const std::vector<Outcome> none;
      const auto it = result.runs.find(program);
      return it == result.runs.end() ? none : it->second;
    };
    const std::uint64_t bytes = options.quick ? path->quick_bytes : path->bytes;
    const bool mean = path->transfers_per_round > 1;
    const Figure mine = goodput(runs(kOurs), bytes, mean);
    const Figure tcp = goodput(runs(kTls), bytes, mean);
    // Tells a missing program apart from one without runs.
    const Figure quic = examples ? goodput(runs(kExamples), bytes, mean) : Figure{std::nullopt, "n/a (not installed)"};
    rows.push_back({workload, "MB/s", kOurs, mine, kTls, tcp});
    rows.push_back({workload, "MB/s", kOurs, mine, kExamples, quic});
    for (const char* program : {kOurs, kTls, kExamples}) {
      const auto& r = runs(program);
      if (r.empty()) continue;
      // The number of runs stands in as the reference, so 8 intact copies of 10 show a ratio of
      // 0.8.
      rows.push_back({workload, "intact copies", program, Figure{static_cast<double>(intact_count(r)), {}}, "of runs",
                      Figure{static_cast<double>(r.size()), {}}});
    }
    targets.push_back({path->name + "_vs_tls", ratio(mine, tcp), Target::Op::AtLeast, 1.0, 2});
    targets.push_back({path->name + "_vs_ngtcp2_examples", ratio(mine, quic), Target::Op::AtLeast, 1.0, 2});
    const auto& mine_runs = runs(kOurs);
    // The intact count cannot exceed the number of runs, so the unsigned difference does not wrap.
    // 9 runs with 8 intact give 1, which misses the target of at most 0.
    targets.push_back({path->name + "_damaged_or_incomplete",
                       Figure{static_cast<double>(mine_runs.size() - intact_count(mine_runs)), {}}, Target::Op::AtMost,
                       0, 0});
  }
  print_table(std::cout, rows);
  bool any_note = false;
  for (const auto& [path, result] : results) {
    for (const auto& note : result.notes) {
      // The heading appears with the first note, and not at all without one.
      if (!any_note) std::cout << "\nnotes:\n";
      any_note = true;
      std::cout << "  " << path->name << ", " << note << '\n';
    }
  }
  std::cout << "\npaths:\n";
  for (const auto& [path, result] : results) std::cout << "  " << path->name << ": " << path->description << '\n';
  std::cout << '\n';
  print_targets(std::cout, targets);
  // Missed targets are reported but leave the exit status at 0.
  return 0;
}

}  // namespace
}  // namespace nq::bench

int main(int argc, char** argv) {
  // Catching here makes sure the stack is unwound, so that the working directory is removed before
  // the program ends with 1.
  try {
    return nq::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norvane_impaired: " << e.what() << '\n';
    return 1;
  }
}

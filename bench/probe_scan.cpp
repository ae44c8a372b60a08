// The Claude Code scan and the whole probe pass on a synthetic transcript
// tree: 200 project folders, 2 000 recently written transcripts, some of
// them large sparse files with a real tail.
//
//   FirstScan / FirstScanBaseline: a fresh probe's first scan against only
//     stat + open + read of the very byte ranges the scan reads.
//   SteadyScan: 10 live transcripts grown by a few lines per pass, the rest
//     of the tree quiet (no full check in between).
//   SteadyScanAllRecent: the same while all 2 000 transcripts are recent.
//   FullCheckScan: a pass that reads every listed transcript's metadata.
//   SteadyScanWithSubagents: 2 000 sessions, each with a session folder
//     holding a subagent's transcript and tool results; 10 sessions and
//     their subagents grown by a few lines per pass.
//   ProcessScan, WholePass: the process list alone; a whole pass with the
//     ten registered probes and the process check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "probes/claude_code.h"
#include "probes/probe_thread.h"
#include "probes/registry.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 200;
constexpr int kPerProject = 10;
constexpr int kLive = 10;
constexpr int64_t kSec = 1'000'000'000;

// Real wall time, a monotonic time the benchmark moves itself.
class BenchClock final : public Clock {
 public:
  int64_t wall_ns() const override { return system_clock().wall_ns(); }
  int64_t mono_ns() const override { return mono_.load(); }
  void advance_mono(int64_t ns) { mono_.fetch_add(ns); }

 private:
  std::atomic<int64_t> mono_{1'000 * kSec};
};

uint64_t next_random(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string text_of(uint64_t& rng, size_t bytes) {
  static const char* words[] = {"the",   "build", "fails", "because", "\\\"quoted\\\"", "path", "src/main.cpp",
                                "éà",    "line",  "\\n",   "function", "returns",       "null", "テスト"};
  std::string out;
  while (out.size() < bytes) {
    out += words[next_random(rng) % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

// One transcript record of a realistic shape and size.
std::string record(uint64_t& rng, const std::string& cwd) {
  const uint64_t kind = next_random(rng) % 3;
  if (kind == 0)
    return R"({"parentUuid":"a1","isSidechain":false,"userType":"external","cwd":")" + cwd +
           R"(","sessionId":"s","version":"1.0.0","type":"user","message":{"role":"user","content":")" +
           text_of(rng, 200 + next_random(rng) % 600) + R"("},"uuid":"u1","timestamp":"2026-03-02T09:30:00.000Z"})" +
           "\n";
  if (kind == 1)
    return R"({"parentUuid":"u1","cwd":")" + cwd +
           R"(","type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":")" +
           text_of(rng, 500 + next_random(rng) % 3000) +
           R"("}],"stop_reason":"end_turn","usage":{"input_tokens":12,"cache_creation_input_tokens":3400,"cache_read_input_tokens":18000,"output_tokens":420,"service_tier":"standard"}},"costUSD":0.0123,"uuid":"a2","timestamp":"2026-03-02T09:30:05.000Z"})" +
           "\n";
  return R"({"parentUuid":"a2","cwd":")" + cwd +
         R"(","type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
         text_of(rng, 2000 + next_random(rng) % 6000) + R"(","is_error":false}]},"uuid":"u3"})" + "\n";
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

struct Tree {
  testing::TempDir home;
  fs::path root;
  std::vector<std::string> files;
  std::vector<std::string> live;
  uint64_t real_bytes = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;

  Tree() {
    root = home.path() / ".claude" / "projects";
    for (int p = 0; p < kProjects; ++p) {
      char project[64];
      std::snprintf(project, sizeof project, "-home-dev-src-project-%03d", p);
      const fs::path dir = root / project;
      fs::create_directories(dir);
      const std::string cwd = "/home/dev/src/project-" + std::to_string(p);
      for (int f = 0; f < kPerProject; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "%08x-4b1e-4c2d-9f00-%012d.jsonl", p * 131 + f, f);
        const std::string path = (dir / name).string();
        const int i = p * kPerProject + f;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::string body;
        size_t want;
        if (i % 20 == 0) {
          // A large sparse transcript: 1 GiB of hole, then 96 KiB of real lines.
          if (ftruncate(fd, 1ll << 30) != 0) std::abort();
          if (lseek(fd, 0, SEEK_END) < 0) std::abort();
          want = 96 * 1024;
        } else if (i % 5 < 2) {
          want = 2'000 + next_random(rng) % 28'000;
        } else {
          want = 66'000 + next_random(rng) % 24'000;
        }
        while (body.size() < want) body += record(rng, cwd);
        write_all(fd, body);
        ::close(fd);
        real_bytes += body.size();
        files.push_back(path);
        if (f == 3 && p % (kProjects / kLive) == 0) live.push_back(path);
      }
    }
  }

  void age_all_but_live(int64_t age_secs) {
    const int64_t t = system_clock().wall_ns() - age_secs * kSec;
    timespec times[2] = {{t / kSec, t % kSec}, {t / kSec, t % kSec}};
    for (const auto& f : files) utimensat(AT_FDCWD, f.c_str(), times, 0);
    for (const auto& f : live) utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
  }
  void touch_all() {
    for (const auto& f : files) utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
  }
  void grow_live() {
    for (const auto& f : live) {
      int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      std::string lines;
      for (int k = 0; k < 3; ++k) lines += record(rng, "/home/dev/src/live");
      write_all(fd, lines);
      ::close(fd);
    }
  }
};

Tree& tree() {
  static Tree t;  // removed at exit
  return t;
}

// Small sessions as Claude Code 2.x keeps them: <session>.jsonl beside a
// folder <session>/ with subagents/agent-*.jsonl and tool-results/.
struct SessionTree {
  testing::TempDir home;
  fs::path root;
  std::vector<std::string> files;
  std::vector<std::string> live;
  uint64_t rng = 0x2545F4914F6CDD1Dull;

  SessionTree() {
    root = home.path() / ".claude" / "projects";
    for (int p = 0; p < kProjects; ++p) {
      const fs::path dir = root / ("-home-dev-src-app-" + std::to_string(p));
      const std::string cwd = "/home/dev/src/app-" + std::to_string(p);
      for (int f = 0; f < kPerProject; ++f) {
        char id[64];
        std::snprintf(id, sizeof id, "%08x-7c1e-4c2d-9f00-%012d", p * 131 + f, f);
        fs::create_directories(dir / id / "subagents");
        fs::create_directories(dir / id / "tool-results");
        for (const fs::path& path : {dir / (std::string(id) + ".jsonl"), dir / id / "subagents" / "agent-a1b2c3d.jsonl"}) {
          std::string body;
          while (body.size() < 4'000) body += record(rng, cwd);
          int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) std::abort();
          write_all(fd, body);
          ::close(fd);
          files.push_back(path.string());
          if (f == 3 && p % (kProjects / kLive) == 0) live.push_back(path.string());
        }
      }
    }
    const int64_t t = system_clock().wall_ns() - 3600 * kSec;
    timespec times[2] = {{t / kSec, t % kSec}, {t / kSec, t % kSec}};
    for (const auto& f : files) utimensat(AT_FDCWD, f.c_str(), times, 0);
    for (const auto& f : live) utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
  }
  void grow_live() {
    for (const auto& f : live) {
      int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      write_all(fd, record(rng, "/home/dev/src/live"));
      ::close(fd);
    }
  }
};

// The same files, the same byte ranges: stat, open, read from the last
// 64 KiB (or the start) to the end, close. No listing, no parsing.
uint64_t baseline_pass(const Tree& t, std::vector<char>& buffer) {
  uint64_t bytes = 0;
  for (const auto& path : t.files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t offset = size >= 65'536 ? size - 65'536 : 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n > 0) bytes += static_cast<uint64_t>(n);
    ::close(fd);
  }
  return bytes;
}

int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSec + ts.tv_nsec;
}

// Each iteration also runs the baseline (outside the timing) right before
// the scan, so the ratio compares runs under the same machine load.
void BM_FirstScan(benchmark::State& state) {
  Tree& t = tree();
  t.touch_all();
  std::vector<char> buffer(1 << 20);
  uint64_t bytes = 0, baseline_bytes = 0;
  size_t observed = 0;
  int64_t scan_cpu = 0, baseline_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int64_t c0 = thread_cpu_ns();
    baseline_bytes = baseline_pass(t, buffer);
    int64_t c1 = thread_cpu_ns();
    baseline_cpu += c1 - c0;
    state.ResumeTiming();
    c0 = thread_cpu_ns();
    ClaudeCodeProbe probe(t.root, system_clock());
    auto seen = probe.scan();
    c1 = thread_cpu_ns();
    scan_cpu += c1 - c0;
    observed = seen.size();
    bytes = probe.bytes_read();
    benchmark::DoNotOptimize(seen);
  }
  state.counters["transcripts"] = static_cast<double>(observed);
  state.counters["MiB_read"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["baseline_MiB"] = static_cast<double>(baseline_bytes) / (1024.0 * 1024.0);
  state.counters["tree_real_MiB"] = static_cast<double>(t.real_bytes) / (1024.0 * 1024.0);
  state.counters["vs_baseline"] = baseline_cpu > 0 ? static_cast<double>(scan_cpu) / baseline_cpu : 0.0;
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FirstScanBaseline(benchmark::State& state) {
  Tree& t = tree();
  t.touch_all();
  std::vector<char> buffer(1 << 20);
  uint64_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = baseline_pass(t, buffer));
  state.counters["MiB_read"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FirstScanBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Passes in which the tree's live transcripts grow, after a first pass
// (full check, cursors made).
template <class T>
void grow_and_scan(benchmark::State& state, T& t, ClaudeCodeProbe& probe) {
  probe.scan();
  size_t observed = 0;
  uint64_t before = probe.bytes_read();
  for (auto _ : state) {
    state.PauseTiming();
    t.grow_live();
    state.ResumeTiming();
    auto seen = probe.scan();
    observed = seen.size();
    benchmark::DoNotOptimize(seen);
  }
  state.counters["transcripts"] = static_cast<double>(observed);
  state.counters["bytes_read_per_pass"] =
      benchmark::Counter(static_cast<double>(probe.bytes_read() - before), benchmark::Counter::kAvgIterations);
}

void steady_scan(benchmark::State& state, bool all_recent) {
  Tree& t = tree();
  BenchClock clock;
  ClaudeCodeProbe probe(t.root, clock);
  if (all_recent)
    t.touch_all();
  else
    t.age_all_but_live(3600);
  grow_and_scan(state, t, probe);
}

void BM_SteadyScan(benchmark::State& state) { steady_scan(state, false); }
BENCHMARK(BM_SteadyScan)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SteadyScanAllRecent(benchmark::State& state) { steady_scan(state, true); }
BENCHMARK(BM_SteadyScanAllRecent)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SteadyScanWithSubagents(benchmark::State& state) {
  static SessionTree t;
  // Listings are trusted once their folders were unchanged for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  BenchClock clock;
  ClaudeCodeProbe probe(t.root, clock);
  grow_and_scan(state, t, probe);
}
BENCHMARK(BM_SteadyScanWithSubagents)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_FullCheckScan(benchmark::State& state) {
  Tree& t = tree();
  BenchClock clock;
  ClaudeCodeProbe probe(t.root, clock);
  t.age_all_but_live(3600);
  probe.scan();
  for (auto _ : state) {
    clock.advance_mono(120 * kSec);
    benchmark::DoNotOptimize(probe.scan());
  }
}
BENCHMARK(BM_FullCheckScan)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ProcessScan(benchmark::State& state) {
  auto processes = platform::make_system_process_list();
  size_t count = 0;
  for (auto _ : state) {
    auto list = processes->list();
    count = list.size();
    benchmark::DoNotOptimize(running_tools(list));
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessScan)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_WholePass(benchmark::State& state) {
  Tree& t = tree();
  t.age_all_but_live(3600);
  BenchClock clock;
  ProbeContext context;
  context.home = t.home.path();
  context.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  context.clock = &clock;
  SharedAiSessions sessions;
  TodayCounters today;
  ProbePass pass(build_probes(context), platform::make_system_process_list(), sessions, today);
  SamplerTick tick;
  tick.at_ns = clock.wall_ns();
  pass.run(tick, {});  // pass 1: availability asked, cursors made
  for (auto _ : state) {
    state.PauseTiming();
    t.grow_live();
    state.ResumeTiming();
    tick.at_ns = clock.wall_ns();
    pass.run(tick, {});
  }
  state.counters["live_sessions"] = static_cast<double>(pass.live().size());
}
BENCHMARK(BM_WholePass)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();

// The extension listener under load and hostile input, on 127.0.0.1 with an
// ephemeral port (run it inside `unshare -n` to keep it to itself):
//
//   SlowFlood: 1 000 connections opened at once, each trickling its request
//     one byte every 50 ms. Reports how many were served, told "busy" or
//     reset, the most requests admitted at once, how long a refusal took,
//     and the process's threads and RSS before and 3 s after the flood.
//   KeepAliveSequence: 10 000 keyed GET /state in a row over kept-alive
//     connections: requests per second and p50/p99 latency.
//   HeaderFlood: eight connections at once, each sending one GET /ping with
//     819 200 header lines "X:a" (4 MiB): their replies, the process's RSS
//     growth and peak, and its threads after.
//   CodedFloods: a deflate body to /link (no key, 1 KiB read) announced at
//     1 GiB and sent as empty stored blocks as fast as the socket takes
//     them: the raw bytes the listener took and how long until its reply;
//     then eight 14-byte brotli bodies that ask for a 16 MiB window, at
//     once, each leaving its body unfinished: the process's heap and RSS
//     growth while they are in flight.
//   SlowHeadWaves: every few seconds a wave of eight connections that send
//     their request head a byte a second, while a prober asks GET /ping every
//     100 ms: how often the prober was served or told "busy", and the
//     threads and RSS before, at their peak and after.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "shell/listener/app_hook_host.h"
#include "shell/listener/hook_listener.h"
#include "shell/listener/raw_http.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kKey = "0123456789abcdef0123456789abcdef";

long process_threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap in use (allocated blocks, mapped ones included), in KiB.
long heap_kib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// The process's peak RSS so far ("VmHWM"), in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct RunningListener {
  testing::TempHome home;
  std::shared_ptr<SharedConfig> config;
  std::unique_ptr<HookListener> listener;
  std::thread thread;
  int port = 0;

  RunningListener() {
    Config c = default_config();
    c.device_token = "dev-token";
    c.tracking = true;
    c.listener_key = kKey;
    config = std::make_shared<SharedConfig>(c);
    auto activity = std::make_shared<SharedActivity>();
    auto host = std::make_shared<AppHookHost>(config, activity, std::make_shared<AppHandleSlot>());
    HookListenerOptions options;
    options.port = 0;
    listener = std::make_unique<HookListener>(
        HookListenerInputs{kKey, host, std::make_shared<TabEvents>(), std::make_shared<WebAiObservations>(),
                           std::make_shared<std::atomic<int64_t>>(0), std::make_shared<std::atomic<int64_t>>(0)},
        options);
    thread = std::thread([this] { listener->run(); });
    port = listener->wait_until_serving(std::chrono::seconds(10));
  }
  ~RunningListener() {
    listener->stop();
    thread.join();
  }
};

void raise_fd_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string ping_request(int port) {
  return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// The "before" figures, after one request so that they include the
// listener's own.
struct Baseline {
  long threads;
  long rss_kib;
};
Baseline warm_up(const RunningListener& running) {
  httplib::Client("127.0.0.1", running.port).Get("/ping");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return Baseline{process_threads(), rss_kib()};
}

int connect_to(int port) {
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void SlowFlood(benchmark::State& state) {
  raise_fd_limit();
  RunningListener running;
  const int connections = static_cast<int>(state.range(0));
  const std::string request = ping_request(running.port);
  const auto [threads_before, rss_before] = warm_up(running);

  for (auto _ : state) {
    struct Conn {
      int fd = -1;
      size_t sent = 0;
      std::string got;
      bool done = false;
      Clock::time_point start;
      Clock::time_point end;
    };
    std::vector<Conn> conns(static_cast<size_t>(connections));
    const auto t0 = Clock::now();
    for (auto& c : conns) {
      c.start = Clock::now();
      c.fd = connect_to(running.port);
      if (c.fd < 0) c.done = true;
    }
    // Refusal times count from each connect; the first replies are read only
    // once every connection is open, so they include this.
    state.counters["connect_all_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    size_t max_admitted = 0, peak_threads = 0;
    int resets = 0;
    auto next_byte = Clock::now();
    std::vector<pollfd> fds;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
      if (auto table = running.listener->inflight()) max_admitted = std::max(max_admitted, table->numbers().size());
      peak_threads = std::max(peak_threads, static_cast<size_t>(process_threads()));
      const bool trickle = Clock::now() >= next_byte;
      if (trickle) next_byte += std::chrono::milliseconds(50);
      fds.clear();
      for (auto& c : conns) {
        if (c.done) continue;
        if (trickle && c.sent < request.size() && ::send(c.fd, request.data() + c.sent, 1, MSG_NOSIGNAL) == 1)
          ++c.sent;
        fds.push_back({c.fd, POLLIN, 0});
      }
      if (fds.empty()) break;
      ::poll(fds.data(), fds.size(), 10);
      for (auto& c : conns) {
        if (c.done) continue;
        char buf[1024];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          if (n < 0) ++resets;
          c.done = true;
          c.end = Clock::now();
          ::close(c.fd);
        }
      }
    }
    int busy = 0, served = 0, other = 0;
    std::vector<double> refusal_ms;
    for (auto& c : conns) {
      if (!c.done) {
        ::close(c.fd);
        ++other;
      } else if (c.got.rfind("HTTP/1.1 503", 0) == 0) {
        ++busy;
        refusal_ms.push_back(std::chrono::duration<double, std::milli>(c.end - c.start).count());
      } else if (c.got.rfind("HTTP/1.1 200", 0) == 0) {
        ++served;
      } else if (c.got.empty()) {
        // reset or closed without a reply; counted in resets when reset
      } else {
        ++other;
      }
    }
    std::sort(refusal_ms.begin(), refusal_ms.end());
    state.counters["served"] = served;
    state.counters["busy"] = busy;
    state.counters["reset"] = resets;
    state.counters["other"] = other;
    state.counters["max_admitted"] = static_cast<double>(max_admitted);
    state.counters["peak_threads"] = static_cast<double>(peak_threads);
    state.counters["busy_p99_ms"] = refusal_ms.empty() ? 0 : refusal_ms[refusal_ms.size() * 99 / 100];
    state.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // kept-alive and slow connections end
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_after"] = static_cast<double>(process_threads());
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_after_kib"] = static_cast<double>(rss_kib());
  // Still up and serving.
  auto res = httplib::Client("127.0.0.1", running.port).Get("/ping");
  state.counters["alive_after"] = res && res->status == 200 ? 1 : 0;
}
BENCHMARK(SlowFlood)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void KeepAliveSequence(benchmark::State& state) {
  RunningListener running;
  const int requests = static_cast<int>(state.range(0));
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", running.port);
    client.set_keep_alive(true);
    client.set_default_headers({{"x-vantrel-key", kKey}});
    std::vector<double> us;
    us.reserve(static_cast<size_t>(requests));
    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      auto res = client.Get("/state");
      if (!res || res->status != 200) ++failed;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    state.counters["req_per_s"] = requests / seconds;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["failed"] = failed;
  }
}
BENCHMARK(KeepAliveSequence)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void HeaderFlood(benchmark::State& state) {
  RunningListener running;
  std::string flood = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port) + "\r\n";
  for (int i = 0; i < 819'200; ++i) flood += "X:a\r\n";
  flood += "\r\n";
  const auto [threads_before, rss_before] = warm_up(running);
  const long peak_before = peak_rss_kib();
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<testing::RawSession> sessions(static_cast<size_t>(connections));
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (auto& s : sessions)
      clients.emplace_back([&] { s = testing::raw_session(running.port, flood, std::chrono::seconds(20)); });
    for (auto& c : clients) c.join();
    state.counters["flood_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int refused = 0, served = 0;
    double sent_kib = 0;
    for (const auto& s : sessions) {
      const auto replies = testing::parse_replies(s.text);
      if (!replies.empty() && replies[0].status == 431) ++refused;
      if (!replies.empty() && replies[0].status == 200) ++served;
      sent_kib += static_cast<double>(s.sent) / 1024 / connections;
    }
    state.counters["answered_431"] = refused;
    state.counters["answered_200"] = served;
    state.counters["taken_kib_each"] = sent_kib;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - rss_before);
  state.counters["peak_growth_kib"] = static_cast<double>(peak_rss_kib() - peak_before);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_after"] = static_cast<double>(process_threads());
}
BENCHMARK(HeaderFlood)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void CodedFloods(benchmark::State& state) {
  RunningListener running;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(running.port) + "\r\n";
  const auto [threads_before, rss_before] = warm_up(running);
  for (auto _ : state) {
    // The flood: a zlib header and then empty stored blocks without end.
    const int fd = testing::connect_loopback(running.port);
    const std::string head = "POST /link HTTP/1.1\r\n" + host +
                             "Content-Encoding: deflate\r\nContent-Length: 1073741824\r\n\r\n\x78\x01";
    std::string blocks;
    for (int i = 0; i < 13'107; ++i) blocks += std::string("\x00\x00\x00\xff\xff", 5);  // 64 KiB
    const auto t0 = Clock::now();
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    double sent = 0;
    std::string reply;
    double reply_ms = 0;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        if (reply.empty()) reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        reply.append(buf, static_cast<size_t>(n));
      }
    });
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      const ssize_t n = ::send(fd, blocks.data(), blocks.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<double>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    state.counters["flood_sent_kib"] = sent / 1024;
    state.counters["flood_reply_ms"] = reply_ms;
    state.counters["flood_status"] = reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;

    // Eight brotli bodies asking for 16 MiB each, unfinished, at once. The
    // heap counts what the decoders were given, touched or not.
    const long peak_before = peak_rss_kib();
    const long rss_at_start = rss_kib();
    const long heap_at_start = heap_kib();
    std::vector<int> bombs;
    const std::string bomb = std::string("\xcf\xff\xff\xff", 4) + std::string(10, '\0');
    for (int i = 0; i < 8; ++i) {
      const std::string request = "POST /link HTTP/1.1\r\n" + host +
                                  "Content-Encoding: br\r\nContent-Length: 1000\r\n\r\n" + bomb;
      bombs.push_back(testing::connect_loopback(running.port));
      ::send(bombs.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["bombs_heap_growth_kib"] = static_cast<double>(heap_kib() - heap_at_start);
    state.counters["bombs_rss_growth_kib"] = static_cast<double>(rss_kib() - rss_at_start);
    state.counters["bombs_peak_growth_kib"] = static_cast<double>(peak_rss_kib() - peak_before);
    for (int b : bombs) ::close(b);
  }
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
}
BENCHMARK(CodedFloods)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SlowHeadWaves(benchmark::State& state) {
  raise_fd_limit();
  RunningListener running;
  const auto period = std::chrono::seconds(state.range(0));
  const auto duration = std::chrono::seconds(state.range(1));
  const std::string head = ping_request(running.port);
  const auto [threads_before, rss_before] = warm_up(running);
  for (auto _ : state) {
    struct Slow {
      int fd;
      size_t sent;
    };
    std::vector<Slow> slow;
    int served = 0, busy = 0, other = 0, closed_by_server = 0;
    long peak_threads = 0;
    const auto t0 = Clock::now();
    auto next_wave = t0, next_byte = t0, next_probe = t0;
    while (Clock::now() - t0 < duration) {
      const auto now = Clock::now();
      if (now >= next_wave) {
        for (int i = 0; i < 8; ++i) slow.push_back(Slow{connect_to(running.port), 0});
        next_wave += period;
      }
      if (now >= next_byte) {
        for (Slow& s : slow) {
          if (s.fd < 0) continue;
          if (s.sent < head.size() && ::send(s.fd, head.data() + s.sent, 1, MSG_NOSIGNAL) == 1) ++s.sent;
          char buf[256];
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            ++closed_by_server;
            ::close(s.fd);
            s.fd = -1;
          }
        }
        next_byte += std::chrono::seconds(1);
      }
      if (now >= next_probe) {
        const auto r = testing::raw_exchange(running.port, head, std::chrono::seconds(2));
        if (r.status == 200) ++served;
        else if (r.status == 503) ++busy;
        else ++other;
        next_probe += std::chrono::milliseconds(100);
      }
      peak_threads = std::max(peak_threads, process_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (Slow& s : slow)
      if (s.fd >= 0) ::close(s.fd);
    state.counters["slow_opened"] = static_cast<double>(slow.size());
    state.counters["slow_closed_by_server"] = closed_by_server;
    state.counters["probe_served"] = served;
    state.counters["probe_busy"] = busy;
    state.counters["probe_other"] = other;
    state.counters["peak_threads"] = static_cast<double>(peak_threads);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_after"] = static_cast<double>(process_threads());
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_after_kib"] = static_cast<double>(rss_kib());
}
BENCHMARK(SlowHeadWaves)->Args({6, 30})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();

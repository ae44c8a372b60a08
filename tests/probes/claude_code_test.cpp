// The Claude Code probe on small transcript trees of our own making, with a
// manual clock and file times set explicitly.
#include "probes/claude_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fake/fake_process_list.h"
#include "probes/probe_thread.h"
#include "probes/registry.h"
#include "core/threads.h"
#include "support/claude_code_fixtures.h"
#include "support/probe_fixture.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSec = 1'000'000'000;

std::string user_line(const std::string& cwd = "/home/dev/app") {
  return R"({"type":"user","cwd":")" + cwd + R"(","message":{"role":"user","content":"fix the build"}})" "\n";
}
std::string assistant_line(int input, int output, const std::string& cost = "0.25",
                           const std::string& model = "claude-opus-4") {
  return R"({"type":"assistant","cwd":"/home/dev/app","message":{"role":"assistant","model":")" + model +
         R"(","content":[{"type":"text","text":"done \"quoted\" \u00e9"}],"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + R"(}},"costUSD":)" + cost + "}\n";
}

class ClaudeTree : public ::testing::Test {
 protected:
  fs::path root() const { return home.path() / ".claude" / "projects"; }
  fs::path file(const std::string& project, const std::string& name) const { return root() / project / name; }

  // Writes (or appends) and stamps the file `age` seconds before the clock.
  void put(const fs::path& path, const std::string& text, bool append = true, int64_t age = 0) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, append ? std::ios::binary | std::ios::app : std::ios::binary) << text;
    stamp(path, age);
  }
  void stamp(const fs::path& path, int64_t age_secs, int64_t extra_ns = 0) {
    const int64_t t = clock.wall_ns() - age_secs * kSec - extra_ns;
    timespec times[2] = {{t / kSec, t % kSec}, {t / kSec, t % kSec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::unique_ptr<Probe> make_probe() {
    ProbeContext context;
    context.home = home.path();
    context.clock = &clock;
    return make_claude_code_probe(context);
  }

  testing::TempHome home;
  ManualClock clock;
};

TEST_F(ClaudeTree, FollowsALiveSessionThroughItsStates) {
  const fs::path t = file("-work-app", "0b5c.jsonl");
  put(t, user_line() + assistant_line(100, 200));
  auto probe = make_probe();
  ASSERT_TRUE(probe->available());
  EXPECT_EQ(probe->name(), "claude-code");

  auto first = probe->scan();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].tool, "claude-code");
  EXPECT_EQ(first[0].external_id, "0b5c");
  EXPECT_EQ(first[0].project_path, "/home/dev/app");
  EXPECT_EQ(first[0].model, "claude-opus-4");
  EXPECT_EQ(first[0].source, "probe");
  EXPECT_EQ(first[0].state, SessionState::Working);
  EXPECT_FALSE(first[0].working);
  EXPECT_EQ(first[0].tokens, 0u);  // met for the first time: nothing counted
  EXPECT_EQ(first[0].cost_usd, 0.0);

  struct Step {
    std::string append;
    SessionState state;
    uint64_t tokens;
    double cost;
  };
  const Step steps[] = {
      {assistant_line(10, 5, "1", "claude-sonnet-4"), SessionState::Working, 15, 1.0},
      {"", SessionState::WaitingUser, 0, 0.0},
      {user_line("/elsewhere"), SessionState::Working, 0, 0.0},
      {"", SessionState::Running, 0, 0.0},
      {R"({"type":"summary","summary":"Build fix"})" "\n", SessionState::Working, 0, 0.0},
      {"", SessionState::Running, 0, 0.0},
  };
  for (const Step& step : steps) {
    clock.advance_secs(30);
    if (!step.append.empty())
      put(t, step.append);
    else
      stamp(t, 30);
    auto seen = probe->scan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, step.state) << step.append;
    EXPECT_EQ(seen[0].working, !step.append.empty());
    EXPECT_EQ(seen[0].tokens, step.tokens);
    EXPECT_DOUBLE_EQ(seen[0].cost_usd, step.cost);
    EXPECT_EQ(seen[0].project_path, "/home/dev/app");  // the first folder named stays
    EXPECT_EQ(seen[0].model, "claude-sonnet-4");   // the last model named wins
  }
}

TEST_F(ClaudeTree, RecentMeansWithin600Seconds) {
  const fs::path old_file = file("p", "old.jsonl");
  const fs::path edge = file("p", "edge.jsonl");
  const fs::path future = file("p", "future.jsonl");
  put(old_file, user_line(), true, 601);
  put(edge, user_line(), true, 0);
  put(future, user_line(), true, -1);
  auto probe = make_probe();
  auto seen = probe->scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].external_id, "edge");
  fs::remove(future);

  // Recent on the previous pass, now exactly 600 s old: still observed.
  clock.advance_secs(600);
  seen = probe->scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, SessionState::Running);

  // A nanosecond past 600 s: gone, and its cursor with it.
  stamp(edge, 600, 1);
  EXPECT_TRUE(probe->scan().empty());
  clock.advance_secs(120);  // known and quiet: looked at again on the next full check
  put(edge, assistant_line(10, 5));
  seen = probe->scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, SessionState::Working);
  EXPECT_EQ(seen[0].tokens, 0u);  // a fresh cursor counts nothing
}

TEST_F(ClaudeTree, QuietKnownFilesWaitForTheFullCheck) {
  const fs::path quiet = file("p", "quiet.jsonl");
  put(quiet, user_line(), true, 700);
  put(file("p", "busy.jsonl"), user_line());
  auto probe = make_probe();
  EXPECT_EQ(probe->scan().size(), 1u);

  clock.advance_secs(30);
  put(quiet, assistant_line(1, 1));               // written again, but known and not active
  put(file("q", "brand-new.jsonl"), user_line());  // never listed before: noticed at once
  stamp(file("p", "busy.jsonl"), 30);
  std::set<std::string> ids;
  for (const auto& o : probe->scan()) ids.insert(o.external_id);
  EXPECT_EQ(ids, (std::set<std::string>{"busy", "brand-new"}));

  clock.advance_secs(90);  // 120 s after the first full check
  ids.clear();
  for (const auto& o : probe->scan()) ids.insert(o.external_id);
  EXPECT_EQ(ids, (std::set<std::string>{"busy", "brand-new", "quiet"}));
}

TEST_F(ClaudeTree, AFirstSightingReadsOnlyTheLast64KiB) {
  // 204,800 bytes: lines naming /head, then, from 139,264 on, lines naming /tail.
  std::string head;
  const std::string filler = R"({"type":"user","cwd":"/head","message":{"role":"user","model":"head-model"}})";
  while (head.size() + filler.size() + 1 <= 139'264 - 40) head += filler + "\n";
  head += std::string(139'264 - head.size() - 1, 'x') + "\n";  // ends exactly where reading starts
  std::string tail;
  tail += R"({"type":"user","cwd":"/tail","message":{"role":"user"}})" "\n";
  while (head.size() + tail.size() < 204'800 - 600) tail += assistant_line(1000, 1000);
  const std::string last = R"({"type":"assistant","message":{"role":"assistant","model":"tail-model"},"x":")";
  std::string closing = last + std::string(204'800 - head.size() - tail.size() - last.size() - 3, 'y') + "\"}\n";
  const fs::path t = file("p", "big.jsonl");
  put(t, head + tail + closing, false);
  ASSERT_EQ(fs::file_size(t), 204'800u);

  ClaudeCodeProbe probe(root(), clock);
  auto seen = probe.scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(probe.bytes_read(), 65'536u);
  EXPECT_EQ(seen[0].state, SessionState::Working);
  EXPECT_EQ(seen[0].tokens, 0u);
  EXPECT_EQ(seen[0].cost_usd, 0.0);
  EXPECT_EQ(seen[0].project_path, "/tail");
  EXPECT_EQ(seen[0].model, "tail-model");

  clock.advance_secs(30);
  stamp(t, 30);
  seen = probe.scan();
  EXPECT_EQ(seen[0].state, SessionState::WaitingUser);
  EXPECT_EQ(probe.bytes_read(), 65'536u);  // nothing new, nothing read
}

TEST_F(ClaudeTree, AHalfWrittenLineWaitsForItsEnd) {
  const fs::path t = file("p", "s.jsonl");
  put(t, user_line());
  auto probe = make_probe();
  probe->scan();

  const std::string line = assistant_line(7, 3);
  put(t, line.substr(0, 40));
  auto seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 0u);
  EXPECT_EQ(seen[0].state, SessionState::Working);  // it grew all the same
  put(t, line.substr(40));
  seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 10u);
  EXPECT_DOUBLE_EQ(seen[0].cost_usd, 0.25);
}

// One reply is a line per content block, each with the reply's usage and
// cost: counted once per (message id, request id), across passes too.
TEST_F(ClaudeTree, AReplyWrittenAsSeveralLinesCountsOnce) {
  auto block = [](const std::string& id, const std::string& request, int output) {
    std::string ids = (id.empty() ? "" : R"("id":")" + id + R"(",)");
    return R"({"type":"assistant",)" + (request.empty() ? "" : R"("requestId":")" + request + R"(",)") +
           R"("message":{)" + ids + R"("role":"assistant","usage":{"input_tokens":100,"output_tokens":)" +
           std::to_string(output) + R"(}},"costUSD":0.5})" "\n";
  };
  const fs::path t = file("p", "s.jsonl");
  put(t, user_line());
  auto probe = make_probe();
  probe->scan();

  put(t, block("msg_1", "req_1", 10) + block("msg_1", "req_1", 10) + block("msg_1", "req_1", 10));
  auto seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 110u);
  EXPECT_DOUBLE_EQ(seen[0].cost_usd, 0.5);
  // The same reply's last block in the next pass, then a new reply.
  put(t, block("msg_1", "req_1", 10) + block("msg_2", "req_2", 20));
  seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 120u);
  EXPECT_DOUBLE_EQ(seen[0].cost_usd, 0.5);
  // Another request of the same message id is another reply; lines without
  // ids count each as they come.
  put(t, block("msg_2", "req_3", 20) + block("", "", 1) + block("", "", 1));
  seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 120u + 101u + 101u);
  EXPECT_DOUBLE_EQ(seen[0].cost_usd, 1.5);
}

// Claude Code writes each content block of a reply when it has finished
// streaming; around a long tool call the reply's lines are minutes apart,
// and no line says it is the last. The fixture's fourth reply (lines 13 and
// 14: 4 output tokens, then 356) has its second line written `gap` seconds
// after the first, with passes every `every` seconds.
TEST_F(ClaudeTree, AReplyCountsOnceHoweverSlowlyItsLinesCome) {
  namespace fx = testing::claude_fixtures;
  struct Case {
    int gap;
    int every;
  };
  for (const Case c : {Case{0, 15}, Case{40, 15}, Case{75, 15}, Case{150, 15}, Case{0, 30}, Case{40, 30},
                       Case{75, 30}, Case{150, 30}, Case{590, 30}}) {
    SCOPED_TRACE("lines " + std::to_string(c.gap) + " s apart, a pass every " + std::to_string(c.every) + " s");
    testing::TempHome case_home;
    ProbeContext context;
    context.home = case_home.path();
    context.clock = &clock;
    const fs::path target = testing::claude_fixture_target(case_home.path(), fx::kShop);
    fs::create_directories(target.parent_path());
    auto probe = make_claude_code_probe(context);
    probe->scan();  // the project folder, empty: the transcript will be new

    clock.advance_secs(c.every);
    testing::replay_claude_lines(case_home.path(), {fx::kShop, 0, 14}, clock.wall_ns());
    uint64_t counted = 0;
    int since_first = 0;
    bool second_written = false;
    for (int pass = 0; pass < 40; ++pass) {
      counted += testing::by_id(probe->scan())[fx::kShopSession].tokens;
      clock.advance_secs(c.every);
      since_first += c.every;
      if (!second_written && since_first >= c.gap) {
        testing::replay_claude_lines(case_home.path(), {fx::kShop, 14, 15}, clock.wall_ns());
        second_written = true;
      } else {
        stamp(target, 0);  // the session goes on (a user's prompt being typed)
      }
    }
    EXPECT_EQ(counted, testing::claude_tokens_once_per_reply({{fx::kShop, 0, 15}}));
  }
}

TEST_F(ClaudeTree, AShrunkTranscriptIsReadAgainOnlyPastItsOffset) {
  const fs::path t = file("p", "s.jsonl");
  put(t, user_line() + assistant_line(1, 1) + assistant_line(1, 1));
  const uint64_t offset = fs::file_size(t);
  auto probe = make_probe();
  probe->scan();

  put(t, assistant_line(5, 5), false);  // rewritten shorter
  auto seen = probe->scan();
  EXPECT_EQ(seen[0].tokens, 0u);
  EXPECT_EQ(seen[0].state, SessionState::WaitingUser);  // smaller is not grown

  std::string more;
  while (fs::file_size(t) + more.size() <= offset) more += assistant_line(5, 5);
  put(t, more);  // now past the old offset, cut somewhere inside a line
  const uint64_t size = fs::file_size(t);
  seen = probe->scan();
  EXPECT_EQ(seen[0].state, SessionState::Working);
  EXPECT_GT(size, offset);
  EXPECT_EQ(seen[0].tokens, 0u);  // read from the old offset: only a line's cut end, passed over

  put(t, assistant_line(2, 2));
  EXPECT_EQ(probe->scan()[0].tokens, 4u);
}

TEST_F(ClaudeTree, SameNameInTwoProjectsSharesOneId) {
  put(file("a", "dup.jsonl"), user_line("/a"));
  put(file("b", "dup.jsonl"), user_line("/b"));
  put(file("b", "notes.json"), user_line());
  put(file("b", ".jsonl"), user_line());
  put(file("b", "upper.JSONL"), user_line());
  put(root() / "top.jsonl", user_line());  // only two levels: not inside a project
  put(file("b", "deeper/x.jsonl"), user_line());
  auto seen = make_probe()->scan();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].external_id, "dup");
  EXPECT_EQ(seen[1].external_id, "dup");
}

TEST_F(ClaudeTree, FolderListingsAreReusedOnlyOnceSettled) {
  put(file("a", "one.jsonl"), user_line());
  fs::create_directories(home.path() / "elsewhere");
  put(home.path() / "elsewhere" / "linked.jsonl", user_line());
  fs::create_directory_symlink(home.path() / "elsewhere", root() / "link");
  put(root() / "plain-file", "x");
  put(file("a", "sess.jsonl"), user_line());
  fs::create_directories(file("a", "sess/tool-results"));  // its session folder, without subagents yet

  // Freshly changed folders are listed on every pass.
  ClaudeCodeProbe fresh(root(), clock);
  EXPECT_EQ(fresh.scan().size(), 3u);  // the linked folder is walked like a folder
  EXPECT_EQ(fresh.folders_listed(), 3u);
  fresh.scan();
  EXPECT_EQ(fresh.folders_listed(), 6u);

  // Folders unchanged for longer than the settle time are not listed again
  // until they change.
  ClaudeCodeProbe probe(root(), clock, 200'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(probe.scan().size(), 3u);
  const uint64_t listed = probe.folders_listed();
  EXPECT_EQ(probe.scan().size(), 3u);
  EXPECT_EQ(probe.folders_listed(), listed);
  put(file("a", "two.jsonl"), user_line());
  EXPECT_EQ(probe.scan().size(), 4u);
  EXPECT_EQ(probe.folders_listed(), listed + 1);
  fs::remove(file("a", "one.jsonl"));
  EXPECT_EQ(probe.scan().size(), 3u);
  // A subagent folder appearing in a known session folder changes neither
  // the root nor the project folder: it is found all the same, once the
  // project folder's listing is trusted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  probe.scan();
  const uint64_t settled = probe.folders_listed();
  put(file("a", "sess/subagents/agent-a1.jsonl"), user_line());
  auto seen = probe.scan();
  EXPECT_EQ(seen.size(), 3u);  // the subagent's transcript is part of its session "sess"
  EXPECT_EQ(testing::ids(seen), (std::set<std::string>{"sess", "two", "linked"}));
  EXPECT_EQ(probe.folders_listed(), settled + 1);  // only the new subagents folder
}

// Deleted transcripts leave the probe's tables on a full check once they
// are most of them; a live session reads on from where it was.
TEST_F(ClaudeTree, AFullCheckForgetsDeletedTranscriptsAndKeepsLiveCursors) {
  for (int i = 0; i < 100; ++i) put(file("old", "t" + std::to_string(i) + ".jsonl"), user_line());
  const fs::path live = file("p", "live.jsonl");
  put(live, user_line());
  ClaudeCodeProbe probe(root(), clock);
  EXPECT_EQ(probe.scan().size(), 101u);
  fs::remove_all(root() / "old");
  clock.advance_secs(120);  // a full check
  put(live, assistant_line(10, 5));
  const uint64_t read_before = probe.bytes_read();
  auto seen = probe.scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tokens, 15u);
  clock.advance_secs(30);
  put(live, assistant_line(1, 1));
  seen = probe.scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tokens, 2u);
  EXPECT_EQ(probe.bytes_read() - read_before, assistant_line(10, 5).size() + assistant_line(1, 1).size());  // only the new lines
}

TEST_F(ClaudeTree, ARenamedTranscriptIsANewSession) {
  const fs::path a = file("p", "first.jsonl");
  put(a, user_line() + assistant_line(1, 1));
  auto probe = make_probe();
  probe->scan();
  clock.advance_secs(30);
  const fs::path b = file("p", "second.jsonl");
  fs::rename(a, b);
  put(b, assistant_line(3, 3));
  auto seen = probe->scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].external_id, "second");
  EXPECT_EQ(seen[0].tokens, 2u + 6u);  // not there at the previous pass: read from its first byte
}

// Transcripts as Claude Code writes them, replayed over three passes: one
// there at the program's first pass, whose reply goes on into the next
// pass; one of 2.1.39 with its subagents' transcripts and their replies'
// copies, started between two passes and split inside a reply; one of
// 1.0.95 with a subagent's lines inline. Each reply counts once, with its
// largest usage; a subagent's model is not the session's.
TEST_F(ClaudeTree, RealTranscriptsCountEveryReplyOnceWithItsLargestUsage) {
  namespace fx = testing::claude_fixtures;
  using testing::ClaudeLines;
  auto replay = [&](const ClaudeLines& lines) { testing::replay_claude_lines(home.path(), lines, clock.wall_ns()); };
  replay({fx::kDocs, 0, 5});
  auto probe = make_probe();
  auto first = testing::by_id(probe->scan());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[fx::kDocsSession].tokens, 0u);  // there at the first pass: its history is not counted

  clock.advance_secs(30);
  replay({fx::kDocs, 5});
  replay({fx::kShop, 0, 11});
  replay({fx::kShopAgent, 0, 6});
  replay({fx::kApi});
  auto second = probe->scan();
  ASSERT_EQ(second.size(), 3u);  // the subagent's transcript is part of its session
  auto by_id = testing::by_id(second);
  // The second reply's final line and the third reply; the second reply's
  // first line came before the first pass.
  EXPECT_EQ(by_id[fx::kDocsSession].tokens, 18'267u + 18'323u);
  EXPECT_EQ(by_id[fx::kDocsSession].tokens, testing::claude_tokens_once_per_reply({{fx::kDocs, 5}}));
  // The first reply (3 lines, 9 output tokens until the last says 212), the
  // subagent's first reply (in its transcript and copied) and so far the
  // partial line of its second.
  EXPECT_EQ(by_id[fx::kShopSession].tokens, 26'662u + 13'667u + 15'774u);
  EXPECT_EQ(by_id[fx::kShopSession].model, "claude-opus-4-6");
  EXPECT_EQ(by_id[fx::kShopSession].project_path, "/home/dev/src/shop");
  EXPECT_EQ(by_id[fx::kShopSession].state, SessionState::Working);
  EXPECT_EQ(by_id[fx::kApiSession].tokens, 18'759u + 4'219u + 4'738u + 19'373u);
  EXPECT_EQ(by_id[fx::kApiSession].tokens, testing::claude_tokens_once_per_reply({{fx::kApi}}));
  EXPECT_EQ(by_id[fx::kApiSession].model, "claude-opus-4-1-20250805");  // not the sidechain's sonnet

  clock.advance_secs(30);
  replay({fx::kShop, 11});
  replay({fx::kShopAgent, 6});
  replay({fx::kShopCompaction});  // a subagent transcript new in a known session
  stamp(testing::claude_fixture_target(home.path(), fx::kDocs), 30);
  stamp(testing::claude_fixture_target(home.path(), fx::kApi), 30);
  by_id = testing::by_id(probe->scan());
  ASSERT_EQ(by_id.size(), 3u);
  const uint64_t shop_total = 157'053u;
  EXPECT_EQ(shop_total, testing::claude_tokens_once_per_reply({{fx::kShop}, {fx::kShopAgent}, {fx::kShopCompaction}}));
  EXPECT_EQ(by_id[fx::kShopSession].tokens, shop_total - (26'662u + 13'667u + 15'774u));
  EXPECT_EQ(by_id[fx::kShopSession].model, "claude-opus-4-6");
  EXPECT_EQ(by_id[fx::kDocsSession].tokens, 0u);
  EXPECT_EQ(by_id[fx::kDocsSession].state, SessionState::WaitingUser);
  EXPECT_EQ(by_id[fx::kApiSession].state, SessionState::WaitingUser);
}

// A session's first subagent brings the session's folder: folder and
// transcript appear together between two passes, beside a transcript known
// since the pass before. All the subagent has written so far counts.
TEST_F(ClaudeTree, ASessionFolderAppearingWithItsFirstSubagentCountsWhole) {
  namespace fx = testing::claude_fixtures;
  using testing::ClaudeLines;
  auto replay = [&](const ClaudeLines& lines) { testing::replay_claude_lines(home.path(), lines, clock.wall_ns()); };
  replay({fx::kShop, 0, 6});  // the first reply, whole; no session folder yet
  auto probe = make_probe();
  EXPECT_EQ(testing::by_id(probe->scan())[fx::kShopSession].tokens, 0u);

  clock.advance_secs(30);
  // The Task call with its subagent's first reply copied; the subagent's
  // second reply is in its own transcript, not yet copied.
  replay({fx::kShop, 6, 9});
  replay({fx::kShopAgent, 0, 6});
  auto second = testing::by_id(probe->scan());
  const uint64_t expected = testing::claude_tokens_once_per_reply({{fx::kShop, 6, 9}, {fx::kShopAgent, 0, 6}});
  EXPECT_EQ(expected, 13'667u + 15'774u);
  EXPECT_EQ(second[fx::kShopSession].tokens, expected);

  clock.advance_secs(30);
  replay({fx::kShop, 9});
  replay({fx::kShopAgent, 6});
  replay({fx::kShopCompaction});
  auto third = testing::by_id(probe->scan());
  EXPECT_EQ(expected + third[fx::kShopSession].tokens,
            testing::claude_tokens_once_per_reply({{fx::kShop, 6}, {fx::kShopAgent}, {fx::kShopCompaction}}));
}

// A long subagent run written while the probe looked elsewhere: its
// transcript and its replies' copies in the session's transcript (each
// copy carrying the Task prompt, so the copies are read several times
// slower, 1 MiB a pass). A reply's copy is read thousands of replies after
// its own line; each reply still counts once.
TEST_F(ClaudeTree, AReplyCountsOnceHoweverManyRepliesComeBetweenItsLines) {
  namespace fx = testing::claude_fixtures;
  using testing::ClaudeLines;
  testing::replay_claude_lines(home.path(), {fx::kShop, 0, 6}, clock.wall_ns());
  testing::replay_claude_lines(home.path(), {fx::kShopAgent, 0, 1}, clock.wall_ns());  // the subagent's prompt
  auto probe = make_probe();
  probe->scan();

  // Lines shaped like the fixture's: the subagent's reply and its copy.
  nlohmann::json reply = nlohmann::json::parse(testing::claude_fixture_line(fx::kShopAgent, 1));
  nlohmann::json copy = nlohmann::json::parse(testing::claude_fixture_line(fx::kShop, 7));
  std::string prompt = copy["data"]["prompt"].get<std::string>();
  while (prompt.size() < 1200) prompt += " Check lib/shop/pricing/*.ex and every test that asserts a total.";
  copy["data"]["prompt"] = prompt;
  constexpr size_t kReplies = 14'000;
  constexpr uint64_t kPerReply = 3 + 120 + 900 + 15'000;
  std::string own, agent;
  for (size_t i = 0; i < kReplies; ++i) {
    nlohmann::json message = reply["message"];
    message["id"] = "msg_01Lag" + std::to_string(100000 + i);
    message["usage"]["cache_creation_input_tokens"] = 900;
    message["usage"]["cache_read_input_tokens"] = 15'000;
    message["usage"]["output_tokens"] = 120;
    reply["message"] = message;
    reply["requestId"] = "req_011Lag" + std::to_string(100000 + i);
    copy["data"]["message"]["message"] = message;
    copy["data"]["message"]["requestId"] = reply["requestId"];
    agent += reply.dump() + "\n";
    own += copy.dump() + "\n";
  }
  ASSERT_GT(own.size(), 2 * agent.size());
  const fs::path own_path = testing::claude_fixture_target(home.path(), fx::kShop);
  const fs::path agent_path = testing::claude_fixture_target(home.path(), fx::kShopAgent);
  clock.advance_secs(30);
  put(own_path, own);
  put(agent_path, agent);

  uint64_t counted = 0;
  for (int pass = 0; pass < 60; ++pass) {
    auto seen = testing::by_id(probe->scan());
    counted += seen[fx::kShopSession].tokens;
    clock.advance_secs(30);
    stamp(own_path, 0);
    stamp(agent_path, 0);
  }
  EXPECT_EQ(counted, kReplies * kPerReply);
}

TEST_F(ClaudeTree, ATranscriptStartedBetweenPassesCountsFromItsFirstByteWithinTheReadLimit) {
  put(file("p", "old.jsonl"), user_line());
  put(file("p", "quiet.jsonl"), user_line(), true, 700);
  auto probe = make_probe();
  probe->scan();

  // 1.5 MiB of replies, written after the first pass; the next pass is a
  // full check, which lists everything afresh.
  std::string big;
  uint64_t lines = 0;
  while (big.size() < 1'572'864) {
    big += assistant_line(100, 20);
    ++lines;
  }
  clock.advance_secs(120);
  put(file("q", "new.jsonl"), big);
  put(file("p", "quiet.jsonl"), assistant_line(10, 5));  // there before, quiet: its history isn't counted
  auto seen = testing::by_id(probe->scan());
  EXPECT_EQ(seen["quiet"].tokens, 0u);
  const uint64_t first = seen["new"].tokens;
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, lines * 120);  // 1 MiB this pass
  clock.advance_secs(30);
  stamp(file("q", "new.jsonl"), 0);
  seen = testing::by_id(probe->scan());
  EXPECT_EQ(first + seen["new"].tokens, lines * 120);  // the rest on the next
}

TEST_F(ClaudeTree, WithoutHomeOrRootThereIsNothing) {
  ProbeContext no_home;
  no_home.clock = &clock;
  auto probe = make_claude_code_probe(no_home);
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());

  auto missing = make_probe();
  EXPECT_FALSE(missing->available());
  EXPECT_TRUE(missing->scan().empty());

  // The root as a file counts as present, but lists nothing.
  fs::create_directories(root().parent_path());
  std::ofstream(root()) << "x";
  EXPECT_TRUE(missing->available());
  EXPECT_TRUE(missing->scan().empty());
}

TEST_F(ClaudeTree, InvalidUtf8AndCrlfLinesStillRead) {
  const fs::path t = file("p", "s\xff.jsonl");
  put(t, std::string("{\"type\":\"user\",\"cwd\":\"/w\xfe\",\"message\":{\"role\":\"user\"}}\r\n"));
  auto probe = make_probe();
  auto seen = probe->scan();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].external_id, "s\xEF\xBF\xBD");
  EXPECT_EQ(seen[0].project_path, "/w\xEF\xBF\xBD");
  put(t, std::string(R"({"message":{"role":"assistant","usage":{"output_tokens":4}}})") + "\r\n");
  EXPECT_EQ(probe->scan()[0].tokens, 4u);
  clock.advance_secs(1);
  stamp(t, 1);
  EXPECT_EQ(probe->scan()[0].state, SessionState::WaitingUser);
}

// The desktop program's probe thread running the real probe: the records it
// hands to the uploader carry each session's tokens, every reply once.
TEST(ClaudeCodeOnTheProbeThread, RecordsCarryEveryReplyOnceSubagentsIncluded) {
  namespace fx = testing::claude_fixtures;
  using testing::ClaudeLines;
  // Counts finished scans, so the test writes only between them.
  class Watched final : public Probe {
   public:
    Watched(std::unique_ptr<Probe> probe, std::atomic<int>& scans) : probe_(std::move(probe)), scans_(scans) {}
    std::string name() const override { return probe_->name(); }
    bool available() override { return probe_->available(); }
    std::vector<SessionObservation> scan() override {
      auto seen = probe_->scan();
      scans_.fetch_add(1);
      return seen;
    }

   private:
    std::unique_ptr<Probe> probe_;
    std::atomic<int>& scans_;
  };
  testing::TempHome home;
  ManualClock clock;
  ProbeContext context;
  context.home = home.path();
  context.clock = &clock;
  auto replay = [&](const ClaudeLines& lines) { testing::replay_claude_lines(home.path(), lines, clock.wall_ns()); };
  replay({fx::kDocs, 0, 5});

  std::atomic<int> scans{0};
  ProbeList probes;
  probes.push_back(std::make_unique<Watched>(make_claude_code_probe(context), scans));
  platform::FakeProcessList processes;
  SamplerTicks ticks(kSamplerTicksCapacity);
  WebAiObservations web;
  SharedAiSessions sessions;
  TodayCounters today;
  auto thread = spawn_thread("ai-probes", kStack2MiB, false, [&] {
    run_ai_probes(ticks, web, sessions, today, std::move(probes), processes.share());
  });
  ASSERT_TRUE(thread.has_value());
  auto pass = [&](int n) {
    SamplerTick tick;
    tick.at_ns = clock.wall_ns();
    ASSERT_TRUE(ticks.try_send(tick));
    while (scans.load() < n) std::this_thread::yield();
  };
  pass(1);
  clock.advance_secs(30);
  replay({fx::kDocs, 5});
  replay({fx::kShop, 0, 11});
  replay({fx::kShopAgent, 0, 6});
  replay({fx::kApi});
  pass(2);
  clock.advance_secs(30);
  replay({fx::kShop, 11});
  replay({fx::kShopAgent, 6});
  replay({fx::kShopCompaction});
  pass(3);
  ticks.close();
  thread->join();

  std::map<std::string, uint64_t> tokens;
  for (const auto& r : *sessions.lock()) {
    ASSERT_EQ(r.tool, "claude-code");
    tokens[r.external_id.substr(0, r.external_id.find("-r"))] = r.tokens.value_or(0);
  }
  EXPECT_EQ(tokens, (std::map<std::string, uint64_t>{
                        {fx::kDocsSession, testing::claude_tokens_once_per_reply({{fx::kDocs, 5}})},
                        {fx::kShopSession, testing::claude_tokens_once_per_reply(
                                               {{fx::kShop}, {fx::kShopAgent}, {fx::kShopCompaction}})},
                        {fx::kApiSession, testing::claude_tokens_once_per_reply({{fx::kApi}})}}));
}

TEST(ClaudeLine, ReadsOnlyWellFormedRecords) {
  struct Case {
    const char* line;
    bool ok;
    std::optional<std::string> role;
    uint64_t tokens;
    double cost;
  };
  const Case cases[] = {
      {R"({"message":{"role":"assistant","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":1.5}}})",
       true, "assistant", 15, 0},
      {R"({"message":{"usage":{"input_tokens":-3,"output_tokens":"7","cache_creation_input_tokens":2}}})", true,
       std::nullopt, 2, 0},
      {R"({"message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":9}}})", true, std::nullopt,
       UINT64_MAX, 0},
      {R"({"message":{"usage":{"input_tokens":18446744073709551616}}})", true, std::nullopt, 0, 0},
      {R"({"costUSD":0.25})", true, std::nullopt, 0, 0.25},
      {R"({"costUSD":1})", true, std::nullopt, 0, 1.0},
      {R"({"costUSD":"0.25"})", true, std::nullopt, 0, 0},
      {R"({"costUSD":1e-400})", true, std::nullopt, 0, 0},
      {R"({"costUSD":1e400})", false, std::nullopt, 0, 0},
      {R"({"type":"summary"})", true, "summary", 0, 0},
      {R"({"type":"user","message":{"role":null}})", true, "user", 0, 0},    // null role: the type stands in
      {R"({"type":"user","message":{"role":5}})", true, std::nullopt, 0, 0},  // a role that is no text
      {R"({"type":"user","message":null})", true, "user", 0, 0},
      {R"({"typ\u0065":"user"})", true, "user", 0, 0},  // keys are compared unescaped
      {R"(  {"type":"user"}  )", true, "user", 0, 0},
      {R"({"type":"a","type":"b"})", false, std::nullopt, 0, 0},
      {R"({"cwd":"/a","cwd":"/a"})", false, std::nullopt, 0, 0},
      {R"({"message":{"role":"a","role":"b"}})", false, std::nullopt, 0, 0},
      {R"({"other":1,"other":2,"type":"x"})", true, "x", 0, 0},  // unknown keys may repeat
      {R"({"message":"text"})", false, std::nullopt, 0, 0},
      {R"({"message":{"usage":[1]}})", false, std::nullopt, 0, 0},
      {R"(["user"])", false, std::nullopt, 0, 0},
      {R"({"type":"user"} x)", false, std::nullopt, 0, 0},
      {R"({"type":"user",})", false, std::nullopt, 0, 0},
      {R"({"type":"us)", false, std::nullopt, 0, 0},
      {R"({"type":"\ud800"})", false, std::nullopt, 0, 0},
      {R"({"type":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80", 0, 0},
      {"{\"type\":\"a\tb\"}", false, std::nullopt, 0, 0},
      {R"({"x":01})", false, std::nullopt, 0, 0},
      {R"({"x":[1,2,{"y":[true,false,null,-0.5e+3]}],"type":"t"})", true, "t", 0, 0},
      {"", false, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    ClaudeLine line;
    EXPECT_EQ(read_claude_line(c.line, line), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(line.role, c.role) << c.line;
    EXPECT_EQ(line.tokens, c.tokens) << c.line;
    EXPECT_DOUBLE_EQ(line.cost_usd, c.cost) << c.line;
  }

  // A subagent's reply copied into its session's transcript, and an inline
  // sidechain line.
  ClaudeLine copied;
  ASSERT_TRUE(read_claude_line(
      R"({"type":"progress","data":{"message":{"type":"assistant","message":{"model":"claude-haiku-4-5","id":"msg_9",)"
      R"("role":"assistant","usage":{"input_tokens":3,"output_tokens":142}},"requestId":"req_9"},)"
      R"("normalizedMessages":[],"type":"agent_progress"},"toolUseID":"agent_msg_1"})",
      copied));
  EXPECT_EQ(copied.role, "progress");
  EXPECT_EQ(copied.model, std::nullopt);  // the copy's model is the subagent's
  EXPECT_EQ(copied.tokens, 0u);
  ASSERT_TRUE(copied.copied.has_value());
  EXPECT_EQ(copied.copied->message_id, "msg_9");
  EXPECT_EQ(copied.copied->request_id, "req_9");
  EXPECT_EQ(copied.copied->tokens, 145u);
  ClaudeLine hook;
  ASSERT_TRUE(read_claude_line(R"({"type":"progress","data":{"type":"hook_progress","message":{"message":{"usage":{"input_tokens":1}}}}})", hook));
  EXPECT_FALSE(hook.copied.has_value());  // only agent_progress copies a reply
  ClaudeLine side;
  ASSERT_TRUE(read_claude_line(R"({"isSidechain":true,"requestId":"r","message":{"id":"m","role":"assistant","usage":{"output_tokens":2}}})", side));
  EXPECT_TRUE(side.sidechain);
  EXPECT_EQ(side.message_id, "m");
  EXPECT_FALSE(read_claude_line(R"({"isSidechain":true,"isSidechain":false})", side));

  std::string deep_ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"type\":\"t\"}";
  std::string too_deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  ClaudeLine line;
  EXPECT_TRUE(read_claude_line(deep_ok, line));
  EXPECT_FALSE(read_claude_line(too_deep, line));  // refused, without running out of stack
}

}  // namespace
}  // namespace vantrel

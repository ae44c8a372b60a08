// Sessions as both programs open them: one transcript seen by the desktop
// program and by the headless one in the same second is two sessions with
// one id for the service, each owned by its program in the shared spill.
#include "probes/session_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/client_kind.h"
#include "core/spill.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr int64_t kOpenedAt = 1772443800;  // 2026-03-02 09:30:00 UTC
constexpr int64_t kSec = 1'000'000'000;

SessionObservation transcript_seen() {
  SessionObservation o;
  o.tool = "claude-code";
  o.external_id = "0b6f3c1e-2a4d-4e8f-b1c9-7d5a3e2f1a60";
  o.state = SessionState::Working;
  return o;
}

// The session a program opens on its first pass over the transcript.
AiSessionOut opened_session() {
  LiveSessions live;
  AiSession& session = find_or_open_session(live, transcript_seen(), kOpenedAt * kSec + 250'000'000);
  credit_by_state(session, SessionState::Working, 30);
  return ai_session_out(session);
}

// Runs `body` in a child process, as another program would (its own kind,
// its own claims), and says whether it ended well.
bool in_other_process(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SessionTable, BothProgramsOpeningOneTranscriptInOneSecondKeepBothSessions) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // The headless program (kind "agent") spills its session and ends.
  AiSessionOut headless_session;
  ASSERT_TRUE(in_other_process([] {
    set_client_kind(ClientKind::agent);
    save_ai_sessions_keeping_file_segments(std::vector<AiSessionOut>{opened_session()});
  }));
  {
    auto spill = parse_spill(testing::read_file(home.data_dir() / kSpillFileName));
    ASSERT_TRUE(spill && spill->ai_sessions.size() == 1u);
    headless_session = spill->ai_sessions[0];
  }

  // This process, the desktop program, opened the same transcript in the
  // same second: the service is told the same id, and the spill file still
  // holds a session of each program. The desktop's is then accepted.
  ASSERT_EQ(client_kind(), "desktop");
  const AiSessionOut desktop_session = opened_session();
  EXPECT_EQ(desktop_session.external_id, headless_session.external_id);
  save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{desktop_session}));
  std::atomic<bool> running{true};
  drop_accepted_spill(running);

  // The headless program's session is still waiting for its owner.
  auto left = parse_spill(testing::read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(left) << testing::read_file(home.data_dir() / kSpillFileName);
  ASSERT_EQ(left->ai_sessions.size(), 1u);
  EXPECT_EQ(left->ai_sessions[0], headless_session);
}

// What the service sees: the observed id, "-r" and the opening second,
// whichever program opened it.
TEST(SessionTable, ReportedIdNamesTheOpeningSecond) {
  EXPECT_EQ(reported_external_id("a1b2", kOpenedAt), "a1b2-r1772443800");
  EXPECT_EQ(opened_session().external_id, "0b6f3c1e-2a4d-4e8f-b1c9-7d5a3e2f1a60-r1772443800");
}

}  // namespace
}  // namespace vantrel

// The shell tests' main: like the desktop program, it ends without running
// static destructors and exit handlers, which would run under the setup's
// detached workers (the tracked-time poller, the uploader, the heartbeat)
// still in a cycle: OpenSSL's clean-up under a request in flight crashed
// the process after its tests had passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  ::_exit(code);
}

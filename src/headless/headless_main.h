// The headless program's command line: one command per run.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vantrel {

inline constexpr const char* kHeadlessUsage =
    "usage: vantrel-agent <pair [server_url]|run|status|update|version>";

// The program's entry: marks the process as the agent client, runs the
// command named by the first argument and returns the exit status.
int headless_main(int argc, char** argv);

// Runs the command of `args` (args[0] is the program) with its results on
// `out` and its errors on `err`; returns the exit status (0 or 1).
int run_headless_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "update": checks now and installs a newer build at once.
int update_command(std::ostream& out, std::ostream& err);

}  // namespace vantrel

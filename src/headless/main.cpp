#include <cstdio>
#include <cstring>

#include "build_settings.h"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("vantrel-agent %s\n", vantrel::build::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: vantrel-agent <pair [server_url]|run|status|update|version>\n");
  return 1;
}

// One line of a Claude Code transcript, read as the probe reads it.
#include "check.h"
#include "core/utf8.h"
#include "probes/claude_code.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace vantrel;
  ClaudeLine line;
  if (!read_claude_line(fuzz::bytes_of(data, size), line)) return 0;
  if (line.role) VANTREL_FUZZ_CHECK(is_valid_utf8(*line.role));
  if (line.cwd) VANTREL_FUZZ_CHECK(is_valid_utf8(*line.cwd));
  if (line.model) VANTREL_FUZZ_CHECK(is_valid_utf8(*line.model));
  if (line.copied && line.copied->message_id) VANTREL_FUZZ_CHECK(is_valid_utf8(*line.copied->message_id));
  return 0;
}

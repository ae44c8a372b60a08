// The service's heartbeat reply.
#include "check.h"
#include "core/heartbeat_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto reply = vantrel::parse_heartbeat_response(vantrel::fuzz::bytes_of(data, size));
  (void)reply;
  return 0;
}

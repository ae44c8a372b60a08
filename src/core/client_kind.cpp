#include "core/client_kind.h"

#include <atomic>

namespace vantrel {
namespace {
// 0: unset, 1: desktop, 2: agent.
std::atomic<int> g_kind{0};
}  // namespace

void set_client_kind(ClientKind kind) {
  int unset = 0;
  g_kind.compare_exchange_strong(unset, kind == ClientKind::agent ? 2 : 1);
}

std::string_view client_kind() { return g_kind.load() == 2 ? "agent" : "desktop"; }

}  // namespace vantrel

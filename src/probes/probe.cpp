#include "probes/probe.h"

namespace vantrel {

const char* session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Working: return "Working";
    case SessionState::WaitingUser: return "WaitingUser";
    case SessionState::Running: return "Running";
  }
  return "Running";
}

}  // namespace vantrel

// Which AI sessions of pending-upload.json a running process owns. Both
// programs may run on one data folder; each publishes the identities it owns
// in "pending-upload.claims-{token}" (a random name of its own, never a pid),
// locked (flock) for as long as it runs, so a program starting next to it
// replays only records no running process owns, and the service receives
// each record from one program only. A claim file whose lock is free
// belongs to a process that has ended (a crashed one included): its records
// are anyone's again, and the file is removed.
//
// Both calls are made holding the spill mutex and the lock on
// "pending-upload.lock".
#pragma once

#include <set>

#include "core/spill.h"

namespace vantrel {

inline constexpr const char* kSpillClaimsPrefix = "pending-upload.claims-";

// Replaces this process's published claims with `owned`.
void publish_spill_claims(const std::set<SpillSessionKey>& owned);

// The identities that other running processes claim.
std::set<SpillSessionKey> claims_of_other_processes();

}  // namespace vantrel

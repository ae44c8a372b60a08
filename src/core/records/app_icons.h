// The application icons the sampler collects for the status surfaces.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "core/owned_mutex.h"

namespace vantrel {

// App key (a normalised application name) -> PNG data URL.
using AppIcons = std::map<std::string, std::string>;
using SharedAppIcons = Guarded<AppIcons>;

// The map is emptied when an icon is to be added while it holds this many.
inline constexpr size_t kAppIconsCap = 200;

}  // namespace vantrel

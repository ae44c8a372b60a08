// The small placeholder page of src/app/placeholder, packed for the tests
// beside the program's own pages: its scripts and texts are the tests' to
// know, whatever the web interface looks like.
#pragma once

#include "app/asset_table.h"

namespace vantrel {

const AssetTable& placeholder_assets();

}  // namespace vantrel

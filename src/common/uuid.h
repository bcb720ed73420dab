// Random identifiers for telemetry operations.
#pragma once

#include <string>

namespace pelk {

// A random version-4 UUID, hyphenated lowercase ("1b4e28ba-2fa1-4d2e-8b7c-...").
std::string uuid_v4();

}  // namespace pelk

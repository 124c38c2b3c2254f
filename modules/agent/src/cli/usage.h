// The usage and description texts, byte for byte as users and scripts see
// them. Both are printed followed by one "\n".
#pragma once

namespace cli {

extern const char* const kUsage;
extern const char* const kDescription;

}  // namespace cli

// The dispatch brief: the prompt handed to the in-house engine for one
// claimed item, optionally preceded by a standing role. Pure text assembly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ledger/work.h"

namespace ledger {

// The first 8 ASCII letters or digits of `id`, other characters skipped,
// letter case kept.
std::string short_ref(std::string_view id);

std::string dispatch_brief(const WorkItem& item);

// The trimmed role text, a fixed separator, then the brief; the brief alone
// when the role is absent or blank.
std::string dispatch_brief_with_role(const WorkItem& item,
                                     std::optional<std::string_view> role_text);

}  // namespace ledger

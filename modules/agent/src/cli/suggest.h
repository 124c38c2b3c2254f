// "Did you mean …?": the known word nearest a mistyped one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// The candidate closest to `word` (case-insensitive; a swap of two
// neighbouring letters counts as one edit), if one is near enough to be a
// slip of the keyboard rather than another word: one edit for words of up
// to four letters, two for longer ones. Ties go to the earlier candidate.
std::optional<std::string> closest(std::string_view word,
                                   std::span<const std::string_view> candidates);

}  // namespace cli

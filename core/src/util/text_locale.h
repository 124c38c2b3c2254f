// The locale whose character tables the case folding of non-ASCII text
// uses. Its name differs by system: glibc and musl know "C.UTF-8", macOS
// before 15 and the BSDs only a "UTF-8" character type or full names like
// "en_US.UTF-8"; so several are tried, and the first one whose codeset is
// UTF-8 is kept.
#pragma once

#include <locale.h>

#include <span>

namespace util {

// The names tried, in order.
inline constexpr const char* kUtf8LocaleNames[] = {"C.UTF-8", "UTF-8", "en_US.UTF-8"};

// A new LC_CTYPE locale from the first of `names` that the system accepts
// with a UTF-8 codeset, or nullptr when none does. The caller owns it.
locale_t open_utf8_ctype(std::span<const char* const> names);

// open_utf8_ctype(kUtf8LocaleNames), opened once for the process; nullptr
// when the system has none of them, and non-ASCII letters then keep their
// case.
locale_t utf8_ctype();

}  // namespace util

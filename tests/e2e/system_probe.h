// What the system the suite runs on does with the mechanisms some tests
// lean on, found by trying them: a test whose mechanism this system lacks
// skips, naming why, instead of failing or passing without having tested.
#pragma once

#include <string>

namespace e2e {

// Whether an address-space limit (`ulimit -v`, RLIMIT_AS) makes a large
// allocation fail. Linux enforces it; macOS accepts the limit and ignores
// it.
bool address_space_limit_enforced();

// The skip message for a test that needs the limit.
inline constexpr const char* kNoAddressSpaceLimit =
    "this system does not enforce ulimit -v (RLIMIT_AS); macOS accepts the limit and ignores it";

// python3 wherever this system keeps it (FreeBSD: /usr/local/bin), or ""
// when it is not installed. The sandbox's PATH reaches its directory
// (interpreter_path_tail), so scripts name it through /usr/bin/env.
std::string python3_path();

// A UTF-8 locale this system has, for LANG: "C.UTF-8" where it exists
// (glibc, macOS 15), else "en_US.UTF-8" (older macOS, the BSDs).
std::string utf8_locale_name();

// ":"-joined directories, each with a leading ":", of the interpreters the
// tests' scripts name through `/usr/bin/env` (bash, python3), where they
// are not in /usr/bin or /bin (FreeBSD and Homebrew keep them elsewhere).
std::string interpreter_path_tail();

}  // namespace e2e

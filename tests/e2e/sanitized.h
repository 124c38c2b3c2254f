// Whether this test program, and so the kestrel-agent it drives (one
// configuration builds both), runs under AddressSanitizer. g++ says so with
// __SANITIZE_ADDRESS__; clang, Apple's included, only through
// __has_feature(address_sanitizer).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_TEST_ASAN 1
#endif
#endif
#ifndef KESTREL_TEST_ASAN
#define KESTREL_TEST_ASAN 0
#endif

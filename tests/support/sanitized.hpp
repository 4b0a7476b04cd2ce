#pragma once

// CORVANE_TEST_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer (GCC names
// them by macros, clang by __has_feature), where memory use and heap statistics mean nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_TEST_SANITIZED 1
#endif
#endif
#ifndef CORVANE_TEST_SANITIZED
#define CORVANE_TEST_SANITIZED 0
#endif

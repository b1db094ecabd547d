// Waiting checks for GoogleTest tests of Qt code. QtTest's own waiting macros report a timeout to
// QtTest's log only, so under GoogleTest they can never fail a test; these fail it, naming the
// condition and the bound. Each polls the condition while Qt's events run, for at most `ms`.
#pragma once

#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

// Lets a failed comparison of texts show them as text.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

// Fails the test and returns from the function if `cond` is still false after `ms` milliseconds.
#define KOVA_WAIT_TRUE(cond, ms)                                                                   \
  ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return static_cast<bool>(cond); }, (ms)))          \
      << "still false after " << (ms) << " ms: " #cond

// Fails the test and returns from the function if `actual` does not equal `expected` within `ms`
// milliseconds; the failure shows both values as they stood at the end.
#define KOVA_WAIT_EQ(actual, expected, ms)                                                         \
  do {                                                                                             \
    (void)QTest::qWaitFor([&]() -> bool { return (actual) == (expected); }, (ms));                \
    ASSERT_EQ(actual, expected) << "not equal within " << (ms) << " ms";                           \
  } while (0)

// Checking an Expected in a test so that a failure shows the error:
//
//   EXPECT_TRUE(isOk(pool.ping()));
//   EXPECT_EQ(errorOf(pool.execBlocking("SELECT nope")), "pq: column \"nope\" does not exist");
//   EXPECT_EQ(errorOf(pool.execBlocking("SELECT 1")), std::nullopt);
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/expected.h"

namespace base::testing {

// Success, or a failure whose message is the error's text.
template <class T>
::testing::AssertionResult isOk(const Expected<T>& e) {
  if (e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << e.error().text;
}

// The error's text, or nullopt for success: for comparing with a wanted
// error, or with either outcome in a table of cases.
template <class T>
std::optional<std::string> errorOf(const Expected<T>& e) {
  if (e) return std::nullopt;
  return e.error().text;
}

}  // namespace base::testing

#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The stop state is made only when a token is asked for: a token asked for
// before or after cancel() fires alike, and asking starts the watch once.
TEST(ContextTest, CancelReachesTokensAskedBeforeAndAfter) {
  struct Case {
    const char* name;
    bool cancel;
    bool askBefore;
  };
  const Case cases[] = {
      {"no cancel", false, true},
      {"token, then cancel", true, true},
      {"cancel, then token", true, false},
  };
  for (const auto& c : cases) {
    http::Context ctx;
    int watches = 0;
    ctx.setWatchHook([&] { watches++; });
    std::stop_token early;
    if (c.askBefore) early = ctx.stopToken();
    if (c.cancel) ctx.cancel();
    std::stop_token late = ctx.stopToken();
    EXPECT_EQ(ctx.cancelled(), c.cancel) << c.name;
    EXPECT_EQ(late.stop_requested(), c.cancel) << c.name;
    if (c.askBefore) {
      EXPECT_EQ(early.stop_requested(), c.cancel) << c.name;
    }
    EXPECT_EQ(watches, 1) << c.name;
    EXPECT_TRUE(ctx.watchWanted()) << c.name;
  }
}

TEST(ContextTest, UntouchedContextIsNotCancelled) {
  http::Context ctx;
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_FALSE(ctx.watchWanted());
}

// Values are found by their key object, never by a name or a type alone: two
// keys of one type hold two values, and a second set replaces the first.
TEST(ContextTest, ValuesByKey) {
  static const http::ContextKey<std::string> kA, kB;
  static const http::ContextKey<int> kN;
  http::Context ctx;
  EXPECT_EQ(ctx.get(kA), nullptr);
  ctx.set(kA, std::string("a"));
  ctx.set(kN, 7);
  EXPECT_EQ(ctx.get(kB), nullptr);
  ctx.set(kB, std::string("b"));
  ctx.set(kA, std::string("a2"));
  ASSERT_NE(ctx.get(kA), nullptr);
  EXPECT_EQ(*ctx.get(kA), "a2");
  EXPECT_EQ(*ctx.get(kB), "b");
  EXPECT_EQ(*ctx.get(kN), 7);
}

}  // namespace

#include "catalogue_query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using catalogue::parseCatalogueQuery;

// Each bad parameter is named in the answer; the first bad one in the
// parameters' fixed order wins, and an empty value counts as absent.
TEST(CatalogueQuery, ParameterErrors) {
  struct Case {
    const char* query;
    const char* error;  // "" when the parameters are good
  } cases[] = {
      {"", ""},
      {"q=&sort=&min_price=&limit=", ""},
      {"sort=relevance", ""},  // without words: the newest first
      {"sort=cheapest", "invalid sort"},
      {"min_price=-1", "invalid min_price"},
      {"max_price=1.5", "invalid max_price"},
      {"free=yes", "invalid free"},
      {"access=theirs", "invalid access"},
      {"file_type=MD", "invalid file_type"},
      {"file_type=", ""},  // names without an extension
      {"limit=0", "invalid limit"},
      {"limit=101", "invalid limit"},
      {"limit=100", ""},
      {"cursor=%21%21", "invalid cursor"},
      {"q=%FF", "invalid q"},
      {"owner=%00", "invalid owner"},
      {"sort=cheapest&limit=0", "invalid sort"},
      {"q=%zz", "invalid query string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parseCatalogueQuery(c.query).error, c.error);
  }
}

TEST(CatalogueQuery, SortDefaultsFollowTheSearch) {
  EXPECT_EQ(parseCatalogueQuery("").query.sort, &catalogue::kNewest);
  EXPECT_EQ(parseCatalogueQuery("q=prompt").query.sort, &catalogue::kRelevance);
  EXPECT_EQ(parseCatalogueQuery("q=%2B%2B").query.sort, &catalogue::kNewest);  // punctuation searches nothing
  EXPECT_EQ(parseCatalogueQuery("sort=relevance").query.sort, &catalogue::kNewest);
}

// A cursor is read back only by the sort that made it, and gives the
// statement the key in the form its parameter needs.
TEST(CatalogueQuery, CursorsRoundTripWithinTheirSort) {
  auto cursor = catalogue::makeCursor(catalogue::kNewest, "42", "2026-12-26 07:30:00.123456+00");
  ASSERT_TRUE(cursor);
  auto back = parseCatalogueQuery("cursor=" + *cursor);
  ASSERT_EQ(back.error, "");
  ASSERT_TRUE(back.query.after);
  EXPECT_EQ(back.query.after->id, "42");
  EXPECT_EQ(back.query.after->key, "2026-12-26T07:30:00.123456Z");
  EXPECT_EQ(parseCatalogueQuery("sort=oldest&cursor=" + *cursor).error, "invalid cursor");
  EXPECT_FALSE(catalogue::makeCursor(catalogue::kNewest, "1", "not a time"));
}

// The last word is matched as a prefix and quoted so that no query syntax
// of the user's reaches the server's tsquery parser.
TEST(CatalogueQuery, SearchTextSplitsTheWordBeingTyped) {
  auto q = parseCatalogueQuery("q=write+it%27s%5C+").query;
  ASSERT_TRUE(q.search);
  EXPECT_EQ(q.search->complete, "write ");
  EXPECT_EQ(q.search->typing, "'it''s\\\\':*");
}

}  // namespace

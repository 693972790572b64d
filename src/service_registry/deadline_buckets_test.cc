#include "src/service_registry/deadline_buckets.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tools/errors/errors.h"

namespace discovery::service_registry {
namespace {

using Link = DeadlineBuckets::Link;

// The positions in `links` of what TakeDue(now) returns.
std::vector<size_t> TakeDue(DeadlineBuckets& buckets, uint64_t now,
                            const std::vector<Link>& links) {
  std::vector<Link*> due;
  buckets.TakeDue(now, due);
  std::vector<size_t> at;
  for (Link* link : due) at.push_back(static_cast<size_t>(link - links.data()));
  return at;
}

TEST(DeadlineBuckets, DueLinksComeByTickThenInTheOrderTheyCame) {
  std::vector<Link> links(7);
  DeadlineBuckets buckets;
  // Out of order and several to a tick, so both the insert at the end and the one in the middle
  // of the map are taken.
  const uint64_t ticks[] = {50, 30, 90, 30, 70, 30, 50};
  for (size_t i = 0; i < links.size(); ++i) buckets.Insert(&links[i], ticks[i]);
  EXPECT_EQ(buckets.Buckets(), 4u);
  EXPECT_EQ(buckets.Linked(), 7u);

  EXPECT_TRUE(TakeDue(buckets, 29, links).empty());
  EXPECT_EQ(TakeDue(buckets, 50, links), (std::vector<size_t>{1, 3, 5, 0, 6}));
  EXPECT_EQ(buckets.Buckets(), 2u);
  EXPECT_EQ(buckets.Linked(), 2u);
  EXPECT_EQ(links[1].tick, DeadlineBuckets::kUnlinked);

  // A taken link can go in again, here into a bucket that is still there.
  buckets.Insert(&links[1], 90);
  EXPECT_EQ(TakeDue(buckets, 1000, links), (std::vector<size_t>{4, 2, 1}));
  EXPECT_EQ(buckets.Buckets(), 0u);
}

TEST(DeadlineBuckets, UnlinkingKeepsTheRestOfTheBucketAndDropsAnEmptyOne) {
  std::vector<Link> links(4);
  DeadlineBuckets buckets;
  for (size_t i = 0; i < 3; ++i) buckets.Insert(&links[i], 10);
  buckets.Insert(&links[3], 20);

  buckets.Unlink(&links[1]);  // the middle of a ring
  buckets.Unlink(&links[1]);  // no longer in one: nothing happens
  buckets.Unlink(&links[3]);  // alone in its bucket
  EXPECT_EQ(buckets.Buckets(), 1u);
  EXPECT_EQ(buckets.Linked(), 2u);
  buckets.Unlink(&links[0]);  // the head's neighbour
  EXPECT_EQ(TakeDue(buckets, 20, links), (std::vector<size_t>{2}));
  EXPECT_EQ(buckets.Buckets(), 0u);
  EXPECT_EQ(buckets.Rearm(), std::nullopt);
}

// The driver's timer moves only for a link due before what it waits for, and never while it is
// taking due links: it looks at the buckets before it waits again.
TEST(DeadlineBuckets, InsertReportsOnlyTicksBeforeTheAwaitedOne) {
  std::vector<Link> links(8);
  DeadlineBuckets buckets;
  EXPECT_TRUE(buckets.Insert(&links[0], 100));   // waits for none
  EXPECT_FALSE(buckets.Insert(&links[1], 100));  // already reported
  EXPECT_FALSE(buckets.Insert(&links[2], 200));
  EXPECT_TRUE(buckets.Insert(&links[3], 40));
  EXPECT_EQ(buckets.Rearm(), 40u);

  std::vector<Link*> due;
  buckets.TakeDue(40, due);
  EXPECT_FALSE(buckets.Insert(&links[4], 1));  // while taking
  EXPECT_EQ(buckets.Rearm(), 1u);
  buckets.TakeDue(150, due);
  EXPECT_EQ(buckets.Rearm(), 200u);
  EXPECT_TRUE(buckets.Insert(&links[5], 199));
  buckets.Unlink(&links[5]);
  buckets.Unlink(&links[2]);
  EXPECT_EQ(buckets.Rearm(), std::nullopt);
  EXPECT_TRUE(buckets.Insert(&links[6], 1'000'000));
}

TEST(DeadlineBuckets, TheLastTickStaysLinkedAndALinkedLinkCannotGoInTwice) {
  Link far, other;
  DeadlineBuckets buckets;
  buckets.Insert(&far, UINT64_MAX);
  EXPECT_NE(far.tick, DeadlineBuckets::kUnlinked);
  EXPECT_THROW(buckets.Insert(&far, 5), tools::Panic);
  buckets.Insert(&other, 5);
  std::vector<Link*> due;
  buckets.TakeDue(UINT64_MAX, due);
  EXPECT_EQ(due, (std::vector<Link*>{&other, &far}));
}

}  // namespace
}  // namespace discovery::service_registry

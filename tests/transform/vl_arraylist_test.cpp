/*
 * Takes a pointer list through growth, lookup, removal and clearing, comparing the addresses of
 * local integers whose values are never read.
 */
#include <gtest/gtest.h>

#include "VL_ArrayList.h"

namespace {

TEST(VLArrayList, GrowthAddRemoveAndGet) {
  VL_ArrayList list(0);
  EXPECT_EQ(list.GetCapacity(), 2);
  int items[8];
  // A full list of n grows to n * 3 / 2 + 1 in whole numbers: 2 to 4, 4 to 7, 7 to 11.
  const int32_t caps[] = {2, 2, 4, 4, 7, 7, 7, 11};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(list.Add(&items[i]), 0);
    EXPECT_EQ(list.GetCapacity(), caps[i]) << "after add " << i + 1;
  }
  EXPECT_EQ(list.Add(nullptr), -1);
  EXPECT_EQ(list.GetCount(), 8);
  EXPECT_EQ(list.GetAt(0), &items[0]);
  // Index 0xFFFFFFFF means the last item, and on an empty list gives null.
  EXPECT_EQ(list.GetAt(0xFFFFFFFFu), &items[7]);
  EXPECT_EQ(list.GetAt(8), nullptr);
  EXPECT_EQ(list.RemoveAt(8), nullptr);
  EXPECT_EQ(list.RemoveAt(0), &items[0]);
  EXPECT_EQ(list.GetAt(0), &items[1]);
  EXPECT_EQ(list.RemoveAt(0xFFFFFFFFu), &items[7]);
  EXPECT_EQ(list.GetCount(), 6);
  EXPECT_EQ(list.GetAt(5), &items[6]);
  EXPECT_EQ(list.GetAt(6), nullptr);
  // Removal at the last slot of the capacity.
  VL_ArrayList full(2);
  ASSERT_EQ(full.Add(&items[0]), 0);
  ASSERT_EQ(full.Add(&items[1]), 0);
  EXPECT_EQ(full.RemoveAt(1), &items[1]);
  EXPECT_EQ(full.GetCount(), 1);
  full.Clear();
  EXPECT_EQ(full.GetCount(), 0);
  EXPECT_EQ(full.GetAt(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(full.RemoveAt(0xFFFFFFFFu), nullptr);
}

}  // namespace

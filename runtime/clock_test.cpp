/*
 * Installs an in-memory host set to a leap day and checks that GetToday returns all four fields
 * unchanged.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include "runtime/memory_host.h"

namespace kestravo {
namespace {

TEST(GetToday, GivesTheHostsLocalDate) {
  MemoryHost host;
  host.Install();
  host.today = Date{2000, 2, 29, 2};
  const Date d = GetToday();
  EXPECT_EQ(d.year, 2000);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 29);
  EXPECT_EQ(d.weekday, 2);
}

}  // namespace
}  // namespace kestravo

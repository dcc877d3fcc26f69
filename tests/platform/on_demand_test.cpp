/*
 * Looks up functions by name in shared libraries at run time, and checks that a missing function
 * or a missing library gives a null pointer instead of a failure.
 */
#include <gtest/gtest.h>

#include "platform/on_demand.h"

namespace molarix {
namespace {

TEST(OnDemandLibrary, FindsTheFunctionOrAnswersNothing) {
    OnDemandLibrary math("libm.so.6");
    auto* cosine = math.function<double(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(math.function<double(double)>("molarix_no_such_function"), nullptr);
    // Still usable after a miss.
    EXPECT_NE(math.function<double(double)>("sin"), nullptr);

    OnDemandLibrary missing("libmolarix-no-such-library.so.0");
    EXPECT_EQ(missing.function<double(double)>("cos"), nullptr);
    // Asked twice, because a failed load must give the same answer again.
    EXPECT_EQ(missing.function<double(double)>("cos"), nullptr);
}

}  // namespace
}  // namespace molarix

/*
 * Checks that DeMangleViewComponentId splits an id at its last underscore into a view and a
 * component. It must refuse with kInvalidArgument any id that lacks the underscore or either part,
 * and leave both outputs unchanged when it refuses.
 */
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/ViewComponentId.h"

#include <gtest/gtest.h>

#include <vector>

namespace I2 {
namespace {

TEST(ViewComponentIdTest, SplitsAtTheLastUnderscoreAndRejectsIncompleteIds) {
    struct Case {
        const char* id;
        bool ok;
        const char* view;
        const char* component;
    };
    std::vector<Case> cases = {
        {"fsview_2", true, "fsview", "2"},
        {"fs_view_2", true, "fs_view", "2"},
        {"a_b", true, "a", "b"},
        {"", false, "", ""},
        {"noseparator", false, "", ""},
        {"_2", false, "", ""},
        {"view_", false, "", ""},
        {"_", false, "", ""},
    };
    for (const Case& c : cases) {
        // The outputs are preset so that a refused call can be seen to leave them as they were.
        std::string view = "before", component = "before";
        CKoError err = Utils::DeMangleViewComponentId(c.id, &view, &component);
        EXPECT_EQ(!c.ok, err.IsError()) << c.id;
        if (c.ok) {
            EXPECT_EQ(c.view, view) << c.id;
            EXPECT_EQ(c.component, component) << c.id;
        } else {
            EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.id;
            EXPECT_EQ("before", view) << c.id;
            EXPECT_EQ("before", component) << c.id;
        }
    }
    // Null output pointers are accepted for a valid id, so the call can check an id without
    // keeping its parts.
    EXPECT_FALSE(Utils::DeMangleViewComponentId("v_c", nullptr, nullptr).IsError());
}

}  // namespace
}  // namespace I2

#include "task_manager.h"

#include <gtest/gtest.h>

TEST(Tasks, TypeNamesFollowTheKinds) {
    EXPECT_STREQ(Task::TypeName[Task::Upload], "Upload");
    EXPECT_STREQ(Task::TypeName[Task::Verify], "Verify");
    EXPECT_STREQ(Task::TypeName[Task::LocalIndex], "LocalIndex");
    EXPECT_STREQ(Task::TypeName[Task::DeleteFolder], "DeleteFolder");
    EXPECT_EQ(static_cast<int>(Task::DeleteFolder), 8);
}

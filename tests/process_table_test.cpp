#include <gtest/gtest.h>
#include <unistd.h>

#include "proc/process_table.h"
#include "support/test_support.h"

using testing_support::NamedProcess;
using testing_support::UniqueName;

TEST(ReadProcessTable, ListsANamedProcessAndReturnsTheOwnPid)
{
    const std::string name = UniqueName("pt");
    NamedProcess process(name);
    ProcessTable table;
    EXPECT_EQ(ReadProcessTable(table, nullptr, 0), getpid());
    ASSERT_EQ(table.count(process.pid()), 1U);
    EXPECT_STREQ(table.at(process.pid()).name, name.c_str());
}

#include "interprocess/src/IPCErrorCode.h"

#include <gtest/gtest.h>

using namespace Norvale::IPC;

// What a code says: nothing for no error (although the table's first row
// reads "No error."), its table text for a known code, nothing for a value
// outside the table; the detail always follows.
TEST(IPCErrorCodeTest, TextsOfEveryCode)
{
    const struct
    {
        int value;
        const char* text;
    } cases[] = {
        {0, ""},
        {2, "Connection to server process failed. "},
        {7, ""},
        {-1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto code = static_cast<IPCErrorCodeEnum>(c.value);
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(code), c.text);
        EXPECT_EQ(IPCErrorCode(code).GetErrorMessage(), c.text);
        EXPECT_EQ(IPCErrorCode(code, "detail").GetErrorMessage(), std::string(c.text) + "detail");
    }
    EXPECT_STREQ(IPCErrorCodeMessages[0], "No error.");
}

TEST(IPCErrorCodeTest, TruthMeansErrorAndEqualityIgnoresDetail)
{
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::ok));
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), NoError);
    EXPECT_EQ(IPCErrorCode::ok.GetErrorMessage(), "");
    EXPECT_TRUE(static_cast<bool>(IPCErrorCode(UnknownError, "")));
    EXPECT_TRUE(IPCErrorCode(ConnectionFailed, "a") == IPCErrorCode(ConnectionFailed, "b"));
    EXPECT_FALSE(IPCErrorCode(ConnectionFailed) == IPCErrorCode(UnknownError));
    EXPECT_EQ(IPCErrorCode(ConnectionFailed, "x").GetErrorMessage(),
              "Connection to server process failed. x");

    IPCErrorCode copy = IPCErrorCode(OperationInProgress, "busy");
    copy = IPCErrorCode::ok;
    EXPECT_FALSE(static_cast<bool>(copy));
}

/*
 * Checks how two stored value types validate themselves and travel to and from BSON documents and
 * JSON text. Objects are filled by constructor, setters or a hand-made document, then read back
 * through getters or as exact text. A stored member of another BSON type than expected is passed
 * over without an error, so the object keeps its default for it.
 */
#include <gtest/gtest.h>

#include "datamodel/Status.h"
#include "datamodel/Window.h"
#include "tests/support/JsonText.h"

namespace
{

using DataModel::Notification;
using DataModel::Window;
using Poco::MongoDB::Document;

TEST(Window, StartMustComeBeforeEnd)
{
    struct Case
    {
        int start;
        int end;
        bool valid;
    };
    for (const Case& c :
         {Case{-300, 300, true}, Case{10, 10, false}, Case{-5, -1, true}, Case{100, -100, false}})
    {
        // A new status for each window, since the error of {10, 10} would otherwise still be set
        // when the valid {-5, -1} is checked.
        EdcConnector::Status status;
        bool ok = true;
        EXPECT_EQ(Window(c.start, c.end).validate("check", ok, status), c.valid) << c.start;
        // An invalid window is told by the return value and the status; ok stays true either way.
        EXPECT_TRUE(ok);
        EXPECT_EQ(status.isError(), !c.valid);
        if (!c.valid)
        {
            EXPECT_EQ(status.getMessage(), "Start of window is not before end of window.");
        }
    }
    EdcConnector::Status status;
    bool ok = true;
    EXPECT_TRUE(Window().validate("check", ok, status));
}

TEST(Window, ReadsOnlyInt32OffsetsAndWritesThemInOrder)
{
    Document stored;
    stored.add("offset-start", static_cast<Poco::Int64>(-10));
    stored.add("offset-end", static_cast<Poco::Int32>(20));
    Window window;
    window.fromMongoDB(stored);
    // The int64 start was not taken, so the default -300 stays, while the int32 end replaces 300
    // with 20.
    EXPECT_EQ(window.start(), -300);
    EXPECT_EQ(window.end(), 20);

    Document written;
    window.toMongoDB(written);
    EXPECT_EQ(written.toString(), R"({"offset-start":-300,"offset-end":20})");
    // The text above would show 20 for an int64 as well, so the BSON type (16, int32) is checked
    // separately.
    EXPECT_EQ(written.get("offset-end")->type(), 16);

    EXPECT_EQ(Testing::jsonText(Window().toJSON()), R"({"offset-end":300,"offset-start":-300})");
}

TEST(Notification, ReadsEachMemberOnlyFromItsOwnType)
{
    Document stored;
    stored.add("sms", true);
    stored.add("message", static_cast<Poco::Int32>(5));
    Notification notification;
    notification.fromMongoDB(stored);
    EXPECT_FALSE(notification.push());
    EXPECT_TRUE(notification.sms());
    EXPECT_FALSE(notification.email());
    // The int32 stored under this name leaves the default empty text in place.
    EXPECT_EQ(notification.message(), "");
    EXPECT_EQ(notification.offset(), 0);
    EXPECT_EQ(Testing::jsonText(notification.toJSON()),
              R"({"email":false,"message":"","offset":0,"push":false,"sms":true})");
}

TEST(Notification, FullRoundTripWritesFiveElementsInOrder)
{
    Notification notification;
    notification.setPush(true);
    notification.setSms(true);
    notification.setEmail(true);
    notification.setMessage("Take your pills");
    notification.setOffset(-15);
    Document written;
    notification.toMongoDB(written);
    std::vector<std::string> names;
    written.elementNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"push", "sms", "email", "message", "offset"}));

    Notification read;
    read.fromMongoDB(written);
    EXPECT_EQ(Testing::jsonText(read.toJSON()), Testing::jsonText(notification.toJSON()));
    EXPECT_EQ(Testing::jsonText(read.toJSON()),
              R"({"email":true,"message":"Take your pills","offset":-15,"push":true,"sms":true})");
}

}  // namespace

/*
 * Runs a table of setter sequences against a newly made Status and compares its whole visible
 * state with the expected row, so a setter that touches a field it should leave alone shows up.
 * The first row pins the starting state: code 1, with "empty" as message and context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datamodel/Status.h"

namespace
{

// apply changes the Status it is given; the members after it are the state expected afterwards.
struct Transition
{
    std::string name;
    std::function<void(EdcConnector::Status&)> apply;
    int code;
    std::string message;
    std::string context;
    std::string text;
};

TEST(StatusTest, TransitionsKeepTheFieldsTheyDoNotSet)
{
    using EdcConnector::Status;
    const std::vector<Transition> cases = {
        {"fresh", [](Status&) {}, 1, "empty", "empty", "warning"},
        {"error then not authorised",
         [](Status& s)
         {
             // setError gives code -1, as the last row shows; setCode then replaces the code and
             // must leave "boom" in place.
             s.setError("boom");
             s.setCode(-3);
         },
         -3, "boom", "empty", "error"},
        {"success after error keeps context",
         [](Status& s)
         {
             s.setContext("Conn::op");
             s.setError("boom");
             s.setSuccess("fine");
         },
         0, "fine", "Conn::op", "success"},
        {"set leaves context",
         [](Status& s)
         {
             s.setContext("ctx");
             s.set(-2, "session expired");
         },
         -2, "session expired", "ctx", "error"},
        {"message alone keeps code", [](Status& s) { s.setMessage("note"); }, 1, "note", "empty",
         "warning"},
        {"positive code is a warning", [](Status& s) { s.set(5, "w"); }, 5, "w", "empty",
         "warning"},
        {"self assignment of a field",
         [](Status& s)
         {
             s.setError("x");
             // Hands the setter what its own getter returned, so the text must survive even if
             // that refers to the field being written.
             s.setMessage(s.getMessage());
             s.setContext(s.getContext());
         },
         -1, "x", "empty", "error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Status status;
        c.apply(status);
        EXPECT_TRUE(status.hasCode(c.code));
        EXPECT_EQ(status.getMessage(), c.message);
        EXPECT_EQ(status.getContext(), c.context);
        EXPECT_EQ(status.toString(), c.text);
        // The sign of the code alone decides the kind: -3 is an error, 0 a success, 5 a warning.
        EXPECT_EQ(status.isError(), c.code < 0);
        EXPECT_EQ(status.isSuccess(), c.code == 0);
        EXPECT_EQ(status.isWarning(), c.code > 0);
        EXPECT_EQ(status.getDebug(), "empty");
        Status copy = status;
        EXPECT_TRUE(copy.hasCode(c.code));
        EXPECT_EQ(copy.getMessage(), c.message);
    }
}

}  // namespace

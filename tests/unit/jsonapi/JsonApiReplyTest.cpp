#include <gtest/gtest.h>

#include <string>

#include "datamodel/Status.h"
#include "jsonapi/JsonApiHelper.h"

namespace
{

TEST(JsonApiReply, ResetGivesTheBareDocument)
{
    JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
    helper.reset();
    EXPECT_TRUE(helper.isOk());
    EXPECT_EQ(helper.getStatus(), 200);
    EXPECT_EQ(helper.toString(), R"({"jsonapi":{"version":"1.0"}})");
}

TEST(JsonApiReply, ErrorObjectsReplaceTheReply)
{
    JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
    helper.reset();
    helper.setError(500, "first");
    helper.setError(404, "Object not found in db");
    EXPECT_FALSE(helper.isOk());
    EXPECT_EQ(helper.getStatus(), 404);
    EXPECT_EQ(helper.toString(), R"({"errors":[{"title":"Object not found in db","type":"404"}],)"
                                 R"("jsonapi":{"version":"1.0"}})");

    helper.setError(404, "Object not found in db", "/api/config/studies/S1/study/{study:S1}");
    EXPECT_EQ(helper.toString(),
              R"({"errors":[{"source":{"pointer":"/api/config/studies/S1/study/{study:S1}"},)"
              R"("title":"Object not found in db","type":"404"}],"jsonapi":{"version":"1.0"}})");

    helper.setError(-7, "negative");
    EXPECT_EQ(helper.toString(),
              R"({"errors":[{"title":"negative","type":"-7"}],"jsonapi":{"version":"1.0"}})");
}

TEST(JsonApiReply, StatusObjectMapsToHttpStatus)
{
    const struct
    {
        int code;
        int httpStatus;
        std::string text;
    } cases[] = {{-2, 401, "error"},  {-3, 403, "error"},  {-4, 500, "error"}, {-1, 500, "error"},
                 {0, 500, "success"}, {1, 500, "warning"}, {3, 500, "warning"}};
    for (const auto& c : cases)
    {
        JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
        EdcConnector::Status status;
        status.setCode(c.code);
        status.setContext("Ctx::op");
        status.setMessage("went wrong");
        helper.setErrorFromStatus(status);
        EXPECT_EQ(helper.getStatus(), c.httpStatus) << c.code;
        const std::string type = std::to_string(c.httpStatus);
        EXPECT_EQ(helper.toString(), R"({"errors":[{"detail":"went wrong","meta":{"debug":"empty",)"
                                     R"("message":"went wrong","sender":"Ctx::op","status":")" +
                                         c.text + R"("},"title":"Ctx::op","type":")" + type +
                                         R"("}],"jsonapi":{"version":"1.0"}})")
            << c.code;
    }
}

TEST(JsonApiReply, FreshStatusObjectIsAWarningWithInitialTexts)
{
    JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
    helper.setErrorFromStatus(EdcConnector::Status());
    EXPECT_EQ(helper.toString(),
              R"({"errors":[{"detail":"empty","meta":{"debug":"empty","message":"empty",)"
              R"("sender":"empty","status":"warning"},"title":"empty","type":"500"}],)"
              R"("jsonapi":{"version":"1.0"}})");
}

}  // namespace

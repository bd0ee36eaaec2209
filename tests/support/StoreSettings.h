#pragma once

#include "jsonapi/JsonApiHelper.h"
#include "tests/support/MongoStandIn.h"

namespace Testing
{

// The JSON:API store's settings for the stand-in of the running MongoStandInTest suite, with
// links under "http://h".
inline JsonApiHelper::Settings storeSettings(int indent = 0)
{
    JsonApiHelper::Settings result;
    result.setJsonApiPrefix("http://h");
    result.setHost(MongoStandInTest::standIn().host());
    result.setPort(static_cast<int>(MongoStandInTest::standIn().port()));
    result.setJsonIndent(indent);
    return result;
}

}  // namespace Testing

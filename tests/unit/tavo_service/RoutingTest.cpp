/*
 * Checks how HTTPRequestHandlerFactory::route picks a handler from the request target as received,
 * by case-sensitive prefixes and with no decoding; what matches none goes to the file route.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HTTPRequestHandlerFactory.h"

using Route = HTTPRequestHandlerFactory::Route;

TEST(RoutingTest, RawTargetChoosesTheRoute)
{
    // "/api/config/studies/x" begins with "/api/config" as well, so the longer prefix must be
    // tried first. It needs something after the last slash: "/api/config/studies/" is still
    // Route::config. A prefix need not end at a path segment, as "/api/patientX" shows.
    const std::vector<std::pair<std::string, Route>> cases{
        {"/api/patient", Route::patient},
        {"/api/patient?patient-password=x", Route::patient},
        {"/api/patientX", Route::patient},
        {"/api/patient/config/studies/x", Route::patient},
        {"/API/patient", Route::file},
        {"/api/%70atient", Route::file},
        {"http://h/api/patient", Route::file},
        {"/api/config/studies/x", Route::jsonApi},
        {"/api/config/studies/x/relationships/y?z=1", Route::jsonApi},
        {"/api/config/studies", Route::config},
        {"/api/config/studies/", Route::config},
        {"/api/config", Route::config},
        {"/api/configX", Route::config},
        {"/api/config?x=1", Route::config},
        {"/api/version", Route::version},
        {"/api/versions", Route::version},
        {"/api/version?x", Route::version},
        {"/api/version/xyz", Route::version},
        {"/x/api/version", Route::file},
        {"/api", Route::file},
        {"/", Route::file},
        {"", Route::file},
        {"?x=1", Route::file},
    };
    for (const auto& [uri, route] : cases)
        EXPECT_EQ(HTTPRequestHandlerFactory::route(uri), route) << uri;
}

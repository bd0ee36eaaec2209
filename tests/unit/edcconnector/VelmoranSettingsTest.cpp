/*
 * Checks that a scheme is accepted in any case and kept as written, that it decides about TLS, and
 * that other texts raise an exception.
 */
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "edcconnector/VelmoranConnector.h"

using Settings = EdcConnector::VelmoranConnector::Settings;

TEST(VelmoranSettingsTest, SchemeIsHttpOrHttpsInAnyCase)
{
    const struct
    {
        std::string scheme;
        bool tls;
    } accepted[] = {
        {"http", false}, {"HTTP", false}, {"https", true}, {"HTTPS", true}, {"Https", true}};
    for (const auto& c : accepted)
    {
        Settings settings;
        settings.setScheme(c.scheme);
        EXPECT_EQ(settings.scheme, c.scheme);
        EXPECT_EQ(settings.usesTls(), c.tls) << c.scheme;
    }
    // "https " and "httpss" are near misses: the whole text must match, without trimming and not
    // just by its beginning.
    for (const std::string scheme : {"", "ftp", "https ", "httpss"})
    {
        Settings settings;
        EXPECT_THROW(settings.setScheme(scheme), Poco::InvalidArgumentException) << scheme;
    }
}

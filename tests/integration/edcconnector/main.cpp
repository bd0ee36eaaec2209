#include <Poco/AutoPtr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>
#include <gtest/gtest.h>

// TLS is initialised once for the process, as the service does at start-up. The application
// object stands in for the service's: the capture-server client reads its "openSSL.client."
// keys from the application's configuration, which the HTTPS tests fill.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    Poco::Net::initializeSSL();
    int result = 0;
    {
        Poco::AutoPtr<Poco::Util::Application> application(new Poco::Util::Application);
        application->config().add(new Poco::Util::MapConfiguration, -100, true);
        result = RUN_ALL_TESTS();
    }
    Poco::Net::uninitializeSSL();
    return result;
}

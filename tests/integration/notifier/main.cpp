#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

// TLS is initialised once for the process, as the service does at start-up; the notifier
// relies on it and never initialises it itself.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    Poco::Net::initializeSSL();
    const int result = RUN_ALL_TESTS();
    Poco::Net::uninitializeSSL();
    return result;
}

#pragma once

#include <Poco/ErrorHandler.h>
#include <Poco/Logger.h>

// The process-wide last-chance handler: POCO calls it for every exception that escapes a
// thread it runs (above all a request handler's), and it writes the exception to the log at
// error level. It neither rethrows nor changes anything; it may be called on several threads
// at once.
class ErrorHandler : public Poco::ErrorHandler
{
public:
    ErrorHandler();

    // The one instance, made on first use and destroyed at process exit.
    static ErrorHandler& instance();

    void exception() override;
    void exception(const std::exception& exc) override;
    void exception(const Poco::Exception& exc) override;

private:
    Poco::Logger& logger;
};

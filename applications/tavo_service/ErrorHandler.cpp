/*
 * Turns each kind of escaped exception into one error line of the "ErrorHandler" logger, with as
 * much detail as its type offers.
 */
#include "ErrorHandler.h"

#include <Poco/Format.h>
#include <Poco/SingletonHolder.h>

ErrorHandler::ErrorHandler() : logger(Poco::Logger::get("ErrorHandler")) {}

ErrorHandler& ErrorHandler::instance()
{
    static Poco::SingletonHolder<ErrorHandler> holder;
    return *holder.get();
}

void ErrorHandler::exception()
{
    logger.error("exception : ... unknown ...");
}

void ErrorHandler::exception(const std::exception& exc)
{
    // Poco::format expects a std::string for %s, hence the conversion from what().
    logger.error(Poco::format("exception : %s", std::string(exc.what())));
}

void ErrorHandler::exception(const Poco::Exception& exc)
{
    logger.error(Poco::format("exception : %s", exc.displayText()));
}

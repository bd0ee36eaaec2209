#include "mongo/ClientPool.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "mongo/MongoException.h"

namespace Mongo
{

namespace
{

std::mutex poolsMutex;

// Deliberately never destroyed: request threads may still use a pool while the process exits.
std::map<std::string, mongoc_client_pool_t*>& pools()
{
    static auto* registry = new std::map<std::string, mongoc_client_pool_t*>;
    return *registry;
}

// The pools' monitoring threads keep running while the process exits; once exit has begun
// their lines are dropped, since the loggers may already be gone.
std::atomic<bool> driverLogging{true};

// libmongoc prints to standard error by default; its lines go to a Poco logger instead.
void logToPoco(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    if (!driverLogging)
        return;
    Poco::Logger& logger = Poco::Logger::get("ClientPool");
    const std::string line = Poco::format("%s: %s", std::string(domain), std::string(message));
    switch (level)
    {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            logger.error(line);
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            logger.warning(line);
            break;
        case MONGOC_LOG_LEVEL_MESSAGE:
        case MONGOC_LOG_LEVEL_INFO:
            logger.information(line);
            break;
        default:
            logger.debug(line);
            break;
    }
}

void initDriverOnce()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       Poco::Logger::get("ClientPool");  // exists before the exit hook below
                       std::atexit([] { driverLogging = false; });
                       mongoc_log_set_handler(logToPoco, nullptr);
                       mongoc_init();
                   });
}

mongoc_client_pool_t* createPool(const std::string& uriText)
{
    bson_error_t error;
    std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
        mongoc_uri_new_with_error(uriText.c_str(), &error), mongoc_uri_destroy);
    if (!uri)
        throw ConnectionException(
            Poco::format("invalid MongoDB address: %s", std::string(error.message)),
            static_cast<int>(error.code));
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (pool == nullptr)
        throw ConnectionException(std::string(error.message), static_cast<int>(error.code));
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    return pool;
}

}  // namespace

bool ClientPool::isUri(const std::string& host)
{
    return host.starts_with("mongodb://") || host.starts_with("mongodb+srv://");
}

std::string ClientPool::uriFor(const std::string& host, unsigned int port)
{
    if (isUri(host))
        return host;
    const bool bareIpv6 = host.find(':') != std::string::npos && !host.starts_with("[");
    const std::string hostPart = bareIpv6 ? "[" + host + "]" : host;
    return Poco::format(
        "mongodb://%s:%u/?connectTimeoutMS=2000&serverSelectionTimeoutMS=3000"
        "&retryWrites=false&retryReads=false",
        hostPart, port);
}

mongoc_client_pool_t* ClientPool::forAddress(const std::string& host, unsigned int port)
{
    initDriverOnce();
    const std::string uri = uriFor(host, port);
    std::lock_guard<std::mutex> lock(poolsMutex);
    auto found = pools().find(uri);
    if (found != pools().end())
        return found->second;
    mongoc_client_pool_t* pool = createPool(uri);
    pools().emplace(uri, pool);
    return pool;
}

}  // namespace Mongo

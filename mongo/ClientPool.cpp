#include "mongo/ClientPool.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <mongoc/mongoc.h>
#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "mongo/MongoException.h"
#include "mongo/UnbufferedStream.h"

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

// The address a pool was asked for: host, port, the client limit set at the time and the purpose.
using AskedAddress = std::tuple<std::string, unsigned int, unsigned int, ClientPool::Purpose>;

// The pools by the address they were asked for, so that a PooledClient finds its pool without the
// URI being composed and parsed again. Never destroyed, as the pools.
std::map<AskedAddress, mongoc_client_pool_t*>& poolsByAddress()
{
    static auto* registry = new std::map<AskedAddress, mongoc_client_pool_t*>;
    return *registry;
}

// The pools' monitoring threads keep running while the process exits; once exit has begun
// their lines are dropped, since the loggers may already be gone.
std::atomic<bool> driverLogging{true};

// While ClientPool::check parses an address, the driver's lines on this thread are its reasons
// and are kept here instead of being logged.
thread_local std::vector<std::string>* parseRemarks = nullptr;

// libmongoc prints to standard error by default; its lines go to a Poco logger instead.
void logToPoco(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    if (parseRemarks != nullptr && level <= MONGOC_LOG_LEVEL_WARNING)
    {
        parseRemarks->emplace_back(message);
        return;
    }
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

// The driver's lines go to logToPoco from the first parse on; no logger is made yet, since
// an address is checked before the service's log is set up.
void routeDriverLinesOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mongoc_log_set_handler(logToPoco, nullptr); });
}

void initDriverOnce()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       Poco::Logger::get("ClientPool");  // exists before the exit hook below
                       std::atexit([] { driverLogging = false; });
                       routeDriverLinesOnce();
                       mongoc_init();
                   });
}

std::atomic<unsigned int> maxClients{0};

using UriHandle = std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)>;

UriHandle parseUri(const std::string& text, bson_error_t& error)
{
    return UriHandle(mongoc_uri_new_with_error(text.c_str(), &error), mongoc_uri_destroy);
}

// What the pool's monitoring watches for: a pool of the host-and-port form (`hostAndPort`) whose
// server is a replica set's member, or a pool whose URI names a set (`askedSet`) that a member
// does not belong to. It lives as long as the pool.
struct WatchedAddress
{
    std::string hostAndPort;
    std::string askedSet;
    std::mutex mutex;
    std::set<std::string> warned;  // the hosts warned of, each once
};

bool firstWarning(WatchedAddress& address, const std::string& host)
{
    std::lock_guard<std::mutex> lock(address.mutex);
    return address.warned.insert(host).second;
}

std::string utf8Field(const bson_t& document, const char* name)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &document, name) || !BSON_ITER_HOLDS_UTF8(&it))
        return {};
    return bson_iter_utf8(&it, nullptr);
}

// A member given as host and port: the service would not follow a failover.
void warnOfDirectMember(WatchedAddress& address, const bson_t& hello)
{
    const std::string set = utf8Field(hello, "setName");
    if (set.empty() || !firstWarning(address, address.hostAndPort))
        return;
    Poco::Logger::get("ClientPool")
        .warning(Poco::format(
            "%s is a member of the replica set '%s' but is given as host and port: the service "
            "talks to it alone and finds no new primary after a failover. Give db.server-url "
            "as a URI naming the set, such as mongodb://%s/?replicaSet=%s",
            address.hostAndPort, set, address.hostAndPort, set));
}

// A server that answered but is no member of the set the URI asks for: the driver drops it,
// and every request waits out the server selection.
void warnOfOtherSet(WatchedAddress& address, const std::string& host, const bson_t& hello)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &hello, "maxWireVersion"))
        return;  // no answer from the server
    const std::string set = utf8Field(hello, "setName");
    if (set == address.askedSet || !firstWarning(address, host))
        return;
    std::string kind = "a standalone server";
    if (!set.empty())
        kind = Poco::format("a member of the replica set '%s'", set);
    else if (utf8Field(hello, "msg") == "isdbgrid")
        kind = "a mongos router";
    else if (bson_iter_init_find(&it, &hello, "isreplicaset"))
        kind = "a replica set's member that is not initiated yet";
    Poco::Logger::get("ClientPool")
        .warning(Poco::format(
            "The MongoDB host '%s' of db.server-url is %s, not of the replica set '%s' that its "
            "replicaSet asks for: the driver leaves it out, and while no member of '%s' answers "
            "every request waits for the server selection time-out (30 s unless the URI sets "
            "serverSelectionTimeoutMS) and fails",
            host, kind, address.askedSet, address.askedSet));
}

// The monitoring's view of a server changed: its hello is checked against what was asked.
void serverChanged(const mongoc_apm_server_changed_t* event)
{
    auto* address = static_cast<WatchedAddress*>(mongoc_apm_server_changed_get_context(event));
    const mongoc_server_description_t* description =
        mongoc_apm_server_changed_get_new_description(event);
    const bson_t* hello = mongoc_server_description_hello_response(description);
    if (!driverLogging || hello == nullptr)
        return;
    if (address->askedSet.empty())
        warnOfDirectMember(*address, *hello);
    else
        warnOfOtherSet(*address, mongoc_server_description_host(description)->host_and_port,
                       *hello);
}

void watchServers(mongoc_client_pool_t* pool, const std::string& hostAndPort,
                  const std::string& askedSet)
{
    // Deliberately never freed, as the pool it serves.
    auto* address = new WatchedAddress;
    address->hostAndPort = hostAndPort;
    address->askedSet = askedSet;
    std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
        mongoc_apm_callbacks_new(), mongoc_apm_callbacks_destroy);
    mongoc_apm_set_server_changed_cb(callbacks.get(), serverChanged);
    mongoc_client_pool_set_apm_callbacks(pool, callbacks.get(), address);
}

// The driver's detail (a URI it refuses, a DNS seed list it cannot look up) goes to the log;
// the exception names the failure alone, as a request that cannot reach the server does, so that
// no reply tells how the database is reached.
[[noreturn]] void refusePool(const std::string& detail, const bson_error_t& error)
{
    Poco::Logger::get("ClientPool").error(Poco::format("MongoDB connection failure: %s", detail));
    throw ConnectionException(static_cast<int>(error.code));
}

mongoc_client_pool_t* createPool(const std::string& uriText)
{
    bson_error_t error;
    UriHandle uri = parseUri(uriText, error);
    if (!uri)
        refusePool(Poco::format("invalid MongoDB address: %s", std::string(error.message)), error);
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (pool == nullptr)
        refusePool(std::string(error.message), error);
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    return pool;
}

std::string hostAndPort(const std::string& host, unsigned int port)
{
    const bool bareIpv6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return Poco::format("%s:%u", bareIpv6 ? "[" + host + "]" : host, port);
}

// Appends option=value to the URI's options.
void appendOption(std::string& uri, const std::string& option)
{
    if (uri.find('?') != std::string::npos)
        uri += "&";
    else if (uri.find('/', uri.find("://") + 3) != std::string::npos)
        uri += "?";
    else
        uri += "/?";
    uri += option;
}

// A connection's set-up (TCP and the hello of its handshake) and each heartbeat of the pool's
// monitoring get this long: libmongoc's own 10 s, which a MongoDB busy with other clients' long
// commands keeps to, where a shorter wait marked a loaded server unreachable and failed the
// requests that waited for it.
constexpr int kConnectTimeoutMs = 10000;

// A stalled server is given up after this long: an operation and its one retry (80 s), after a
// server selection that waited out an election (30 s), end before the front proxy's 120 s wait
// for the patient and JSON:API routes, and well before its 900 s for the configuration routes.
constexpr int kSocketTimeoutMs = 40000;

// A URI that names a replica set, or a DNS seed list (which names the set in its TXT record).
bool namesReplicaSet(const std::string& host, const mongoc_uri_t& uri)
{
    return host.starts_with("mongodb+srv://") || mongoc_uri_get_replica_set(&uri) != nullptr;
}

// Where a URI's user information ends: at its last "@" (a password may hold an unescaped one),
// unless every "@" lies in the options. npos for a URI without user information.
std::size_t userInfoEnd(const std::string& uri)
{
    const std::size_t scheme = uri.find("://");
    const std::size_t firstAt = uri.find('@');
    const std::size_t options = uri.find('?');
    if (scheme == std::string::npos || firstAt == std::string::npos || firstAt < scheme ||
        (options != std::string::npos && options < firstAt))
        return std::string::npos;
    const std::size_t lastAt =
        options == std::string::npos ? uri.rfind('@') : uri.rfind('@', options);
    return lastAt;
}

// The replica set a URI names in its options ("" for none, also for a DNS seed list, which
// names it in its TXT record).
std::string askedReplicaSet(const std::string& uriText)
{
    bson_error_t error;
    const UriHandle uri = parseUri(uriText, error);
    const char* set = uri ? mongoc_uri_get_replica_set(uri.get()) : nullptr;
    return set == nullptr ? std::string() : std::string(set);
}

// The hosts the address names (none for a DNS seed list, which the driver resolves itself),
// read from the URI without its user information, so that no part of a password is taken
// for a host.
std::vector<std::string> hostsOf(const std::string& host)
{
    if (!ClientPool::isUri(host))
        return {host};
    bson_error_t error;
    UriHandle uri = parseUri(ClientPool::withoutCredentials(host), error);
    std::vector<std::string> hosts;
    for (const mongoc_host_list_t* each = uri ? mongoc_uri_get_hosts(uri.get()) : nullptr;
         each != nullptr; each = each->next)
        hosts.emplace_back(each->host);
    return hosts;
}

// Warns of each host that the resolver does not know: every request would wait for a server in
// vain, and the reply does not tell why.
void warnOfUnresolvableHosts(const std::string& host)
{
    for (const std::string& name : hostsOf(host))
    {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int failure = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (found != nullptr)
            freeaddrinfo(found);
        if (failure == 0)
            continue;
        Poco::Logger::get("ClientPool")
            .warning(Poco::format("The MongoDB host '%s' of db.server-url does not resolve (%s): "
                                  "every request that needs the database fails until it does",
                                  name, std::string(gai_strerror(failure))));
    }
}

// The clients given their stream initiator. A pool keeps its clients for its life, and the pools
// live as long as the process; only a URI's "minPoolSize" makes libmongoc destroy clients given
// back, and a new one at a destroyed one's address keeps the driver's buffered stream, which
// costs memory, never a request.
std::mutex preparedMutex;

std::unordered_set<mongoc_client_t*>& preparedClients()
{
    static auto* prepared = new std::unordered_set<mongoc_client_t*>;
    return *prepared;
}

// uriFor with the client limit given.
std::string composedUri(const std::string& host, unsigned int port, unsigned int clients)
{
    std::string uri = ClientPool::isUri(host) ? host : "mongodb://" + hostAndPort(host, port) + "/";
    bson_error_t error;
    UriHandle parsed = parseUri(uri, error);
    if (!parsed)
        return uri;  // refused when the pool is made
    const auto lacks = [&](const char* option)
    { return !mongoc_uri_has_option(parsed.get(), option); };
    if (lacks(MONGOC_URI_CONNECTTIMEOUTMS))
        appendOption(uri, Poco::format("connectTimeoutMS=%d", kConnectTimeoutMs));
    // A replica set's server selection outlasts an election (libmongoc's 30 s): the requests
    // that meet one wait for the new primary instead of failing.
    if (lacks(MONGOC_URI_SERVERSELECTIONTIMEOUTMS) && !namesReplicaSet(host, *parsed))
        appendOption(uri, "serverSelectionTimeoutMS=3000");
    if (lacks(MONGOC_URI_SOCKETTIMEOUTMS))
        appendOption(uri, Poco::format("socketTimeoutMS=%d", kSocketTimeoutMs));
    if (clients > 0 && lacks(MONGOC_URI_MAXPOOLSIZE))
        appendOption(uri, Poco::format("maxPoolSize=%u", clients));
    return uri;
}

}  // namespace

mongoc_client_t* ClientPool::pop(mongoc_client_pool_t* pool)
{
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    if (client == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(preparedMutex);
    if (preparedClients().insert(client).second)
        UnbufferedStream::useFor(client);
    return client;
}

std::string ClientPool::withoutCredentials(const std::string& address)
{
    const std::size_t end = userInfoEnd(address);
    if (end == std::string::npos)
        return address;
    return address.substr(0, address.find("://") + 3) + address.substr(end + 1);
}

void ClientPool::check(const std::string& host, unsigned int port)
{
    routeDriverLinesOnce();
    if (isUri(host))
    {
        const std::size_t end = userInfoEnd(host);
        const std::size_t start = host.find("://") + 3;
        if (end != std::string::npos && host.find('@', start) < end)
            throw ConnectionException(
                "its user name or password holds an \"@\" that is not written as %40");
    }
    std::vector<std::string> remarks;
    parseRemarks = &remarks;
    bson_error_t error;
    const UriHandle uri = parseUri(composedUri(host, port, maxClients), error);
    parseRemarks = nullptr;
    if (uri)
        return;
    std::string reason(error.message);
    for (const std::string& remark : remarks)
        if (reason.find(remark) == std::string::npos)
            reason += " (" + remark + ")";
    throw ConnectionException(reason, static_cast<int>(error.code));
}

bool ClientPool::isUri(const std::string& host)
{
    return host.starts_with("mongodb://") || host.starts_with("mongodb+srv://");
}

std::string ClientPool::uriFor(const std::string& host, unsigned int port)
{
    return composedUri(host, port, maxClients);
}

void ClientPool::setMaxClients(unsigned int clients)
{
    maxClients = clients;
}

mongoc_client_pool_t* ClientPool::forAddress(const std::string& host, unsigned int port,
                                             Purpose purpose)
{
    initDriverOnce();
    const AskedAddress asked{host, port, maxClients, purpose};
    {
        std::lock_guard<std::mutex> lock(poolsMutex);
        const auto known = poolsByAddress().find(asked);
        if (known != poolsByAddress().end())
            return known->second;
    }
    const std::string uri = composedUri(host, port, std::get<2>(asked));
    // The lease pool is registered apart from the work pool of the same URI.
    const std::string key = purpose == Purpose::leases ? "leases " + uri : uri;
    std::lock_guard<std::mutex> lock(poolsMutex);
    auto found = pools().find(key);
    if (found == pools().end())
    {
        mongoc_client_pool_t* pool = createPool(uri);
        if (purpose == Purpose::work && !isUri(host))
            watchServers(pool, hostAndPort(host, port), "");
        else if (const std::string set = askedReplicaSet(uri);
                 purpose == Purpose::work && !set.empty())
            watchServers(pool, "", set);
        found = pools().emplace(key, pool).first;
    }
    poolsByAddress().emplace(asked, found->second);
    return found->second;
}

void ClientPool::open(const std::string& host, unsigned int port)
{
    mongoc_client_pool_t* pool = forAddress(host, port);
    warnOfUnresolvableHosts(host);
    // The first client taken starts the pool's monitoring threads; none waits for the server.
    mongoc_client_t* client = pop(pool);
    if (client != nullptr)
        mongoc_client_pool_push(pool, client);
}

}  // namespace Mongo

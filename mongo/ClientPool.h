#pragma once

#include <string>

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace Mongo
{

// The process-wide registry of libmongoc client pools, one per server address. A pool is made
// on first use under a mutex and kept for the life of the process; libmongoc's pools are
// thread-safe, reconnect by themselves and are shared by every thread.
class ClientPool
{
public:
    // The pool for `host` and `port`; `host` may instead hold a whole "mongodb://" or
    // "mongodb+srv://" URI, which is then used as it stands and `port` is ignored.
    // Throws ConnectionException for an address libmongoc refuses.
    static mongoc_client_pool_t* forAddress(const std::string& host, unsigned int port);

    // The URI used for `host` and `port`: a given URI unchanged, otherwise
    // "mongodb://host:port/" with short connect and server-selection timeouts.
    static std::string uriFor(const std::string& host, unsigned int port);

    // True when `host` already is a "mongodb://" or "mongodb+srv://" URI.
    static bool isUri(const std::string& host);
};

}  // namespace Mongo

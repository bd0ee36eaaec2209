#pragma once

#include <string>

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_client_t mongoc_client_t;

namespace Mongo
{

// The process-wide registry of libmongoc client pools, one per server address. A pool is made
// on first use under a mutex and kept for the life of the process; libmongoc's pools are
// thread-safe, reconnect by themselves and are shared by every thread.
//
// A pool of the host-and-port form connects to that one server without discovering others:
// when its hello names a replica set ("setName"), a warning says to give the set as a URI. A
// pool whose URI names a replica set warns of each server that answers as something else (a
// member of another set, a standalone server, a mongos), which the driver leaves out.
class ClientPool
{
public:
    // What a pool's clients serve: the requests' work, or the study leases' renewals, which
    // must never wait for a client that the work they guard holds (a pool of one client, or one
    // whose every client is held by a store). The lease pool is a second pool of the address,
    // with the same URI; its clients are held for one short write each.
    enum class Purpose
    {
        work,
        leases,
    };

    // The pool for `host` and `port`; `host` may instead hold a whole "mongodb://" or
    // "mongodb+srv://" URI, which is then used with uriFor's defaults and `port` is ignored.
    // Throws ConnectionException for an address libmongoc refuses.
    static mongoc_client_pool_t* forAddress(const std::string& host, unsigned int port,
                                            Purpose purpose = Purpose::work);

    // Makes the pool for `host` and `port` (as forAddress does) and starts its monitoring,
    // without waiting for the server, so that the warning about a replica set's member
    // comes at start-up; warns of each host the address names that does not resolve (a DNS
    // seed list is left to the driver). Throws as forAddress.
    static void open(const std::string& host, unsigned int port);

    // Takes a client of `pool`, blocking while every one is in use; its connections read
    // without libmongoc's read buffer (UnbufferedStream). Give it back with
    // mongoc_client_pool_push.
    static mongoc_client_t* pop(mongoc_client_pool_t* pool);

    // The clients each pool made afterwards holds at most (the threads that may use it at
    // once), unless its URI sets "maxPoolSize"; 0 leaves libmongoc's default of 100.
    static void setMaxClients(unsigned int clients);

    // The URI used for `host` and `port`: "mongodb://host:port/", or a given URI; either with
    // the options it does not set itself among a connect timeout (10 s, also the wait for a
    // heartbeat), a socket timeout below the front proxy's wait (40 s), setMaxClients'
    // "maxPoolSize" and, unless the URI names a replica set ("replicaSet" or "mongodb+srv://",
    // whose selection waits out an election with libmongoc's 30 s), a short server selection
    // timeout (3 s).
    static std::string uriFor(const std::string& host, unsigned int port);

    // Throws ConnectionException, with the driver's reason as its message, when the driver
    // cannot use the address that forAddress would make for `host` and `port`: a URI it cannot
    // parse, or one whose user name or password holds an unescaped "@" (which the driver would
    // split at the first "@" and take the rest of the password for a host). Talks to no server.
    static void check(const std::string& host, unsigned int port);

    // The address as the log may show it: a URI without its user name and password (up to its
    // last "@" before the options, so that no part of a password with an unescaped "@" stays).
    static std::string withoutCredentials(const std::string& address);

    // True when `host` already is a "mongodb://" or "mongodb+srv://" URI.
    static bool isUri(const std::string& host);
};

}  // namespace Mongo

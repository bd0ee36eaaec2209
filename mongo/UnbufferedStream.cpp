/*
 * Gives libmongoc a stream initiator that connects a TCP or UNIX domain socket, puts TLS over it
 * where the URI asks for it, and returns the stream with no buffer around it. useFor installs it
 * only when canServe finds that the URI needs nothing these streams cannot carry; otherwise the
 * client is left as it was. When a step of initiate fails, error is filled, what was opened is
 * released, and null goes back to the driver.
 */
#include "mongo/UnbufferedStream.h"

#include <mongoc/mongoc.h>
#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>

namespace Mongo
{

#if TAVO_UNBUFFERED_STREAM

namespace
{

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The connect time-out of the URI, libmongoc's default (10 s) where it sets none.
int32_t connectTimeoutMs(const mongoc_uri_t* uri)
{
    return mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
}

// A socket connected to the first of the host's addresses that takes it within the time-out.
mongoc_socket_t* connectTcp(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                            bson_error_t* error)
{
    addrinfo hints{};
    hints.ai_family = host->family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(host->port);
    if (getaddrinfo(host->host, port.c_str(), &hints, &found) != 0 || found == nullptr)
    {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                       "Failed to resolve '%s'", host->host);
        return nullptr;
    }
    // Frees the whole list on every return below; the loop only borrows its nodes through found.
    AddressList addresses(found, freeaddrinfo);
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next)
    {
        mongoc_socket_t* socket =
            mongoc_socket_new(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket == nullptr)
            continue;
        // An absolute time in microseconds, taken anew for each address, so each gets the full
        // time-out: at 10000 ms, a host with three silent addresses can take 30 s to fail. The
        // 64-bit factor keeps time-outs above 2147483 ms from overflowing.
        const int64_t expireAt = bson_get_monotonic_time() + connectTimeoutMs(uri) * int64_t{1000};
        if (mongoc_socket_connect(socket, address->ai_addr,
                                  static_cast<mongoc_socklen_t>(address->ai_addrlen),
                                  expireAt) == 0)
            return socket;
        // A socket whose connect failed is not tried again; the next address gets a new one, of
        // its own family.
        mongoc_socket_destroy(socket);
    }
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to target host: %s", host->host_and_port);
    return nullptr;
}

mongoc_socket_t* connectUnix(const mongoc_host_list_t* host, bson_error_t* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that strcpy writes: with a sun_path of 108
    // bytes, as on Linux, 107 characters fit and 108 are refused.
    if (std::strlen(host->host) >= sizeof address.sun_path)
    {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                       "Failed to define socket address path.");
        return nullptr;
    }
    std::strcpy(address.sun_path, host->host);
    mongoc_socket_t* socket = mongoc_socket_new(AF_UNIX, SOCK_STREAM, 0);
    // The -1 means no expiry, so the URI's connect time-out does not apply to a UNIX domain
    // socket.
    if (socket != nullptr &&
        mongoc_socket_connect(socket, reinterpret_cast<const sockaddr*>(&address),
                              static_cast<mongoc_socklen_t>(sizeof address), -1) == 0)
        return socket;
    if (socket != nullptr)
        mongoc_socket_destroy(socket);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to UNIX domain socket.");
    return nullptr;
}

// TLS as the driver asks for it: by the URI's "tls", or for X.509 authentication.
bool wantsTls(const mongoc_uri_t* uri)
{
    const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
    return mongoc_uri_get_tls(uri) ||
           (mechanism != nullptr && std::strcmp(mechanism, "MONGODB-X509") == 0);
}

#ifdef MONGOC_ENABLE_SSL
// The OCSP options of a URI live in a part of the TLS options that is not public.
bool hasOcspOptions(const mongoc_uri_t* uri)
{
    // The presence of an option counts, not its value: one set to false also leaves the client
    // with the driver's connections.
    return mongoc_uri_has_option(uri, MONGOC_URI_TLSDISABLECERTIFICATEREVOCATIONCHECK) ||
           mongoc_uri_has_option(uri, MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK);
}

// The TLS options the driver takes from the URI for its own connections.
mongoc_ssl_opt_t tlsOptions(const mongoc_uri_t* uri)
{
    // Starts from a copy of the driver's defaults, so fields not set below keep theirs. The
    // strings belong to the URI, so the options must not be used after it is gone.
    mongoc_ssl_opt_t options = *mongoc_ssl_opt_get_default();
    options.pem_file =
        mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
    options.pem_pwd =
        mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
    options.ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
    const bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
    // tlsInsecure turns on both relaxations, even where the single option is false.
    options.weak_cert_validation =
        insecure ||
        mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
    options.allow_invalid_hostname =
        insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
    return options;
}

// The connection with TLS over it, its handshake done; null (the connection closed) on failure.
mongoc_stream_t* withTls(mongoc_stream_t* connection, const mongoc_uri_t* uri,
                         const mongoc_host_list_t* host, bson_error_t* error)
{
    mongoc_ssl_opt_t options = tlsOptions(uri);
    // On success the TLS stream owns the connection, so a failed handshake destroys only the outer
    // stream. On null the connection is still held here and is destroyed by itself. The final 1
    // selects the client side.
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(connection, host->host, &options, 1);
    if (tls == nullptr)
    {
        mongoc_stream_destroy(connection);
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                       "Failed initialize TLS state.");
        return nullptr;
    }
    // The handshake gets the whole connect time-out again, on top of what connecting used.
    if (!mongoc_stream_tls_handshake_block(tls, host->host, connectTimeoutMs(uri), error))
    {
        mongoc_stream_destroy(tls);
        return nullptr;
    }
    return tls;
}
#endif

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void*,
                          bson_error_t* error)
{
    mongoc_socket_t* socket =
        host->family == AF_UNIX ? connectUnix(host, error) : connectTcp(uri, host, error);
    if (socket == nullptr)
        return nullptr;
    // The stream takes over the socket; from here on destroying the stream closes it, and the
    // socket must not be destroyed separately.
    mongoc_stream_t* connection = mongoc_stream_socket_new(socket);
#ifdef MONGOC_ENABLE_SSL
    if (wantsTls(uri))
        return withTls(connection, uri, host, error);
#endif
    return connection;
}

// Whether the client's connections can be made here as the driver would make them.
bool canServe(const mongoc_uri_t* uri)
{
#ifdef MONGOC_ENABLE_SSL
    // The OCSP options matter only when TLS is wanted; a plain connection is served even if they
    // are set.
    return !wantsTls(uri) || !hasOcspOptions(uri);
#else
    // In a driver built without TLS, initiate has no TLS step, so accepting such a URI would open
    // a plain connection.
    return !wantsTls(uri);
#endif
}

}  // namespace

void UnbufferedStream::useFor(mongoc_client_t* client)
{
    // Decided before installing, since initiate can only return a stream or fail, not hand a
    // connection back to the driver's own initiator.
    if (canServe(mongoc_client_get_uri(client)))
        mongoc_client_set_stream_initiator(client, initiate, nullptr);
}

#else

void UnbufferedStream::useFor(mongoc_client_t*) {}

#endif

}  // namespace Mongo

#include "mongo/UnbufferedStream.h"

#include <mongoc/mongoc.h>

#include <new>

// libmongoc's own initiator, which every client uses unless told otherwise: it resolves and
// connects to the host (with TLS where the URI asks for it) and returns the connection wrapped
// in a buffered stream. It is exported but declared only in the driver's private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* client,
                                                                   bson_error_t* error);

namespace Mongo
{

namespace
{

// None of libmongoc's stream types (1 to 7): nothing in the driver takes the stream for one of
// its own kinds, which it reaches through get_base_stream instead (the TLS stream, the socket).
constexpr int kUnbufferedType = 0x7a;

// The stream handed to the driver: it has libmongoc's buffered stream, which owns the
// connection, and reads and writes the connection itself, so the buffer is never filled.
struct Unbuffered
{
    mongoc_stream_t stream;  // first: the driver sees the struct as a mongoc_stream_t
    mongoc_stream_t* buffered;
    mongoc_stream_t* connection;
};

Unbuffered& unbuffered(mongoc_stream_t* stream)
{
    return *reinterpret_cast<Unbuffered*>(stream);
}

mongoc_stream_t* connectionOf(mongoc_stream_t* stream)
{
    return unbuffered(stream).connection;
}

void destroyStream(mongoc_stream_t* stream)
{
    mongoc_stream_destroy(unbuffered(stream).buffered);
    delete &unbuffered(stream);
}

// The connection broke: the buffered stream lets it go as a failed one, then the wrapper goes.
void failStream(mongoc_stream_t* stream)
{
    mongoc_stream_failed(unbuffered(stream).buffered);
    delete &unbuffered(stream);
}

int closeStream(mongoc_stream_t* stream)
{
    return mongoc_stream_close(connectionOf(stream));
}

int flushStream(mongoc_stream_t* stream)
{
    return mongoc_stream_flush(connectionOf(stream));
}

// Through the connection's own functions: the public ones would count the bytes in the driver's
// statistics a second time.
ssize_t writeStream(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs)
{
    mongoc_stream_t* connection = connectionOf(stream);
    return connection->writev(connection, iov, iovcnt, timeoutMs);
}

ssize_t readStream(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
                   int32_t timeoutMs)
{
    mongoc_stream_t* connection = connectionOf(stream);
    return connection->readv(connection, iov, iovcnt, minBytes, timeoutMs);
}

int setSocketOption(mongoc_stream_t* stream, int level, int name, void* value,
                    mongoc_socklen_t length)
{
    return mongoc_stream_setsockopt(connectionOf(stream), level, name, value, length);
}

bool checkClosed(mongoc_stream_t* stream)
{
    return mongoc_stream_check_closed(connectionOf(stream));
}

bool timedOut(mongoc_stream_t* stream)
{
    return mongoc_stream_timed_out(connectionOf(stream));
}

bool shouldRetry(mongoc_stream_t* stream)
{
    return mongoc_stream_should_retry(connectionOf(stream));
}

// The functions of every unbuffered stream, in the order of mongoc_stream_t (no poll of its own:
// the driver polls the socket it reaches through get_base_stream).
const mongoc_stream_t kFunctions = {
    kUnbufferedType, destroyStream,   closeStream,  flushStream, writeStream,
    readStream,      setSocketOption, connectionOf, checkClosed, nullptr,
    failStream,      timedOut,        shouldRetry,  {}};

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* client,
                          bson_error_t* error)
{
    mongoc_stream_t* buffered = mongoc_client_default_stream_initiator(uri, host, client, error);
    mongoc_stream_t* connection =
        buffered != nullptr ? mongoc_stream_get_base_stream(buffered) : nullptr;
    // The driver's own stream serves as well where it is no wrapper or no memory is left.
    auto* made = connection != nullptr ? new (std::nothrow) Unbuffered{} : nullptr;
    if (made == nullptr)
        return buffered;
    made->stream = kFunctions;
    made->buffered = buffered;
    made->connection = connection;
    return &made->stream;
}

}  // namespace

void UnbufferedStream::useFor(mongoc_client_t* client)
{
    mongoc_client_set_stream_initiator(client, initiate, client);
}

}  // namespace Mongo

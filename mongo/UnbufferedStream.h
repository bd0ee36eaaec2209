#pragma once

typedef struct _mongoc_client_t mongoc_client_t;

namespace Mongo
{

// Connections to MongoDB that read straight from their socket (or TLS) stream. libmongoc wraps
// each connection in a buffered stream whose buffer grows to the largest reply read on it,
// rounded up to a power of two, and never shrinks: after a find of whole 16 MB batches each
// pooled client kept 16 MiB or more resident for good, one for every client that ever served
// such a read. The driver reads every reply whole into a buffer of its own, freed after the
// reply, so the connection's buffer saves only a read call or two per reply.
class UnbufferedStream
{
public:
    // Makes the connections that `client` opens from now on unbuffered: call it before the
    // client's first operation, once (libmongoc logs each change of a client's initiator).
    static void useFor(mongoc_client_t* client);
};

}  // namespace Mongo

#pragma once

typedef struct _mongoc_client_t mongoc_client_t;

namespace Mongo
{

// Connections to MongoDB that read straight from their socket (or TLS) stream. libmongoc's own
// connections are wrapped in a buffered stream whose buffer grows to the largest reply read on
// it, rounded up to a power of two, and never shrinks: after a find of whole 16 MB batches each
// pooled client kept 16 MiB or more resident for good, one for every client that ever served
// such a read. The driver reads every reply whole into a buffer of its own, freed after the
// reply, so the connection's buffer saves only a read call or two per reply.
//
// The connections are made with the driver's public socket and TLS streams, as its own are, with
// the TLS options of the client's URI. Where they cannot be had so (a URI's OCSP options, which
// the public TLS options do not carry, or a driver built without the client's stream initiator,
// which CMake says when it configures the build), the client keeps the driver's connections and
// with them a buffer as large as the largest reply each connection read.
class UnbufferedStream
{
public:
    // Makes the connections that `client` opens from now on unbuffered where they can be: call
    // it before the client's first operation, once (libmongoc logs each change of a client's
    // initiator).
    static void useFor(mongoc_client_t* client);
};

}  // namespace Mongo

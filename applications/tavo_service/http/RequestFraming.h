#pragma once

#include <Poco/Net/MessageHeader.h>
#include <Poco/Types.h>

// How the body of a request is delimited, read from its Content-Length and Transfer-Encoding
// fields. Framing that two HTTP implementations could read differently is refused, since the
// connection that carried it can no longer be trusted to find where the next request begins.
struct RequestFraming
{
    enum class Kind
    {
        // Neither field: the body is empty, whatever the method.
        none,
        length,
        chunked
    };

    Kind kind = Kind::none;
    // The length of the body in bytes; only for Kind::length.
    Poco::Int64 length = 0;

    // Throws Poco::Net::MessageException (to be answered 400) for a Content-Length that is not
    // a decimal number or differs between fields, for both fields at once and for transfer
    // codings that do not end with a single "chunked"; throws Poco::NotImplementedException
    // (to be answered 501) for other codings before "chunked".
    static RequestFraming of(const Poco::Net::MessageHeader& header);
};

#pragma once

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Types.h>

#include <istream>
#include <string>

#include "RequestSession.h"

// Decodes a chunked request body strictly: every chunk-size line must be hexadecimal digits
// (with optional extensions) ending in CRLF, every chunk must be followed by CRLF, and the
// trailer must end with an empty line. Anything else fails the stream (badbit) instead of
// ending the body early, so that no byte of a malformed body is ever read as the next
// request. It reads from the session no further than the end of the body; the session must
// outlive the buffer.
class ChunkedBodyBuf : public Poco::BufferedStreamBuf
{
public:
    explicit ChunkedBodyBuf(RequestSession& session);

protected:
    int readFromDevice(char* buffer, std::streamsize length) override;

private:
    enum class State
    {
        size,
        data,
        dataEnd,
        done
    };

    // One line without its CRLF; throws Poco::Net::MessageException for a line that is too
    // long, ends in a bare LF, or is cut off by the end of the connection.
    std::string readLine();
    void readChunkSize();
    void readTrailer();

    RequestSession& session;
    State state = State::size;
    Poco::Int64 remaining = 0;
};

// The decoded body as an input stream.
class ChunkedBody : public std::istream
{
public:
    explicit ChunkedBody(RequestSession& session);

private:
    ChunkedBodyBuf buffer;
};

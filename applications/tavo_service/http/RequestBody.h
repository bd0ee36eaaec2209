#pragma once

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Exception.h>
#include <Poco/Types.h>

#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "http/RequestFraming.h"
#include "http/RequestSession.h"

// The bytes of one request body as its framing delimits them, read from the session no further
// than the body's end, from the first read on held to the session's BodyDeadline. A body that
// ends before its framing says (the connection ends, a chunk is malformed, a read times out or
// the body falls below the minimum rate) fails instead of ending early: the read throws, and
// the failure is kept. The bytes read are told to RequestMemory. The session must outlive
// the buffer.
class RequestBodyBuf : public Poco::BufferedStreamBuf
{
public:
    // Reads the body into memory until it ends or holds more than limit bytes; before any
    // other read. True when the whole body was read. Throws as a read would.
    bool readAhead(std::streamsize limit);
    // The failure that ended the body early, as its exception's text; empty while there is
    // none.
    std::string failure() const;

protected:
    explicit RequestBodyBuf(RequestSession& session);
    // Up to length further bytes of the body from the session, 0 at its end. Throws
    // Poco::Net::MessageException when the body is cut off or malformed.
    virtual int readFramed(char* buffer, std::streamsize length) = 0;

private:
    int readFromDevice(char* buffer, std::streamsize length) final;
    int readRecorded(char* buffer, std::streamsize length);

    RequestSession& bodySession;
    std::optional<RequestSession::BodyDeadline> deadline;
    std::string ahead;
    std::size_t aheadTaken = 0;
    std::unique_ptr<Poco::Exception> error;
};

// A body of a known length (Content-Length, or none at all: length 0).
class FixedLengthBodyBuf : public RequestBodyBuf
{
public:
    FixedLengthBodyBuf(RequestSession& session, Poco::Int64 length);

protected:
    int readFramed(char* buffer, std::streamsize length) override;

private:
    RequestSession& session;
    const Poco::Int64 length;
    Poco::Int64 remaining;
};

// Decodes a chunked request body strictly: every chunk-size line must be hexadecimal digits
// (with optional extensions) ending in CRLF, every chunk must be followed by CRLF, and the
// trailer must be fields (a name, a colon, a value) ending with an empty line. As in the head,
// no line holds a bare CR or LF or a control character other than HTAB. Anything else fails
// the body, so that no byte of a malformed body is ever read as the next request.
class ChunkedBodyBuf : public RequestBodyBuf
{
public:
    explicit ChunkedBodyBuf(RequestSession& session);

protected:
    int readFramed(char* buffer, std::streamsize length) override;

private:
    enum class State
    {
        size,
        data,
        dataEnd,
        done
    };

    // One line without its CRLF; throws Poco::Net::MessageException for a line that is too
    // long, holds a bare CR or LF or a control character, or is cut off by the end of the
    // connection.
    std::string readLine();
    void readChunkSize();
    void readTrailer();

    RequestSession& session;
    State state = State::size;
    Poco::Int64 remaining = 0;
};

// The body as an input stream for a request handler. Its exceptions include badbit, so that a
// body that fails makes every read of it throw (Poco::Net::MessageException when cut off or
// malformed): no reader can take the part it got for the whole body.
class RequestBody : public std::istream
{
public:
    RequestBody(RequestSession& session, const RequestFraming& framing);
    ~RequestBody() override;

    // Reads the whole body into memory now, so that a body cut short is found before a handler
    // sees any of it, unless it is longer than limit bytes: a Content-Length above limit is
    // left unread, a longer chunked body is read as far as limit and the rest left on the
    // connection for the handler. Throws as a read would.
    void readAhead(std::streamsize limit);
    // See RequestBodyBuf::failure.
    std::string failure() const { return buffer->failure(); }

private:
    std::unique_ptr<RequestBodyBuf> buffer;
    const RequestFraming framing;
};

#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <string>

#include "http/RequestSession.h"

// Reads the head of one request (request line and header fields) from the session, byte by
// byte and as bytes, so that every byte value is read as itself and a head ends at its empty
// line and nowhere else. It keeps POCO's limits and error texts, and refuses what HTTP/1.1
// (RFC 9112) lets a server refuse instead of reading it one way where another implementation
// might read it another: every line ends in CRLF (a bare CR or LF is refused); the request line
// is a method token, a target and a version, each after one space; a field is a token, a
// colon and a value of visible characters, blanks and bytes from 0x80 on; folded lines
// (obs-fold), control characters and a connection that ends inside the head are refused.
// Field values are kept as sent (POCO would decode RFC 2047 words in them). The version must
// have the form HTTP/d.d. The whole head must arrive within the session's receive time-out.
class RequestHeadReader
{
public:
    static const std::size_t kMaxMethod = 32;
    static const std::size_t kMaxTarget = 16384;
    static const std::size_t kMaxVersion = 8;
    static const std::size_t kMaxName = 256;
    // Counting the blanks after the colon.
    static const std::size_t kMaxValue = 8192;
    // 100 of the client's own, and the two that the nginx site of packaging/ adds to a request
    // it passes on (X-Forwarded-For and X-Forwarded-Proto).
    static const int kMaxFields = 102;
    // Empty lines before the request line, which a server should pass over.
    static const int kMaxEmptyLines = 8;

    // The session must outlive the reader.
    explicit RequestHeadReader(RequestSession& session);

    // Reads one head into request: method, target, version and the fields in their order.
    // Throws Poco::Net::NoMessageException when the connection ends before the head's first
    // byte or that byte does not come within the receive time-out, and Poco::Net::MessageException
    // for anything else that is not a complete head within the limits (to be answered 400, the
    // connection closed), and Poco::TimeoutException when the head is not complete within the
    // receive time-out; a failing read of the connection passes its own exception. Reads nothing
    // beyond the head.
    void read(Poco::Net::HTTPRequest& request);

    // RFC 9110's tchar: what methods and field names are made of.
    static bool isTokenByte(int c);
    // What a field value holds: visible characters, blanks and bytes from 0x80 on (obs-text).
    static bool isValueByte(int c);

private:
    void readRequestLine(Poco::Net::HTTPRequest& request);
    void readFields(Poco::Net::HTTPRequest& request);
    // One or more bytes that `allowed` accepts, at most limit, from the current byte on.
    std::string readWord(bool (*allowed)(int), std::size_t limit, const char* failure);
    // Takes the single space that must be the current byte, then the byte after it.
    void skipSpace(const char* failure);
    // Takes the CRLF that must begin at the current byte; reads nothing after it.
    void endLine(const char* failure);
    // Throws the MessageException for the current byte: the head cut off, a bare LF, a
    // control character, or else failure.
    [[noreturn]] void fail(const char* failure) const;
    void next() { byte = session.nextByte(); }

    RequestSession& session;
    // The byte last taken from the session, -1 after its end.
    int byte = -1;
};

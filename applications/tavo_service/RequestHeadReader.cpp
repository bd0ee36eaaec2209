/*
 * Parses the head of an HTTP request byte by byte into a POCO request and throws on malformed
 * input instead of repairing it. The steps share one byte of lookahead: byte holds the one not yet
 * judged, and next() moves on. read() takes the request line, then the fields. endLine() leaves
 * the LF in byte, so whoever wants another line calls next() first.
 */
#include "RequestHeadReader.h"

#include <Poco/Net/NetException.h>

#include <cstring>

namespace
{
// RFC 9110's tchar: what methods and field names are made of.
bool isTokenByte(int c)
{
    // strchr also finds the string's terminating NUL, so without c > 0 a zero byte would pass as
    // part of a token.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c > 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Visible characters and bytes from 0x80 on: no blank, no control character.
bool isTargetByte(int c)
{
    return c > 0x20 && c != 0x7f;
}

bool isVersionByte(int c)
{
    return c > 0x20 && c < 0x7f;
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t';
}

// What a field value holds: visible characters, blanks and bytes from 0x80 on (obs-text).
bool isValueByte(int c)
{
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

const char* const kBadMethod = "HTTP request method invalid or too long";
const char* const kBadTarget = "HTTP request URI invalid or too long";
const char* const kBadVersion = "Invalid HTTP version string";
const char* const kBadName = "Field name too long/no colon found";
const char* const kBadValue = "Field value too long/no CRLF found";
}  // namespace

RequestHeadReader::RequestHeadReader(RequestSession& requestSession) : session(requestSession) {}

void RequestHeadReader::read(Poco::Net::HTTPRequest& request)
{
    next();
    // An end before the first byte means that no request came; an end further on is reported as a
    // cut-off head.
    if (byte < 0)
        throw Poco::Net::NoMessageException();
    readRequestLine(request);
    readFields(request);
}

void RequestHeadReader::readRequestLine(Poco::Net::HTTPRequest& request)
{
    // An LF enters the loop too, so that endLine() reports it as a bare LF and not as a bad
    // method.
    for (int lines = 0; byte == '\r' || byte == '\n'; ++lines)
    {
        if (lines == kMaxEmptyLines)
            throw Poco::Net::MessageException("No HTTP request header");
        endLine("No HTTP request header");
        next();
    }
    const std::string method = readWord(isTokenByte, kMaxMethod, kBadMethod);
    skipSpace(kBadMethod);
    const std::string target = readWord(isTargetByte, kMaxTarget, kBadTarget);
    skipSpace(kBadTarget);
    const std::string version = readWord(isVersionByte, kMaxVersion, kBadVersion);
    endLine(kBadVersion);
    request.setMethod(method);
    request.setURI(target);
    request.setVersion(version);
}

void RequestHeadReader::readFields(Poco::Net::HTTPRequest& request)
{
    int fields = 0;
    for (next(); byte != '\r'; next())
    {
        if (isBlank(byte))
            throw Poco::Net::MessageException("Folded header line (obs-fold)");
        if (fields == kMaxFields)
            throw Poco::Net::MessageException("Too many header fields");
        const std::string name = readWord(isTokenByte, kMaxName, kBadName);
        if (byte != ':')
            fail(kBadName);
        next();
        std::size_t length = 0;
        for (; isBlank(byte); next())
        {
            // Leading blanks count as well: two blanks before a five-byte value use 7 of
            // kMaxValue, so padding cannot go on without end.
            if (++length > kMaxValue)
                throw Poco::Net::MessageException(kBadValue);
        }
        std::string value;
        for (; isValueByte(byte); next())
        {
            if (++length > kMaxValue)
                throw Poco::Net::MessageException(kBadValue);
            value += static_cast<char>(byte);
        }
        endLine(kBadValue);
        // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, which erases
        // nothing.
        value.erase(value.find_last_not_of(" \t") + 1);
        request.add(name, value);
        ++fields;
    }
    // Takes the CR LF of the empty line and no more: one further byte would be the body's first,
    // or a wait for a client that has nothing left to send.
    endLine(kBadName);
}

std::string RequestHeadReader::readWord(bool (*allowed)(int), std::size_t limit,
                                        const char* failure)
{
    std::string word;
    for (; byte >= 0 && allowed(byte); next())
    {
        if (word.size() == limit)
            throw Poco::Net::MessageException(failure);
        word += static_cast<char>(byte);
    }
    if (word.empty())
        fail(failure);
    return word;
}

void RequestHeadReader::skipSpace(const char* failure)
{
    // Exactly one space: after "GET" and two spaces the second stays in byte, and the next
    // readWord() fails on an empty word.
    if (byte != ' ')
        fail(failure);
    next();
}

void RequestHeadReader::endLine(const char* failure)
{
    if (byte != '\r')
        fail(failure);
    next();
    if (byte != '\n')
        throw Poco::Net::MessageException(byte < 0 ? "Request head cut off"
                                                   : "Bare CR in the request head");
}

void RequestHeadReader::fail(const char* failure) const
{
    // Tested first, as the negative end value would also pass for a control character below.
    if (byte < 0)
        throw Poco::Net::MessageException("Request head cut off");
    if (byte == '\n')
        throw Poco::Net::MessageException("Bare LF in the request head");
    if ((byte < 0x20 && byte != '\r' && byte != '\t') || byte == 0x7f)
        throw Poco::Net::MessageException("Control character in the request head");
    throw Poco::Net::MessageException(failure);
}

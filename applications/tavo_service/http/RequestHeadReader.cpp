/*
 * Parses a request head with one byte of lookahead: byte holds the byte last taken from the
 * session, and the helpers start at it and leave the next byte still to be judged there. endLine
 * differs: it stops on the LF and takes nothing more, so its callers call next() only when another
 * line must follow, and the first byte of a body stays in the session. read goes through the
 * request line and then the fields; the first fault throws, and the request may then be partly
 * filled.
 */
#include "http/RequestHeadReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <cstring>
#include <string>

namespace
{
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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// RFC 9112's HTTP-version: "HTTP/", a digit, "." and a digit.
bool isVersionForm(const std::string& version)
{
    return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && isDigit(version[5]) &&
           version[6] == '.' && isDigit(version[7]);
}

const char* const kBadMethod = "HTTP request method invalid or too long";
const char* const kBadTarget = "HTTP request URI invalid or too long";
const char* const kBadVersion = "Invalid HTTP version string";
const char* const kBadName = "Field name too long/no colon found";
const char* const kBadValue = "Field value too long/no CRLF found";
}  // namespace

bool RequestHeadReader::isTokenByte(int c)
{
    // Without c > 0, strchr would accept a NUL, since it finds the string's own terminator.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c > 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool RequestHeadReader::isValueByte(int c)
{
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

RequestHeadReader::RequestHeadReader(RequestSession& requestSession) : session(requestSession) {}

void RequestHeadReader::read(Poco::Net::HTTPRequest& request)
{
    // Lives until read returns or throws, so that the request line and all fields share one
    // receive time-out.
    const RequestSession::HeadDeadline deadline(session);
    try
    {
        next();
    }
    catch (const Poco::TimeoutException&)
    {
        // Nothing of a request came (over TLS, perhaps not even the whole handshake): there is
        // nothing to answer.
        throw Poco::Net::NoMessageException();
    }
    if (byte < 0)
        throw Poco::Net::NoMessageException();
    readRequestLine(request);
    readFields(request);
}

void RequestHeadReader::readRequestLine(Poco::Net::HTTPRequest& request)
{
    // A lone LF enters the loop too, for endLine to refuse it. Eight empty lines pass; a ninth
    // throws.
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
    // Checked only after the line's end, so that a cut-off or badly ended line is reported as
    // such. "HTTP/11" gets this far and fails here.
    if (!isVersionForm(version))
        throw Poco::Net::MessageException(kBadVersion);
    request.setMethod(method);
    request.setURI(target);
    request.setVersion(version);
}

void RequestHeadReader::readFields(Poco::Net::HTTPRequest& request)
{
    int fields = 0;
    // A CR where a name would start means the empty line. A lone LF or the connection's end is no
    // token byte either, so readWord refuses it through fail.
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
        // Blanks before the value and the value's own bytes share one count: after 2 blanks, 8190
        // bytes are left for the value.
        std::size_t length = 0;
        for (; isBlank(byte); next())
        {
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
        // Trailing blanks were read as value bytes and go here. For an empty value
        // find_last_not_of gives npos, and npos + 1 wraps to 0, which erases nothing.
        value.erase(value.find_last_not_of(" \t") + 1);
        request.add(name, value);
        ++fields;
    }
    endLine(kBadName);
}

std::string RequestHeadReader::readWord(bool (*allowed)(int), std::size_t limit,
                                        const char* failure)
{
    std::string word;
    for (; byte >= 0 && allowed(byte); next())
    {
        // A word of exactly limit bytes passes; only one more allowed byte throws.
        if (word.size() == limit)
            throw Poco::Net::MessageException(failure);
        word += static_cast<char>(byte);
    }
    // Also catches a second space in the request line: in "GET  /" the target would begin with a
    // blank.
    if (word.empty())
        fail(failure);
    return word;
}

void RequestHeadReader::skipSpace(const char* failure)
{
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
    if (byte < 0)
        throw Poco::Net::MessageException("Request head cut off");
    if (byte == '\n')
        throw Poco::Net::MessageException("Bare LF in the request head");
    // CR and tab are left out, so that a misplaced one gets the caller's more telling text.
    if ((byte < 0x20 && byte != '\r' && byte != '\t') || byte == 0x7f)
        throw Poco::Net::MessageException("Control character in the request head");
    throw Poco::Net::MessageException(failure);
}

/*
 * Turns the connection's bytes into one request body, layer by layer: the stream asks its buffer,
 * the buffer serves what was read ahead and then calls readRecorded, and that calls the readFramed
 * of the framing in use. Every byte from the session passes through readRecorded, which holds the
 * deadline, reports the memory and keeps the first failure. Reading ahead must come before any
 * other read, or the bytes would be served out of order.
 */
#include "http/RequestBody.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http/RequestHeadReader.h"
#include "http/RequestMemory.h"

namespace
{
const std::streamsize kBufferSize = 8192;
const std::size_t kMaxLine = 4096;
const int kMaxTrailerLines = 64;
// Fifteen hexadecimal digits always fit in a signed 64-bit size.
const std::size_t kMaxSizeDigits = 15;
}  // namespace

RequestBodyBuf::RequestBodyBuf(RequestSession& session)
    : Poco::BufferedStreamBuf(kBufferSize, std::ios::in), bodySession(session)
{
}

bool RequestBodyBuf::readAhead(std::streamsize limit)
{
    char block[kBufferSize];
    while (static_cast<std::streamsize>(ahead.size()) <= limit)
    {
        // Asks for one byte beyond the limit, to tell a body that just fits from a longer one.
        // With limit 10, a body of 10 bytes leaves room for one more read, which returns 0 and
        // gives true; a body of 11 fills ahead to 11 and gives false.
        const std::streamsize wanted = std::min<std::streamsize>(
            sizeof block, limit + 1 - static_cast<std::streamsize>(ahead.size()));
        const int n = readRecorded(block, wanted);
        if (n == 0)
            return true;
        ahead.append(block, static_cast<std::size_t>(n));
    }
    return false;
}

int RequestBodyBuf::readFromDevice(char* buffer, std::streamsize length)
{
    // Bytes read ahead come first; they were counted when they left the session and are not
    // reported again.
    if (aheadTaken < ahead.size())
    {
        const std::size_t n = std::min(ahead.size() - aheadTaken, static_cast<std::size_t>(length));
        std::memcpy(buffer, ahead.data() + aheadTaken, n);
        aheadTaken += n;
        return static_cast<int>(n);
    }
    return readRecorded(buffer, length);
}

std::string RequestBodyBuf::failure() const
{
    return error ? error->displayText() : std::string();
}

int RequestBodyBuf::readRecorded(char* buffer, std::streamsize length)
{
    // A failed body stays failed: reading on after a malformed chunk or a cut would take bytes
    // from an unknown place in the connection.
    if (error)
        error->rethrow();
    try
    {
        if (!deadline)
            deadline.emplace(bodySession);
        const int n = readFramed(buffer, length);
        deadline->received(n);
        RequestMemory::bodyRead(static_cast<std::size_t>(n));
        return n;
    }
    catch (const Poco::Exception& exc)
    {
        // The clone outlives this handler and keeps the exception's own type, so later reads
        // rethrow the same kind of error.
        error.reset(exc.clone());
        throw;
    }
}

FixedLengthBodyBuf::FixedLengthBodyBuf(RequestSession& requestSession, Poco::Int64 bodyLength)
    : RequestBodyBuf(requestSession),
      session(requestSession),
      length(bodyLength),
      remaining(bodyLength)
{
}

int FixedLengthBodyBuf::readFramed(char* buffer, std::streamsize wanted)
{
    // Returns before touching the session, where a read would wait for the client or take bytes of
    // the next request.
    if (remaining == 0)
        return 0;
    const int n = session.read(buffer, std::min<Poco::Int64>(wanted, remaining));
    // A body of 100 bytes that ends with 60 remaining is reported as cut off after 40 of 100.
    if (n <= 0)
        throw Poco::Net::MessageException(Poco::format(
            "request body cut off after %?d of %?d bytes", length - remaining, length));
    remaining -= n;
    return n;
}

ChunkedBodyBuf::ChunkedBodyBuf(RequestSession& requestSession)
    : RequestBodyBuf(requestSession), session(requestSession)
{
}

// Each call returns data of one chunk at most. For a chunk of 5 bytes followed by the last chunk,
// and a large enough buffer, the first call reads the size line and can return all 5, leaving
// dataEnd; the next takes the CRLF, the size 0 and the trailer, and returns 0. The state done then
// makes further calls return 0 as well.
int ChunkedBodyBuf::readFramed(char* buffer, std::streamsize length)
{
    // The CRLF after a chunk is left to the next call, so data already received is handed over
    // without waiting for it. A line that is not empty here means more data than the size
    // announced.
    if (state == State::dataEnd)
    {
        if (!readLine().empty())
            throw Poco::Net::MessageException("chunk longer than its size");
        state = State::size;
    }
    if (state == State::size)
        readChunkSize();
    if (state == State::done)
        return 0;
    const int n = session.read(
        buffer, static_cast<std::streamsize>(std::min<Poco::Int64>(length, remaining)));
    if (n <= 0)
        throw Poco::Net::MessageException("chunked body cut off");
    remaining -= n;
    if (remaining == 0)
        state = State::dataEnd;
    return n;
}

std::string ChunkedBodyBuf::readLine()
{
    std::string line;
    // Read byte by byte, so that nothing after the line's LF is taken: chunk data or the next
    // request may follow.
    for (int byte = session.nextByte();; byte = session.nextByte())
    {
        if (byte < 0)
            throw Poco::Net::MessageException("chunked body cut off");
        if (byte == '\r')
        {
            const int next = session.nextByte();
            if (next == '\n')
                return line;
            throw Poco::Net::MessageException(next < 0 ? "chunked body cut off"
                                                       : "bare CR in a chunk line");
        }
        if (byte == '\n')
            throw Poco::Net::MessageException("chunk line without CRLF");
        if (!RequestHeadReader::isValueByte(byte))
            throw Poco::Net::MessageException("control character in a chunk line");
        // Tested before the byte is added, so a line of exactly 4096 bytes still passes.
        if (line.size() == kMaxLine)
            throw Poco::Net::MessageException("chunk line too long");
        line += static_cast<char>(byte);
    }
}

void ChunkedBodyBuf::readChunkSize()
{
    const std::string line = readLine();
    const std::size_t digits =
        std::find_if(line.begin(), line.end(),
                     [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); }) -
        line.begin();
    if (digits == 0 || digits > kMaxSizeDigits)
        throw Poco::Net::MessageException("chunk size is not a hexadecimal number");
    // After the digits only blanks or an extension may follow. "1A ;x=y" has two digits and then a
    // semicolon, giving 26; "0x10" has one digit followed by x and is refused, although stoll
    // would accept the prefix.
    const std::size_t rest = line.find_first_not_of(" \t", digits);
    if (rest != std::string::npos && line[rest] != ';')
        throw Poco::Net::MessageException("chunk size is not a hexadecimal number");
    remaining = std::stoll(line.substr(0, digits), nullptr, 16);
    if (remaining > 0)
    {
        state = State::data;
        return;
    }
    // Size 0 marks the last chunk. The trailer is taken off the connection too, though its fields
    // are only checked and then dropped.
    readTrailer();
    state = State::done;
}

void ChunkedBodyBuf::readTrailer()
{
    // The closing empty line counts towards the limit, so at most 63 fields pass.
    for (int lines = 0; lines < kMaxTrailerLines; ++lines)
    {
        const std::string line = readLine();
        if (line.empty())
            return;
        // A field as in the head: a name of token bytes, then a colon (no fold, no blank).
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                         [](char c) { return RequestHeadReader::isTokenByte(c); }))
            throw Poco::Net::MessageException("malformed trailer field");
    }
    throw Poco::Net::MessageException("chunked trailer too long");
}

namespace
{
std::unique_ptr<RequestBodyBuf> bufferFor(RequestSession& session, const RequestFraming& framing)
{
    switch (framing.kind)
    {
        case RequestFraming::Kind::chunked:
            return std::make_unique<ChunkedBodyBuf>(session);
        case RequestFraming::Kind::length:
            return std::make_unique<FixedLengthBodyBuf>(session, framing.length);
        case RequestFraming::Kind::none:
            break;
    }
    // A request without framing fields becomes a body of length 0, which ends at the first read.
    return std::make_unique<FixedLengthBodyBuf>(session, 0);
}
}  // namespace

RequestBody::RequestBody(RequestSession& session, const RequestFraming& bodyFraming)
    : std::istream(nullptr), buffer(bufferFor(session, bodyFraming)), framing(bodyFraming)
{
    // The base class is built before buffer exists and so starts with a null buffer, which sets
    // badbit. rdbuf installs the real one and clears that state; it must come before exceptions,
    // which would otherwise throw at once.
    rdbuf(buffer.get());
    exceptions(std::ios::badbit);
}

RequestBody::~RequestBody() = default;

void RequestBody::readAhead(std::streamsize limit)
{
    // A length equal to the limit is still read. A chunked body has no length to compare yet, so
    // it goes on to the buffer's own limit.
    if (framing.kind == RequestFraming::Kind::length && framing.length > limit)
        return;
    buffer->readAhead(limit);
}

/*
 * Strips the chunked framing from a request body while it is being read. Each refill of the stream
 * buffer calls readFromDevice, which steps from size line to data to the closing CRLF and round
 * again, until a zero size and its trailer lead to the done state. Between calls, state and
 * remaining hold the position within the framing.
 */
#include "ChunkedBody.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cctype>

namespace
{
const std::streamsize kBufferSize = 8192;
const std::size_t kMaxLine = 4096;
const int kMaxTrailerLines = 64;
// Fifteen hexadecimal digits always fit in a signed 64-bit size.
const std::size_t kMaxSizeDigits = 15;
}  // namespace

ChunkedBodyBuf::ChunkedBodyBuf(RequestSession& requestSession)
    : Poco::BufferedStreamBuf(kBufferSize, std::ios::in), session(requestSession)
{
}

int ChunkedBodyBuf::readFromDevice(char* buffer, std::streamsize length)
{
    // The CRLF after a chunk is read only on the next call, so data already received is handed out
    // first.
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
    // Returning 0 here would look like the regular end of the body, so a broken connection has to
    // throw.
    if (n <= 0)
        throw Poco::Net::MessageException("chunked body cut off");
    remaining -= n;
    if (remaining == 0)
        state = State::dataEnd;
    return n;
}

std::string ChunkedBodyBuf::readLine()
{
    static const int eof = std::char_traits<char>::eof();
    std::string line;
    for (int ch = session.get(); ch != '\n'; ch = session.get())
    {
        if (ch == eof)
            throw Poco::Net::MessageException("chunked body cut off");
        // The CR counts too, so the text itself can have at most 4095 characters.
        if (line.size() == kMaxLine)
            throw Poco::Net::MessageException("chunk line too long");
        line += static_cast<char>(ch);
    }
    if (line.empty() || line.back() != '\r')
        throw Poco::Net::MessageException("chunk line without CRLF");
    line.pop_back();
    return line;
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
    // For "1a ;x=y" digits is 2 and rest finds the semicolon, giving size 26; "0x10" stops at the
    // x and is refused.
    const std::size_t rest = line.find_first_not_of(" \t", digits);
    if (rest != std::string::npos && line[rest] != ';')
        throw Poco::Net::MessageException("chunk size is not a hexadecimal number");
    remaining = std::stoll(line.substr(0, digits), nullptr, 16);
    if (remaining > 0)
    {
        state = State::data;
        return;
    }
    readTrailer();
    state = State::done;
}

void ChunkedBodyBuf::readTrailer()
{
    // The closing empty line counts as well, so at most 63 trailer fields pass.
    for (int lines = 0; lines < kMaxTrailerLines; ++lines)
    {
        if (readLine().empty())
            return;
    }
    throw Poco::Net::MessageException("chunked trailer too long");
}

ChunkedBody::ChunkedBody(RequestSession& session) : std::istream(nullptr), buffer(session)
{
    // The base class is built before buffer exists and so starts with null; rdbuf attaches the
    // buffer and clears the badbit that null had set.
    rdbuf(&buffer);
}

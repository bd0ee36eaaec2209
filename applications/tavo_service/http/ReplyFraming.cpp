/*
 * Chooses a reply's body framing from the version set in the response, which must therefore be
 * final before either method runs.
 */
#include "http/ReplyFraming.h"

#include <Poco/Types.h>

namespace
{
bool allowsChunked(const Poco::Net::HTTPResponse& response)
{
    return response.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0;
}
}  // namespace

void ReplyFraming::wholeBody(Poco::Net::HTTPResponse& response, std::size_t length)
{
    response.setChunkedTransferEncoding(allowsChunked(response));
    // The length is given only where chunked framing was just turned off, so a reply never carries
    // both.
    if (!allowsChunked(response))
        response.setContentLength64(static_cast<Poco::Int64>(length));
}

void ReplyFraming::streamedBody(Poco::Net::HTTPResponse& response)
{
    response.setChunkedTransferEncoding(allowsChunked(response));
}

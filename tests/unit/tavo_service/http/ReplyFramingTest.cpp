#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <string>

#include "http/ReplyFraming.h"

namespace
{

using Poco::Net::HTTPMessage;

// HTTP/1.0 never gets chunked framing: a whole body says its length, a streamed one none (it
// ends with the connection). Later versions get chunked framing either way.
TEST(ReplyFraming, OnlyHttp10RepliesGoWithoutChunkedFraming)
{
    struct Row
    {
        std::string version;
        bool whole;
        bool chunked;
        Poco::Int64 length;
    };
    const Row rows[] = {
        {HTTPMessage::HTTP_1_0, true, false, 17},
        {HTTPMessage::HTTP_1_0, false, false, HTTPMessage::UNKNOWN_CONTENT_LENGTH},
        {HTTPMessage::HTTP_1_1, true, true, HTTPMessage::UNKNOWN_CONTENT_LENGTH},
        {HTTPMessage::HTTP_1_1, false, true, HTTPMessage::UNKNOWN_CONTENT_LENGTH},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.version + (row.whole ? " whole" : " streamed"));
        Poco::Net::HTTPResponse response;
        response.setVersion(row.version);
        // A reply asked to be chunked before its framing was chosen.
        response.setChunkedTransferEncoding(true);
        if (row.whole)
            ReplyFraming::wholeBody(response, 17);
        else
            ReplyFraming::streamedBody(response);
        EXPECT_EQ(response.getChunkedTransferEncoding(), row.chunked);
        EXPECT_EQ(response.getContentLength64(), row.length);
    }
}

}  // namespace

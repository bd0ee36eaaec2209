#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <cstddef>

// How the service frames a reply's body, for every writer of replies (the request handlers,
// the JSON:API helper and the frame's own responses). HTTP/1.0 has no chunked framing: a reply
// to it whose length is known says its length, and one whose length is not known before it is
// sent ends with the connection (POCO's stream without framing, which sends "Connection:
// Close"). Later versions get chunked framing.
class ReplyFraming
{
public:
    // For a body rendered whole, of length bytes, before the response is sent.
    static void wholeBody(Poco::Net::HTTPResponse& response, std::size_t length);
    // For a body written as it is made, before the response is sent.
    static void streamedBody(Poco::Net::HTTPResponse& response);
};

/*
 * Compares the request heads that the connection builds as strings with the bytes POCO writes for
 * the same requests. For every peer, with and without keep-alive, three differing requests go
 * through head, which also adds fields to them. The shorter postHead must then give the same bytes
 * as head does for an equivalent POST.
 */
#include <Poco/Net/HTTPRequest.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "edcconnector/VelmoranConnection.h"

using EdcConnector::VelmoranConnection;
using Poco::Net::HTTPMessage;
using Poco::Net::HTTPRequest;

namespace
{

struct Peer
{
    const char* host;
    Poco::UInt16 port;
};

// An IPv6 address needs brackets in the Host field, and POCO leaves out the ports 80 and 443, so
// the peers cover an explicit port, brackets and both default ports.
const Peer kPeers[] = {{"127.0.0.1", 8080}, {"::1", 4443}, {"edc.example", 80}, {"edc", 443}};

// What POCO's HTTPRequest::write puts on a stream for the request.
std::string written(const HTTPRequest& request)
{
    std::ostringstream stream;
    request.write(stream);
    return stream.str();
}

}  // namespace

// The capture server has read these heads from POCO's client session: a head written without
// a stream is the same bytes, with the same "Connection" and "Host" fields added.
TEST(VelmoranConnectionTest, HeadsAreTheBytesPocoWrites)
{
    for (const Peer& peer : kPeers)
    {
        for (const bool keepAlive : {false, true})
        {
            SCOPED_TRACE(std::string(peer.host) + (keepAlive ? " kept alive" : ""));
            VelmoranConnection connection(peer.host, peer.port, nullptr, nullptr);
            connection.setKeepAlive(keepAlive);

            HTTPRequest post(HTTPRequest::HTTP_POST, "/p?uid=1&name=a%20b", HTTPMessage::HTTP_1_1);
            post.setContentType("text/xml");
            post.setContentLength(55);
            HTTPRequest upload(HTTPRequest::HTTP_POST, "/p?name=attachment", HTTPMessage::HTTP_1_0);
            upload.setContentType("multipart/form-data; boundary=\"x\"");
            upload.setContentLength(176);
            upload.set("User-Agent", "-");
            HTTPRequest hosted(HTTPRequest::HTTP_GET, "/", HTTPMessage::HTTP_1_1);
            hosted.setHost("elsewhere", 81);
            for (HTTPRequest* request : {&post, &upload, &hosted})
            {
                // head has to run first, in a statement of its own: it adds fields to the request,
                // and written must see them. As two arguments of one EXPECT_EQ, the calls would
                // run in unspecified order.
                const std::string head = connection.head(*request);
                EXPECT_EQ(head, written(*request));
            }
            HTTPRequest expected;
            expected.setHost(peer.host, peer.port);
            EXPECT_EQ(post.getHost(), expected.getHost());
            EXPECT_EQ(upload.getHost(), expected.getHost());
            // A host that the caller has set is kept, not replaced by the peer.
            EXPECT_EQ(hosted.getHost(), "elsewhere:81");

            HTTPRequest again(HTTPRequest::HTTP_POST, "/p?uid=1&name=a%20b", HTTPMessage::HTTP_1_1);
            again.setContentType("text/xml");
            again.setContentLength(55);
            EXPECT_EQ(connection.postHead("/p?uid=1&name=a%20b", "text/xml", 55),
                      connection.head(again));
        }
    }
}

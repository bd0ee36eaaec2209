#pragma once

#include <Poco/Net/NameValueCollection.h>

#include <string>
#include <utility>
#include <vector>

namespace Testing
{

// One HTTP reply as a client saw it.
struct HttpReply
{
    int status = 0;
    // The reason phrase of the status line.
    std::string reason;
    std::string contentType;
    std::string body;
    bool chunked = false;
    bool keepAlive = false;
    Poco::Net::NameValueCollection headers;

    // The value of a header, "" when the reply has none.
    std::string header(const std::string& name) const { return headers.get(name, ""); }
};

// The standard reason phrase of a status ("Not Found" for 404), as POCO names it.
std::string standardReason(int status);

// Sends one request to 127.0.0.1:port on a new connection and reads the whole reply. The
// headers go as given; a non-empty body goes with its Content-Length.
HttpReply httpExchange(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "");

}  // namespace Testing

#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>

#include <string>

// A request whose version the service does not speak (answered 505 HTTP Version Not
// Supported).
POCO_DECLARE_EXCEPTION(, UnsupportedVersionException, Poco::Net::MessageException)

// What HTTP/1.1 (RFC 9112) asks of a request head beyond its syntax, which RequestHeadReader
// checks: the version, the Host field and the framing a version allows, and whether the client
// lets its connection carry a further request.
class RequestHeadRules
{
public:
    // Throws UnsupportedVersionException for a version other than HTTP/1.0 and HTTP/1.1, and
    // Poco::Net::MessageException (to be answered 400, the connection closed) for an HTTP/1.1
    // request without exactly one Host field, for any request with more than one or with a
    // list of hosts in one ("a, b"), and for an HTTP/1.0 request with Transfer-Encoding, which
    // HTTP/1.0 does not define.
    static void check(const Poco::Net::HTTPRequest& request);

    // The target in origin form: an absolute-form target ("http://host/path?query", which a
    // server must accept) as its path and query ("/" when it has no path), so that it is
    // routed and handled by its path; its host is not compared with the Host field. Any other
    // target as it is.
    static std::string originForm(const std::string& target);

    // Whether the client waits for "100 Continue" before it sends its body: an HTTP/1.1
    // request with "Expect: 100-continue". An HTTP/1.0 client would take a 1xx reply for its
    // answer.
    static bool expectsContinue(const Poco::Net::HTTPRequest& request);

    // Whether the connection may serve a further request after this one's reply: not when any
    // value of any Connection field is "close" (in any letter case); otherwise always for
    // HTTP/1.1, and for HTTP/1.0 only with the value "keep-alive".
    static bool keepsAlive(const Poco::Net::HTTPRequest& request);
};

#pragma once

#include <Poco/Net/HTTPServerResponseImpl.h>

#include <memory>
#include <ostream>
#include <string>

#include "http/RequestSession.h"

// The reply to one request of a ServiceConnection: POCO's server response, which learns from
// the connection whether the request was HEAD (POCO's own response would ask POCO's request
// object, which the service does not use). For HEAD it sends the header alone, also from
// sendBuffer and sendFile; otherwise it sends as POCO does, but never with chunked framing to
// HTTP/1.0. The session must outlive it.
class ServiceResponse : public Poco::Net::HTTPServerResponseImpl
{
public:
    explicit ServiceResponse(RequestSession& session);
    ~ServiceResponse() override;

    // Before anything is sent.
    void setHeaderOnly(bool headerOnly) { head = headerOnly; }

    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    bool sent() const override;

private:
    RequestSession& session;
    bool head = false;
    // For HEAD: takes the header and drops any body written after it.
    std::unique_ptr<std::ostream> headerOnly;
};

#pragma once

#include <Poco/Net/HTTPResponse.h>

// Sets the Strict-Transport-Security header that every reply the service writes carries (the
// JSON:API replies and the static files alike), replacing an earlier value: browsers that saw
// it keep to HTTPS for a year, subdomains included.
inline void setTransportSecurity(Poco::Net::HTTPResponse& response)
{
    response.set("Strict-Transport-Security", "max-age=31536000;includeSubDomains");
}

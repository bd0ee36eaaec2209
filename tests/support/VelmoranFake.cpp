/*
 * Drives a fake capture server in a child process over HTTP. The constructor starts it with a
 * fixture; the control methods then each send one request below "/__velmoran/" through control(),
 * which opens a new session every time and throws on any status but 200. Those that query the fake
 * parse the reply as a JSON array.
 */
#include "tests/support/VelmoranFake.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <memory>

namespace Testing
{

// The argument list is built inside a lambda called on the spot, because process_ needs it
// complete in the initializer list: the fixture option first, then the extras. tls_ is derived
// from the same extras, so the control channel matches how the fake was started.
VelmoranFake::VelmoranFake(const std::string& fixture, const std::vector<std::string>& extra)
    : process_("velmoran_fake.py",
               [&]
               {
                   std::vector<std::string> args{
                       "--fixture", StandInProcess::sourceDir() + "/testing/fixtures/" + fixture};
                   args.insert(args.end(), extra.begin(), extra.end());
                   return args;
               }()),
      tls_(std::find(extra.begin(), extra.end(), "--tls") != extra.end())
{
}

// The scheme is taken as given and not derived from tls_, so a test that starts the fake with
// "--tls" has to pass "https" itself.
EdcConnector::VelmoranConnector::Settings VelmoranFake::settings(const std::string& scheme) const
{
    EdcConnector::VelmoranConnector::Settings settings;
    settings.setScheme(scheme);
    settings.setHost("127.0.0.1");
    settings.setPort(port());
    settings.setTavoPath("/scripts/tavo.velmoran/webui/tavo.p");
    settings.setDtpPath("/scripts/pelgra.velmoran/webui/dtp.p");
    return settings;
}

void VelmoranFake::reset(const std::string& fixtureJson)
{
    // With the default argument the body is empty, which asks for the fixture file again.
    control(Poco::Net::HTTPRequest::HTTP_POST, "reset", fixtureJson);
}

void VelmoranFake::addFault(const std::string& json)
{
    control(Poco::Net::HTTPRequest::HTTP_POST, "faults", json);
}

void VelmoranFake::changeDesigns(const std::string& json)
{
    control(Poco::Net::HTTPRequest::HTTP_POST, "design", json);
}

void VelmoranFake::editDesigns(const std::string& json)
{
    control(Poco::Net::HTTPRequest::HTTP_POST, "design-edit", json);
}

Poco::JSON::Array::Ptr VelmoranFake::requests()
{
    Poco::JSON::Parser parser;
    return parser.parse(control(Poco::Net::HTTPRequest::HTTP_GET, "requests"))
        .extract<Poco::JSON::Array::Ptr>();
}

Poco::JSON::Array::Ptr VelmoranFake::patients()
{
    Poco::JSON::Parser parser;
    // Unlike "requests", this query is sent as a POST, with an empty body.
    return parser.parse(control(Poco::Net::HTTPRequest::HTTP_POST, "patients"))
        .extract<Poco::JSON::Array::Ptr>();
}

std::vector<std::string> VelmoranFake::parameters(const Poco::JSON::Object::Ptr& entry)
{
    std::vector<std::string> texts;
    auto list = entry->getArray("parameters");
    for (unsigned i = 0; i < list->size(); ++i)
    {
        auto pair = list->getArray(i);
        // A pair ["a", "1"] becomes "a=1"; repeated names stay separate entries, and nothing is
        // encoded again.
        texts.push_back(pair->getElement<std::string>(0) + "=" + pair->getElement<std::string>(1));
    }
    return texts;
}

std::string VelmoranFake::control(const std::string& method, const std::string& command,
                                  const std::string& body)
{
    const auto port16 = static_cast<Poco::UInt16>(port());
    std::unique_ptr<Poco::Net::HTTPClientSession> owned;
    if (tls_)
    {
        // Created at the first TLS call and shared by all later ones, in every instance.
        // VERIFY_NONE lets the controls work whatever certificate the fake was given.
        static const Poco::Net::Context::Ptr unverified = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
        owned = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port16, unverified);
    }
    else
    {
        owned = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port16);
    }
    // An HTTPS session is also an HTTPClientSession, so the rest is the same for both kinds.
    Poco::Net::HTTPClientSession& session = *owned;
    Poco::Net::HTTPRequest request(method, "/__velmoran/" + command,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // The length is set even for an empty body, so the receiver knows where the request ends
    // without waiting for the connection to close.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setContentType("application/json");
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& stream = session.receiveResponse(response);
    std::string reply;
    // The reply is read before the status is checked, so that the exception can carry the server's
    // own text.
    Poco::StreamCopier::copyToString(stream, reply);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::RuntimeException("fake control " + command + " failed", reply);
    return reply;
}

}  // namespace Testing

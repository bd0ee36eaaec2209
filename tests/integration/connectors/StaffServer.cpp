#include "tests/integration/connectors/StaffServer.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>

#include "datamodel/AuditLog.h"

namespace Testing
{

namespace
{
struct Settings
{
    JsonApiHelper::Settings jsonApi;
    PatientConnector::Settings patient;
    ConfigConnector::Settings config;
    EdcConnector::VelmoranConnector::Settings edc;
    FileConnector::Settings file;
    Notifier::SmsNotifier::Settings sms;
};

Settings& settings()
{
    static Settings instance;
    return instance;
}
}  // namespace

const std::string StaffServerTest::tokenKey = "staff-test-key";

const HTTPRequestHandlerFactory::Records& StaffServerTest::records()
{
    static const HTTPRequestHandlerFactory::Records instance{
        &settings().jsonApi, &settings().patient, &settings().config,
        &settings().edc,     &settings().file,    &settings().sms};
    return instance;
}

void StaffServerTest::SetUpTestSuite()
{
    MongoStandInTest::SetUpTestSuite();
    fake_ = std::make_unique<VelmoranFake>();
    Settings& s = settings();
    s.jsonApi.setHost(host());
    s.jsonApi.setPort(static_cast<int>(port()));
    s.jsonApi.setJsonIndent(2);
    s.config.setHost(host());
    s.config.setPort(static_cast<int>(port()));
    s.config.setTokenKey(tokenKey);
    s.edc = fake_->settings();
    DataModel::AuditLog::AuditLog::instance()->configure({host(), port(), "AUDIT", "audit-log"});

    // Every route asks makers_ at request time, so that a test can put its own in place.
    makers_ = std::make_unique<HTTPRequestHandlerFactory::Makers>(
        HTTPRequestHandlerFactory::defaultMakers());
    HTTPRequestHandlerFactory::Makers delegating{[](const auto& r) { return makers_->patient(r); },
                                                 [](const auto& r) { return makers_->jsonApi(r); },
                                                 [](const auto& r) { return makers_->config(r); },
                                                 [](const auto& r) { return makers_->version(r); },
                                                 [](const auto& r) { return makers_->file(r); }};
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    server_ = std::make_unique<Poco::Net::HTTPServer>(
        new HTTPRequestHandlerFactory(records(), delegating,
                                      Poco::Logger::get("StaffServerTest.requests")),
        socket, new Poco::Net::HTTPServerParams);
    server_->start();
}

void StaffServerTest::TearDownTestSuite()
{
    server_->stopAll(true);
    server_.reset();
    fake_.reset();
    MongoStandInTest::TearDownTestSuite();
}

void StaffServerTest::SetUp()
{
    MongoStandInTest::SetUp();
    fake_->reset();
    *makers_ = HTTPRequestHandlerFactory::defaultMakers();
}

void StaffServerTest::useMakers(HTTPRequestHandlerFactory::Makers makers)
{
    *makers_ = std::move(makers);
}

Reply StaffServerTest::request(const std::string& method, const std::string& target,
                               const std::string& token, const std::string& contentType,
                               const std::string& body)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", server_->port());
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!token.empty())
        request.set("Auth-Token", token);
    if (!contentType.empty())
        request.setContentType(contentType);
    if (!body.empty())
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    Poco::StreamCopier::copyToString(in, reply.body);
    reply.status = static_cast<int>(response.getStatus());
    reply.contentType = response.getContentType();
    reply.chunked = response.getChunkedTransferEncoding();
    reply.keepAlive = response.getKeepAlive();
    return reply;
}

std::string StaffServerTest::login(const std::string& user, const std::string& password)
{
    const Reply reply =
        request("POST", "/api/config/session", "", "application/json",
                R"({"data":{"username":")" + user + R"(","password":")" + password + R"("}})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    Poco::JSON::Parser parser;
    return parser.parse(reply.body)
        .extract<Poco::JSON::Object::Ptr>()
        ->getObject("success")
        ->getValue<std::string>("session-id");
}

std::vector<std::string> StaffServerTest::auditRecords()
{
    std::vector<std::string> lines;
    for (const auto& record : all("AUDIT", "audit-log"))
        lines.push_back(record->get<std::string>("who") + " | " + record->get<std::string>("what") +
                        " | " + record->get<std::string>("info"));
    return lines;
}

std::vector<std::string> StaffServerTest::captureRequests()
{
    std::vector<std::string> names;
    const Poco::JSON::Array::Ptr log = fake_->requests();
    for (unsigned i = 0; i < log->size(); ++i)
    {
        std::string name;
        std::string mode;
        for (const std::string& parameter : VelmoranFake::parameters(log->getObject(i)))
        {
            if (parameter.rfind("name=", 0) == 0)
                name = parameter.substr(5);
            else if (parameter.rfind("mode=", 0) == 0)
                mode = parameter.substr(5);
        }
        names.push_back(mode.empty() ? name : name + " " + mode);
    }
    return names;
}

std::string StaffServerTest::wireOrder(const std::string& json)
{
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    std::ostringstream out;
    parser.parse(json).extract<Poco::JSON::Object::Ptr>()->stringify(out, 0);
    return out.str();
}

}  // namespace Testing

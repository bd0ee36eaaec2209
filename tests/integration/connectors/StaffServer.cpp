/*
 * Runs the real request handler factory in a loopback HTTP server inside the test process, so that
 * tests talk to it over a socket. One set of process-wide settings is filled when the suite starts
 * and reaches the handlers as pointers, which keeps later changes visible without a restart. The
 * server lives for the whole suite, while the database, the capture fake and the handler makers
 * are put back before each test. Suite setup therefore has to run before any request, and the
 * helpers at the end turn replies and logs into plain strings to compare.
 */
#include "tests/integration/connectors/StaffServer.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include <sstream>

#include "datamodel/AuditLog.h"

namespace Testing
{

namespace
{
// Owns the settings that records() points into, so it has to outlive the server and its handlers.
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
    // Built on first use and kept until the process ends, so its address never changes and no
    // other static's initialisation order matters.
    static Settings instance;
    return instance;
}
}  // namespace

const std::string StaffServerTest::tokenKey = "staff-test-key";

const HTTPRequestHandlerFactory::Records& StaffServerTest::records()
{
    // The initialisers are positional and must follow the member order of Records. Only addresses
    // are stored: assigning new values to the settings is fine, replacing the objects is not.
    static const HTTPRequestHandlerFactory::Records instance{
        &settings().jsonApi, &settings().patient, &settings().config,
        &settings().edc,     &settings().file,    &settings().sms};
    return instance;
}

// SetUp leaves these settings alone, so values set by one test are still there for the next; a
// test that depends on them sets them itself.
Notifier::SmsNotifier::Settings& StaffServerTest::smsSettings()
{
    return settings().sms;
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
    s.patient.setHost(host());
    s.patient.setPort(static_cast<int>(port()));
    // This assignment overwrites the whole edc object, so the database host and port must be set
    // after it or they would be lost.
    s.edc = fake_->settings();
    s.edc.setDbHost(host());
    s.edc.setDbPort(static_cast<int>(port()));
    // The database and collection names must stay the same as in auditRecords(), which reads the
    // log back.
    DataModel::AuditLog::AuditLog::instance()->configure({host(), port(), "AUDIT", "audit-log"});

    // Every route asks makers_ at request time, so that a test can put its own in place.
    makers_ = std::make_unique<HTTPRequestHandlerFactory::Makers>(
        HTTPRequestHandlerFactory::defaultMakers());
    HTTPRequestHandlerFactory::Makers delegating{[](const auto& r) { return makers_->patient(r); },
                                                 [](const auto& r) { return makers_->jsonApi(r); },
                                                 [](const auto& r) { return makers_->config(r); },
                                                 [](const auto& r) { return makers_->version(r); },
                                                 [](const auto& r) { return makers_->file(r); }};
    // Port 0 lets the system pick a free port, so parallel runs do not collide; request() asks the
    // server for the real one.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The HTTPServer takes ownership of the factory and the parameters, so neither is deleted
    // here. Poco sockets share one reference-counted handle, so the listener survives the end of
    // the local variable.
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
    // The server keeps running between tests, so the fake's log and any makers left by useMakers()
    // have to be undone here.
    fake_->reset();
    *makers_ = HTTPRequestHandlerFactory::defaultMakers();
}

void StaffServerTest::useMakers(HTTPRequestHandlerFactory::Makers makers)
{
    *makers_ = std::move(makers);
}

Reply StaffServerTest::request(const std::string& method, const std::string& target,
                               const std::string& token, const std::string& contentType,
                               const std::string& body, std::streamsize declaredLength)
{
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty())
        headers.emplace_back("Auth-Token", token);
    if (!contentType.empty())
        headers.emplace_back("Content-Type", contentType);
    // Zero counts as declared and sends "Content-Length: 0"; only a negative value, such as the
    // default -1, leaves the header to the exchange helper.
    if (declaredLength >= 0)
        headers.emplace_back("Content-Length", std::to_string(declaredLength));
    return httpExchange(server_->port(), method, target, headers, body);
}

std::string StaffServerTest::login(const std::string& user, const std::string& password)
{
    // User and password go into the JSON text unchanged, so a quote or backslash in them must be
    // passed already escaped.
    const Reply reply =
        request("POST", "/api/config/session", "", "application/json",
                R"({"data":{"username":")" + user + R"(","password":")" + password + R"("}})");
    // A failed expectation does not end the method: the body is reported first, and a reply
    // without "success" then throws at the lookup below.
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
    // A record lacking one of the three string fields makes get throw, so an incomplete record
    // fails the test instead of showing up as a blank.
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
            // rfind with position 0 is a starts-with test, and both prefixes are 5 characters
            // long. The parameters "name=abc" and "mode=xy" give "abc xy"; without a mode the
            // entry is just "abc", with no trailing space.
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
    // The handler's true keeps members in the order parsed; by default Poco sorts them by key. So
    // {"b": 1, "a": 2} comes back as {"b":1,"a":2} and not with "a" first.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    const Poco::Dynamic::Var parsed = parser.parse(json);
    std::ostringstream out;
    if (parsed.type() == typeid(Poco::JSON::Array::Ptr))
        parsed.extract<Poco::JSON::Array::Ptr>()->stringify(out, 0);
    else
        parsed.extract<Poco::JSON::Object::Ptr>()->stringify(out, 0);
    return out.str();
}

}  // namespace Testing

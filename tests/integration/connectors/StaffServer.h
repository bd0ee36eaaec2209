#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/Net/HTTPServer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HTTPRequestHandlerFactory.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/MongoStandIn.h"
#include "tests/support/VelmoranFake.h"

namespace Testing
{

using Reply = HttpReply;

// The service's interfaces behind a loopback HTTP server with the service's own request
// handler factory, against the MongoDB stand-in and the capture-server fake of the demo fixture
// (both emptied before each test); the patient interface's SMS go where smsSettings says. The
// request-level audit log is "AUDIT"."audit-log" of the stand-in; session tokens are signed with
// tokenKey.
class StaffServerTest : public MongoStandInTest
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static const std::string tokenKey;

    // Sends one request on a new connection. contentType "" sends no Content-Type; token ""
    // sends no Auth-Token. A declaredLength of 0 or more goes out as the Content-Length of an
    // empty body: only the head is sent.
    static Reply request(const std::string& method, const std::string& target,
                         const std::string& token = "", const std::string& contentType = "",
                         const std::string& body = "", std::streamsize declaredLength = -1);
    // Logs in through "/api/config/session" and returns the token of the reply.
    static std::string login(const std::string& user = "designer",
                             const std::string& password = "design+pw");

    // The records of the request-level audit log, as "who | what | info" in the order written.
    static std::vector<std::string> auditRecords();
    // The fake's request log, as "name mode" of each request in order.
    static std::vector<std::string> captureRequests();

    // A reply body (an object or an array) read back with its members in the order they came
    // on the wire, compact.
    static std::string wireOrder(const std::string& json);

    static VelmoranFake& fake() { return *fake_; }
    static const HTTPRequestHandlerFactory::Records& records();
    // The SMTP server and account of the patient interface's notifier; set before requests.
    static Notifier::SmsNotifier::Settings& smsSettings();

    // Replaces the handler makers for the running server (defaults: the service's own).
    static void useMakers(HTTPRequestHandlerFactory::Makers makers);

private:
    static inline std::unique_ptr<VelmoranFake> fake_;
    static inline std::unique_ptr<Poco::Net::HTTPServer> server_;
    static inline std::unique_ptr<HTTPRequestHandlerFactory::Makers> makers_;
};

}  // namespace Testing

#pragma once

#include <Poco/Logger.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <functional>
#include <memory>
#include <string>

#include "datamodel/Status.h"
#include "edcconnector/VelmoranRequest.h"
#include "edcconnector/VelmoranResponse.h"

namespace Poco::Net
{
class HTMLForm;
class HTTPRequest;
}  // namespace Poco::Net

namespace EdcConnector
{

class VelmoranConnections;

// The capture-server client core shared by the capture-server connectors: it posts one request
// at a time to the capture server, with up to four attempts, and turns the reply into the call
// status through the caller's callbacks. A connector lives for one HTTP request of the service
// and is used by that request's thread alone.
class VelmoranConnector
{
public:
    // Where the capture server and the study configurations' MongoDB server are. The
    // connectors copy the record when they are constructed.
    class Settings
    {
    public:
        Settings() = default;

        // Accepts "http" or "https" in any case; any other value raises
        // Poco::InvalidArgumentException, which stops the start.
        void setScheme(const std::string& scheme);
        void setHost(const std::string& host);
        void setPort(int port);
        void setTavoPath(const std::string& path);
        void setDtpPath(const std::string& path);
        void setDbHost(const std::string& host);
        void setDbPort(int port);
        // Seconds each exchange waits for the capture server; 0 keeps 60 s for requests and
        // 20 s for attachment uploads.
        void setTimeout(int seconds);
        // Seconds a connection the capture server keeps open may wait for the next exchange;
        // 0 (the default) closes each connection after its exchange.
        void setKeepAlive(int seconds);

        // Whether the scheme selects TLS.
        bool usesTls() const;
        // Logs a warning on the "VelmoranConnector" logger when the scheme is plain HTTP, under
        // which passwords and session ids travel in the clear; called once at start-up.
        void warnIfPlain() const;
        // Logs a warning on the "VelmoranConnector" logger when the host does not resolve, so
        // that the reason every exchange fails is named at start-up; called once then.
        void warnIfUnresolvable() const;

        std::string scheme;
        std::string host;
        int port = 0;
        std::string tavoPath;
        std::string dtpPath;
        std::string dbHost;
        int dbPort = 0;
        int timeout = 0;
        int keepAlive = 0;
    };

    // Reads the reply of one attempt; the views it hands out must not be kept beyond the call.
    using Callback = std::function<bool(VelmoranResponse&)>;

    explicit VelmoranConnector(const Settings& settings);
    ~VelmoranConnector();

    // Posts the request and calls onSuccess or onFailure with the reply; returns the callback's
    // result, or false when no callback ran (the status then says why). Attempts that fail in
    // the transport are repeated up to four attempts in all; a request that changes data is
    // not sent again once its body was written, and an exception from a callback ends the call
    // at once. The status is reset to code 1 and "empty" at the start of each attempt; its
    // context is the caller's to set. A request whose body texts XML cannot carry (see
    // VelmoranRequest::hasOnlyXmlTexts) is not sent: code -1, "Value has unsupported value".
    bool communicate(const VelmoranRequest& request, Status& status, const Callback& onSuccess,
                     const Callback& onFailure);
    // The same for a multipart form (attachment uploads), whose request head and form the
    // caller has prepared; it is never sent again once its body was written.
    bool communicateForm(Poco::Net::HTTPRequest& request, Poco::Net::HTMLForm& form, Status& status,
                         const Callback& onSuccess, const Callback& onFailure);
    // The same for an upload whose body writeBody appends to the bytes of the request's one
    // send, after its head: a photo goes into that one buffer and nowhere else. The head's
    // Content-Length, when it has one, sets the buffer's size.
    bool communicateUpload(Poco::Net::HTTPRequest& request,
                           const std::function<void(std::string&)>& writeBody, Status& status,
                           const Callback& onSuccess, const Callback& onFailure);

    // For failure callbacks: the reply's message behind the prefix, code -2 when its id is
    // "SESSION" and -1 otherwise; false (code -1) when the reply has no message.
    bool readErrorMessage(VelmoranResponse& response, Status& status, const std::string& prefix);
    // For success callbacks whose only result is the reply's message: code 0 with its text.
    bool readSuccessMessage(VelmoranResponse& response, Status& status);

    const Settings& settings() const { return settings_; }

protected:
    // Replaces the session time-out of both exchanges (60 and 20 seconds, or the settings').
    void setSessionTimeout(const Poco::Timespan& timeout) { timeoutOverride_ = timeout; }

private:
    struct Exchange;
    struct Attempt;
    // How far an attempt came.
    enum class Stage
    {
        sending,    // connecting and writing the request: nothing reached the capture server
        receiving,  // the body went out; reading and parsing the reply
        reading     // a callback reads the reply
    };

    // The attempts of one exchange and what their failures mean for the status.
    bool exchange(const Exchange& exchange, Status& status, const Callback& onSuccess,
                  const Callback& onFailure);
    // One attempt on a connection of its own, which it gives back whatever the outcome.
    Attempt attempt(VelmoranConnections& connections, const Exchange& exchange, int number,
                    Status& status, const Callback& onSuccess, const Callback& onFailure);
    // Sends the request, reads the reply and hands it to the callback; gives the connection
    // back once the reply is in (connection is then null). Throws what the transport and the
    // callback throw; stage tells how far it came.
    bool sendAndRead(VelmoranConnections& connections,
                     std::unique_ptr<VelmoranConnection>& connection, const Exchange& exchange,
                     Stage& stage, Status& status, const Callback& onSuccess,
                     const Callback& onFailure);
    void logReply(const Exchange& exchange, bool success,
                  Poco::Timestamp::TimeDiff milliseconds) const;
    // The retry rule for an attempt that failed in the transport: a request that changes data
    // is not sent again once its body went out.
    bool maySendAgain(const Exchange& exchange, const Attempt& attempt) const;
    // Ends the exchange whose reply a callback could not read: code -1, logged.
    bool failUnreadable(const Exchange& exchange, const Attempt& attempt, Status& status) const;
    VelmoranConnections& connections() const;
    bool keptAlive() const;
    std::unique_ptr<VelmoranConnection> makeConnection(VelmoranConnections& connections,
                                                       const Exchange& exchange) const;

    Poco::Logger& logger_;
    Settings settings_;
    Poco::Timespan timeoutOverride_;
};

}  // namespace EdcConnector

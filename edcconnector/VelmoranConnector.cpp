#include "edcconnector/VelmoranConnector.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>

#include <mutex>
#include <ostream>

namespace EdcConnector
{

namespace
{

const int kAttempts = 4;
const std::string kCommunicationError = "velmoran communication error";
const std::string kUnsupportedValue = "Value has unsupported value";

// The configuration that holds the "openSSL.client." keys: the application's, or an empty one
// in a process without an application (the tests).
Poco::AutoPtr<Poco::Util::AbstractConfiguration> applicationConfig()
{
    try
    {
        return Poco::AutoPtr<Poco::Util::AbstractConfiguration>(
            &Poco::Util::Application::instance().config(), true);
    }
    catch (const Poco::NullPointerException&)
    {
        return new Poco::Util::MapConfiguration;
    }
}

// The process-wide TLS client set-up: one client context from the "openSSL.client." keys that
// always verifies the server's certificate and host name, and a handler, installed in code,
// that rejects every certificate failing verification. Installed once under a lock and never
// torn down, so that no connection in progress loses it.
Poco::Net::Context::Ptr clientTlsContext()
{
    static std::mutex mutex;
    static Poco::Net::Context::Ptr context;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context.isNull())
        return context;

    const std::string prefix = "openSSL.client.";
    auto config = applicationConfig();
    Poco::Net::Context::Params params;
    params.privateKeyFile = config->getString(prefix + "privateKeyFile", "");
    params.certificateFile = config->getString(prefix + "certificateFile", "");
    params.caLocation = config->getString(prefix + "caConfig", "");
    params.verificationDepth = config->getInt(prefix + "verificationDepth", 9);
    params.loadDefaultCAs = config->getBool(prefix + "loadDefaultCAFile", true);
    params.cipherList = config->getString(prefix + "cipherList", params.cipherList);
    // Strict: the host name is checked for loopback addresses too; "verificationMode" cannot
    // switch verification off.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    Poco::Net::Context::Ptr made =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    made->enableExtendedCertificateVerification(true);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr reject =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(
        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr(), reject, made);
    context = made;
    return context;
}

enum class Stage
{
    Sending,    // connecting and writing the request: nothing reached the capture server
    Receiving,  // the body went out; reading and parsing the reply
    Reading     // a callback reads the reply
};

std::string queryParameter(const std::string& uri, const std::string& name)
{
    for (const auto& [key, value] : Poco::URI(uri).getQueryParameters())
    {
        if (key == name)
            return value;
    }
    return "";
}

}  // namespace

// One kind of exchange: how its request goes out and whether it may be sent again.
struct VelmoranConnector::Exchange
{
    std::string name;  // the request's "name", for messages
    bool changesData;
    bool form;  // a multipart upload: 20 s time-out, keep-alive, its own log line
    std::function<void(Poco::Net::HTTPClientSession&)> send;
};

void VelmoranConnector::Settings::setScheme(const std::string& value)
{
    if (Poco::icompare(value, "http") != 0 && Poco::icompare(value, "https") != 0)
        throw Poco::InvalidArgumentException(
            "edc-connector.velmoran.server-scheme must be http or https", value);
    scheme = value;
}

void VelmoranConnector::Settings::setHost(const std::string& value)
{
    host = value;
}

void VelmoranConnector::Settings::setPort(int value)
{
    port = value;
}

void VelmoranConnector::Settings::setTavoPath(const std::string& value)
{
    tavoPath = value;
}

void VelmoranConnector::Settings::setDtpPath(const std::string& value)
{
    dtpPath = value;
}

void VelmoranConnector::Settings::setDbHost(const std::string& value)
{
    dbHost = value;
}

void VelmoranConnector::Settings::setDbPort(int value)
{
    dbPort = value;
}

void VelmoranConnector::Settings::setTimeout(int seconds)
{
    timeout = seconds;
}

bool VelmoranConnector::Settings::usesTls() const
{
    if (Poco::icompare(scheme, "https") == 0)
        return true;
    if (Poco::icompare(scheme, "http") == 0)
        return false;
    throw Poco::InvalidArgumentException("capture-server scheme must be http or https", scheme);
}

void VelmoranConnector::Settings::warnIfPlain() const
{
    if (!usesTls())
        Poco::Logger::get("VelmoranConnector")
            .warning(Poco::format("capture-server scheme is '%s': passwords and session ids "
                                  "travel to %s in the clear",
                                  scheme, host));
}

VelmoranConnector::VelmoranConnector(const Settings& settings)
    : logger_(Poco::Logger::get("VelmoranConnector")), settings_(settings)
{
}

bool VelmoranConnector::communicate(const VelmoranRequest& request, Status& status,
                                    const Callback& onSuccess, const Callback& onFailure)
{
    if (!request.hasOnlyXmlTexts())
    {
        status.setError(kUnsupportedValue);
        logger_.error(Poco::format("%s: '%s' is not sent, its document would not be XML",
                                   kUnsupportedValue, request.parameter("name")));
        return false;
    }
    const Exchange exchange{request.parameter("name"), request.changesData(), false,
                            [&request](Poco::Net::HTTPClientSession& session)
                            { request.send(session); }};
    return this->exchange(exchange, status, onSuccess, onFailure);
}

bool VelmoranConnector::communicateForm(Poco::Net::HTTPRequest& request, Poco::Net::HTMLForm& form,
                                        Status& status, const Callback& onSuccess,
                                        const Callback& onFailure)
{
    const Exchange exchange{queryParameter(request.getURI(), "name"), true, true,
                            [&request, &form](Poco::Net::HTTPClientSession& session)
                            {
                                std::ostream& stream = session.sendRequest(request);
                                form.write(stream);
                                VelmoranRequest::flushBody(session, stream);
                            }};
    return this->exchange(exchange, status, onSuccess, onFailure);
}

bool VelmoranConnector::exchange(const Exchange& exchange, Status& status,
                                 const Callback& onSuccess, const Callback& onFailure)
{
    for (int attempt = 1; attempt <= kAttempts; ++attempt)
    {
        status.set(1, "empty");
        // Outside the guard: a TLS set-up that cannot be made passes to the caller.
        std::unique_ptr<Poco::Net::HTTPClientSession> session = makeSession(exchange);
        Stage stage = Stage::Sending;
        std::string failure;
        std::string cause;
        try
        {
            Poco::Timestamp start;
            VelmoranResponse response;
            exchange.send(*session);
            stage = Stage::Receiving;
            const bool received = response.receive(*session);
            session.reset();
            if (!received)
            {
                status.setError(response.error());
                logger_.error(response.error());
                return false;
            }
            const Poco::Timestamp::TimeDiff elapsed = start.elapsed() / 1000;
            if (exchange.form)
                logger_.debug(Poco::format("velmoran communication [%?ims]", elapsed));
            const bool success = response.isSuccess();
            if (!exchange.form)
                logger_.debug(Poco::format(success ? "velmoran communication succes [%?ims]"
                                                   : "velmoran communication failed [%?ims]",
                                           elapsed));
            stage = Stage::Reading;
            return success ? onSuccess(response) : onFailure(response);
        }
        catch (const Poco::Exception& exception)
        {
            cause = exception.displayText();
            failure = Poco::format("Poco::exception: %s, attempt = %d", cause, attempt);
        }
        catch (const std::exception& exception)
        {
            cause = exception.what();
            failure = Poco::format("std::exception: %s, attempt = %d", cause, attempt);
        }
        catch (...)
        {
            cause = "unknown exception";
            failure = "exception: ...";
        }
        session.reset();

        if (stage == Stage::Reading)
        {
            // The reply arrived and will not read differently a second time.
            const std::string message =
                Poco::format("velmoran reply to '%s' could not be read: %s", exchange.name, cause);
            status.setError(message);
            logger_.error(message);
            return false;
        }
        status.setError(failure);
        logger_.error(failure);
        if (stage == Stage::Receiving && exchange.changesData)
        {
            // The capture server may have applied it; sending it again could apply it twice.
            logger_.error(Poco::format(
                "'%s' changes data on the capture server and is not sent again", exchange.name));
            break;
        }
        if (attempt == kAttempts)
            break;
    }
    status.setError(kCommunicationError);
    logger_.error(kCommunicationError);
    return false;
}

std::unique_ptr<Poco::Net::HTTPClientSession> VelmoranConnector::makeSession(
    const Exchange& exchange) const
{
    const auto port = static_cast<Poco::UInt16>(settings_.port);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (settings_.usesTls())
        session = std::make_unique<Poco::Net::HTTPSClientSession>(settings_.host, port,
                                                                  clientTlsContext());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(settings_.host, port);
    const Poco::Timespan timeout = timeoutOverride_ != 0   ? timeoutOverride_
                                   : settings_.timeout > 0 ? Poco::Timespan(settings_.timeout, 0)
                                   : exchange.form         ? Poco::Timespan(20, 0)
                                                           : Poco::Timespan(60, 0);
    if (settings_.usesTls())
    {
        // POCO's TLS socket waits twice when OpenSSL wants more bytes: the socket's own time-out
        // inside the read or write, then a poll of the same length. Half of it each keeps every
        // wait for the capture server within the time-out, as over plain HTTP.
        const Poco::Timespan half(timeout.totalMicroseconds() / 2);
        session->setTimeout(half, half, half);
    }
    else
        session->setTimeout(timeout);
    session->setKeepAlive(exchange.form);
    return session;
}

bool VelmoranConnector::readErrorMessage(VelmoranResponse& response, Status& status,
                                         const std::string& prefix)
{
    auto message = response.message();
    if (message->isError())
    {
        status.setError(message->text());
        logger_.error(message->text());
        return false;
    }
    const std::string text = message->text();
    if (message->attribute("id") == "SESSION")
    {
        status.set(-2, prefix + text);
        logger_.warning(text);
    }
    else
    {
        status.setError(prefix + text);
        logger_.error(text);
    }
    return true;
}

bool VelmoranConnector::readSuccessMessage(VelmoranResponse& response, Status& status)
{
    auto message = response.message();
    if (message->isError())
    {
        status.setError(message->text());
        logger_.error(message->text());
        return false;
    }
    status.setSuccess(message->text());
    return true;
}

}  // namespace EdcConnector

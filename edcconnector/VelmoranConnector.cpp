/*
 * Carries one request to the capture server and hands its reply to one of two callbacks. The
 * public calls wrap a plain request, a form or a raw upload as an Exchange, and one loop runs it
 * for at most four attempts. An attempt takes a connection from the shared VelmoranConnections,
 * sends, receives, gives the connection back and only then runs a callback. The stage an attempt
 * had reached when an exception ended it decides whether the request goes out again. Callbacks can
 * use the two message readers at the end to turn a reply's message into a Status.
 */
#include "edcconnector/VelmoranConnector.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <ostream>
#include <streambuf>

#include "edcconnector/VelmoranConnections.h"

namespace EdcConnector
{

namespace
{

// Counts the first sending too, so a request gets at most three repeats.
const int kAttempts = 4;
const std::string kCommunicationError = "velmoran communication error";
const std::string kUnsupportedValue = "Value has unsupported value";

// Gives the decoded value of the first parameter with exactly this name, or an empty string when
// the URI has none.
std::string queryParameter(const std::string& uri, const std::string& name)
{
    for (const auto& [key, value] : Poco::URI(uri).getQueryParameters())
    {
        if (key == name)
            return value;
    }
    return "";
}

// Appends what is written to a string: a form goes into the bytes of its request's one send.
class AppendingBuffer : public std::streambuf
{
public:
    // Keeps a reference, so the string must outlive the buffer. No put area is set up, so
    // characters reach the string as they are written and nothing waits for a flush.
    explicit AppendingBuffer(std::string& text) : text_(text) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            text_ += traits_type::to_char_type(c);
        // Returning not_eof reports success even when called with eof; returning eof itself would
        // put the stream into a failed state.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        text_.append(bytes, static_cast<std::size_t>(count));
        return count;
    }

private:
    std::string& text_;
};

}  // namespace

// One kind of exchange: how its request goes out and whether it may be sent again.
struct VelmoranConnector::Exchange
{
    std::string name;  // the request's "name", for messages
    // Decides two things: such an exchange never uses an idle connection, and it is not repeated
    // once its request was sent.
    bool changesData;
    bool form;  // a multipart upload: 20 s time-out, keep-alive, its own log line
    // Runs once per attempt, so it must be able to produce the same request again. It holds
    // references to the caller's objects and is valid only during the communicate call that made
    // it.
    std::function<void(VelmoranConnection&)> send;
};

// How one attempt ended: answered (a callback ran, or the reply's HTTP status ended the
// exchange) with the exchange's result, or by an exception at a stage.
struct VelmoranConnector::Attempt
{
    bool answered = false;
    bool result = false;
    // Starts at sending, so an exception while connecting or writing counts as a request that did
    // not go out.
    Stage stage = Stage::sending;
    std::string cause;    // the exception's text
    std::string failure;  // the attempt's log line
};

void VelmoranConnector::Settings::setScheme(const std::string& value)
{
    // Checked before the assignment, so a rejected value leaves the former scheme in place. The
    // spelling is kept as given, which is why usesTls ignores case as well.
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
    // Zero or less means no set value: the exchange then uses its own default, 20 s for a form and
    // 60 s otherwise.
    timeout = seconds;
}

void VelmoranConnector::Settings::setKeepAlive(int seconds)
{
    // How long a connection may wait idle and still be used again; zero or less switches reuse
    // off.
    keepAlive = seconds;
}

// Throws for a scheme that is neither of the two, so an empty or mistyped one is not taken for
// plain HTTP.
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

// Only tries the lookup and drops its result. A network exception becomes a warning, so a name
// server that is down does not stop the caller.
void VelmoranConnector::Settings::warnIfUnresolvable() const
{
    try
    {
        Poco::Net::DNS::resolve(host);
    }
    catch (const Poco::Net::NetException& e)
    {
        Poco::Logger::get("VelmoranConnector")
            .warning(Poco::format(
                "The capture-server host '%s' of edc-connector.velmoran.server-url does not "
                "resolve (%s): every request that needs the capture server fails until it does",
                host, e.displayText()));
    }
}

VelmoranConnector::VelmoranConnector(const Settings& settings)
    : logger_(Poco::Logger::get("VelmoranConnector")), settings_(settings)
{
}

VelmoranConnector::~VelmoranConnector() = default;

bool VelmoranConnector::communicate(const VelmoranRequest& request, Status& status,
                                    const Callback& onSuccess, const Callback& onFailure)
{
    // Refused before a connection is taken; neither callback runs.
    if (!request.hasOnlyXmlTexts())
    {
        status.setError(kUnsupportedValue);
        logger_.error(Poco::format("%s: '%s' is not sent, its document would not be XML",
                                   kUnsupportedValue, request.parameter("name")));
        return false;
    }
    const Exchange exchange{request.parameter("name"), request.changesData(), false,
                            [&request](VelmoranConnection& connection)
                            { request.send(connection); }};
    return this->exchange(exchange, status, onSuccess, onFailure);
}

// The form is only written here, not prepared, so the request's headers must already describe it.
bool VelmoranConnector::communicateForm(Poco::Net::HTTPRequest& request, Poco::Net::HTMLForm& form,
                                        Status& status, const Callback& onSuccess,
                                        const Callback& onFailure)
{
    const auto writeForm = [&form](std::string& bytes)
    {
        AppendingBuffer buffer(bytes);
        std::ostream stream(&buffer);
        form.write(stream);
    };
    return communicateUpload(request, writeForm, status, onSuccess, onFailure);
}

// writeBody must append to the string it gets, which already holds the head, and is called again
// for each further attempt.
bool VelmoranConnector::communicateUpload(Poco::Net::HTTPRequest& request,
                                          const std::function<void(std::string&)>& writeBody,
                                          Status& status, const Callback& onSuccess,
                                          const Callback& onFailure)
{
    // The name comes from the URI's query and serves only messages. Uploads always count as
    // changing data.
    const Exchange exchange{queryParameter(request.getURI(), "name"), true, true,
                            [&request, &writeBody](VelmoranConnection& connection)
                            {
                                std::string bytes = connection.head(request);
                                // With a 300-byte head and a content length of 5,000,000, the
                                // string grows once to 5,000,300 bytes instead of repeatedly while
                                // the body is appended.
                                if (request.hasContentLength())
                                    bytes.reserve(bytes.size() + static_cast<std::size_t>(
                                                                     request.getContentLength64()));
                                writeBody(bytes);
                                connection.send(bytes);
                            }};
    return this->exchange(exchange, status, onSuccess, onFailure);
}

bool VelmoranConnector::exchange(const Exchange& exchange, Status& status,
                                 const Callback& onSuccess, const Callback& onFailure)
{
    VelmoranConnections& connections = this->connections();
    for (int number = 1; number <= kAttempts; ++number)
    {
        const Attempt attempt =
            this->attempt(connections, exchange, number, status, onSuccess, onFailure);
        // Answered does not mean successful: a false from a callback or an HTTP error status also
        // ends the exchange here, without a repeat.
        if (attempt.answered)
            return attempt.result;
        // Must come before maySendAgain, which would allow a repeat at this stage although a
        // callback has already started.
        if (attempt.stage == Stage::reading)
            return failUnreadable(exchange, attempt, status);
        status.setError(attempt.failure);
        logger_.error(attempt.failure);
        if (!maySendAgain(exchange, attempt))
            break;
    }
    // Reached after the last attempt or a refused repeat. The causes of the single attempts are in
    // the log.
    status.setError(kCommunicationError);
    logger_.error(kCommunicationError);
    return false;
}

VelmoranConnector::Attempt VelmoranConnector::attempt(VelmoranConnections& connections,
                                                      const Exchange& exchange, int number,
                                                      Status& status, const Callback& onSuccess,
                                                      const Callback& onFailure)
{
    status.set(Status::notSet, "empty");
    // Outside the guard: a TLS set-up that cannot be made passes to the caller.
    std::unique_ptr<VelmoranConnection> connection = makeConnection(connections, exchange);
    Attempt attempt;
    try
    {
        // The stage is passed by reference, so it still tells how far the attempt came after an
        // exception has left the call.
        attempt.result = sendAndRead(connections, connection, exchange, attempt.stage, status,
                                     onSuccess, onFailure);
        attempt.answered = true;
        return attempt;
    }
    catch (const Poco::Exception& exception)
    {
        // Poco::Exception derives from std::exception, so its handler has to stand first for
        // displayText to be used.
        attempt.cause = exception.displayText();
        attempt.failure = Poco::format("Poco::exception: %s, attempt = %d", attempt.cause, number);
    }
    catch (const std::exception& exception)
    {
        attempt.cause = exception.what();
        attempt.failure = Poco::format("std::exception: %s, attempt = %d", attempt.cause, number);
    }
    catch (...)
    {
        attempt.cause = "unknown exception";
        attempt.failure = "exception: ...";
    }
    // Closes the connection, whose state is unknown after a failure. When a callback threw,
    // sendAndRead has already given it back; the pointer is then null and giveBack does nothing.
    connections.giveBack(std::move(connection), false, false);
    return attempt;
}

bool VelmoranConnector::sendAndRead(VelmoranConnections& connections,
                                    std::unique_ptr<VelmoranConnection>& connection,
                                    const Exchange& exchange, Stage& stage, Status& status,
                                    const Callback& onSuccess, const Callback& onFailure)
{
    Poco::Timestamp start;
    VelmoranResponse response;
    exchange.send(*connection);
    // Set only after send has returned: from here on the server may have acted on the request.
    stage = Stage::receiving;
    const bool received = response.receive(*connection);
    // Given back before the callbacks run, so a slow callback does not hold it and other threads
    // can use it. The response is still read afterwards and must not rely on the connection's
    // body.
    connections.giveBack(std::move(connection), true,
                         received && keptAlive() && response.keepsConnection());
    // The server did answer, so this returns normally and the attempt counts as answered; neither
    // callback runs.
    if (!received)
    {
        status.setError(response.error());
        logger_.error(response.error());
        return false;
    }
    const bool success = response.isSuccess();
    // The time covers connecting, sending and receiving, not the callback. Timestamps count
    // microseconds: 1,234,567 is logged as 1234 ms.
    logReply(exchange, success, start.elapsed() / 1000);
    stage = Stage::reading;
    return success ? onSuccess(response) : onFailure(response);
}

void VelmoranConnector::logReply(const Exchange& exchange, bool success,
                                 Poco::Timestamp::TimeDiff milliseconds) const
{
    // Formatted only when it is written: the import makes thousands of exchanges.
    if (!logger_.debug())
        return;
    // The "?" lets the format take an integer of any width; TimeDiff is a 64-bit type, which a
    // plain %d would not accept.
    if (exchange.form)
        logger_.debug(Poco::format("velmoran communication [%?ims]", milliseconds));
    else
        logger_.debug(Poco::format(success ? "velmoran communication succes [%?ims]"
                                           : "velmoran communication failed [%?ims]",
                                   milliseconds));
}

bool VelmoranConnector::maySendAgain(const Exchange& exchange, const Attempt& attempt) const
{
    // A failed sending may be repeated for any exchange, a failed receiving only for one that
    // changes nothing.
    if (attempt.stage != Stage::receiving || !exchange.changesData)
        return true;
    // The capture server may have applied it; sending it again could apply it twice.
    logger_.error(Poco::format("'%s' changes data on the capture server and is not sent again",
                               exchange.name));
    return false;
}

bool VelmoranConnector::failUnreadable(const Exchange& exchange, const Attempt& attempt,
                                       Status& status) const
{
    // The reply arrived and will not read differently a second time.
    const std::string message =
        Poco::format("velmoran reply to '%s' could not be read: %s", exchange.name, attempt.cause);
    status.setError(message);
    logger_.error(message);
    return false;
}

// Connectors with the same host, port and TLS use share one object, and so its idle connections
// and TLS session. A bad scheme throws here, before the first attempt.
VelmoranConnections& VelmoranConnector::connections() const
{
    return VelmoranConnections::to(settings_.host, static_cast<Poco::UInt16>(settings_.port),
                                   settings_.usesTls());
}

bool VelmoranConnector::keptAlive() const
{
    return settings_.keepAlive > 0;
}

std::unique_ptr<VelmoranConnection> VelmoranConnector::makeConnection(
    VelmoranConnections& connections, const Exchange& exchange) const
{
    // A request that changes data goes out on a new connection: on one the server closes
    // just as the request arrives it could not be sent again.
    const bool reuse = keptAlive() && !exchange.changesData;
    // With keepAlive 15, a connection given back less than 15 s ago may be used again; a zero span
    // makes take skip the idle ones.
    std::unique_ptr<VelmoranConnection> connection =
        connections.take(reuse ? Poco::Timespan(settings_.keepAlive, 0) : Poco::Timespan(0));
    // The first that applies wins: the override, the configured time-out, then the default by
    // kind. With neither set, a form gets 20 s, which over TLS becomes 10 s for each of the two
    // waits; a configured 30 s applies to forms too.
    const Poco::Timespan timeout = timeoutOverride_ != 0   ? timeoutOverride_
                                   : settings_.timeout > 0 ? Poco::Timespan(settings_.timeout, 0)
                                   : exchange.form         ? Poco::Timespan(20, 0)
                                                           : Poco::Timespan(60, 0);
    // POCO's TLS socket waits twice when OpenSSL wants more bytes: the socket's own time-out
    // inside the read or write, then a poll of the same length. Half of it each keeps every
    // wait for the capture server within the time-out, as over plain HTTP. A kept-alive
    // connection takes the time-outs of this exchange, not of the one that opened it.
    connection->setTimeout(settings_.usesTls() ? Poco::Timespan(timeout.totalMicroseconds() / 2)
                                               : timeout);
    // A form asks for keep-alive even with reuse switched off; sendAndRead then still has the
    // connection closed. The setting also gives the form the connection's own second try at a
    // failed write.
    connection->setKeepAlive(exchange.form || keptAlive());
    return connection;
}

// The result tells whether the reply's message could be used, not whether the request succeeded:
// true means the server's error is now in the status.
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
    // The id "SESSION" gets a status of its own, so a caller can tell an invalid session from
    // other errors. The prefix goes into the status only; the log has the bare text.
    if (message->attribute("id") == "SESSION")
    {
        status.set(Status::sessionInvalid, prefix + text);
        logger_.warning(text);
    }
    else
    {
        status.setError(prefix + text);
        logger_.error(text);
    }
    return true;
}

// Counterpart for a successful reply: false again means that the message itself is an error, whose
// text then becomes the status.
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

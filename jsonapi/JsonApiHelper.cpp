#include "jsonapi/JsonApiHelper.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <exception>
#include <sstream>

#include "datamodel/HeldStudyLock.h"
#include "datamodel/Status.h"
#include "http/ReplyFraming.h"
#include "jsonapi/TransportSecurity.h"
#include "mongo/PooledClient.h"

namespace
{
const std::string kContentType = "application/vnd.api+json";
// Stand-ins for a collection read's resources while the rest of its reply is rendered.
const std::string kFirstMarker = "\x01";
const std::string kSecondMarker = "\x02";
}  // namespace

void JsonApiHelper::Settings::setJsonApiPrefix(const std::string& prefix)
{
    jsonApiPrefix = prefix;
}

void JsonApiHelper::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void JsonApiHelper::Settings::setPort(int newPort)
{
    port = newPort;
}

void JsonApiHelper::Settings::setJsonIndent(int indent)
{
    jsonIndent = indent;
}

JsonApiHelper::JsonApiHelper(const std::string& basePath_, const Settings& settings_)
    : logger(Poco::Logger::get("JsonApiHelper")), settings(settings_), basePath(basePath_)
{
}

JsonApiHelper::~JsonApiHelper() = default;

std::string JsonApiHelper::exceptionTitle(const std::string& signature, const std::string& what)
{
    return Poco::format("exception [%s]: '%s'", signature, what);
}

bool JsonApiHelper::guarded(const char* signature, const std::function<bool()>& body)
{
    try
    {
        return body();
    }
    catch (const StudyBusyException&)
    {
        throw;  // a lost lease: the request is answered 503
    }
    catch (const Poco::Exception& e)
    {
        setError(500, exceptionTitle(signature, e.displayText()));
    }
    catch (const std::exception& e)
    {
        setError(500, exceptionTitle(signature, e.what()));
    }
    catch (...)
    {
        setError(500, Poco::format("exception [%s]: ...", std::string(signature)));
    }
    return false;
}

void JsonApiHelper::reset()
{
    Poco::JSON::Object::Ptr version = new Poco::JSON::Object;
    version->set("version", std::string("1.0"));
    document = new Poco::JSON::Object;
    document->set("jsonapi", version);
    status = 200;
    answered = Answered();
    listed.clear();
    listed.shrink_to_fit();
}

Poco::JSON::Object::Ptr JsonApiHelper::newErrorObject(int errorStatus, const std::string& title)
{
    reset();
    status = errorStatus;
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("type", std::to_string(errorStatus));
    error->set("title", title);
    return error;
}

void JsonApiHelper::setErrorObject(const Poco::JSON::Object::Ptr& error)
{
    Poco::JSON::Array::Ptr errors = new Poco::JSON::Array;
    errors->add(error);
    document->set("errors", errors);
}

void JsonApiHelper::setError(const int& errorStatus, const std::string& title)
{
    setErrorObject(newErrorObject(errorStatus, title));
}

void JsonApiHelper::setError(const int& errorStatus, const std::string& title,
                             const std::string& pointer)
{
    Poco::JSON::Object::Ptr error = newErrorObject(errorStatus, title);
    Poco::JSON::Object::Ptr source = new Poco::JSON::Object;
    source->set("pointer", pointer);
    error->set("source", source);
    setErrorObject(error);
}

void JsonApiHelper::setErrorFromStatus(EdcConnector::Status callStatus)
{
    int errorStatus = 500;
    if (callStatus.hasCode(EdcConnector::Status::sessionInvalid))
        errorStatus = 401;
    else if (callStatus.hasCode(EdcConnector::Status::notAuthorized))
        errorStatus = 403;
    Poco::JSON::Object::Ptr error = newErrorObject(errorStatus, callStatus.getContext());
    error->set("detail", callStatus.getMessage());
    Poco::JSON::Object::Ptr meta = new Poco::JSON::Object;
    meta->set("sender", callStatus.getContext());
    meta->set("status", callStatus.toString());
    meta->set("message", callStatus.getMessage());
    meta->set("debug", callStatus.getDebug());
    error->set("meta", meta);
    setErrorObject(error);
}

std::string JsonApiHelper::render(int indent) const
{
    std::ostringstream out;
    write(out, indent);
    return out.str();
}

std::string JsonApiHelper::render(const Poco::JSON::Object::Ptr& object, unsigned int step)
{
    std::ostringstream out;
    object->stringify(out, step);
    return out.str();
}

JsonApiHelper::Frame JsonApiHelper::frame(unsigned int step) const
{
    // The document rendered with two marker strings for the resources shows the text before
    // the first, between two and after the last. "data" is rendered first (members go in the
    // order of their names), so the first occurrences are the markers.
    const auto rendered = [](const Poco::Dynamic::Var& value)
    {
        std::ostringstream text;
        Poco::JSON::Stringifier::stringify(value, text);
        return text.str();
    };
    const std::string first = rendered(kFirstMarker);
    const std::string second = rendered(kSecondMarker);
    Poco::JSON::Object framed(*document);
    Poco::JSON::Array::Ptr markers = new Poco::JSON::Array;
    markers->add(kFirstMarker);
    markers->add(kSecondMarker);
    framed.set("data", markers);
    std::ostringstream out;
    framed.stringify(out, step);
    const std::string text = out.str();
    const std::size_t firstAt = text.find(first);
    const std::size_t betweenAt = firstAt + first.size();
    const std::size_t secondAt = text.find(second, betweenAt);
    return {text.substr(0, firstAt), text.substr(betweenAt, secondAt - betweenAt),
            text.substr(secondAt + second.size())};
}

std::size_t JsonApiHelper::write(std::ostream& out, int indent) const
{
    const unsigned int step = indent < 0 ? 0u : static_cast<unsigned int>(indent);
    if (listed.empty())
    {
        const std::string text = render(document, step);
        out << text;
        return text.size();
    }
    const Frame around = frame(step);
    out << around.before;
    std::size_t bytes = around.before.size() + around.after.size();
    for (std::size_t i = 0; i < listed.size(); ++i)
    {
        if (i > 0)
            out << around.between;
        out << listed[i];
        bytes += (i > 0 ? around.between.size() : 0) + listed[i].size();
    }
    out << around.after;
    return bytes;
}

std::string JsonApiHelper::toString() const
{
    return render(0);
}

void JsonApiHelper::send(Poco::Net::HTTPServerResponse& response)
{
    // Rendered before any header goes out: a value without a text form (a stored binary, for
    // instance) turns into a 500 error reply instead of a truncated 200. A collection read's
    // resources were rendered as they were read, and the rest of its reply cannot fail: it
    // goes out as it is rendered, so that its text is not held twice.
    std::string body;
    if (listed.empty())
    {
        const bool rendered = guarded(__PRETTY_FUNCTION__,
                                      [&]
                                      {
                                          body = render(settings.jsonIndent);
                                          return true;
                                      });
        if (!rendered)
            body = render(settings.jsonIndent);
    }
    // Only an error reply is logged: a success holds the stored values, credentials among them.
    if (status >= Poco::Net::HTTPResponse::HTTP_BAD_REQUEST)
        logger.error(toString());

    // HTTP allows neither a body nor chunked framing on a 204; a keep-alive client would read
    // them as the start of the next reply.
    const bool noContent = status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT;
    // A collection read's resources are sent as they were rendered, without the whole length.
    if (noContent)
        response.setChunkedTransferEncoding(false);
    else if (listed.empty())
        ReplyFraming::wholeBody(response, body.size());
    else
        ReplyFraming::streamedBody(response);
    response.setContentType(kContentType);
    setTransportSecurity(response);
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    std::ostream& out = response.send();
    sent = 0;
    if (noContent)
        return;
    if (listed.empty())
    {
        out << body;
        sent = body.size();
        return;
    }
    sent = write(out, settings.jsonIndent);
}

void JsonApiHelper::confirmWriteFence(Mongo::PooledClient& client) const
{
    if (writeFence)
        writeFence->confirmFence(client);
}

std::unique_ptr<Mongo::PooledClient> JsonApiHelper::newClient() const
{
    return std::make_unique<Mongo::PooledClient>(settings.host,
                                                 static_cast<unsigned int>(settings.port));
}

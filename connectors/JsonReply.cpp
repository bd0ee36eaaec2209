#include "connectors/JsonReply.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>
#include <vector>

#include "jsonapi/ReplyFraming.h"
#include "mongo/UnconfirmedWrites.h"

namespace
{
// A copy whose objects keep their members in name order (POCO's objects without insertion
// order are ordered maps).
Poco::Dynamic::Var sortedCopy(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(Poco::JSON::Object::Ptr))
    {
        const Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
        if (object.isNull())
            return Poco::Dynamic::Var();
        Poco::JSON::Object::Ptr sorted = new Poco::JSON::Object(false);
        std::vector<std::string> names;
        object->getNames(names);
        for (const std::string& name : names)
            sorted->set(name, sortedCopy(object->get(name)));
        return sorted;
    }
    if (value.type() == typeid(Poco::JSON::Array::Ptr))
    {
        const Poco::JSON::Array::Ptr array = value.extract<Poco::JSON::Array::Ptr>();
        if (array.isNull())
            return Poco::Dynamic::Var();
        Poco::JSON::Array::Ptr copy = new Poco::JSON::Array;
        for (unsigned i = 0; i < array->size(); ++i)
            copy->add(sortedCopy(array->get(i)));
        return copy;
    }
    return value;
}
}  // namespace

std::string JsonReply::text(const Poco::JSON::Object::Ptr& reply, unsigned indent)
{
    std::ostringstream out;
    sortedCopy(reply).extract<Poco::JSON::Object::Ptr>()->stringify(out, indent);
    return out.str();
}

std::string JsonReply::text(const Poco::JSON::Array::Ptr& reply, unsigned indent)
{
    std::ostringstream out;
    sortedCopy(reply).extract<Poco::JSON::Array::Ptr>()->stringify(out, indent);
    return out.str();
}

void JsonReply::send(Poco::Net::HTTPServerResponse& response, int status,
                     const std::string& contentType, const Poco::JSON::Object::Ptr& reply,
                     unsigned indent)
{
    // Rendered before anything goes out, so that a failure leaves the response unsent.
    send(response, status, contentType, text(reply, indent));
}

void JsonReply::send(Poco::Net::HTTPServerResponse& response, int status,
                     const std::string& contentType, const std::string& body)
{
    ReplyFraming::wholeBody(response, body.size());
    response.setContentType(contentType);
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.send() << body;
}

std::string JsonReply::failureOf(const std::function<void()>& serve)
{
    try
    {
        serve();
        return std::string();
    }
    catch (const Poco::Exception& e)
    {
        return Poco::format("exception: '%s'", e.displayText());
    }
    catch (const std::exception& e)
    {
        return Poco::format("exception: '%s'", std::string(e.what()));
    }
    catch (...)
    {
        return "exception: ...";
    }
}

std::string JsonReply::failureOrUnconfirmedOf(const std::function<void()>& serve,
                                              const std::function<int()>& replyStatus)
{
    const Mongo::UnconfirmedWrites unconfirmed;
    const std::string failure = failureOf(serve);
    if (failure.empty() && unconfirmed.count() > 0 && isSuccess(replyStatus()))
        return unconfirmedChange;
    return failure;
}

bool JsonReply::isSuccess(int status)
{
    return status == 200 || status == 201 || status == 204;
}

#include "connectors/JsonReply.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "jsonapi/ReplyFraming.h"
#include "mongo/UnconfirmedWrites.h"

namespace
{
// Writes a reply the way POCO's stringify lays it out, but visits each object's members in
// name order as it goes: the map POCO keeps of an object's members is in that order whether
// or not the object also keeps its insertion order, so no sorted copy of the reply is made.
// The text is appended to a string: texts and integers that need no escaping are written as
// they stand, and only the rest goes through POCO's stream-based writer, which writes a string
// a character at a time.
class SortedWriter
{
public:
    SortedWriter(std::string& out, unsigned step) : out(out), step(step) {}

    void object(const Poco::JSON::Object& object, unsigned indent)
    {
        opening(indent, '{');
        for (auto member = object.begin(); member != object.end();)
        {
            blanks(indent);
            text(member->first);
            out += indent > 0 ? ": " : ":";
            value(member->second, indent + step);
            if (++member != object.end())
                out += ',';
            if (step > 0)
                out += '\n';
        }
        closing(indent, '}');
    }

    void array(const Poco::JSON::Array& array, unsigned indent)
    {
        opening(indent, '[');
        for (auto element = array.begin(); element != array.end();)
        {
            blanks(indent);
            value(*element, indent + step);
            if (++element != array.end())
            {
                out += ',';
                if (step > 0)
                    out += '\n';
            }
        }
        if (step > 0)
            out += '\n';
        closing(indent, ']');
    }

private:
    // Strings quoted, characters beyond ASCII written as they stand.
    static constexpr int options = Poco::JSON_WRAP_STRINGS;

    void value(const Poco::Dynamic::Var& value, unsigned indent)
    {
        const std::type_info& type = value.type();
        if (type == typeid(Poco::JSON::Object::Ptr))
        {
            const auto& nested = value.extract<Poco::JSON::Object::Ptr>();
            if (nested.isNull())
                out += "null";
            else
                object(*nested, indent);
        }
        else if (type == typeid(Poco::JSON::Array::Ptr))
        {
            const auto& nested = value.extract<Poco::JSON::Array::Ptr>();
            if (nested.isNull())
                out += "null";
            else
                array(*nested, indent);
        }
        else if (type == typeid(std::string))
            text(value.extract<std::string>());
        else if (type == typeid(int))
            out += std::to_string(value.extract<int>());
        else if (type == typeid(bool))
            out += value.extract<bool>() ? "true" : "false";
        else
        {
            Poco::JSON::Stringifier::stringify(value, scratch(), indent, static_cast<int>(step),
                                               options);
            flushScratch();
        }
    }

    // A quoted text: as it stands when no character of it needs escaping, else as POCO
    // escapes it.
    void text(const std::string& text)
    {
        if (std::all_of(text.begin(), text.end(), standsAsItIs))
        {
            out += '"';
            out += text;
            out += '"';
            return;
        }
        Poco::JSON::Stringifier::formatString(text, scratch(), options);
        flushScratch();
    }

    // Printable ASCII other than the quote and the backslash, which POCO's writer escapes.
    static bool standsAsItIs(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

    std::ostream& scratch()
    {
        scratch_.str(std::string());
        return scratch_;
    }

    void flushScratch() { out += scratch_.str(); }

    void opening(unsigned indent, char bracket)
    {
        out += bracket;
        if (indent > 0)
            out += '\n';
    }

    void closing(unsigned indent, char bracket)
    {
        blanks(indent >= step ? indent - step : indent);
        out += bracket;
    }

    void blanks(unsigned count) { out.append(count, ' '); }

    std::string& out;
    const unsigned step;
    std::ostringstream scratch_;
};
}  // namespace

std::string JsonReply::text(const Poco::JSON::Object::Ptr& reply, unsigned indent)
{
    std::string out;
    SortedWriter(out, indent).object(*reply, indent);
    return out;
}

std::string JsonReply::text(const Poco::JSON::Array::Ptr& reply, unsigned indent)
{
    std::string out;
    SortedWriter(out, indent).array(*reply, indent);
    return out;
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

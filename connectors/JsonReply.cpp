#include "connectors/JsonReply.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "http/ReplyFraming.h"
#include "mongo/UnconfirmedWrites.h"

namespace
{
// Strings quoted, characters beyond ASCII written as they stand.
constexpr int kStringOptions = Poco::JSON_WRAP_STRINGS;

// Printable ASCII other than the quote and the backslash, which POCO's writer escapes.
// Texts from this size on are made room for one by one.
constexpr std::size_t kLargeText = std::size_t(1) << 20;
constexpr std::size_t kRoomAfterLargeText = 4096;

bool standsAsItIs(char c)
{
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}
}  // namespace

// The layout is the one of POCO's stringify, but each object's members are visited in name
// order as they go: the map POCO keeps of an object's members is in that order whether or not
// the object also keeps its insertion order, so no sorted copy of the reply is made. The text is
// appended to a string: texts and integers that need no escaping are written as they stand, and
// only the rest goes through POCO's stream-based writer, which writes a string a character at a
// time.
JsonReply::Writer::Writer(std::string& out, unsigned indent) : out_(out), step_(indent) {}

void JsonReply::Writer::openObject()
{
    open(true, '{');
}

void JsonReply::Writer::closeObject()
{
    if (!levels_.back().empty && step_ > 0)
        out_ += '\n';
    close('}');
}

void JsonReply::Writer::openArray()
{
    open(false, '[');
}

void JsonReply::Writer::closeArray()
{
    if (step_ > 0)
        out_ += '\n';
    close(']');
}

void JsonReply::Writer::name(const std::string& name)
{
    startEntry();
    quoted(name);
    out_ += levels_.back().indent > 0 ? ": " : ":";
}

void JsonReply::Writer::text(const std::string& text)
{
    beforeValue();
    quoted(text);
}

void JsonReply::Writer::integer(int value)
{
    beforeValue();
    out_ += std::to_string(value);
}

void JsonReply::Writer::boolean(bool value)
{
    beforeValue();
    out_ += value ? "true" : "false";
}

void JsonReply::Writer::null()
{
    beforeValue();
    out_ += "null";
}

void JsonReply::Writer::value(const Poco::Dynamic::Var& value)
{
    const std::type_info& type = value.type();
    if (type == typeid(Poco::JSON::Object::Ptr))
    {
        const auto& nested = value.extract<Poco::JSON::Object::Ptr>();
        if (nested.isNull())
            return null();
        openObject();
        for (const auto& member : *nested)
        {
            name(member.first);
            this->value(member.second);
        }
        closeObject();
    }
    else if (type == typeid(Poco::JSON::Array::Ptr))
    {
        const auto& nested = value.extract<Poco::JSON::Array::Ptr>();
        if (nested.isNull())
            return null();
        openArray();
        for (const auto& element : *nested)
            this->value(element);
        closeArray();
    }
    else if (type == typeid(std::string))
        text(value.extract<std::string>());
    else if (type == typeid(int))
        integer(value.extract<int>());
    else if (type == typeid(bool))
        boolean(value.extract<bool>());
    else
    {
        beforeValue();
        Poco::JSON::Stringifier::stringify(value, scratch(), innerIndent(), static_cast<int>(step_),
                                           kStringOptions);
        flushScratch();
    }
}

void JsonReply::Writer::beforeValue()
{
    if (!levels_.empty() && !levels_.back().object)
        startEntry();
}

void JsonReply::Writer::startEntry()
{
    Level& level = levels_.back();
    if (!level.empty)
    {
        out_ += ',';
        if (step_ > 0)
            out_ += '\n';
    }
    level.empty = false;
    out_.append(level.indent, ' ');
}

unsigned JsonReply::Writer::innerIndent() const
{
    return levels_.empty() ? step_ : levels_.back().indent + step_;
}

void JsonReply::Writer::open(bool object, char bracket)
{
    beforeValue();
    const unsigned indent = innerIndent();
    levels_.push_back({object, true, indent});
    out_ += bracket;
    if (indent > 0)
        out_ += '\n';
}

void JsonReply::Writer::close(char bracket)
{
    const unsigned indent = levels_.back().indent;
    levels_.pop_back();
    out_.append(indent >= step_ ? indent - step_ : indent, ' ');
    out_ += bracket;
}

// A quoted text: as it stands when no character of it needs escaping, else as POCO escapes it.
void JsonReply::Writer::quoted(const std::string& text)
{
    if (std::all_of(text.begin(), text.end(), standsAsItIs))
    {
        // A text of megabytes (a photo's) gets room for itself and the reply's end, instead of
        // a reply growing to twice its size around it.
        if (text.size() >= kLargeText && out_.capacity() - out_.size() < text.size() + 2)
            out_.reserve(out_.size() + text.size() + kRoomAfterLargeText);
        out_ += '"';
        out_ += text;
        out_ += '"';
        return;
    }
    Poco::JSON::Stringifier::formatString(text, scratch(), kStringOptions);
    flushScratch();
}

std::ostream& JsonReply::Writer::scratch()
{
    scratch_.str(std::string());
    return scratch_;
}

void JsonReply::Writer::flushScratch()
{
    out_ += scratch_.str();
}

std::string JsonReply::text(const Poco::JSON::Object::Ptr& reply, unsigned indent)
{
    std::string out;
    Writer(out, indent).value(reply);
    return out;
}

std::string JsonReply::text(const Poco::JSON::Array::Ptr& reply, unsigned indent)
{
    std::string out;
    Writer(out, indent).value(reply);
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

/*
 * Carries an event's time window and reminder settings between members, MongoDB elements and JSON.
 * Reading goes through readIfType, so a missing or differently typed element leaves the member as
 * it was, for a fresh Window -300 and 300. Readers and writers share element names; one renamed on
 * a single side would silently stop loading.
 */
#include "datamodel/Window.h"

#include "datamodel/Status.h"

namespace DataModel
{

namespace
{

// Replaces target with the document's element of the given name when it has exactly type T.
template <typename T>
void readIfType(const Poco::MongoDB::Document& document, const std::string& name, T& target)
{
    // get throws for a missing element or another type, so the type is tested first.
    if (document.isType<T>(name))
    {
        target = document.get<T>(name);
    }
}

}  // namespace

Poco::JSON::Object::Ptr Window::toJSON() const
{
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("offset-start", start_);
    json->set("offset-end", end_);
    return json;
}

void Window::fromMongoDB(const Poco::MongoDB::Document& document)
{
    readIfType<Poco::Int32>(document, "offset-start", start_);
    readIfType<Poco::Int32>(document, "offset-end", end_);
}

void Window::toMongoDB(Poco::MongoDB::Document& document) const
{
    // The cast fixes the BSON type as int32, the one that fromMongoDB accepts back.
    document.add("offset-start", static_cast<Poco::Int32>(start_));
    document.add("offset-end", static_cast<Poco::Int32>(end_));
}

bool Window::validate(const std::string&, bool&, EdcConnector::Status& status) const
{
    // Equal offsets are refused too: -300 to 300 passes, 300 to 300 does not.
    if (start_ < end_)
    {
        return true;
    }
    status.setError("Start of window is not before end of window.");
    return false;
}

Poco::JSON::Object::Ptr Notification::toJSON() const
{
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("push", push_);
    json->set("sms", sms_);
    json->set("email", email_);
    json->set("message", message_);
    json->set("offset", offset_);
    return json;
}

void Notification::fromMongoDB(const Poco::MongoDB::Document& document)
{
    // Each element stands alone: a document with just "sms" changes sms_ and keeps the other four.
    readIfType<bool>(document, "push", push_);
    readIfType<bool>(document, "sms", sms_);
    readIfType<bool>(document, "email", email_);
    readIfType<std::string>(document, "message", message_);
    readIfType<Poco::Int32>(document, "offset", offset_);
}

void Notification::toMongoDB(Poco::MongoDB::Document& document) const
{
    document.add("push", push_);
    document.add("sms", sms_);
    document.add("email", email_);
    document.add("message", message_);
    document.add("offset", static_cast<Poco::Int32>(offset_));
}

bool Notification::validate(const std::string&, bool&, EdcConnector::Status&) const
{
    return true;
}

}  // namespace DataModel

#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Document.h>

#include <string>

namespace EdcConnector
{
class Status;
}

namespace DataModel
{

// The time window of a scheduled event: a start and an end offset, which the service stores
// and hands to the patient app without interpreting them. A plain value, copied member by
// member; shared by std::shared_ptr between a scheduled event and the app's view of it.
class Window
{
public:
    Window() = default;
    Window(int start, int end) : start_(start), end_(end) {}

    int start() const { return start_; }
    int end() const { return end_; }
    void setStart(int start) { start_ = start; }
    void setEnd(int end) { end_ = end; }

    // A new object {"offset-end", "offset-start"} (members sorted by name).
    Poco::JSON::Object::Ptr toJSON() const;
    // Takes each offset only when it is stored as int32; anything else keeps the member.
    void fromMongoDB(const Poco::MongoDB::Document& document);
    // Appends "offset-start" and "offset-end" as int32.
    void toMongoDB(Poco::MongoDB::Document& document) const;
    // True when the window starts before it ends; otherwise the status error is set and the
    // answer false stops the caller's validation (ok and the audit trail are not touched).
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) const;

private:
    int start_ = -300;
    int end_ = 300;
};

// Over which channels, with which message and at which offset the patient is reminded of a
// scheduled event. A plain value, copied member by member; shared by std::shared_ptr.
class Notification
{
public:
    Notification() = default;

    bool push() const { return push_; }
    bool sms() const { return sms_; }
    bool email() const { return email_; }
    const std::string& message() const { return message_; }
    int offset() const { return offset_; }
    void setPush(bool push) { push_ = push; }
    void setSms(bool sms) { sms_ = sms; }
    void setEmail(bool email) { email_ = email; }
    void setMessage(const std::string& message) { message_ = message; }
    void setOffset(int offset) { offset_ = offset; }

    // A new object with "email", "message", "offset", "push" and "sms" (sorted by name).
    Poco::JSON::Object::Ptr toJSON() const;
    // Takes each member only from an element of its own BSON type; anything else keeps it.
    void fromMongoDB(const Poco::MongoDB::Document& document);
    // Appends "push", "sms", "email", "message" and "offset" in this order.
    void toMongoDB(Poco::MongoDB::Document& document) const;
    // Accepts every notification.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) const;

private:
    bool push_ = false;
    bool sms_ = false;
    bool email_ = false;
    std::string message_;
    int offset_ = 0;
};

}  // namespace DataModel

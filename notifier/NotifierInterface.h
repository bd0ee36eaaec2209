#pragma once

#include <string>

namespace Notifier
{

// What the patient handler uses to send a text message to a phone. An implementation is made
// for one request and used by that request's thread alone. Objects are owned through the
// concrete class (std::make_shared of it), never deleted through this interface, which is why
// its destructor is protected and not virtual.
class NotifierInterface
{
public:
    // Sends `message` to the phone number `destination`. `result` receives a text for the app
    // in every case; returns true when the message was handed on. Failures are reported
    // through the result and the return value, never thrown.
    virtual bool send(const std::string& destination, const std::string& message,
                      std::string& result) = 0;

protected:
    NotifierInterface() = default;
    ~NotifierInterface() = default;
    NotifierInterface(const NotifierInterface&) = default;
    NotifierInterface& operator=(const NotifierInterface&) = default;
};

}  // namespace Notifier

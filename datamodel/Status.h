#pragma once

#include <string>

namespace EdcConnector
{

// How an operation went: a code, a message, where it was set (context) and a debug text.
// Operations take one by reference and fill it; callers read it back and map the code to a reply.
// Any code above 0 is a warning. Belongs to one thread; copyable.
class Status
{
public:
    // The codes the system sets.
    static constexpr int notSet = 1;  // on construction; reads as a warning
    static constexpr int success = 0;
    static constexpr int error = -1;
    static constexpr int sessionInvalid = -2;  // the capture server's session is invalid or over
    static constexpr int notAuthorized = -3;
    static constexpr int studyUnreadable = -4;  // the stored study configuration cannot be read

    Status() = default;

    std::string getDebug() const { return debug_; }
    std::string getMessage() const { return message_; }
    std::string getContext() const { return context_; }

    // "warning" above 0, "error" below 0, "success" at 0.
    std::string toString() const;

    bool isError() const { return code_ < 0; }
    bool hasCode(int code) const { return code_ == code; }
    bool isSuccess() const { return code_ == 0; }
    bool isWarning() const { return code_ > 0; }

    // The setters leave the context alone; only setContext changes it.
    void set(int code, const std::string& message);
    void setError(const std::string& message) { set(error, message); }
    void setSuccess(const std::string& message) { set(success, message); }
    void setMessage(const std::string& message) { message_ = message; }
    void setContext(const std::string& context) { context_ = context; }
    void setCode(int code) { code_ = code; }

private:
    int code_ = notSet;
    std::string message_ = "empty";
    std::string context_ = "empty";
    std::string debug_ = "empty";
};

}  // namespace EdcConnector

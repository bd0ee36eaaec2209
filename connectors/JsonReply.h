#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace Poco::Net
{
class HTTPServerResponse;
}

// Writes the JSON replies of the request handlers: the members of every object, at any depth,
// in ascending byte order of their names, whatever order the object was built in.
class JsonReply
{
public:
    // Writes a reply piece by piece into a string, laid out as text() lays out the same values,
    // for replies written straight from the items they show rather than from JSON objects. The
    // caller opens and closes every object and array, and names the members of each object in
    // ascending byte order of their names; each value goes after its member's name or in an
    // array.
    class Writer
    {
    public:
        // Appends to out, indented by indent blanks per level (0: no white space at all).
        Writer(std::string& out, unsigned indent);

        void openObject();
        void closeObject();
        void openArray();
        void closeArray();
        // The next member's name.
        void name(const std::string& name);

        void text(const std::string& text);
        void integer(int value);
        void boolean(bool value);
        void null();
        // Any value as text() writes it; objects with their members in name order.
        void value(const Poco::Dynamic::Var& value);

    private:
        struct Level
        {
            bool object;
            bool empty;
            unsigned indent;
        };

        // The separator and indentation before an array's element.
        void beforeValue();
        // The separator and indentation before a member or an array's element.
        void startEntry();
        unsigned innerIndent() const;
        void open(bool object, char bracket);
        void close(char bracket);
        void quoted(const std::string& text);
        std::ostream& scratch();
        void flushScratch();

        std::string& out_;
        const unsigned step_;
        std::vector<Level> levels_;
        std::ostringstream scratch_;
    };

    // The reply as JSON text, indented by indent blanks per level (0: no white space at all).
    static std::string text(const Poco::JSON::Object::Ptr& reply, unsigned indent);
    // The same for a reply that is an array.
    static std::string text(const Poco::JSON::Array::Ptr& reply, unsigned indent);

    // Sends the reply with chunked framing (to HTTP/1.0 with its length), the content type and
    // status, with the status's standard reason phrase.
    static void send(Poco::Net::HTTPServerResponse& response, int status,
                     const std::string& contentType, const Poco::JSON::Object::Ptr& reply,
                     unsigned indent);
    // The same with the reply already written as text (empty: a reply without body).
    static void send(Poco::Net::HTTPServerResponse& response, int status,
                     const std::string& contentType, const std::string& body);

    // Runs serve and answers "" when it returns. An exception it lets out is caught, and the
    // answer is the message of the handler's 500 reply: "exception: '<text>'", or
    // "exception: ..." for an exception that carries no text.
    static std::string failureOf(const std::function<void()>& serve);
    // failureOf for a handler whose change may be stored without its replication confirmed:
    // when serve returns leaving a successful reply (replyStatus, read after serve, isSuccess)
    // but a write of its thread went unconfirmed meanwhile (Mongo::UnconfirmedWrites), the
    // answer is unconfirmedChange, the message of its 500 reply, since the change is stored.
    static std::string failureOrUnconfirmedOf(const std::function<void()>& serve,
                                              const std::function<int()>& replyStatus);
    // 200, 201 and 204: the statuses of a request that did what it asked.
    static bool isSuccess(int status);

    // The message of a handler's 500 reply to a request that would have succeeded but whose
    // change the primary stored without confirming its replication (Mongo::UnconfirmedWrites).
    inline static const std::string unconfirmedChange =
        "the change was stored, but its replication was not confirmed";
};

#pragma once

#include <Poco/Dynamic/Struct.h>

#include <initializer_list>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net
{
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// Reads a request the way every request handler of the service reads it: token texts, the
// target's path segments and query parameters, the Content-Type, and a JSON object body with
// bounded size and nesting. Only functions; each handler keeps its own reply texts and status
// codes for what these report.
class RequestReader
{
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using Struct = Poco::Dynamic::Struct<std::string>;

    // Bodies above this many bytes are refused...
    static constexpr std::streamsize maxBodySize = 1 << 20;
    // ... but for the routes that take a measurement's value, which may be the Base64 text of
    // a photo (16 MiB: that of a 12 MB file).
    static constexpr std::streamsize maxValueBodySize = 16 << 20;
    // Objects and arrays nested deeper than this (the outermost object counting as 1) are
    // refused.
    static constexpr int maxJsonDepth = 64;

    // The key=value pairs of a token text such as "a=1;b=2;": pieces are cut at ";", trimmed of
    // ASCII white space and dropped when empty; each piece is cut at its first "=" into a key
    // and a value (so a value keeps any further "="), both trimmed. A piece without "=", or
    // with an empty key or value, is skipped. In the order of the text.
    static Pairs tokenPairs(const std::string& token);
    // The pieces of text cut at every separator, each trimmed of ASCII white space, empty ones
    // dropped; in the order of the text ("a, b,,c" at "," gives a, b and c).
    static std::vector<std::string> trimmedPieces(const std::string& text, char separator);

    // The path of a request target (up to "?" or "#") split at "/", empty segments dropped,
    // each segment percent-decoded. False on a malformed escape; segments are then incomplete.
    static bool pathSegments(const std::string& target, std::vector<std::string>& segments);
    // The query of a request target (after the first "?", up to "#") as name and value pairs
    // in order: cut at "&", each piece at its first "=", "+" read as a blank, percent escapes
    // decoded. A query without text has no pairs; "a&&b" has three. False on a malformed
    // escape; parameters are then incomplete. Never put the query into an error text: it may
    // hold passwords.
    static bool queryParameters(const std::string& target, Pairs& parameters);
    // The target as an audit record names it: its path and, of its query, only the first
    // parameter of each name in read (the parameters a command read), in the order of the
    // query and as sent, the value of one whose name is a credential's
    // (EdcConnector::isCredentialName) replaced by "***". Without such a parameter, the path alone.
    static std::string auditTarget(const std::string& target, const std::vector<std::string>& read);

    // The request's Content-Type text, empty without one.
    static std::string contentType(const Poco::Net::HTTPServerRequest& request);
    // Whether contentType contains one of types (a byte-exact substring test, so parameters
    // such as "; charset=utf-8" pass).
    static bool namesType(const std::string& contentType, std::initializer_list<const char*> types);

    // The rule of a query value that a request needs: value takes the value of the first
    // parameter named key (exactly). True when value is then non-empty, also when no parameter
    // is named key and value already held a non-empty default; otherwise false, with refusal
    // "<key> has no value" (the parameter is empty) or "<key> missing".
    static bool queryValue(const Pairs& parameters, const std::string& key, std::string& value,
                           std::string& refusal);

    enum class BodyResult
    {
        read,             // body holds the object (nothing without Content-Type or body)
        unsupportedType,  // the Content-Type names none of the types; nothing was read
        tooLarge,         // above the limit; the rest is left unread
        tooDeep,          // nested deeper than maxJsonDepth
    };

    // Reads the body of a request as the request handlers do. Without a Content-Type nothing
    // is read and body stays empty; one that names none of types (namesType) is refused
    // unread. Otherwise the body is read as one JSON object (readJsonObject); when it is too
    // large the response is set to close the connection, since the rest of the body is still
    // on it. Throws as readJsonObject does.
    static BodyResult readBody(Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response,
                               std::initializer_list<const char*> types, Struct& body,
                               std::streamsize limit = maxBodySize);
    // Reads a body from in and parses it as one JSON object into body: nested objects become
    // nested structures, arrays vectors. A declared length (negative when unknown) above limit
    // bytes is refused before anything is read, a body that grows beyond it as soon as it
    // does. While it parses, it holds the body about twice: as the parser's values and as
    // body. A body that is no JSON, or JSON but no object, throws a
    // Poco::JSON::JSONException that quotes none of it (a body may hold a password); a failure
    // of the stream itself, such as a body cut short, passes as it came.
    static BodyResult readJsonObject(std::istream& in, std::streamsize declaredLength, Struct& body,
                                     std::streamsize limit = maxBodySize);

    // A request body as an audit record's text: the structure's own text form ("{ "name" : value,
    // ... }"), with every member whose name is a credential's (EdcConnector::isCredentialName) left
    // out at any depth, also inside arrays.
    static std::string auditText(const Struct& body);
};

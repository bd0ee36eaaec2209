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
}

// Reads a request the way every request handler of the service reads it: token texts, the
// target's path segments and query parameters, the Content-Type, and a JSON object body with
// bounded size and nesting. Only functions; each handler keeps its own reply texts and status
// codes for what these report.
class RequestReader
{
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using Struct = Poco::Dynamic::Struct<std::string>;

    // Bodies above this many bytes are refused.
    static constexpr std::streamsize maxBodySize = 1 << 20;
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
    // The target as it may be written to an audit record: the value of every query parameter
    // whose name is a credential's (DataModel::isCredentialName) is replaced by "***".
    static std::string maskedTarget(const std::string& target);

    // The request's Content-Type text, empty without one.
    static std::string contentType(const Poco::Net::HTTPServerRequest& request);
    // Whether contentType contains one of types (a byte-exact substring test, so parameters
    // such as "; charset=utf-8" pass).
    static bool namesType(const std::string& contentType, std::initializer_list<const char*> types);

    enum class BodyResult
    {
        read,      // body holds the object (nothing when the body was empty)
        tooLarge,  // above maxBodySize; the rest is left unread
        tooDeep,   // nested deeper than maxJsonDepth
    };

    // Reads the request body and parses it as one JSON object into body: nested objects become
    // nested structures, arrays vectors. A declared length above maxBodySize is refused before
    // anything is read, a body that grows beyond it as soon as it does; the caller should then
    // close the connection (HTTPServerResponse::setKeepAlive(false)), since the rest of the
    // body is still on it. A body that is no JSON, or JSON but no object, throws a
    // Poco::Exception.
    static BodyResult readJsonObject(Poco::Net::HTTPServerRequest& request, Struct& body);
    // The same on a stream; declaredLength is negative when unknown.
    static BodyResult readJsonObject(std::istream& in, std::streamsize declaredLength,
                                     Struct& body);

    // A request body as an audit record's text: the structure's own text form ("{ "name" : value,
    // ... }"), with every member whose name is a credential's (DataModel::isCredentialName) left
    // out at any depth, also inside arrays.
    static std::string auditText(const Struct& body);
};

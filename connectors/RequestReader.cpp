#include "connectors/RequestReader.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include <algorithm>
#include <array>
#include <istream>

#include "datamodel/CredentialNames.h"

namespace
{
using Struct = RequestReader::Struct;
using Vector = std::vector<Poco::Dynamic::Var>;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes text into decoded; false at a "%" not followed by two hexadecimal digits.
bool percentDecode(const std::string& text, bool plusIsBlank, std::string& decoded)
{
    decoded.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '+' && plusIsBlank)
        {
            decoded += ' ';
        }
        else if (c != '%')
        {
            decoded += c;
        }
        else
        {
            if (i + 2 >= text.size())
                return false;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return true;
}

std::string pathOf(const std::string& target)
{
    return target.substr(0, target.find_first_of("?#"));
}

// The raw query text, empty when there is none.
std::string queryOf(const std::string& target)
{
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos)
        return "";
    const std::size_t fragment = target.find('#', mark);
    return target.substr(mark + 1,
                         fragment == std::string::npos ? std::string::npos : fragment - mark - 1);
}

// Calls piece(text) for every "&"-separated piece of a non-empty query.
template <typename Piece>
void forEachPiece(const std::string& query, Piece piece)
{
    if (query.empty())
        return;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = query.find('&', start);
        piece(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}

// Whether the JSON text opens more than limit objects and arrays inside each other. Strings are
// skipped, so brackets inside them do not count; text that is no JSON is left to the parser.
bool nestsDeeperThan(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            if (++depth > limit)
                return true;
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
    }
    return false;
}

bool isJsonBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Printable ASCII but the quote and the backslash: a JSON string of these bytes means them.
bool isPlainStringByte(char c)
{
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

// Reads a body that is one JSON object of text members only, each name and text of plain
// bytes (no escape, nothing outside printable ASCII) and each name once: the form of every
// patient write, a photo's among them. Each text goes straight into its member of body, so
// that a photo's megabytes are copied once, where POCO's parser holds them three times over
// on the way. False, with body left empty, for anything else, which POCO's parser then reads
// (and refuses or reads as it always did).
bool readPlainTextObject(const std::string& text, Struct& body)
{
    body.clear();
    std::size_t at = 0;
    const auto skipBlanks = [&]
    {
        while (at < text.size() && isJsonBlank(text[at]))
            ++at;
    };
    // A quoted plain text from at; its bounds, at after it.
    const auto quoted = [&](std::size_t& begin, std::size_t& end)
    {
        if (at >= text.size() || text[at] != '"')
            return false;
        begin = ++at;
        while (at < text.size() && isPlainStringByte(text[at]))
            ++at;
        if (at >= text.size() || text[at] != '"')
            return false;
        end = at++;
        return true;
    };
    const auto fail = [&]
    {
        body.clear();
        return false;
    };
    skipBlanks();
    if (at >= text.size() || text[at++] != '{')
        return false;
    skipBlanks();
    bool first = true;
    while (at < text.size() && text[at] != '}')
    {
        if (!first)
        {
            if (text[at++] != ',')
                return fail();
            skipBlanks();
        }
        first = false;
        std::size_t nameBegin = 0, nameEnd = 0, valueBegin = 0, valueEnd = 0;
        if (!quoted(nameBegin, nameEnd))
            return fail();
        skipBlanks();
        if (at >= text.size() || text[at++] != ':')
            return fail();
        skipBlanks();
        if (!quoted(valueBegin, valueEnd))
            return fail();
        skipBlanks();
        const std::string name = text.substr(nameBegin, nameEnd - nameBegin);
        if (body.contains(name))
            return fail();
        Poco::Dynamic::Var& member = body[name];
        member = std::string();
        // The member's own text, filled in place: a Var copies what it is given.
        const_cast<std::string&>(member.extract<std::string>())
            .assign(text, valueBegin, valueEnd - valueBegin);
    }
    if (at >= text.size())
        return fail();
    ++at;  // the closing brace
    skipBlanks();
    return at == text.size() || fail();
}

Poco::Dynamic::Var withoutCredentials(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(Struct))
    {
        Struct kept;
        for (const auto& [name, member] : value.extract<Struct>())
        {
            if (!EdcConnector::isCredentialName(name))
                kept.insert(name, withoutCredentials(member));
        }
        return kept;
    }
    if (value.type() == typeid(Vector))
    {
        Vector kept;
        for (const auto& element : value.extract<Vector>())
            kept.push_back(withoutCredentials(element));
        return kept;
    }
    return value;
}
}  // namespace

RequestReader::Pairs RequestReader::tokenPairs(const std::string& token)
{
    Pairs pairs;
    for (const std::string& piece : trimmedPieces(token, ';'))
    {
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = Poco::trim(piece.substr(0, equals));
        std::string value = Poco::trim(piece.substr(equals + 1));
        if (!key.empty() && !value.empty())
            pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

std::vector<std::string> RequestReader::trimmedPieces(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        std::string piece = Poco::trim(text.substr(start, end - start));
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        start = end + 1;
    }
    return pieces;
}

bool RequestReader::pathSegments(const std::string& target, std::vector<std::string>& segments)
{
    const std::string path = pathOf(target);
    std::size_t start = 0;
    while (start < path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
        {
            std::string segment;
            if (!percentDecode(path.substr(start, end - start), false, segment))
                return false;
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    return true;
}

bool RequestReader::queryParameters(const std::string& target, Pairs& parameters)
{
    bool decoded = true;
    forEachPiece(queryOf(target),
                 [&](const std::string& piece)
                 {
                     if (!decoded)
                         return;
                     const std::size_t equals = piece.find('=');
                     std::string name;
                     std::string value;
                     decoded = percentDecode(piece.substr(0, equals), true, name) &&
                               (equals == std::string::npos ||
                                percentDecode(piece.substr(equals + 1), true, value));
                     if (decoded)
                         parameters.emplace_back(std::move(name), std::move(value));
                 });
    return decoded;
}

std::string RequestReader::auditTarget(const std::string& target,
                                       const std::vector<std::string>& read)
{
    const std::string path = pathOf(target);
    std::vector<std::string> pending = read;
    std::string kept;
    forEachPiece(queryOf(target),
                 [&](const std::string& piece)
                 {
                     const std::size_t equals = piece.find('=');
                     std::string name;
                     if (!percentDecode(piece.substr(0, equals), true, name))
                         return;  // a command reads no parameter whose name does not decode
                     const auto named = std::remove(pending.begin(), pending.end(), name);
                     if (named == pending.end())
                         return;
                     pending.erase(named, pending.end());
                     kept += kept.empty() ? "?" : "&";
                     kept += EdcConnector::isCredentialName(name) && equals != std::string::npos
                                 ? piece.substr(0, equals) + "=***"
                                 : piece;
                 });
    return path + kept;
}

std::string RequestReader::contentType(const Poco::Net::HTTPServerRequest& request)
{
    return request.get("Content-Type", "");
}

bool RequestReader::namesType(const std::string& contentType,
                              std::initializer_list<const char*> types)
{
    for (const char* type : types)
    {
        if (contentType.find(type) != std::string::npos)
            return true;
    }
    return false;
}

bool RequestReader::queryValue(const Pairs& parameters, const std::string& key, std::string& value,
                               std::string& refusal)
{
    const auto named = std::find_if(parameters.begin(), parameters.end(),
                                    [&](const auto& parameter) { return parameter.first == key; });
    if (named != parameters.end())
        value = named->second;
    if (!value.empty())
        return true;
    refusal = key + (named != parameters.end() ? " has no value" : " missing");
    return false;
}

RequestReader::BodyResult RequestReader::readBody(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response,
                                                  std::initializer_list<const char*> types,
                                                  Struct& body, std::streamsize limit)
{
    const std::string type = contentType(request);
    if (type.empty())
        return BodyResult::read;
    if (!namesType(type, types))
        return BodyResult::unsupportedType;
    const std::streamsize declared =
        request.hasContentLength() ? static_cast<std::streamsize>(request.getContentLength64())
                                   : -1;
    const BodyResult result = readJsonObject(request.stream(), declared, body, limit);
    if (result == BodyResult::tooLarge)
        response.setKeepAlive(false);
    return result;
}

RequestReader::BodyResult RequestReader::readJsonObject(std::istream& in,
                                                        std::streamsize declaredLength,
                                                        Struct& body, std::streamsize limit)
{
    if (declaredLength > limit)
        return BodyResult::tooLarge;
    std::string text;
    // A photo's body is megabytes: room for what its head declares, not twice that as a
    // text growing by doubling would take.
    if (declaredLength > 0)
        text.reserve(static_cast<std::size_t>(declaredLength));
    std::array<char, 8192> buffer;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
    {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::streamsize>(text.size()) > limit)
            return BodyResult::tooLarge;
    }
    if (text.empty())
        return BodyResult::read;
    if (nestsDeeperThan(text, maxJsonDepth))
        return BodyResult::tooDeep;
    if (readPlainTextObject(text, body))
        return BodyResult::read;
    Poco::Dynamic::Var parsed;
    try
    {
        Poco::JSON::Parser parser;
        parsed = parser.parse(text);
    }
    catch (const Poco::Exception&)
    {
        // The parser's own text can quote the body.
        throw Poco::JSON::JSONException("the body is no JSON object");
    }
    std::string().swap(text);  // not held beside the parsed values and their copy in body
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr))
        throw Poco::JSON::JSONException("the body is no JSON object");
    body = Poco::JSON::Object::makeStruct(parsed.extract<Poco::JSON::Object::Ptr>());
    return BodyResult::read;
}

std::string RequestReader::auditText(const Struct& body)
{
    return withoutCredentials(body).convert<std::string>();
}

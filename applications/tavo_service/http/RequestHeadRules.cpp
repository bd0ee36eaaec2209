/*
 * Judges a request head that has already been parsed, without keeping any state between calls.
 * check throws on what must be refused, while the other functions only answer questions. After
 * check has passed, the version is HTTP/1.0 or HTTP/1.1, so a test for 1.1 alone is enough to tell
 * the two apart.
 */
#include "http/RequestHeadRules.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <cctype>
#include <cstddef>
#include <string>

// A handler for MessageException catches this type too, unless one for this type stands before it.
POCO_IMPLEMENT_EXCEPTION(UnsupportedVersionException, Poco::Net::MessageException,
                         "HTTP version not supported")

namespace
{
// How many fields of that name the header holds.
std::size_t countOf(const Poco::Net::MessageHeader& header, const std::string& name)
{
    std::size_t count = 0;
    // Stops at the first other name. This works because POCO keeps fields of equal name next to
    // each other, wherever they stood in the request.
    for (auto it = header.find(name); it != header.end() && Poco::icompare(it->first, name) == 0;
         ++it)
        ++count;
    return count;
}

// Whether a Host value names more than one host: a list ("a, b") or words apart.
bool isHostList(const std::string& value)
{
    // Trimmed first, so that only blanks inside the value count: "a " is one host, "a b" is two.
    const std::string host = Poco::trim(value);
    return host.find_first_of(", \t") != std::string::npos;
}

// The length of the scheme and "://" that begin an absolute-form target, 0 when it has none.
std::size_t absolutePrefix(const std::string& target)
{
    const std::size_t colon = target.find("://");
    if (colon == 0 || colon == std::string::npos ||
        !std::isalpha(static_cast<unsigned char>(target[0])))
        return 0;
    for (std::size_t i = 1; i < colon; ++i)
    {
        const auto c = static_cast<unsigned char>(target[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return colon + 3;
}

// Whether one of the comma-separated options of the Connection fields is option.
bool hasConnectionOption(const Poco::Net::MessageHeader& header, const std::string& option)
{
    const std::string name = Poco::Net::HTTPMessage::CONNECTION;
    for (auto it = header.find(name); it != header.end() && Poco::icompare(it->first, name) == 0;
         ++it)
    {
        const Poco::StringTokenizer options(
            it->second, ",",
            Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& given : options)
        {
            if (Poco::icompare(given, option) == 0)
                return true;
        }
    }
    return false;
}
}  // namespace

void RequestHeadRules::check(const Poco::Net::HTTPRequest& request)
{
    const std::string& version = request.getVersion();
    const bool http10 = version == Poco::Net::HTTPMessage::HTTP_1_0;
    if (!http10 && version != Poco::Net::HTTPMessage::HTTP_1_1)
        throw UnsupportedVersionException(version);
    const std::size_t hosts = countOf(request, Poco::Net::HTTPRequest::HOST);
    if (hosts > 1)
        throw Poco::Net::MessageException("more than one Host field");
    if (hosts == 0 && !http10)
        throw Poco::Net::MessageException("HTTP/1.1 request without Host");
    // The count comes first because getHost throws when there is no Host field, which an HTTP/1.0
    // request may leave out.
    if (hosts == 1 && isHostList(request.getHost()))
        throw Poco::Net::MessageException("more than one host in the Host field");
    if (http10 && countOf(request, Poco::Net::HTTPMessage::TRANSFER_ENCODING) > 0)
        throw Poco::Net::MessageException("HTTP/1.0 request with Transfer-Encoding");
}

bool RequestHeadRules::keepsAlive(const Poco::Net::HTTPRequest& request)
{
    // Asked first, so that "close" wins over a "keep-alive" given beside it.
    if (hasConnectionOption(request, Poco::Net::HTTPMessage::CONNECTION_CLOSE))
        return false;
    return request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1 ||
           hasConnectionOption(request, Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
}

std::string RequestHeadRules::originForm(const std::string& target)
{
    const std::size_t prefix = absolutePrefix(target);
    if (prefix == 0)
        return target;
    const std::size_t path = target.find_first_of("/?", prefix);
    if (path == std::string::npos)
        return "/";
    return target[path] == '/' ? target.substr(path) : "/" + target.substr(path);
}

bool RequestHeadRules::expectsContinue(const Poco::Net::HTTPRequest& request)
{
    return request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1 && request.getExpectContinue();
}

/*
 * Collects the parts of one capture-server call in memory and turns them into bytes when the call
 * is sent. The constructor encodes the script path and draws the "uid"; the add and set methods
 * then only store texts, neither escaped nor checked. send builds the target from the path and the
 * parameters, builds the XML document from the other stored parts, escaping as it writes, and
 * hands both to the connection as one block. The log line uses the same query builder with masking
 * on, so it differs from the sent target only in credential values.
 */
#include "edcconnector/VelmoranRequest.h"

#include <Poco/Format.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Random.h>
#include <Poco/URI.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "datamodel/CredentialNames.h"

namespace EdcConnector
{

namespace
{

const std::string kMask = "***";
// The room left before a request's document for its head: a target of a few parameters and
// four header fields.
const std::size_t kHeadRoom = 4096;

// The process-wide generator of "uid" values, seeded from the clock on first use.
Poco::UInt32 nextUid()
{
    static std::mutex mutex;
    static Poco::Random random(256);
    // The lock covers next(), which changes the generator's state: two threads inside it at once
    // could draw the same number.
    std::lock_guard<std::mutex> lock(mutex);
    return random.next();
}

// Looked up once: a request is made per capture-server read, thousands per import, and each
// lookup by name takes the loggers' lock.
Poco::Logger& requestLogger()
{
    static Poco::Logger& logger = Poco::Logger::get("VelmoranRequest");
    return logger;
}

// The script path as a request target writes it, without any query the path came with. A
// thread sends its requests to one or two paths: the last one's encoding is kept.
std::string encodedPath(const std::string& scriptPath)
{
    thread_local std::string lastPath;
    thread_local std::string lastEncoded;
    // Tells an empty script path from the empty start value of lastPath; without it the first
    // request for an empty path would skip Poco::URI.
    thread_local bool known = false;
    if (known && scriptPath == lastPath)
        return lastEncoded;
    // Parsed before the kept pair is touched: a path that Poco::URI rejects throws here and leaves
    // lastPath and lastEncoded matching each other.
    Poco::URI uri(scriptPath);
    uri.setRawQuery("");
    lastEncoded = uri.getPathAndQuery();
    lastPath = scriptPath;
    known = true;
    return lastEncoded;
}

}  // namespace

VelmoranRequest::Field* VelmoranRequest::Record::addField(const std::string& fieldName,
                                                          const std::string& value)
{
    // Each field is a heap object of its own, so the returned pointer stays good when the vector
    // grows.
    fields.push_back(std::make_shared<Field>(Field{fieldName, value}));
    return fields.back().get();
}

VelmoranRequest::VelmoranRequest(const std::string& scriptPath)
    : logger_(requestLogger()), path_(encodedPath(scriptPath))
{
    addParameter("uid", Poco::NumberFormatter::format(nextUid()));
}

void VelmoranRequest::addParameter(const std::string& name, const std::string& value)
{
    // The query is written when the target is asked for, not again for each parameter.
    parameters_.emplace_back(name, value);
}

void VelmoranRequest::addField(const std::string& name)
{
    fields_.push_back(name);
}

void VelmoranRequest::addFilter(const std::string& op, const std::string& field,
                                const std::string& value)
{
    // Filter lists its members as field, value, op, while the arguments come as op, field, value.
    // All three are strings, so a swap in the braces would still compile.
    filters_.push_back(std::make_shared<Filter>(Filter{field, value, op}));
}

void VelmoranRequest::addOption(const std::string& name, const std::string& value)
{
    options_.push_back(std::make_shared<Option>(Option{name, value}));
}

void VelmoranRequest::setParent(const std::string& id, const std::string& type)
{
    parentId_ = id;
    parentType_ = type;
}

VelmoranRequest::Record* VelmoranRequest::addRecord(const std::string& name, const std::string& id,
                                                    const std::string& status)
{
    records_.push_back(std::make_shared<Record>(Record{name, id, status, {}}));
    return records_.back().get();
}

std::string VelmoranRequest::toXml() const
{
    std::string xml;
    appendXml(xml);
    return xml;
}

// Appends behind what the text already holds, which lets send keep its head room in front. The
// parts come in a fixed order: fields, filters, parent, records, options. Attribute values stand
// in single quotes, so a raw apostrophe would end one early; the stored texts are escaped as they
// are written.
void VelmoranRequest::appendXml(std::string& xml) const
{
    // Room for the texts as they are and the markup around them: a value of megabytes (a
    // text measurement's) is then copied once, not into a text doubling as it grows.
    std::size_t room = 256;
    for (const auto& record : records_)
    {
        // One record without name, id and status that holds a field "unit" of 1000 characters
        // brings the room to 256 + 64 + 32 + 4 + 1000 = 1356. Escaping can outgrow this, and the
        // text then grows as usual.
        room += 64 + record->name.size() + record->id.size() + record->status.size();
        for (const auto& field : record->fields)
            room += 32 + field->name.size() + field->value.size();
    }
    xml.reserve(xml.size() + room);
    xml += "<?xml version='1.0' encoding='UTF-8'?><xmlreq>";
    if (!fields_.empty())
    {
        std::string joined;
        for (const auto& name : fields_)
        {
            if (!joined.empty())
                joined += ",";
            // The entries "short-title,protocol-id" and "descrp" give
            // "short-title,protocol-id,descrp".
            joined += escapeXml(name);
        }
        xml += "<fields>" + joined + "</fields>";
    }
    for (const auto& filter : filters_)
    {
        xml += "<filter op='" + escapeXml(filter->op) + "' field='" + escapeXml(filter->field) +
               "'>" + escapeXml(filter->value) + "</filter>";
    }
    // The id decides: without one the type is dropped too.
    if (!parentId_.empty())
        xml += "<parent id='" + escapeXml(parentId_) + "' type='" + escapeXml(parentType_) + "'/>";
    for (const auto& record : records_)
    {
        xml += "<record";
        if (!record->name.empty())
            xml += " name='" + escapeXml(record->name) + "'";
        if (!record->id.empty())
            xml += " id='" + escapeXml(record->id) + "'";
        if (!record->status.empty())
            xml += " status='" + escapeXml(record->status) + "'";
        xml += ">";
        for (const auto& field : record->fields)
        {
            xml += "<field name='";
            // Written straight into the document, since escapeXml would first build a second copy
            // of a value that may be very long.
            appendEscaped(xml, field->name);
            xml += "' >";
            appendEscaped(xml, field->value);
            xml += "</field>";
        }
        xml += "</record>";
    }
    for (const auto& option : options_)
    {
        xml += "<option name='" + escapeXml(option->name) + "'>" + escapeXml(option->value) +
               "</option>";
    }
    xml += "</xmlreq>";
}

std::string VelmoranRequest::target() const
{
    return targetWith(false);
}

std::string VelmoranRequest::maskedTarget() const
{
    return targetWith(true);
}

std::string VelmoranRequest::targetWith(bool masked) const
{
    // The query is never empty: "uid" is always there.
    return path_ + "?" + buildQuery(masked);
}

std::string VelmoranRequest::parameter(const std::string& name) const
{
    for (const auto& [key, value] : parameters_)
    {
        if (key == name)
            return value;
    }
    return "";
}

bool VelmoranRequest::hasOnlyXmlTexts() const
{
    // The checks cover the texts that appendXml writes, so a text added there must be added here
    // too. The parent type is checked even when an empty id keeps the parent out of the document.
    const auto fieldsFit = [](const std::vector<std::shared_ptr<Field>>& fields)
    {
        return std::all_of(fields.begin(), fields.end(),
                           [](const auto& field)
                           { return isXmlText(field->name) && isXmlText(field->value); });
    };
    return std::all_of(fields_.begin(), fields_.end(), isXmlText) &&
           std::all_of(filters_.begin(), filters_.end(),
                       [](const auto& filter) {
                           return isXmlText(filter->op) && isXmlText(filter->field) &&
                                  isXmlText(filter->value);
                       }) &&
           isXmlText(parentId_) && isXmlText(parentType_) &&
           std::all_of(records_.begin(), records_.end(),
                       [&](const auto& record)
                       {
                           return isXmlText(record->name) && isXmlText(record->id) &&
                                  isXmlText(record->status) && fieldsFit(record->fields);
                       }) &&
           std::all_of(options_.begin(), options_.end(),
                       [](const auto& option)
                       { return isXmlText(option->name) && isXmlText(option->value); });
}

bool VelmoranRequest::changesData() const
{
    // A request with mode "r" gives false, and so does one without a mode, unless its name is
    // "changepassword".
    const std::string mode = parameter("mode");
    return mode == "u" || mode == "c" || parameter("name") == "changepassword";
}

void VelmoranRequest::send(VelmoranConnection& connection) const
{
    // The document goes after room left for the head, which is written into that room once
    // the document's length is known: the request's bytes are made once, and a value of
    // megabytes is copied once into them.
    std::string bytes(kHeadRoom, '\0');
    appendXml(bytes);
    // Taken only after the document is complete: appending can move the buffer and would leave
    // this view dangling.
    const std::string_view body = std::string_view(bytes).substr(kHeadRoom);
    if (logger_.debug())
        logger_.debug(Poco::format("%s %s", maskedTarget(), std::string(body)));

    const std::string head = connection.postHead(target(), "text/xml", body.size());
    // A head longer than the room is joined with the document in a new text, at the price of
    // another copy.
    if (head.size() > kHeadRoom)
    {
        connection.send(head + std::string(body));
        return;
    }
    // The head is placed so that it ends where the document starts. A head of 300 bytes starts at
    // 4096 - 300 = 3796, and the unused bytes before it are not sent. The replaced range is as
    // long as the head, so the document does not shift.
    const std::size_t start = kHeadRoom - head.size();
    bytes.replace(start, head.size(), head);
    connection.send(std::string_view(bytes).substr(start));
}

std::string VelmoranRequest::encodeQueryComponent(const std::string& text)
{
    static const std::string kReserved = "?#/=&%<>{}|\\\"^`+";
    static const char* kHex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up would be negative and give a wrong index into
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        // A space becomes "%20", a "+" becomes "%2B" so that it is not read as a space, and the
        // UTF-8 bytes C3 A9 become "%C3%A9".
        if (byte <= 0x20 || byte >= 0x7F || kReserved.find(c) != std::string::npos)
        {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
        else
        {
            encoded += c;
        }
    }
    return encoded;
}

std::string VelmoranRequest::escapeXml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    appendEscaped(escaped, text);
    return escaped;
}

void VelmoranRequest::appendEscaped(std::string& out, const std::string& text)
{
    // A single pass over the source, so the ampersand of an entity just written is not escaped
    // again. out and text must be different strings, because out grows while text is read.
    for (const char c : text)
    {
        switch (c)
        {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

bool VelmoranRequest::isXmlText(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80)
        {
            if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r')
                return false;
            ++at;
            continue;
        }
        // The length of the sequence and the range its second byte must lie in, which rules
        // out overlong forms, surrogates and code points above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte,
        // 0xC0, 0xC1, or 0xF5 and up. The second test refuses a sequence cut off by the end of the
        // text before a byte past it is read.
        if (length == 0 || at + length > text.size())
            return false;
        // Keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask 0x0F,
        // which leaves 2; the loop then makes 0x82 and finally 0x20AC.
        unsigned codePoint = lead & (0xFFu >> (length + 1));
        for (std::size_t i = 1; i < length; ++i)
        {
            const auto next = static_cast<unsigned char>(text[at + i]);
            // Only the second byte has a narrowed range. ED A0 80, a surrogate, fails here because
            // A0 is above 9F.
            const unsigned char min = i == 1 ? low : 0x80;
            const unsigned char max = i == 1 ? high : 0xBF;
            if (next < min || next > max)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (codePoint == 0xFFFE || codePoint == 0xFFFF)
            return false;
        at += length;
    }
    return true;
}

std::string VelmoranRequest::buildQuery(bool masked) const
{
    std::string query;
    for (const auto& [name, value] : parameters_)
    {
        if (!query.empty())
            query += "&";
        // The name is tested as it was stored, before encoding. Only the value is replaced, so a
        // log line still shows which parameters were sent, and in which order.
        query +=
            encodeQueryComponent(name) + "=" +
            (masked && EdcConnector::isCredentialName(name) ? kMask : encodeQueryComponent(value));
    }
    return query;
}

}  // namespace EdcConnector

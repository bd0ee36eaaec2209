#include "edcconnector/ReplyDocument.h"

#include <Poco/NumberParser.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/TextEncoding.h>
#include <expat.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace EdcConnector
{

namespace
{

// Expat's separator between a name's namespace, local part and prefix, as POCO's parser asks.
constexpr XML_Char kNamespaceSeparator = '\t';
constexpr int kBlockSize = 64 * 1024;

// POCO's parser's message for each of expat's errors, so that a malformed reply reads the same.
const char* errorText(XML_Error code)
{
    switch (code)
    {
        case XML_ERROR_NO_MEMORY:
            return "No memory";
        case XML_ERROR_SYNTAX:
            return "Syntax error";
        case XML_ERROR_NO_ELEMENTS:
            return "No element found";
        case XML_ERROR_INVALID_TOKEN:
            return "Invalid token";
        case XML_ERROR_UNCLOSED_TOKEN:
            return "Unclosed token";
        case XML_ERROR_PARTIAL_CHAR:
            return "Partial character";
        case XML_ERROR_TAG_MISMATCH:
            return "Tag mismatch";
        case XML_ERROR_DUPLICATE_ATTRIBUTE:
            return "Duplicate attribute";
        case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
            return "Junk after document element";
        case XML_ERROR_PARAM_ENTITY_REF:
            return "Illegal parameter entity reference";
        case XML_ERROR_UNDEFINED_ENTITY:
            return "Undefined entity";
        case XML_ERROR_RECURSIVE_ENTITY_REF:
            return "Recursive entity reference";
        case XML_ERROR_ASYNC_ENTITY:
            return "Asynchronous entity";
        case XML_ERROR_BAD_CHAR_REF:
            return "Reference to invalid character number";
        case XML_ERROR_BINARY_ENTITY_REF:
            return "Reference to binary entity";
        case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
            return "Reference to external entity in attribute";
        case XML_ERROR_MISPLACED_XML_PI:
            return "XML processing instruction not at start of external entity";
        case XML_ERROR_UNKNOWN_ENCODING:
            return "Unknown encoding";
        case XML_ERROR_INCORRECT_ENCODING:
            return "Encoding specified in XML declaration is incorrect";
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return "Unclosed CDATA section";
        case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
            return "Error in processing external entity reference";
        case XML_ERROR_NOT_STANDALONE:
            return "Document is not standalone";
        case XML_ERROR_UNEXPECTED_STATE:
            return "Unexpected parser state - please send a bug report";
        case XML_ERROR_ENTITY_DECLARED_IN_PE:
            return "Entity declared in parameter entity";
        case XML_ERROR_FEATURE_REQUIRES_XML_DTD:
            return "Requested feature requires XML_DTD support in Expat";
        case XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING:
            return "Cannot change setting once parsing has begun";
        case XML_ERROR_UNBOUND_PREFIX:
            return "Unbound prefix";
        case XML_ERROR_UNDECLARING_PREFIX:
            return "Must not undeclare prefix";
        case XML_ERROR_INCOMPLETE_PE:
            return "Incomplete markup in parameter entity";
        case XML_ERROR_XML_DECL:
            return "XML declaration not well-formed";
        case XML_ERROR_TEXT_DECL:
            return "Text declaration not well-formed";
        case XML_ERROR_PUBLICID:
            return "Illegal character(s) in public identifier";
        case XML_ERROR_SUSPENDED:
            return "Parser suspended";
        case XML_ERROR_NOT_SUSPENDED:
            return "Parser not suspended";
        case XML_ERROR_ABORTED:
            return "Parsing aborted";
        case XML_ERROR_FINISHED:
            return "Parsing finished";
        case XML_ERROR_SUSPEND_PE:
            return "Cannot suspend in external parameter entity";
        case XML_ERROR_RESERVED_PREFIX_XML:
            return "Reserved prefix 'xml' must not be undeclared or bound to another namespace "
                   "name";
        case XML_ERROR_RESERVED_PREFIX_XMLNS:
            return "Reserved prefix 'xmlns' must not be declared or undeclared";
        case XML_ERROR_RESERVED_NAMESPACE_URI:
            return "Prefix must not be bound to one of the reserved namespace names";
        case XML_ERROR_INVALID_ARGUMENT:
            return "Invalid argument";
        case XML_ERROR_NO_BUFFER:
            return "Internal error: a successful prior call to function XML_GetBuffer is required";
        case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
            return "Limit on input amplification factor (from DTD and entities) breached";
        default:
            return "Unknown Expat error code";
    }
}

int XMLCALL convertCharacter(void* encoding, const char* bytes)
{
    return static_cast<Poco::TextEncoding*>(encoding)->convert(
        reinterpret_cast<const unsigned char*>(bytes));
}

// Encodings expat does not know itself are read through POCO's registry of text encodings
// (Windows-1252, ISO-8859-15, ...), as POCO's parser does.
int XMLCALL findEncoding(void*, const XML_Char* name, XML_Encoding* info)
{
    Poco::TextEncoding::Ptr encoding = Poco::TextEncoding::find(name);
    if (!encoding)
        return XML_STATUS_ERROR;
    const Poco::TextEncoding::CharacterMap& map = encoding->characterMap();
    for (int i = 0; i < 256; ++i)
        info->map[i] = map[i];
    // The registry keeps the encoding for the process's life.
    info->data = encoding.get();
    info->convert = convertCharacter;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// Parsers kept between replies, reset for the next: a fresh parser and its input buffer of
// kBlockSize cost about as much as parsing a reply of a few KB, and an import reads thousands.
// At most kKeptParsers wait, whichever thread used them last, so that idle workers hold no
// buffers of their own.
class ParserPool
{
public:
    ParserPool() = default;
    ParserPool(const ParserPool&) = delete;
    ParserPool& operator=(const ParserPool&) = delete;
    ~ParserPool()
    {
        for (XML_Parser parser : idle_)
            XML_ParserFree(parser);
    }

    // A parser in its initial state (namespaces as kNamespaceSeparator sets them up), without
    // handlers or user data; null when none could be made.
    XML_Parser take()
    {
        XML_Parser parser = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty())
            {
                parser = idle_.back();
                idle_.pop_back();
            }
        }
        if (parser && XML_ParserReset(parser, nullptr))
            return parser;
        if (parser)
            XML_ParserFree(parser);
        return XML_ParserCreateNS(nullptr, kNamespaceSeparator);
    }

    // Takes parser back, or frees it when enough wait already.
    void giveBack(XML_Parser parser)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.size() < kKeptParsers)
            {
                idle_.push_back(parser);
                return;
            }
        }
        XML_ParserFree(parser);
    }

private:
    static constexpr std::size_t kKeptParsers = 4;

    std::mutex mutex_;
    std::vector<XML_Parser> idle_;
};

ParserPool& parserPool()
{
    static ParserPool pool;
    return pool;
}

}  // namespace

// Builds a document from expat's events the way POCO's DOM builder builds its tree.
class ReplyDocument::Builder
{
public:
    explicit Builder(ReplyDocument& document) : document_(document), parser_(parserPool().take())
    {
        if (!parser_)
            throw Poco::XML::XMLException("Cannot create Expat parser");
        XML_SetUserData(parser_, this);
        XML_SetReturnNSTriplet(parser_, 1);
        XML_SetElementHandler(parser_, onStart, onEnd);
        XML_SetCharacterDataHandler(parser_, onCharacters);
        XML_SetCdataSectionHandler(parser_, onCdataStart, onCdataEnd);
        XML_SetCommentHandler(parser_, onComment);
        XML_SetProcessingInstructionHandler(parser_, onInstruction);
        XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
        // External entities are never fetched: a reference to one fails the parse.
        XML_SetExternalEntityRefHandler(parser_, onExternalEntity);
        XML_SetUnknownEncodingHandler(parser_, findEncoding, nullptr);
    }
    // A parser that finished its document goes back to the pool; one that failed, or was left
    // by an exception from a handler, is freed.
    ~Builder()
    {
        if (finished_)
            parserPool().giveBack(parser_);
        else
            XML_ParserFree(parser_);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    void parse(std::istream& body)
    {
        document_.entries_.push_back(Entry{Kind::document, {}, {}});
        open_.push_back(0);
        for (;;)
        {
            void* buffer = XML_GetBuffer(parser_, kBlockSize);
            if (!buffer)
                fail();
            body.read(static_cast<char*>(buffer), kBlockSize);
            const auto size = static_cast<int>(body.gcount());
            if (size == 0)
                break;
            if (document_.entries_.size() == 1)
                reserveFor(static_cast<std::size_t>(size));
            if (XML_ParseBuffer(parser_, size, 0) != XML_STATUS_OK)
                fail();
            if (!body.good())
                break;
        }
        if (XML_Parse(parser_, nullptr, 0, 1) != XML_STATUS_OK)
            fail();
        finished_ = true;
    }

    void parse(std::string_view body)
    {
        document_.entries_.push_back(Entry{Kind::document, {}, {}});
        open_.push_back(0);
        // The texts are no longer than the body; of nodes, the hint of a few blocks: a reply of
        // megabytes (a text value echoed) is mostly one text, not a node per 16 bytes.
        reserveFor(std::min<std::size_t>(body.size(), 4 * kBlockSize));
        document_.text_.reserve(body.size());
        while (!body.empty())
        {
            const std::size_t size = std::min<std::size_t>(body.size(), kBlockSize);
            if (XML_Parse(parser_, body.data(), static_cast<int>(size), 0) != XML_STATUS_OK)
                fail();
            body.remove_prefix(size);
        }
        if (XML_Parse(parser_, nullptr, 0, 1) != XML_STATUS_OK)
            fail();
        finished_ = true;
    }

private:
    static Builder& of(void* data) { return *static_cast<Builder*>(data); }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        Builder& self = of(data);
        const std::uint32_t element = self.append(Kind::element, self.qualifiedName(name), {});
        std::uint32_t previous = kNone;
        for (const XML_Char** attribute = attributes; *attribute; attribute += 2)
        {
            const std::uint32_t index = self.add(Kind::attribute, self.qualifiedName(attribute[0]),
                                                 self.store(attribute[1]));
            if (previous == kNone)
                self.entry(element).firstAttribute = index;
            else
                self.entry(previous).nextSibling = index;
            previous = index;
        }
        self.open_.push_back(element);
    }

    static void XMLCALL onEnd(void* data, const XML_Char*) { of(data).open_.pop_back(); }

    // Character data joins the text (or, inside a CDATA section, the CDATA) just before it.
    static void XMLCALL onCharacters(void* data, const XML_Char* characters, int size)
    {
        Builder& self = of(data);
        const Kind kind = self.inCdata_ ? Kind::cdata : Kind::text;
        const std::string_view text(characters, static_cast<std::size_t>(size));
        const std::uint32_t last = self.entry(self.open_.back()).lastChild;
        if (last != kNone && self.entry(last).kind == kind)
        {
            // Nothing is stored after the last child's value while it is the last child.
            self.document_.text_.append(text);
            self.entry(last).value.size += static_cast<std::uint32_t>(size);
            return;
        }
        self.append(kind, {}, self.store(text));
    }

    static void XMLCALL onCdataStart(void* data) { of(data).inCdata_ = true; }
    static void XMLCALL onCdataEnd(void* data) { of(data).inCdata_ = false; }

    static void XMLCALL onComment(void* data, const XML_Char* text)
    {
        Builder& self = of(data);
        self.append(Kind::comment, {}, self.store(text));
    }

    static void XMLCALL onInstruction(void* data, const XML_Char* target, const XML_Char* text)
    {
        Builder& self = of(data);
        const Span name = self.store(target);
        self.append(Kind::processingInstruction, name, self.store(text));
    }

    static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int isParameter)
    {
        Builder& self = of(data);
        const Span stored = self.store(std::string(isParameter ? "%" : "") + name);
        self.append(Kind::entityReference, stored, {});
    }

    static int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*,
                                        const XML_Char*, const XML_Char*)
    {
        return XML_STATUS_ERROR;
    }

    [[noreturn]] void fail() const
    {
        throw Poco::XML::SAXParseException(errorText(XML_GetErrorCode(parser_)), "", "",
                                           static_cast<int>(XML_GetCurrentLineNumber(parser_)),
                                           static_cast<int>(XML_GetCurrentColumnNumber(parser_)));
    }

    // Room for what a body beginning with a block of that size usually holds, so that the
    // tree is not copied as it grows: the texts are no longer than the body, and a reply's
    // records have about one node (element, attribute or text) per 16 bytes. Only a hint: a
    // document grows past it as it needs.
    void reserveFor(std::size_t blockSize)
    {
        document_.text_.reserve(blockSize);
        document_.entries_.reserve(blockSize / 16 + 1);
    }

    Entry& entry(std::uint32_t index) { return document_.entries_[index]; }

    Span store(std::string_view text)
    {
        const Span span{static_cast<std::uint32_t>(document_.text_.size()),
                        static_cast<std::uint32_t>(text.size())};
        document_.text_.append(text);
        return span;
    }

    // Expat gives "uri\tlocal\tprefix", "uri\tlocal" or "local"; the DOM names the node
    // "prefix:local" or "local".
    Span qualifiedName(std::string_view name)
    {
        const std::size_t first = name.find(kNamespaceSeparator);
        if (first == std::string_view::npos)
            return store(name);
        std::string_view local = name.substr(first + 1);
        const std::size_t second = local.find(kNamespaceSeparator);
        if (second == std::string_view::npos)
            return store(local);
        const Span span = store(local.substr(second + 1));
        store(":");
        store(local.substr(0, second));
        return {span.begin, static_cast<std::uint32_t>(document_.text_.size()) - span.begin};
    }

    // A node outside the tree's child links (an attribute).
    std::uint32_t add(Kind kind, Span name, Span value)
    {
        const auto index = static_cast<std::uint32_t>(document_.entries_.size());
        document_.entries_.push_back(Entry{kind, name, value});
        return index;
    }

    // A node appended as the last child of the open element.
    std::uint32_t append(Kind kind, Span name, Span value)
    {
        const std::uint32_t index = add(kind, name, value);
        Entry& parent = entry(open_.back());
        if (parent.lastChild == kNone)
            parent.firstChild = index;
        else
            entry(parent.lastChild).nextSibling = index;
        parent.lastChild = index;
        return index;
    }

    ReplyDocument& document_;
    XML_Parser parser_;
    std::vector<std::uint32_t> open_;
    bool inCdata_ = false;
    bool finished_ = false;
};

ReplyDocument::ReplyDocument(std::istream& body)
{
    Builder builder(*this);
    builder.parse(body);
}

ReplyDocument::ReplyDocument(std::string_view body)
{
    Builder builder(*this);
    builder.parse(body);
}

namespace
{

void appendText(ReplyDocument::Node node, std::string& text)
{
    for (ReplyDocument::Node child = node.firstChild(); child; child = child.nextSibling())
    {
        switch (child.kind())
        {
            case ReplyDocument::Kind::element:
                appendText(child, text);
                break;
            case ReplyDocument::Kind::text:
            case ReplyDocument::Kind::cdata:
                text.append(child.value());
                break;
            default:
                break;
        }
    }
}

}  // namespace

std::string ReplyDocument::Node::innerText() const
{
    switch (kind())
    {
        case Kind::element:
        {
            // Most elements of a reply hold one text or nothing: those need no walk.
            const Node child = firstChild();
            if (!child)
                return "";
            if (!child.nextSibling() && (child.kind() == Kind::text || child.kind() == Kind::cdata))
                return std::string(child.value());
            std::string text;
            appendText(*this, text);
            return text;
        }
        case Kind::attribute:
        case Kind::text:
        case Kind::cdata:
            return std::string(value());
        default:
            return "";
    }
}

namespace
{

using Node = ReplyDocument::Node;
using Kind = ReplyDocument::Kind;
using Iterator = std::string::const_iterator;

// The first element among node and its following siblings of that name ("*": any).
Node findElement(const std::string& name, Node node)
{
    for (; node; node = node.nextSibling())
    {
        if (node.kind() == Kind::element && (name == "*" || node.name() == name))
            return node;
    }
    return {};
}

// The index-th of node's following siblings that share its name, of whatever kind; node itself
// for an index of 0 or less.
Node findElementAt(int index, Node node)
{
    const Node reference = node;
    if (index <= 0)
        return node;
    for (node = node.nextSibling(); node; node = node.nextSibling())
    {
        if (node.name() == reference.name() && --index == 0)
            return node;
    }
    return {};
}

// Node if it is an element with that attribute value, else the first following sibling of
// its name that is.
Node findElementWith(const std::string& name, const std::string& value, Node node)
{
    if (node.kind() == Kind::element && node.hasAttributeValue(name, value))
        return node;
    const Node reference = node;
    for (node = node.nextSibling(); node; node = node.nextSibling())
    {
        if (node.name() == reference.name() && node.kind() == Kind::element &&
            node.hasAttributeValue(name, value))
            return node;
    }
    return {};
}

std::string scanUntil(Iterator& it, Iterator end, std::string_view stops)
{
    const Iterator begin = it;
    while (it != end && stops.find(*it) == std::string_view::npos)
        ++it;
    return std::string(begin, it);
}

void skip(Iterator& it, Iterator end, char c)
{
    if (it != end && *it == c)
        ++it;
}

Node findNode(Iterator& it, Iterator end, Node node);

// "[@name]", "[@name=value]", "[@name='value']" or "[index]", it just past the '['.
Node findByPredicate(Iterator& it, Iterator end, Node node)
{
    if (it == end || *it != '@')
    {
        const std::string index = scanUntil(it, end, "]");
        if (it != end)
            ++it;
        // Read as the DOM reads it: a text that is no integer raises Poco::SyntaxException.
        return findNode(it, end, findElementAt(Poco::NumberParser::parse(index), node));
    }
    ++it;
    const std::string name = scanUntil(it, end, "]=");
    if (it == end || *it != '=')
    {
        if (it != end)
            ++it;
        return node.attribute(name);
    }
    ++it;
    std::string value;
    if (it != end && *it == '\'')
    {
        ++it;
        value = scanUntil(it, end, "'");
        if (it != end)
            ++it;
    }
    else
    {
        value = scanUntil(it, end, "]");
    }
    if (it != end)
        ++it;
    return findNode(it, end, findElementWith(name, value, node));
}

// A child step: the rest of the path from each child of that name in turn until one finds it.
Node findByChild(Iterator& it, Iterator end, Node node)
{
    while (it != end && *it == '/')
        ++it;
    const std::string name = scanUntil(it, end, "/[");
    const Iterator rest = it;
    Node found;
    for (Node child = findElement(name, node.firstChild()); !found && child;)
    {
        found = findNode(it, end, child);
        if (!found)
            child = findElement(name, child.nextSibling());
        it = rest;
    }
    return found;
}

Node findNode(Iterator& it, Iterator end, Node node)
{
    if (!node || it == end)
        return node;
    if (*it == '[')
    {
        ++it;
        return findByPredicate(it, end, node);
    }
    return findByChild(it, end, node);
}

void collectElements(Node node, const std::string& name, std::vector<Node>& found)
{
    for (Node child = node.firstChild(); child; child = child.nextSibling())
    {
        if (child.kind() != Kind::element)
            continue;
        if (name == "*" || child.name() == name)
            found.push_back(child);
        collectElements(child, name, found);
    }
}

// "//name...": the rest of the path from each descendant element of that name in document
// order until one finds it; it just past the "//".
Node findByDescendant(Iterator& it, Iterator end, Node node)
{
    std::string name = scanUntil(it, end, "/@[");
    skip(it, end, '/');
    if (name.empty())
        name = "*";
    std::vector<Node> descendants;
    collectElements(node, name, descendants);
    for (const Node descendant : descendants)
    {
        Iterator begin = it;
        if (const Node found = findNode(begin, end, descendant))
            return found;
    }
    return {};
}

}  // namespace

ReplyDocument::Node ReplyDocument::Node::findPath(const std::string& path) const
{
    if (kind() != Kind::element && kind() != Kind::document)
        return {};
    Iterator it = path.begin();
    if (it != path.end() && *it == '/')
    {
        ++it;
        if (it != path.end() && *it == '/')
            return findByDescendant(++it, path.end(), *this);
    }
    return findNode(it, path.end(), *this);
}

}  // namespace EdcConnector

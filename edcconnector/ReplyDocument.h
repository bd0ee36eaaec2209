#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace EdcConnector
{

// A capture-server reply body parsed into a compact read-only tree: the nodes in one vector in
// document order, linked by indices, and their names and values in one text buffer. It keeps what
// POCO's DOM parser keeps by default (elements with their attributes, text with adjacent
// character data merged, CDATA sections, comments, processing instructions, references to
// entities the parser skipped), names the nodes as the DOM does ("prefix:local" qualified names,
// "#text", "#cdata-section", "#comment", a processing instruction's target) and finds nodes by
// path the way the DOM's getNodeByPath does, so that a reply reads exactly as it did through it.
class ReplyDocument
{
public:
    enum class Kind : std::uint8_t
    {
        document,
        element,
        attribute,
        text,
        cdata,
        comment,
        processingInstruction,
        entityReference
    };

    // A handle to a node of a document, or to none. Valid while its document lives.
    class Node
    {
    public:
        Node() = default;

        explicit operator bool() const { return document_ != nullptr; }
        bool operator==(const Node& other) const
        {
            return document_ == other.document_ && index_ == other.index_;
        }
        bool operator!=(const Node& other) const { return !(*this == other); }

        // The accessors below are defined inline after the class: path lookups and field
        // reads call them for every node they pass.
        Kind kind() const;
        // The DOM's node name: an element's or attribute's qualified name, "#text", ...
        std::string_view name() const;
        // The data of a text, CDATA, comment or processing instruction, an attribute's value.
        std::string_view value() const;
        // The DOM's inner text: an element's is the concatenation of the texts and CDATA of its
        // descendants; a text's, CDATA's or attribute's is its value; any other node's is empty.
        std::string innerText() const;
        // Children in document order, whatever their kind; attributes have none.
        Node firstChild() const;
        Node nextSibling() const;
        // The element's first attribute, whose nextSibling is the next (none for non-elements).
        Node firstAttribute() const;
        // The element's attribute of that qualified name, or none (also for non-elements).
        Node attribute(std::string_view name) const;
        // Whether the element has that attribute with that value.
        bool hasAttributeValue(std::string_view name, std::string_view value) const;
        // What the DOM's getNodeByPath finds from this node: steps of child element names ("*"
        // for any) separated by '/', a leading "//" searching all descendants, and per step
        // "[@attr]" (that attribute), "[@attr=value]" or "[@attr='value']" (the first sibling of
        // the step's name with that value) or "[index]" (the index-th sibling of that name),
        // backtracking over same-named siblings. Only elements and documents find anything.
        // An index that is no integer raises Poco::SyntaxException, as in the DOM.
        Node findPath(const std::string& path) const;
        // Where the node is in its document: 0 for the document, then in document order.
        std::uint32_t position() const { return index_; }

    private:
        friend class ReplyDocument;
        Node(const ReplyDocument* document, std::uint32_t index)
            : document_(document), index_(index)
        {
        }

        const ReplyDocument* document_ = nullptr;
        std::uint32_t index_ = 0;
    };

    // Parses the body, read from the stream in blocks. A malformed body raises
    // Poco::XML::SAXParseException with the message POCO's parser gives for it.
    explicit ReplyDocument(std::istream& body);
    // Parses a body held in memory, in the same blocks.
    explicit ReplyDocument(std::string_view body);
    ReplyDocument(const ReplyDocument&) = delete;
    ReplyDocument& operator=(const ReplyDocument&) = delete;

    Node document() const { return Node(this, 0); }

private:
    static constexpr std::uint32_t kNone = 0xffffffffu;

    struct Span
    {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
    };

    struct Entry
    {
        Kind kind;
        Span name;
        Span value;
        std::uint32_t firstChild = kNone;
        std::uint32_t lastChild = kNone;
        std::uint32_t nextSibling = kNone;
        // Elements: their first attribute, whose nextSibling links the others.
        std::uint32_t firstAttribute = kNone;
    };

    class Builder;
    friend class Builder;

    std::string_view view(Span span) const { return {text_.data() + span.begin, span.size}; }
    Node node(std::uint32_t index) const { return index == kNone ? Node() : Node(this, index); }

    std::vector<Entry> entries_;
    std::string text_;
};

inline ReplyDocument::Kind ReplyDocument::Node::kind() const
{
    return document_->entries_[index_].kind;
}

inline std::string_view ReplyDocument::Node::name() const
{
    switch (kind())
    {
        case Kind::document:
            return "#document";
        case Kind::text:
            return "#text";
        case Kind::cdata:
            return "#cdata-section";
        case Kind::comment:
            return "#comment";
        default:
            return document_->view(document_->entries_[index_].name);
    }
}

inline std::string_view ReplyDocument::Node::value() const
{
    return document_->view(document_->entries_[index_].value);
}

inline ReplyDocument::Node ReplyDocument::Node::firstChild() const
{
    return document_->node(document_->entries_[index_].firstChild);
}

inline ReplyDocument::Node ReplyDocument::Node::nextSibling() const
{
    return document_->node(document_->entries_[index_].nextSibling);
}

inline ReplyDocument::Node ReplyDocument::Node::firstAttribute() const
{
    return document_->node(document_->entries_[index_].firstAttribute);
}

inline ReplyDocument::Node ReplyDocument::Node::attribute(std::string_view name) const
{
    for (Node attribute = firstAttribute(); attribute; attribute = attribute.nextSibling())
    {
        if (attribute.name() == name)
            return attribute;
    }
    return {};
}

inline bool ReplyDocument::Node::hasAttributeValue(std::string_view name,
                                                   std::string_view value) const
{
    const Node found = attribute(name);
    return found && found.value() == value;
}

}  // namespace EdcConnector

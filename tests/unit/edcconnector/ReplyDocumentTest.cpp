/*
 * Compares ReplyDocument with POCO's DOM parser on the same XML: the nodes they keep, the node a
 * path finds and the errors they raise for malformed bodies. Both trees are flattened into lists
 * in one order, and a node becomes a line of text that begins with its position, so trees and
 * single lookups compare as strings. The DOM side is the reference, which is why the documents and
 * paths carry no expected results; only the malformed bodies list their messages. The DOM nodes in
 * a list are borrowed, so their document has to outlive it.
 */
#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/Exception.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXException.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "edcconnector/ReplyDocument.h"

using EdcConnector::ReplyDocument;

// Every case here is read twice, by the reply document and by POCO's DOM parser, which is what
// the replies were read with before: the two must agree node for node.
namespace
{

// The parser hands over a document that the caller must release, and the AutoPtr takes over that
// reference without adding one. Stream, source and parser can end here, as the finished tree does
// not need them.
Poco::AutoPtr<Poco::XML::Document> domOf(const std::string& xml)
{
    std::istringstream body(xml);
    Poco::XML::InputSource source(body);
    Poco::XML::DOMParser parser;
    return parser.parse(&source);
}

// The DOM's nodes in the reply document's order: each node, an element's attributes, then its
// children. The DOM's document type node has no counterpart.
void listDom(Poco::XML::Node* node, std::vector<Poco::XML::Node*>& nodes)
{
    // Left out before it is pushed, so it uses up no position, and the nodes behind a DOCTYPE keep
    // the same numbers in both lists.
    if (node->nodeType() == Poco::XML::Node::DOCUMENT_TYPE_NODE)
        return;
    nodes.push_back(node);
    // The result is null for nodes other than elements. For an element it is a new map, which the
    // AutoPtr releases; the attribute nodes belong to the element, so the pointers stored below
    // stay valid after the map is gone.
    if (Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = node->attributes())
    {
        for (unsigned long i = 0; i < attributes->length(); ++i)
            nodes.push_back(attributes->item(i));
    }
    for (Poco::XML::Node* child = node->firstChild(); child; child = child->nextSibling())
        listDom(child, nodes);
}

// Translates to the DOM's node type number, so that both sides print the same kind. There is no
// default case, which lets a compiler warn when a new kind is not handled.
int domKind(ReplyDocument::Kind kind)
{
    switch (kind)
    {
        case ReplyDocument::Kind::document:
            return Poco::XML::Node::DOCUMENT_NODE;
        case ReplyDocument::Kind::element:
            return Poco::XML::Node::ELEMENT_NODE;
        case ReplyDocument::Kind::attribute:
            return Poco::XML::Node::ATTRIBUTE_NODE;
        case ReplyDocument::Kind::text:
            return Poco::XML::Node::TEXT_NODE;
        case ReplyDocument::Kind::cdata:
            return Poco::XML::Node::CDATA_SECTION_NODE;
        case ReplyDocument::Kind::comment:
            return Poco::XML::Node::COMMENT_NODE;
        case ReplyDocument::Kind::processingInstruction:
            return Poco::XML::Node::PROCESSING_INSTRUCTION_NODE;
        case ReplyDocument::Kind::entityReference:
            return Poco::XML::Node::ENTITY_REFERENCE_NODE;
    }
    // Reached only by a value outside the cases above. No DOM node type is negative, so such a
    // node cannot match a DOM line.
    return -1;
}

// The common form of both sides: position, kind, name, value and inner text. For <xmldata
// status="SUCCESS"/> the document is at position 0, so the element gives "1 1 [xmldata] [] []" and
// its attribute follows at position 2.
std::string describe(std::size_t position, int kind, const std::string& name,
                     const std::string& value, const std::string& text)
{
    return std::to_string(position) + " " + std::to_string(kind) + " [" + name + "] [" + value +
           "] [" + text + "]";
}

// A DOM node has no position of its own, so its index in the list made by listDom is used. That
// list must therefore start at the document, also when the node was found from somewhere deeper.
std::string describe(const std::vector<Poco::XML::Node*>& nodes, Poco::XML::Node* node)
{
    if (!node)
        return "none";
    std::size_t position = 0;
    // A node that is not in the list gets nodes.size(), one past the last valid position, instead
    // of being reported. The search is linear, so describing a whole tree takes quadratic time in
    // its node count.
    while (position < nodes.size() && nodes[position] != node)
        ++position;
    return describe(position, node->nodeType(), node->nodeName(), node->nodeValue(),
                    node->innerText());
}

// The counterpart for the reply document, whose nodes know their position. Both overloads give
// "none" for a missing node, so two failed lookups compare as equal.
std::string describe(ReplyDocument::Node node)
{
    if (!node)
        return "none";
    // These three kinds have an empty value in the DOM, so the value is left empty for them here
    // and value() is not called.
    const bool hasValue = node.kind() != ReplyDocument::Kind::element &&
                          node.kind() != ReplyDocument::Kind::document &&
                          node.kind() != ReplyDocument::Kind::entityReference;
    return describe(node.position(), domKind(node.kind()), std::string(node.name()),
                    hasValue ? std::string(node.value()) : "", node.innerText());
}

// Walks in the same order as listDom: the node, its attributes, then its children with their
// subtrees. A change of order in one of the two functions must be made in the other too, or the
// lines no longer pair up.
void listReply(ReplyDocument::Node node, std::vector<ReplyDocument::Node>& nodes)
{
    nodes.push_back(node);
    // Attributes form a sibling chain of their own, apart from the children, so they need this
    // separate loop and are not descended into.
    for (ReplyDocument::Node attribute = node.firstAttribute(); attribute;
         attribute = attribute.nextSibling())
        nodes.push_back(attribute);
    for (ReplyDocument::Node child = node.firstChild(); child; child = child.nextSibling())
        listReply(child, nodes);
}

// The nodes are turned into strings while the document still exists, and only the strings leave
// the function.
std::vector<std::string> treeOfReply(const std::string& xml)
{
    std::istringstream body(xml);
    ReplyDocument document(body);
    std::vector<ReplyDocument::Node> nodes;
    listReply(document.document(), nodes);
    std::vector<std::string> tree;
    for (ReplyDocument::Node node : nodes)
        tree.push_back(describe(node));
    return tree;
}

// Equal results here and from treeOfReply mean the same nodes in the same order, with equal kinds,
// names, values and inner texts.
std::vector<std::string> treeOfDom(const std::string& xml)
{
    Poco::AutoPtr<Poco::XML::Document> document = domOf(xml);
    std::vector<Poco::XML::Node*> nodes;
    listDom(document, nodes);
    std::vector<std::string> tree;
    for (Poco::XML::Node* node : nodes)
        tree.push_back(describe(nodes, node));
    return tree;
}

// Record 1 surrounds the field named "a" with near misses: fields without a name or with an empty
// one, a prefixed tag, an instruction called field, another element with that name and a field
// nested in a group. Of its two direct fields "a", the one with id 7 comes first. The fields "z"
// and "t" exist only in records 2 and 3, so they show whether a lookup goes on past the first
// record.
const std::string kRecords =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- reply -->\n"
    "<xmldata status=\"SUCCESS\" xmlns:x=\"urn:x\">\n"
    " <message type=\"info\" id=\"I\">fine</message>\n"
    " <recordset name=\"s\">\n"
    "  <record name=\"r\" id=\"1\">between<field>unnamed</field><field name=\"\">empty</field>"
    "<x:field name=\"a\">prefixed tag</x:field><?field instruction?><other name=\"a\">other</other>"
    "<group><field name=\"a\">nested</field></group><field name=\"b\">first b</field>"
    "<field name=\"a/b\">slash</field><field name=\"a]b\">bracket</field>"
    "<field name=\"a[b\">open</field><field name=\"it's\">quoted</field>"
    "<field name=\"'q'\">quotes</field><field name=\"a\" id=\"7\">first a<!-- c --></field>"
    "<field name=\"a\">second a</field><field x:name=\"c\">prefixed name</field>"
    "<field name=\"A\"><![CDATA[upper]]> case</field><record name=\"a\">record a</record>"
    "<record name=\"a\"><field name=\"a\">nested record</field></record></record>\n"
    "  <record name=\"r\" id=\"2\"><field name=\"z\">only in 2</field>"
    "<field name=\"a\">a of 2</field></record>\n"
    " </recordset>\n"
    " <recordset name=\"t\"><record name=\"r\" id=\"3\"><field name=\"t\">T</field></record>"
    "</recordset>\n"
    " <message type=\"error\" id=\"E\">bad</message>\n"
    "</xmldata>\n<?xmldata after?><!-- end -->";

// Used by the tree test and by the lookup test, so a document added here goes through both,
// including every path in kPaths.
const std::vector<std::string> kDocuments = {
    kRecords,
    "<xmldata status=\"FAILURE\"><message type=\"info\">i</message><message type=\"error\">"
    "e</message></xmldata>",
    "<xmldata status=\"SUCCESS\"/>",
    "<other status=\"SUCCESS\"><xmldata/></other>",
    "<xmldata status='SUCCESS'><recordset name='s'><record/></recordset></xmldata><?xmldata x?>",
    // Elements whose one child is of each kind, and texts made of several pieces.
    "<xmldata><a><![CDATA[only cdata]]></a><b><!--only comment--></b><c><?pi only?></c>"
    "<d><e>nested only</e></d><f></f><g>&amp;</g><h>a&lt;b&#65;\nc</h><i><![CDATA[x]]>y</i>"
    "<j>t<![CDATA[]]></j></xmldata>",
};

// Each path is tried from the document and, where there is one, from its first record. Paths with
// a missing bracket, odd quotes or an index such as 99999999999 need no special treatment: the two
// sides only have to end alike, be it with a node, with none or with an exception.
const std::vector<std::string> kPaths = {
    "xmldata[@status='SUCCESS'",
    "xmldata[@status='SUCCESS']",
    "xmldata[@status=SUCCESS]",
    "xmldata[@status]",
    "xmldata[@status",
    "xmldata/message[@type='error']",
    "xmldata/message",
    "xmldata/message[1]",
    "xmldata/recordset[@name='s']",
    "xmldata/recordset[@name='t']",
    "xmldata/recordset[@name='u']",
    "xmldata/recordset/record/field[@name=a]",
    "xmldata/recordset/record/field[@name=z]",
    "xmldata/recordset/record/field[@name=t]",
    "xmldata/recordset/record/field[@name=a/b]",
    "xmldata/recordset/record/field[@name=a]b]",
    "xmldata/recordset/record/field[@name=a[b]",
    "xmldata/recordset/record/field[@name=it's]",
    "xmldata/recordset/record/field[@name='q']",
    "xmldata/recordset/record/field[@name=]",
    "xmldata/recordset/record/field[@name=x:name]",
    "xmldata/recordset/record/field[@name=b][@id]",
    "xmldata/recordset/record/field[@name=a][@id]",
    "xmldata/recordset/record/field[@name=a][@id]/x",
    "xmldata/recordset/record/field[@name=a]/x",
    "xmldata/recordset/record/field[@name=none]",
    "xmldata/recordset/record/field[@name='a'",
    "xmldata/recordset/record/field[@name=",
    "xmldata/recordset/record/field[@",
    "xmldata/recordset/record/field[",
    "xmldata/recordset/record/field[@name='a'][1]",
    "xmldata/recordset/record/field[@name='a']/x",
    "xmldata/recordset/record[@id='2']/field[@name='a']",
    "xmldata/recordset/record[1]",
    "xmldata/recordset/record[1]/field",
    "xmldata/recordset/record[2]",
    "xmldata/recordset/record[-1]",
    "xmldata/recordset/record[x]",
    "xmldata/recordset/record/record[@name='a']",
    "xmldata/recordset/record/record[@name='a']/field[@name=a]",
    "xmldata/recordset/record/field[1]",
    "xmldata/recordset/record/field[2]",
    "xmldata/recordset/record/x:field",
    "xmldata/recordset/record/group/field",
    "xmldata/*",
    "xmldata/*/record",
    "xmldata/*[1]",
    "xmldata//recordset",
    "xmldata/",
    "xmldata[1]",
    "*",
    "",
    "/",
    "/xmldata",
    "//field",
    "//field[@name='a']",
    "//field[@name=t]",
    "//record/field[@name=b]",
    "//",
    "//*",
    "//@name",
    "field[@name='a']",
    "field[@name='it's']",
    "field[@name='na'me']",
    "record[@name='a']",
    "field[@name='A']",
    "[@id]",
    "[0]",
    "xmldata/recordset/record[x]",
    "xmldata/recordset/record[ 1]",
    "xmldata/recordset/record[+1]",
    "xmldata/recordset/record[1,0]",
    "xmldata/recordset/record[99999999999]",
    "xmldata/recordset/record/field[@name=a][x]",
};

// What a lookup finds, or the exception it raises.
template <typename Lookup>
std::string outcome(Lookup lookup)
{
    // An exception becomes text like any other result, so it can be compared. displayText begins
    // with the exception's name, which makes both its type and its message count. Exceptions that
    // do not derive from Poco::Exception pass through and fail the test.
    try
    {
        return lookup();
    }
    catch (const Poco::Exception& error)
    {
        return "raises " + error.displayText();
    }
}

}  // namespace

TEST(ReplyDocumentTest, KeepsTheNodesOfTheDomParser)
{
    std::vector<std::string> documents = kDocuments;
    // The document with null bytes is built with an explicit length of 10, since a std::string
    // made from the bare literal would end at the first null. The last one puts runs of 200000 and
    // 70000 characters around an element, so long text has to arrive whole on both sides of a tag.
    const std::vector<std::string> more = {
        // Adjacent character data, entities and CDATA sections merge as the DOM builder merges
        // them; comments, instructions and empty sections do not break text.
        "<a>t1&amp;&#65;&lt;<![CDATA[c1]]><![CDATA[c2]]>t2<!--com-->t3<![CDATA[]]>t4<?p d?>"
        "&#x263A;</a>",
        "<a>\n  <b/>\n  <c>x</c>\n</a>",
        "<!DOCTYPE a [<!ENTITY e \"v&amp;<b>in</b>\"><!ATTLIST a d CDATA \"def\">]><a>&e;!</a>",
        "<!DOCTYPE a SYSTEM \"a.dtd\"><a>x&skipped;y</a>",
        "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" p:q=\"1\" r=\"2\"><p:b xml:lang=\"en\"/><c/></a>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"\xe9\">\xe9\xff</a>",
        "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80\x93</a>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xc3\xa9\xe2\x82\xac</a>",
        "\xef\xbb\xbf<a>bom</a>",
        std::string("\xff\xfe<\0a\0/\0>\0", 10),
        "<a>" + std::string(200000, 'x') + "<b/>" + std::string(70000, 'y') + "</a>",
    };
    documents.insert(documents.end(), more.begin(), more.end());
    // Parsers are reset and reused between replies: read the documents in both orders, so that
    // each follows others of every kind (encodings, DTDs, namespaces, a large buffer).
    const std::vector<std::string> forward = documents;
    // The range comes from the copy, because a vector must not be given iterators into itself to
    // insert. Three documents A, B, C would be read as A, B, C, C, B, A, so the last one also
    // follows itself.
    documents.insert(documents.end(), forward.rbegin(), forward.rend());
    for (const std::string& xml : documents)
    {
        // Cut to 200 characters, which keeps the very long document out of the failure output.
        SCOPED_TRACE(xml.substr(0, 200));
        EXPECT_EQ(treeOfReply(xml), treeOfDom(xml));
    }
}

TEST(ReplyDocumentTest, FindsWhatTheDomPathLookupFinds)
{
    for (const std::string& xml : kDocuments)
    {
        std::istringstream body(xml);
        ReplyDocument document(body);
        Poco::AutoPtr<Poco::XML::Document> dom = domOf(xml);
        std::vector<Poco::XML::Node*> domNodes;
        listDom(dom, domNodes);

        const ReplyDocument::Node record = document.document().findPath("xmldata/recordset/record");
        Poco::XML::Node* domRecord = dom->getNodeByPath("xmldata/recordset/record");
        // An ASSERT, because the lookups below start from these two nodes and would mean nothing
        // if they differed.
        ASSERT_EQ(describe(record), describe(domNodes, domRecord));
        for (const std::string& path : kPaths)
        {
            SCOPED_TRACE(xml.substr(0, 60) + " | " + path);
            // The lookup runs inside a lambda, so that an exception is raised within outcome,
            // which catches it. A plain argument would be evaluated before outcome is entered.
            EXPECT_EQ(outcome([&] { return describe(document.document().findPath(path)); }),
                      outcome([&] { return describe(domNodes, dom->getNodeByPath(path)); }));
            // One check is enough for both sides: the ASSERT above has shown that record is
            // missing exactly when domRecord is.
            if (domRecord)
            {
                // The lookup is relative to the record, but positions still count from the
                // document on both sides, so the same domNodes list serves here.
                EXPECT_EQ(
                    outcome([&] { return describe(record.findPath(path)); }),
                    outcome([&] { return describe(domNodes, domRecord->getNodeByPath(path)); }));
            }
        }
    }
}

TEST(ReplyDocumentTest, LookupsFromTextsAndAttributesFindNothing)
{
    const std::string xml = "<a n=\"1\">text<b/></a>";
    std::istringstream body(xml);
    ReplyDocument document(body);
    const ReplyDocument::Node a = document.document().findPath("a");
    const ReplyDocument::Node text = a.firstChild();
    const ReplyDocument::Node attribute = a.attribute("n");
    Poco::AutoPtr<Poco::XML::Document> dom = domOf(xml);
    Poco::XML::Node* domText = dom->documentElement()->firstChild();
    // A path ending in an attribute test without a value gives the attribute node itself, not the
    // element, so this is the partner of a.attribute("n").
    Poco::XML::Node* domAttribute = dom->getNodeByPath("a[@n]");
    // Only found or not found is compared, and the DOM decides which. The paths cover the empty
    // one, a plain name, an index without a name and a search through all descendants.
    for (const std::string path : {"", "b", "[0]", "//b"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(bool(text.findPath(path)), domText->getNodeByPath(path) != nullptr);
        EXPECT_EQ(bool(attribute.findPath(path)), domAttribute->getNodeByPath(path) != nullptr);
    }
    // The value of an attribute is not a child node on either side; it comes out through innerText
    // instead.
    EXPECT_FALSE(attribute.firstChild());
    EXPECT_EQ(domAttribute->firstChild(), nullptr);
    EXPECT_EQ(attribute.innerText(), domAttribute->innerText());
}

// Checks each body in two steps: the DOM parser must raise the listed message, then the reply
// document must raise the same text. If a POCO version words an error differently, the first step
// fails, which tells that case apart from a fault of the reply document.
TEST(ReplyDocumentTest, MalformedBodiesRaiseTheDomParsersException)
{
    // Lines count from 1 and columns from 0. An input that ends too early is reported at its end,
    // so the 26 characters of the unclosed xmldata tag give column 26. A mismatched tag is
    // reported at the name in the closing tag: 3 for <a>, 100000 for the text and 2 for "</" make
    // 100005.
    const struct
    {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "No element found in line 1 column 0"},
        {"not xml", "Syntax error in line 1 column 0"},
        {"<xmldata status=\"SUCCESS\">", "No element found in line 1 column 26"},
        {"<xmldata><recordset>\n</xmldata>", "Tag mismatch in line 2 column 2"},
        {"<xmldata>&bogus;</xmldata>", "Undefined entity in line 1 column 9"},
        {"<a>\n <b x=\"1\" x=\"2\"/></a>", "Duplicate attribute in line 2 column 10"},
        {"<a/><b/>", "Junk after document element in line 1 column 4"},
        {"<y:a/>", "Unbound prefix in line 1 column 0"},
        {"<a>&#0;</a>", "Reference to invalid character number in line 1 column 3"},
        {"<?xml version=\"1.0\" encoding=\"KOI8-Q\"?><a/>", "Unknown encoding in line 1 column 30"},
        {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>",
         "Error in processing external entity reference in line 1 column 59"},
        {"<a><![CDATA[x</a>", "Unclosed CDATA section in line 1 column 17"},
        {"<a", "Unclosed token in line 1 column 0"},
        {"\xc3\xa9<a/>", "Invalid token in line 1 column 1"},
        {"<a>" + std::string(100000, 'x') + "</b>", "Tag mismatch in line 1 column 100005"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body.substr(0, 80));
        // Stays in place when the DOM parser accepts the body, and then fails the comparison
        // below, since it lacks the exception's name.
        std::string expected = "not raised";
        try
        {
            domOf(c.body);
        }
        catch (const Poco::XML::SAXParseException& error)
        {
            expected = error.displayText();
        }
        // The table leaves out the exception's name, so it is put in front here to match
        // displayText.
        EXPECT_EQ(expected, "SAXParseException: " + c.message);
        std::istringstream body(c.body);
        try
        {
            // The constructor does the parsing, so the exception must come from this line; the
            // failure behind it is reached only when the body was accepted.
            ReplyDocument document(body);
            ADD_FAILURE() << "parsed";
        }
        catch (const Poco::XML::SAXParseException& error)
        {
            // Compared with what the DOM parser really raised rather than with the table, so the
            // two are held to each other even when the table's text no longer fits.
            EXPECT_EQ(error.displayText(), expected);
        }
    }
}

/*
 * Turns a reply into a parsed document and answers lookups on it with small views. receive or
 * parse has to come first; the response's own lookups then search from the document's root, those
 * of a view from its node. A field, record or item lookup that finds nothing puts its error text
 * into the view it returns, and a view without a node hands that text to the next one, so the end
 * of a chain still tells what failed first.
 */
#include "edcconnector/VelmoranResponse.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <istream>

namespace EdcConnector
{

namespace
{

const std::string kUnresolved = "could not resolve : ";

}  // namespace

// The text must not be empty: isError looks at nothing else, and a view with neither node nor text
// would pass for a good one.
VelmoranResponse::Element::Element(const std::string& error) : error_(error) {}

// The lookups here test the node before they make a view from it, since a null node would give a
// view without an error.
VelmoranResponse::Element::Element(ReplyDocument::Node node) : node_(node) {}

std::string VelmoranResponse::Element::text() const
{
    // The node decides, not the error: a view whose node lacks an attribute that was asked for
    // reports isError, yet still gives its inner text.
    return node_ ? node_.innerText() : error_;
}

std::string VelmoranResponse::Element::attribute(const std::string& name)
{
    // The error the view was made with is kept, so the first failure of a chain is not
    // overwritten.
    if (!node_)
        return "";
    // Only elements have attributes.
    if (node_.kind() != ReplyDocument::Kind::element)
    {
        error_ = kUnresolved + "attributes";
        return "";
    }
    // A hit does not clear an error that an earlier lookup left on this view.
    if (const ReplyDocument::Node attribute = node_.attribute(name))
        return std::string(attribute.value());
    error_ = "could not resolve attibute : " + name;
    return "";
}

ReplyDocument::Node VelmoranResponse::Element::xpath(const std::string& path)
{
    if (!node_)
        return {};
    const ReplyDocument::Node found = node_.findPath(path);
    if (!found)
        error_ = "could not resolve xPath : " + path;
    return found;
}

std::shared_ptr<VelmoranResponse::Field> VelmoranResponse::Element::field(const std::string& name)
{
    if (const ReplyDocument::Node found = namedChild("field", name))
        return std::make_shared<Field>(found);
    // error_ is what namedChild has just set or, without a node, the older error of this view.
    return std::make_shared<Field>(error_);
}

std::shared_ptr<VelmoranResponse::Field> VelmoranResponse::Element::fieldTexts(
    const std::vector<std::string>& names, std::vector<std::string>& texts)
{
    texts.clear();
    const auto quoted = [](const std::string& name)
    { return name.find('\'') != std::string::npos; };
    // A quote in one name sends the whole list down the slower way, where field treats each name
    // as a path lookup would.
    if (!node_ || std::any_of(names.begin(), names.end(), quoted))
    {
        // Without a node, or with a name the path lookup must read, name by name.
        for (const std::string& name : names)
        {
            auto found = field(name);
            if (found->isError())
                return found;
            texts.push_back(found->text());
        }
        return nullptr;
    }
    // The first field of each name, by index into names.
    std::vector<ReplyDocument::Node> found(names.size());
    std::size_t missing = names.size();
    // Stops once every name has its field: later fields could only repeat a name.
    for (ReplyDocument::Node child = node_.firstChild(); child && missing > 0;
         child = child.nextSibling())
    {
        if (child.kind() != ReplyDocument::Kind::element || child.name() != "field")
            continue;
        const ReplyDocument::Node attribute = child.attribute("name");
        if (!attribute)
            continue;
        // The loop goes on after a match because names may repeat: for "unit", "descrp", "unit"
        // one "unit" child fills entries 0 and 2 and takes missing from 3 to 1. An entry already
        // filled is skipped, so the first of several equal fields wins.
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            if (!found[i] && attribute.value() == names[i])
            {
                found[i] = child;
                --missing;
            }
        }
    }
    // Goes by the order of names, not of the document, so that texts[i] belongs to names[i] up to
    // the first missing one.
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        if (!found[i])
            return field(names[i]);  // the error view, and the error set, as a lookup leaves them
        texts.push_back(found[i].innerText());
    }
    return nullptr;
}

std::shared_ptr<VelmoranResponse::Record> VelmoranResponse::Element::record(const std::string& name)
{
    if (const ReplyDocument::Node found = namedChild("record", name))
        return std::make_shared<Record>(found);
    return std::make_shared<Record>(error_);
}

ReplyDocument::Node VelmoranResponse::Element::namedChild(const std::string& tag,
                                                          const std::string& name)
{
    // A quote would end the path's value early: the path lookup decides what that means.
    if (name.find('\'') != std::string::npos)
        return xpath(tag + "[@name='" + name + "']");
    if (!node_)
        return {};
    for (ReplyDocument::Node child = node_.firstChild(); child; child = child.nextSibling())
    {
        if (child.kind() != ReplyDocument::Kind::element || child.name() != tag)
            continue;
        const ReplyDocument::Node attribute = child.attribute("name");
        if (attribute && attribute.value() == name)
            return child;
    }
    // Worded like the error of xpath, so callers see the same text whichever way the lookup went.
    error_ = "could not resolve xPath : " + tag + "[@name='" + name + "']";
    return {};
}

std::shared_ptr<VelmoranResponse::Record> VelmoranResponse::Element::item(unsigned index)
{
    if (!node_)
        return std::make_shared<Record>(error_);
    // Index 0 is the first child. The walk starts anew on each call, so forEach is the cheaper way
    // through a long set.
    ReplyDocument::Node child = node_.firstChild();
    for (unsigned skipped = 0; child && skipped < index; ++skipped)
        child = child.nextSibling();
    if (!child)
    {
        error_ = Poco::format("index out of range : %u", index);
        return std::make_shared<Record>(error_);
    }
    return std::make_shared<Record>(child);
}

bool VelmoranResponse::Element::forEach(const std::function<bool(Record&, unsigned)>& function)
{
    if (!node_)
        return true;
    bool result = true;
    unsigned index = 0;
    for (ReplyDocument::Node child = node_.firstChild(); child && result;
         child = child.nextSibling())
    {
        // The view lives for one round only; the function must not keep a reference to it.
        Record record(child);
        result = function(record, index++);
    }
    return result;
}

bool VelmoranResponse::receive(VelmoranConnection& connection)
{
    const VelmoranConnection::Reply reply = connection.receive();
    if (reply.status != Poco::Net::HTTPResponse::HTTP_OK)
    {
        // Status 404 gives "communication: Not Found". The document stays as it was, so a fresh
        // response still has none.
        error_ = Poco::format("communication: %s",
                              Poco::Net::HTTPResponse::getReasonForStatus(
                                  static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status)));
        return false;
    }
    document_ = std::make_unique<ReplyDocument>(connection.body());
    // Taken over only after the parse: if that throws, a fresh response keeps false and its
    // connection is not reported as reusable.
    keepsConnection_ = reply.keepsConnection;
    return true;
}

void VelmoranResponse::parse(std::istream& body)
{
    document_ = std::make_unique<ReplyDocument>(body);
}

bool VelmoranResponse::isSuccess() const
{
    // What findNode("xmldata[@status='SUCCESS'") && !findNode("xmldata/message[@type='error']")
    // gives, read without parsing the paths on every reply: a document has one root element,
    // and the second path finds any child "message" element of it whose type is "error".
    if (!document_)
        throw Poco::NullPointerException("no reply document");
    // Comments or processing instructions may stand before the root element and are passed over.
    ReplyDocument::Node root = document_->document().firstChild();
    while (root && root.kind() != ReplyDocument::Kind::element)
        root = root.nextSibling();
    // The null test comes first, since a document may hold no element at all.
    if (!root || root.name() != "xmldata" || !root.hasAttributeValue("status", "SUCCESS"))
        return false;
    for (ReplyDocument::Node child = root.firstChild(); child; child = child.nextSibling())
    {
        if (child.kind() == ReplyDocument::Kind::element && child.name() == "message" &&
            child.hasAttributeValue("type", "error"))
            return false;
    }
    return true;
}

std::shared_ptr<VelmoranResponse::Message> VelmoranResponse::message() const
{
    const std::string path = "xmldata/message";
    if (const ReplyDocument::Node found = findNode(path))
        return std::make_shared<Message>(found);
    return std::make_shared<Message>(kUnresolved + path);
}

std::shared_ptr<VelmoranResponse::Field> VelmoranResponse::field(const std::string& name) const
{
    const std::string path = "xmldata/recordset/record/field[@name=" + name + "]";
    if (const ReplyDocument::Node found = findNode(path))
        return std::make_shared<Field>(found);
    return std::make_shared<Field>(kUnresolved + path);
}

std::shared_ptr<VelmoranResponse::RecordSet> VelmoranResponse::recordSet(const std::string& name)
{
    const std::string path = "xmldata/recordset[@name='" + name + "']";
    if (!document_)
    {
        // A call made before there is a document stores this view, and later calls then return it
        // without a lookup. Ask only after receive or parse.
        recordSet_ = std::make_shared<RecordSet>("no document available : " + path);
    }
    else if (!recordSet_)
    {
        const ReplyDocument::Node found = document_->document().findPath(path);
        recordSet_ = found ? std::make_shared<RecordSet>(found)
                           : std::make_shared<RecordSet>(kUnresolved + path);
    }
    return recordSet_;
}

ReplyDocument::Node VelmoranResponse::findNode(const std::string& path) const
{
    // A response that was never filled is a caller's mistake and throws; a path that finds nothing
    // gives a null node.
    if (!document_)
        throw Poco::NullPointerException("no reply document");
    return document_->document().findPath(path);
}

}  // namespace EdcConnector

#include "edcconnector/VelmoranResponse.h"

#include <Poco/DOM/Attr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Element.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SAX/InputSource.h>

#include <istream>
#include <limits>

namespace EdcConnector
{

namespace
{

const std::string kUnresolved = "could not resolve : ";

}  // namespace

VelmoranResponse::Element::Element(const std::string& error) : error_(error) {}

VelmoranResponse::Element::Element(Poco::XML::Node* node) : node_(node) {}

std::string VelmoranResponse::Element::text() const
{
    return node_ ? node_->innerText() : error_;
}

std::string VelmoranResponse::Element::attribute(const std::string& name)
{
    if (!node_)
        return "";
    // Only elements have attributes.
    if (node_->nodeType() != Poco::XML::Node::ELEMENT_NODE)
    {
        error_ = kUnresolved + "attributes";
        return "";
    }
    if (Poco::XML::Attr* attribute =
            static_cast<Poco::XML::Element*>(node_)->getAttributeNode(name))
        return attribute->nodeValue();
    error_ = "could not resolve attibute : " + name;
    return "";
}

Poco::XML::Node* VelmoranResponse::Element::xpath(const std::string& path)
{
    if (!node_)
        return nullptr;
    Poco::XML::Node* found = node_->getNodeByPath(path);
    if (!found)
        error_ = "could not resolve xPath : " + path;
    return found;
}

std::shared_ptr<VelmoranResponse::Field> VelmoranResponse::Element::field(const std::string& name)
{
    if (Poco::XML::Node* found = namedChild("field", name))
        return std::make_shared<Field>(found);
    return std::make_shared<Field>(error_);
}

std::shared_ptr<VelmoranResponse::Record> VelmoranResponse::Element::record(const std::string& name)
{
    if (Poco::XML::Node* found = namedChild("record", name))
        return std::make_shared<Record>(found);
    return std::make_shared<Record>(error_);
}

Poco::XML::Node* VelmoranResponse::Element::namedChild(const std::string& tag,
                                                       const std::string& name)
{
    // A quote would end the path's value early: the path lookup decides what that means.
    if (name.find('\'') != std::string::npos)
        return xpath(tag + "[@name='" + name + "']");
    if (!node_)
        return nullptr;
    for (Poco::XML::Node* child = node_->firstChild(); child; child = child->nextSibling())
    {
        if (child->nodeType() != Poco::XML::Node::ELEMENT_NODE || child->nodeName() != tag)
            continue;
        const Poco::XML::Attr* attribute =
            static_cast<Poco::XML::Element*>(child)->getAttributeNode("name");
        if (attribute && attribute->nodeValue() == name)
            return child;
    }
    error_ = "could not resolve xPath : " + tag + "[@name='" + name + "']";
    return nullptr;
}

std::shared_ptr<VelmoranResponse::Record> VelmoranResponse::Element::item(unsigned index)
{
    if (!node_)
        return std::make_shared<Record>(error_);
    Poco::XML::Node* child = children()->item(index);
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
    for (Poco::XML::Node* child = node_->firstChild(); child && result;
         child = child->nextSibling())
    {
        Record record(child);
        result = function(record, index++);
    }
    return result;
}

Poco::XML::NodeList* VelmoranResponse::Element::children()
{
    if (children_.isNull())
        children_ = node_->childNodes();
    return children_.get();
}

bool VelmoranResponse::receive(Poco::Net::HTTPClientSession& session, Poco::XML::DOMParser& parser)
{
    Poco::Net::HTTPResponse head;
    std::istream& body = session.receiveResponse(head);
    if (head.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
    {
        error_ = Poco::format("communication: %s",
                              Poco::Net::HTTPResponse::getReasonForStatus(head.getStatus()));
        return false;
    }
    parse(body, parser);
    body.ignore(std::numeric_limits<std::streamsize>::max());
    keepsConnection_ = head.getKeepAlive() && body.eof() && !body.bad();
    return true;
}

void VelmoranResponse::parse(std::istream& body)
{
    Poco::XML::DOMParser parser;
    parse(body, parser);
}

void VelmoranResponse::parse(std::istream& body, Poco::XML::DOMParser& parser)
{
    Poco::XML::InputSource source(body);
    document_ = parser.parse(&source);
}

bool VelmoranResponse::isSuccess() const
{
    return findNode("xmldata[@status='SUCCESS'") != nullptr &&
           findNode("xmldata/message[@type='error']") == nullptr;
}

std::shared_ptr<VelmoranResponse::Message> VelmoranResponse::message() const
{
    const std::string path = "xmldata/message";
    if (Poco::XML::Node* found = findNode(path))
        return std::make_shared<Message>(found);
    return std::make_shared<Message>(kUnresolved + path);
}

std::shared_ptr<VelmoranResponse::Field> VelmoranResponse::field(const std::string& name) const
{
    const std::string path = "xmldata/recordset/record/field[@name=" + name + "]";
    if (Poco::XML::Node* found = findNode(path))
        return std::make_shared<Field>(found);
    return std::make_shared<Field>(kUnresolved + path);
}

std::shared_ptr<VelmoranResponse::RecordSet> VelmoranResponse::recordSet(const std::string& name)
{
    const std::string path = "xmldata/recordset[@name='" + name + "']";
    if (document_.isNull())
    {
        recordSet_ = std::make_shared<RecordSet>("no document available : " + path);
    }
    else if (!recordSet_)
    {
        Poco::XML::Node* found = document_->getNodeByPath(path);
        recordSet_ = found ? std::make_shared<RecordSet>(found)
                           : std::make_shared<RecordSet>(kUnresolved + path);
    }
    return recordSet_;
}

Poco::XML::Node* VelmoranResponse::findNode(const std::string& path) const
{
    if (document_.isNull())
        throw Poco::NullPointerException("no reply document");
    return document_->getNodeByPath(path);
}

}  // namespace EdcConnector

#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "edcconnector/ReplyDocument.h"
#include "edcconnector/VelmoranConnection.h"

namespace EdcConnector
{

// The capture server's reply to one request: the parsed "xmldata" document and read-only views
// of its record sets, records, fields and messages. Lookups never throw for a missing part: they
// yield a view in the error state whose text is the error, so that a chain of lookups can be
// checked once at its end. Views point into the response's document and must not outlive it.
class VelmoranResponse
{
public:
    class Record;
    class Field;

    // The common base of the views. A view made from an error text, or from a lookup that found
    // nothing, has no node and keeps its error.
    class Element
    {
    public:
        explicit Element(const std::string& error);
        explicit Element(ReplyDocument::Node node);

        bool isError() const { return !error_.empty(); }
        // The node's inner text, or the error text for a view without a node.
        std::string text() const;
        // The attribute's value, or the empty text with the error set when it is missing.
        std::string attribute(const std::string& name);
        // The node at the path relative to this one, or null with the error set.
        ReplyDocument::Node xpath(const std::string& path);
        std::shared_ptr<Field> field(const std::string& name);
        // What field(name)->text() gives for each of names, in one walk over the children:
        // texts gets the texts of the names before the first one without a field, and that
        // one's view in the error state is returned (null when every name has a field).
        std::shared_ptr<Field> fieldTexts(const std::vector<std::string>& names,
                                          std::vector<std::string>& texts);
        std::shared_ptr<Record> record(const std::string& name);
        // The child at the index, whatever its kind (text between records counts).
        std::shared_ptr<Record> item(unsigned index);
        // Calls the function for every child in document order, stopping at the first false;
        // returns the last call's result, true when there is nothing to walk.
        bool forEach(const std::function<bool(Record&, unsigned)>& function);

    protected:
        std::string error_;

    private:
        // What xpath(tag + "[@name='" + name + "']") finds, without building and reading
        // the path: the first child element of that tag whose "name" is name.
        ReplyDocument::Node namedChild(const std::string& tag, const std::string& name);

        ReplyDocument::Node node_;
    };

    class Field : public Element
    {
    public:
        using Element::Element;
    };

    class Record : public Element
    {
    public:
        using Element::Element;
    };

    class RecordSet : public Element
    {
    public:
        using Element::Element;
    };

    class Message : public Element
    {
    public:
        using Element::Element;
    };

    // Reads the reply; with status 200 parses the body (a malformed body raises
    // Poco::XML::SAXParseException) and returns true, otherwise records
    // "communication: <reason>" as the error and returns false.
    bool receive(VelmoranConnection& connection);
    // After receive: whether the server keeps the connection open for a further request and
    // the reply was read to its end, so that the connection may carry another exchange.
    bool keepsConnection() const { return keepsConnection_; }
    // Parses a reply body directly (what receive does after a 200 head).
    void parse(std::istream& body);

    const std::string& error() const { return error_; }

    // The next three need a parsed document and raise Poco::NullPointerException without one.
    bool isSuccess() const;
    std::shared_ptr<Message> message() const;
    // The first field of that name in any record of any record set.
    std::shared_ptr<Field> field(const std::string& name) const;

    // A response serves one record set: the first call decides, by a hit or a miss, and every
    // later call returns that same view whatever name it asks for.
    std::shared_ptr<RecordSet> recordSet(const std::string& name);

private:
    ReplyDocument::Node findNode(const std::string& path) const;

    // Held apart so that views keep pointing into it when the response moves.
    std::unique_ptr<ReplyDocument> document_;
    std::string error_;
    std::shared_ptr<RecordSet> recordSet_;
    bool keepsConnection_ = false;
};

}  // namespace EdcConnector

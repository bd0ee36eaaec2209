#pragma once

#include <Poco/Logger.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edcconnector/VelmoranConnection.h"

namespace EdcConnector
{

// One request to a capture-server script: the script path with its query parameters and the
// "xmlreq" body that names the wanted fields, filters, parent, records and options. A request
// is built, sent (once per transport attempt, always with the same "uid", target and body) and
// destroyed by one thread; it is never shared.
class VelmoranRequest
{
public:
    struct Field
    {
        std::string name;
        std::string value;
    };

    struct Option
    {
        std::string name;
        std::string value;
    };

    struct Filter
    {
        std::string field;
        std::string value;
        std::string op;
    };

    // A record to write; the pointers handed out by addField are owned by the record.
    struct Record
    {
        std::string name;
        std::string id;
        std::string status;
        std::vector<std::shared_ptr<Field>> fields;

        Field* addField(const std::string& name, const std::string& value);
    };

    // Appends the query parameter "uid", a fresh draw of the process-wide generator, so that
    // "uid" is always the first parameter.
    explicit VelmoranRequest(const std::string& scriptPath);

    void addParameter(const std::string& name, const std::string& value);
    // One entry may hold several names joined by commas.
    void addField(const std::string& name);
    void addFilter(const std::string& op, const std::string& field, const std::string& value);
    void addOption(const std::string& name, const std::string& value);
    void setParent(const std::string& id, const std::string& type);
    // The record belongs to the request; the pointer stays valid as long as the request.
    Record* addRecord(const std::string& name, const std::string& id, const std::string& status);

    std::string toXml() const;
    // The request target: the script path, "?" and the query.
    std::string target() const;
    // The target with the values of credential parameters (EdcConnector::isCredentialName) written
    // as "***", for log lines.
    std::string maskedTarget() const;
    // The value of the first query parameter with that name, or the empty text.
    std::string parameter(const std::string& name) const;
    // Whether the request changes data on the capture server (mode "u" or "c", or a password
    // change); the transport never sends such a request again once its body was written.
    bool changesData() const;
    // Whether every text the body carries can be written into an XML 1.0 document. A request
    // that fails this is never sent: the capture server would refuse the ill-formed document
    // without saying why.
    bool hasOnlyXmlTexts() const;

    // Writes the request head and body to the connection with one send; a failure to connect
    // or to write raises the network library's exception. The reply is read by
    // VelmoranResponse::receive.
    void send(VelmoranConnection& connection) const;

    // Percent-encodes a query name or value: letters, digits, "-", "_", ".", "~" and the
    // printable characters other than ?#/=&%<>{}|\"^`+ stay as they are.
    static std::string encodeQueryComponent(const std::string& text);
    // Replaces & < > ' and " by the predefined entities of XML.
    static std::string escapeXml(const std::string& text);
    // Appends what escapeXml gives for the text.
    static void appendEscaped(std::string& out, const std::string& text);
    // Whether the text is well-formed UTF-8 of characters that XML 1.0 allows: no NUL, no
    // control character other than TAB, LF and CR, no surrogate, U+FFFE or U+FFFF.
    static bool isXmlText(const std::string& text);

private:
    // Appends the document toXml gives.
    void appendXml(std::string& xml) const;
    std::string buildQuery(bool masked) const;
    // The script path with the query of every parameter, credentials masked or not.
    std::string targetWith(bool masked) const;

    Poco::Logger& logger_;
    std::string path_;  // the script path, encoded as the target writes it
    std::vector<std::pair<std::string, std::string>> parameters_;
    std::vector<std::string> fields_;
    std::vector<std::shared_ptr<Record>> records_;
    std::vector<std::shared_ptr<Option>> options_;
    std::vector<std::shared_ptr<Filter>> filters_;
    std::string parentId_;
    std::string parentType_;
};

}  // namespace EdcConnector

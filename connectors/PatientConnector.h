#pragma once

#include <Poco/DateTime.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connectors/JsonReply.h"
#include "connectors/RequestReader.h"
#include "datamodel/Status.h"
#include "edcconnector/PatientInterface.h"
#include "notifier/NotifierInterface.h"

namespace DataModel::Cfg
{
class Database;
class MongoConnection;
class StudyInfo;
}  // namespace DataModel::Cfg

// The request handler of the patient app's interface under "/api/patient": activation and the
// patient's account, study and enlistment information, SMS notifications, and the patient's
// events, widgets and measurement values. Made by the factory for one request, run once on one
// worker thread, deleted after its reply together with the patient connector and the notifier
// it was given. Every reply is one JSON object or array ("application/json", indented, members
// in byte order of their names); errors are arrays [{"message", "status": "<code>"}] or, from a
// call status, [{"debug", "message", "sender", "status"}].
//
// Every route but Activate needs the patient Auth-Token header:
// "patient-id=<id>;patient-password=<password>;study-id=<database>;version-id=<id>". It carries
// the patient's capture-server password in clear, so no header, query, body or reply that
// holds it is ever logged; the replies that carry it are sent with "Cache-Control: no-store".
class PatientConnector : public Poco::Net::HTTPRequestHandler
{
public:
    // MongoDB of the study configurations and the reply indent, for the patient handler.
    class Settings
    {
    public:
        Settings() = default;

        void setHost(const std::string& host);
        void setPort(int port);

        std::string host = "localhost";
        int port = 27017;
        int jsonIndent = 2;
    };

    // The patient's scheduled events as JSON: the array of the text JsonReply writes of each
    // event's toJSON object, {} for a null event.
    static void writeScheduledEvents(
        const std::vector<EdcConnector::PatientInterface::ScheduledEventPtr>& events,
        JsonReply::Writer& writer);

    // The four values of a patient Auth-Token.
    struct Token
    {
        std::string patientId;
        std::string password;
        std::string studyId;
        std::string versionId;
    };

    enum class TokenForm
    {
        complete,    // all four values present
        incomplete,  // a value missing or empty
        malformed,   // a part that is not key=value
    };

    // basePath: the route's path ("/api/patient"). Both connectors are used by this request
    // alone.
    PatientConnector(const std::string& basePath,
                     std::shared_ptr<EdcConnector::PatientInterface> patientInterface,
                     std::shared_ptr<Notifier::NotifierInterface> notifier,
                     const Settings& settings);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // The token text of the four values, in this order, joined by ";".
    static std::string authTokenText(const Token& token);
    // Reads a token text: parts cut at ";", each cut at "=" into pieces (both trimmed, empty
    // ones dropped); the first piece is the key, the second the value, further pieces are
    // ignored; a later part of a key replaces an earlier one; unknown keys are skipped. token
    // holds what was read.
    static TokenForm readAuthToken(const std::string& text, Token& token);
    // Whether a password can travel in the token as it is: no ";" or "=", and no white space
    // at either end (the reader would cut or trim it, and the patient could not log in again).
    static bool fitsInToken(const std::string& password);
    // Whether the password holds a character below 0x20 or 0x7f, which no HTTP header can
    // carry: the token holding it could never be sent back.
    static bool holdsControlCharacter(const std::string& password);

    // For the routes, on the current request.
    // Builds the token and makes it the handler's token text.
    std::string buildAuthToken(const Token& token);
    // The handler's token text read into token; false, with the 401 reply, unless complete.
    bool parseAuthToken(Token& token);
    // The first of the parameters named key: true with a non-empty value. Empty: false with
    // 400 "<key> has no value". Absent: true when value already holds a non-empty default,
    // else false with 400 "<key> missing". The routes pass the request's query.
    bool queryValue(const RequestReader::Pairs& parameters, const std::string& key,
                    std::string& value);
    // The body member key as text (strings as they are, numbers and booleans in their text
    // form). An absent member or a null throws.
    std::string bodyValue(const std::string& key) const;
    // bodyValue, taking the member out of the body: a photo's text is moved, not copied.
    std::string takeBodyValue(const std::string& key);
    bool bodyHas(const std::string& key) const;

    // The reply writers; each replaces what was prepared before.
    void reset();
    void setError(int status, const std::string& message);
    // -3 gives 403, -4 404, -2 401, anything else 500.
    void setErrorFromStatus(const EdcConnector::Status& callStatus);
    void setSuccess(const std::string& message);
    Poco::JSON::Object::Ptr replyObject();
    Poco::JSON::Array::Ptr replyArray();
    // A reply that write appends to the writer when the reply is sent, for a reply written
    // straight from the items it shows.
    void replyWrittenBy(std::function<void(JsonReply::Writer&)> write);
    // The reply carries credentials: it must not be kept by caches.
    void forbidCaching() { noStore = true; }

private:
    using Route = void (PatientConnector::*)();

    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // Bodies of up to RequestReader::maxBodySize bytes, for the routes that write a
    // measurement's value up to RequestReader::maxValueBodySize; false with the reply set.
    bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void dispatch(const std::string& method);
    // The route of method and the path below the base path; null when none matches.
    Route findRoute(const std::string& method) const;
    // A path segment counted from the base path: 0 is the first below it.
    const std::string& segment(std::size_t index) const;
    const std::string& lastSegment() const { return segments.back(); }
    // Sends the reply; answers the size of its text.
    std::size_t send(Poco::Net::HTTPServerResponse& response);

    // Account, study and notification routes.
    void activate();
    void validate();
    void activeVersion();
    void studyInfo();
    void enlistmentInfo();
    void getUserInfo();
    void setUserInfo();
    void changePassword();
    void resetPassword();
    void notify();
    void changePasswordFrom(const Token& token, const std::string& oldPassword);
    // A password the patient is to get: false, with the 400 reply, when the token cannot
    // carry it (key names the parameter or member it came from).
    bool checkNewPassword(const char* key, const std::string& password);
    // The path's field name: letters, digits, "_" and "-" only, else false with the 400 reply.
    bool readFieldName(std::string& field);
    // The study item of the token's study database as the patient connector read it once it
    // found the study the patient's own; otherwise null, with the 403 reply, or the 500 reply
    // of a refusal by the capture server.
    std::shared_ptr<DataModel::Cfg::StudyInfo> loadOwnStudy(const Token& token);
    // The active study of study, the study item of studyDatabase: the id and the name of its
    // active version, read from studyDatabase. False with the 400 reply and the active-study
    // message when the study has no active version, or the 404 reply of the read that failed.
    bool loadActiveStudy(const std::string& studyDatabase, const DataModel::Cfg::StudyInfo& study,
                         std::string& versionId, std::string& versionName);
    // The activation reply for the study's active version, with a token of the token's
    // patient and password, the normalized studyDatabase and that version; the 400 reply with
    // the active-study message when loadActiveStudy fails.
    void setActivationReply(Token token, const std::string& studyDatabase,
                            const DataModel::Cfg::StudyInfo& study);

    // Event, measurement and widget routes.
    void listScheduledEvents();
    void getScheduledEvent();
    void setScheduledEventValue();
    void listTemplates();
    void getTemplate();
    void createUnscheduledEvent();
    void getUnscheduledEvent();
    void setUnscheduledEventValue();
    void listMeasurements();
    void getMeasurement();
    void setMeasurementValue();
    void listWidgets();
    void getScheduledWidget();
    void getUnscheduledWidget();
    // The operations that read one item by id, and those that write a value item.
    template <typename Item>
    using ItemReader = bool (EdcConnector::PatientInterface::*)(
        const std::string&, const std::string&, const std::string&, const std::string&,
        const std::string&, Item&, EdcConnector::Status&);
    using ValueWriter = bool (EdcConnector::PatientInterface::*)(
        const std::string&, const std::string&, const std::string&, const std::string&,
        EdcConnector::PatientInterface::ValuePtr&, EdcConnector::Status&);
    // The token's call of read with id; the item's object, {} for none.
    template <typename Item>
    void readItem(ItemReader<Item> read, const std::string& id);
    // The token's call of write with the body's value (and "mime-type", when asked for) under
    // the last path segment; the value item's object.
    void writeValue(ValueWriter write, bool withMimeType);
    // Runs the call with a fresh status; false, with the call-status error, when it fails. For
    // a call that checks the token's study (checksStudy), a study that is not the patient's own
    // (-3) gives the plain 403 reply instead.
    bool succeeded(const std::function<bool(EdcConnector::Status&)>& call,
                   bool checksStudy = false);
    // The body "value" of an event or measurement write; false with the 400 reply when empty.
    bool readWrittenValue(std::string& value);
    // Keeps the events at or after fromDate; events whose value is no date and time go.
    void filterFromDate(std::vector<EdcConnector::PatientInterface::ScheduledEventPtr>& events,
                        const Poco::DateTime& fromDate);

    Poco::Logger& logger;
    std::string host;
    int port;
    int jsonIndent;
    std::size_t baseSegmentCount = 0;
    std::string basePath;
    std::string tokenText;
    std::shared_ptr<EdcConnector::PatientInterface> patient;
    std::shared_ptr<Notifier::NotifierInterface> notifier;

    std::vector<std::string> segments;
    RequestReader::Pairs query;
    RequestReader::Struct body;

    Poco::JSON::Object::Ptr object;
    Poco::JSON::Array::Ptr array;
    std::function<void(JsonReply::Writer&)> written;
    int status = 200;
    bool noStore = false;
};

/*
 * Serves HTTP requests that log a user in or out and that list, copy, sync, import or remove
 * studies, with JSON replies. handleRequest calls serve, which stores the token's user, the query,
 * the body and the last path segment in members; dispatch then picks the action from method and
 * command. An action leaves its outcome in reply and status, and send logs, audits and writes it
 * at the end. Listing studies is the exception: it answers through jsonApi and sets replied.
 * handleRequest does not clear these members first, so an object is meant for one request.
 */
#include "connectors/ConfigConnector.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include <map>
#include <vector>

#include "connectors/JsonReply.h"
#include "connectors/MemoryRelease.h"
#include "connectors/StudyDatabaseLease.h"
#include "datamodel/AuditLog.h"
#include "datamodel/CredentialNames.h"
#include "datamodel/Status.h"

namespace
{
const std::string kReplyType = "text/json";
const std::string kUnresolved = "Failed to resolve URI";
const std::string kAuthorizationNeeded = "Authorization needed";
constexpr unsigned kReplyIndent = 2;
}  // namespace

void ConfigConnector::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void ConfigConnector::Settings::setPort(int newPort)
{
    port = newPort;
}

void ConfigConnector::Settings::setTokenKey(const std::string& key)
{
    // An empty key is replaced by a random one, so the sessionToken built from these settings is
    // not given an empty key.
    tokenKey = key.empty() ? SessionToken::randomKey() : key;
}

ConfigConnector::ConfigConnector(const std::string& path,
                                 std::shared_ptr<EdcConnector::ConfigInterface> connector,
                                 const JsonApiHelper::Settings& jsonApiSettings,
                                 const Settings& settings)
    : logger(Poco::Logger::get("ConfigConnector")),
      auditLog(DataModel::AuditLog::AuditLog::instance()),
      jsonApi(path + "/" + "studies", jsonApiSettings),
      basePath(path),
      configInterface(std::move(connector)),
      dbHost(settings.host),
      dbPort(settings.port),
      sessionToken(settings.getTokenKey())
{
    // Counted once by the same function readCommand uses, so the two counts are comparable: with a
    // base of two segments, a request must have exactly three.
    std::vector<std::string> segments;
    RequestReader::pathSegments(basePath, segments);
    baseSegmentCount = segments.size();
}

ConfigConnector::~ConfigConnector() = default;

void ConfigConnector::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response)
{
    const MemoryRelease::RequestScope release;  // ends after all the request built
    // The busy case is caught inside the inner call, so that it becomes a 503 with a Retry-After
    // header and does not reach the general failure path, which answers 500.
    const std::string failure = JsonReply::failureOrUnconfirmedOf(
        [&]
        {
            try
            {
                serve(request, response);
            }
            catch (const StudyBusyException& busy)
            {
                setError(503, busy.message());
                response.set("Retry-After", StudyDatabaseLease::retryAfter());
            }
        },
        [&] { return status; });
    // Replaces whatever reply the command had prepared. If listStudies has already answered, send
    // returns at once and no second response is started.
    if (!failure.empty())
        setError(500, failure);
    send(response);
}

void ConfigConnector::serve(Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response)
{
    // A request without the header is not refused here, because login has to work without one. The
    // actions that need a user test userName themselves.
    if (request.has("Auth-Token"))
        sessionToken.parseAuthToken(request.get("Auth-Token"), sessionId, userName);
    // send and audit read both members after a refusal too, so they are stored before the query
    // and the body are checked.
    method = request.getMethod();
    uri = request.getURI();
    if (!RequestReader::queryParameters(uri, queryParameters))
    {
        setError(400, kUnresolved);  // never the query itself: it may hold a password
        return;
    }
    // The body is checked first, so a request with both an unsupported type and an unknown path
    // gets the 415, not the 400.
    if (readBody(request, response) && readCommand())
        dispatch(response);
}

bool ConfigConnector::readBody(Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response)
{
    using Result = RequestReader::BodyResult;
    switch (RequestReader::readBody(request, response,
                                    {"application/json", "application/vnd.api+json"}, body))
    {
        case Result::read:
            return true;
        case Result::unsupportedType:
            // Tells send to log a fixed warning in place of the error text; the client still gets
            // the 415 set next.
            unsupportedType = true;
            setError(415, "Unsupported Content-Type");
            break;
        case Result::tooLarge:
            setError(413, "Request body too large");
            break;
        case Result::tooDeep:
            setError(400, "Request body nested too deeply");
            break;
    }
    return false;
}

bool ConfigConnector::readCommand()
{
    std::vector<std::string> segments;
    // Exactly one segment beyond the base is accepted, which also guarantees that back() below has
    // an element.
    if (!RequestReader::pathSegments(uri, segments) || segments.size() != baseSegmentCount + 1)
    {
        setError(400, kUnresolved);
        return false;
    }
    command = segments.back();
    return true;
}

void ConfigConnector::dispatch(Poco::Net::HTTPServerResponse& response)
{
    // Commands in any letter case; methods exactly.
    const std::string name = Poco::toLower(command);
    if (method == Poco::Net::HTTPRequest::HTTP_GET)
    {
        if (name == "studies")
        {
            resetReply();
            listStudies(response);
        }
        else if (name == "copy" || name == "sync")
        {
            // One method does both: true stands for copy, false for sync.
            copyOrSync(name == "copy");
            MemoryRelease::now();  // the versions it held in memory
        }
        else
        {
            setError(400, kUnresolved);
        }
    }
    else if (method == Poco::Net::HTTPRequest::HTTP_POST)
    {
        // Tested before the name, so a POST with any query parameter gets 501 even when its
        // command is unknown.
        if (!queryParameters.empty())
            setError(501, "Parameter handling is not supported");
        else if (name == "session")
            login();
        else if (name == "studies")
        {
            importStudy();
            MemoryRelease::now();  // the study it held in memory
        }
        else
            setError(400, kUnresolved);
    }
    else if (method == Poco::Net::HTTPRequest::HTTP_DELETE)
    {
        if (name == "session")
            logout();
        else if (name == "remove")
            remove();
        else
            setError(400, kUnresolved);
    }
    else
    {
        setError(400, method + " is not supported");
    }
}

void ConfigConnector::login()
{
    const std::string user = dataText("username");
    const std::string password = dataText("password");
    // The token could not give such a name back as it was signed.
    if (user.find_first_of(";=") != std::string::npos)
    {
        setError(400, "A user name must not hold ';' or '='");
        return;
    }
    EdcConnector::Status callStatus;
    std::string newSessionId;
    int timeout = 0;
    configInterface->login(user, password, newSessionId, timeout, callStatus);
    // Stricter than logout, which refuses only on isError: a status that is neither success nor
    // error would fail here and pass there.
    if (!callStatus.isSuccess())
    {
        setErrorFromStatus(callStatus);
        return;
    }
    resetReply();
    Poco::JSON::Object::Ptr success = statusObject(callStatus);
    // The client gets the session id and user name wrapped in one token. It sends that back as
    // Auth-Token, and serve takes both out again.
    success->set("session-id", sessionToken.buildAuthToken(newSessionId, user));
    success->set("timeout", timeout);
    success->set("username", user);
    reply = new Poco::JSON::Object;
    reply->set("success", success);
}

// The result refers into body and is no copy, so it holds only while body is unchanged. The type
// is checked before the extract so that the exception names the member at fault.
const Poco::Dynamic::Struct<std::string>& ConfigConnector::bodyData() const
{
    const Poco::Dynamic::Var& member = body["data"];
    if (member.type() != typeid(Poco::Dynamic::Struct<std::string>))
        throw Poco::InvalidArgumentException("'data' is no JSON object");
    return member.extract<Poco::Dynamic::Struct<std::string>>();
}

std::string ConfigConnector::dataText(const std::string& name)
{
    const Poco::Dynamic::Var& member = bodyData()[name];
    // What is recorded here ends up in the audit entry of a successful request, so credentials are
    // left out.
    if (!EdcConnector::isCredentialName(name))
        readData.insert(name, member);
    // Converts instead of extracting, so a JSON number such as 12 is accepted and read as "12".
    return member.convert<std::string>();
}

bool ConfigConnector::requireUser()
{
    if (!userName.empty())
        return true;
    setError(401, kAuthorizationNeeded);
    return false;
}

void ConfigConnector::logout()
{
    if (!requireUser())
        return;
    EdcConnector::Status callStatus;
    configInterface->logout(sessionId, callStatus);
    if (callStatus.isError())
        setErrorFromStatus(callStatus);
    else
        setSuccessFromStatus(callStatus);
}

void ConfigConnector::listStudies(Poco::Net::HTTPServerResponse& response)
{
    jsonApi.reset();
    if (userName.empty())
    {
        jsonApi.setError(401, kAuthorizationNeeded);
    }
    else
    {
        EdcConnector::Status callStatus;
        std::map<std::string, std::string> studies;
        if (configInterface->getStudies(sessionId, studies, callStatus))
            jsonApi.generateCollectionByMap("study", studies);
        else
            jsonApi.setErrorFromStatus(callStatus);
    }
    // Set before sending, so that a send that fails midway is not followed by a second reply.
    // Errors given to jsonApi do not change this object's status, which stays 200.
    replied = true;
    jsonApi.send(response);
}

bool ConfigConnector::requireParameter(const std::string& name, std::string& value)
{
    // Noted before the lookup, so audit passes the name on even when the parameter is refused.
    readParameters.push_back(name);
    std::string refusal;
    if (RequestReader::queryValue(queryParameters, name, value, refusal))
        return true;
    setError(400, refusal);
    return false;
}

// Overwrites any earlier reply and status, so the last call before send decides what the client
// sees.
void ConfigConnector::setError(int errorStatus, const std::string& message)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("message", message);
    reply = new Poco::JSON::Object;
    reply->set("error", error);
    status = errorStatus;
}

void ConfigConnector::setErrorFromStatus(const EdcConnector::Status& callStatus)
{
    reply = new Poco::JSON::Object;
    reply->set("error", statusObject(callStatus));
    // The session is tested first: a status holding both codes gives 401, not 403. Any other code
    // gives 500.
    if (callStatus.hasCode(EdcConnector::Status::sessionInvalid))
        status = 401;
    else if (callStatus.hasCode(EdcConnector::Status::notAuthorized))
        status = 403;
    else
        status = 500;
}

void ConfigConnector::setSuccess(const std::string& message, const std::string& studyId,
                                 const std::string& versionId)
{
    Poco::JSON::Object::Ptr success = new Poco::JSON::Object;
    success->set("message", message);
    success->set("status", std::string("success"));
    success->set("study-id", studyId);
    success->set("version-id", versionId);
    reply = new Poco::JSON::Object;
    reply->set("success", success);
    status = 200;
}

void ConfigConnector::setSuccessFromStatus(const EdcConnector::Status& callStatus)
{
    reply = new Poco::JSON::Object;
    reply->set("success", statusObject(callStatus));
    status = 200;
}

void ConfigConnector::resetReply()
{
    reply = nullptr;
    status = 200;
}

// Shared by error and success replies, so a client finds the same four keys under either; login
// adds three of its own.
Poco::JSON::Object::Ptr ConfigConnector::statusObject(const EdcConnector::Status& callStatus)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("debug", callStatus.getDebug());
    object->set("message", callStatus.getMessage());
    object->set("sender", callStatus.getContext());
    object->set("status", callStatus.toString());
    return object;
}

void ConfigConnector::send(Poco::Net::HTTPServerResponse& response)
{
    // Leaves before the logging and auditing too, not just before the reply.
    if (replied)
        return;
    const bool get = method == Poco::Net::HTTPRequest::HTTP_GET;
    if (unsupportedType)
    {
        if (!get)
        {
            logger.warning("Unable to resolve request.");
            audit("WARNING: ''%s %s'", "Unable to resolve request.");
        }
    }
    else if (status == 200)
    {
        if (!get)
        {
            // The values are nested under "data" again, as they were in the request; a command
            // that read none is audited with an empty structure.
            RequestReader::Struct read;
            if (!readData.empty())
                read.insert("data", readData);
            audit("SUCCES: '%s %s'", RequestReader::auditText(read));
        }
    }
    else
    {
        // Indent 0 for the log and the audit entry; the client's copy is indented by kReplyIndent.
        // A failed GET is logged but not audited.
        const std::string compact = JsonReply::text(reply, 0);
        logger.error(compact);
        if (!get)
            audit("ERROR: '%s %s'", compact);
    }
    JsonReply::send(response, status, kReplyType, reply, kReplyIndent);
}

// The format must hold two %s, filled with the method and then the target. During a login without
// a token userName is still empty, so the entry is logged under an empty user.
void ConfigConnector::audit(const char* format, const std::string& info)
{
    auditLog->log(userName,
                  Poco::format(format, method, RequestReader::auditTarget(uri, readParameters)),
                  info);
}

// The frame of the patient handler: request checks, routing, the token, the query and body
// rules and the replies. The routes are in PatientAccountRoutes.cpp and PatientEventRoutes.cpp.

#include "connectors/PatientConnector.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "connectors/JsonReply.h"
#include "connectors/MemoryRelease.h"

namespace
{
const std::string kContentTypeMessage = "Unsupported content-type, application/json expected.";
const std::string kUnresolved = "can't resolve URI";
const std::string kInvalidToken = "Provided token is invalid";
// Serves both ways: the type readBody accepts for a request and the type send gives the reply.
const std::string kJson = "application/json";

// "*" stands for a free segment that the route reads itself.
struct RouteRow
{
    const char* method;
    // The segments after the base path, one entry for each; the number of entries must equal the
    // request's.
    std::vector<const char*> path;
};

// Compares the segments from index first on with the pattern. first must not exceed the number of
// segments, or the unsigned subtraction wraps round; findRoute checks that before. With a base of
// one segment, three segments leave 3 - 1 = 2, which fits {"UserInfo", "*"}.
bool matches(const std::vector<const char*>& pattern, const std::vector<std::string>& segments,
             std::size_t first)
{
    if (segments.size() - first != pattern.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        // Made a std::string so that the comparisons go by content; two const char pointers would
        // be compared by address.
        const std::string fixed = pattern[i];
        if (fixed != "*" && fixed != segments[first + i])
            return false;
    }
    return true;
}

// The cast is needed because std::isspace is undefined for negative values, which a plain char
// holds for bytes above 0x7f where it is signed.
bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

void PatientConnector::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void PatientConnector::Settings::setPort(int newPort)
{
    port = newPort;
}

PatientConnector::PatientConnector(const std::string& path,
                                   std::shared_ptr<EdcConnector::PatientInterface> patientInterface,
                                   std::shared_ptr<Notifier::NotifierInterface> smsNotifier,
                                   const Settings& settings)
    : logger(Poco::Logger::get("PatientConnector")),
      host(settings.host),
      port(settings.port),
      jsonIndent(settings.jsonIndent),
      basePath(path),
      patient(std::move(patientInterface)),
      notifier(std::move(smsNotifier))
{
    // Split by the same function as the request's path, so that the two counts agree. A base of
    // two segments makes findRoute and segment start at index 2.
    std::vector<std::string> baseSegments;
    RequestReader::pathSegments(basePath, baseSegments);
    baseSegmentCount = baseSegments.size();
}

// Runs a request from reading to reply. serve and the routes send no reply themselves: they leave
// it in object, array or written with its status, and send puts it on the wire once, for errors
// too.
void PatientConnector::handleRequest(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response)
{
    const MemoryRelease::RequestScope release;  // ends after all the request built
    const std::string failure = JsonReply::failureOf([&] { serve(request, response); });
    // Replaces whatever a route had prepared before it failed, since setError starts with reset.
    if (!failure.empty())
        setError(500, failure);
    const std::size_t sent = send(response);
    // A photo's value is in the body and in the reply: both go before the memory they took is
    // given back (for the body read and the reply sent, whatever the header claimed).
    body.clear();
    reset();
    // A reply of 5 MiB reaches the 4 MiB threshold and gives memory back here; the scope above
    // then sees this thread's count changed and does not repeat it. After a small body and reply
    // nothing happens here, but 600 KiB read from MongoDB exceed the scope's 512 KiB, so it
    // releases at the end.
    MemoryRelease::afterRequestOf(sent);
}

// The order matters: readBody needs the path segments to choose its size limit, and the routes
// need query, body and tokenText in place before dispatch. The first step that fails sets the
// error and ends the request.
void PatientConnector::serve(Poco::Net::HTTPServerRequest& request,
                             Poco::Net::HTTPServerResponse& response)
{
    const std::string& target = request.getURI();
    // Neither text is ever echoed: the query carries the password of Activate and Validate.
    if (!RequestReader::queryParameters(target, query))
    {
        setError(400, "malformed query");
        return;
    }
    if (!RequestReader::pathSegments(target, segments))
    {
        setError(400, kUnresolved);
        return;
    }
    if (!readBody(request, response))
        return;
    // Without the header the text is empty. That is no error yet, as Activate needs no token; a
    // route that calls parseAuthToken answers 401.
    tokenText = request.get("Auth-Token", "");
    dispatch(request.getMethod());
}

bool PatientConnector::readBody(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response)
{
    using Result = RequestReader::BodyResult;
    // A measurement's value may be a photo.
    const std::streamsize limit =
        findRoute(request.getMethod()) == &PatientConnector::setMeasurementValue
            ? RequestReader::maxValueBodySize
            : RequestReader::maxBodySize;
    switch (RequestReader::readBody(request, response, {kJson.c_str()}, body, limit))
    {
        case Result::read:
            return true;
        case Result::unsupportedType:
            setError(400, kContentTypeMessage);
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

void PatientConnector::dispatch(const std::string& method)
{
    if (method != "GET" && method != "POST" && method != "PATCH")
    {
        setError(400, method + " is not supported");
        return;
    }
    const Route route = findRoute(method);
    if (route == nullptr)
    {
        setError(400, kUnresolved);
        return;
    }
    (this->*route)();
}

// Returns the first row that fits, or null. Rows of the same method and length differ here in a
// fixed segment, so their order does not matter; a new row that overlaps one with "*" has to stand
// before it. PATCH with scheduled-events/12/measurements/5 after the base reaches
// setMeasurementValue, as measurements/5 does, so readBody's comparison with that handler covers
// both paths.
PatientConnector::Route PatientConnector::findRoute(const std::string& method) const
{
    static const std::vector<std::pair<RouteRow, Route>> routes{
        {{"GET", {"Activate"}}, &PatientConnector::activate},
        {{"GET", {"Validate"}}, &PatientConnector::validate},
        {{"GET", {"ActiveVersion"}}, &PatientConnector::activeVersion},
        {{"GET", {"StudyInfo"}}, &PatientConnector::studyInfo},
        {{"GET", {"scheduled-events"}}, &PatientConnector::listScheduledEvents},
        {{"GET", {"unscheduled-event-templates"}}, &PatientConnector::listTemplates},
        {{"GET", {"measurements"}}, &PatientConnector::listMeasurements},
        {{"GET", {"EnlistmentInfo"}}, &PatientConnector::enlistmentInfo},
        {{"GET", {"UserInfo", "*"}}, &PatientConnector::getUserInfo},
        {{"GET", {"scheduled-events", "*"}}, &PatientConnector::getScheduledEvent},
        {{"GET", {"measurements", "*"}}, &PatientConnector::getMeasurement},
        {{"GET", {"unscheduled-event-templates", "*"}}, &PatientConnector::getTemplate},
        {{"GET", {"unscheduled-events", "*"}}, &PatientConnector::getUnscheduledEvent},
        {{"GET", {"scheduled-events", "*", "widgets"}}, &PatientConnector::listWidgets},
        {{"GET", {"unscheduled-events", "*", "widgets"}}, &PatientConnector::listWidgets},
        {{"GET", {"scheduled-events", "*", "widgets", "*"}}, &PatientConnector::getScheduledWidget},
        {{"GET", {"unscheduled-events", "*", "widgets", "*"}},
         &PatientConnector::getUnscheduledWidget},
        {{"POST", {"notify"}}, &PatientConnector::notify},
        {{"POST", {"unscheduled-events"}}, &PatientConnector::createUnscheduledEvent},
        {{"PATCH", {"ChangePassword"}}, &PatientConnector::changePassword},
        {{"PATCH", {"ResetPassword"}}, &PatientConnector::resetPassword},
        {{"PATCH", {"UserInfo", "*"}}, &PatientConnector::setUserInfo},
        {{"PATCH", {"measurements", "*"}}, &PatientConnector::setMeasurementValue},
        {{"PATCH", {"scheduled-events", "*"}}, &PatientConnector::setScheduledEventValue},
        {{"PATCH", {"unscheduled-events", "*"}}, &PatientConnector::setUnscheduledEventValue},
        {{"PATCH", {"scheduled-events", "*", "measurements", "*"}},
         &PatientConnector::setMeasurementValue},
    };
    // Keeps the subtraction in matches from wrapping when the path is shorter than the base.
    if (segments.size() < baseSegmentCount)
        return nullptr;
    for (const auto& [row, route] : routes)
    {
        if (method == row.method && matches(row.path, segments, baseSegmentCount))
            return route;
    }
    return nullptr;
}

// Counts from the end of the base path: in scheduled-events/12/widgets/3, index 1 is "12" and
// index 3 is "3". An index past the end throws std::out_of_range.
const std::string& PatientConnector::segment(std::size_t index) const
{
    return segments.at(baseSegmentCount + index);
}

// Writes the form that readAuthToken reads. Nothing is escaped, so a value holding ';' or '='
// would not survive the way back; fitsInToken keeps such passwords out.
std::string PatientConnector::authTokenText(const Token& token)
{
    return "patient-id=" + token.patientId + ";patient-password=" + token.password +
           ";study-id=" + token.studyId + ";version-id=" + token.versionId;
}

// Splits the text at ';' and each part at '='. Parts may come in any order, an unknown key is
// ignored and a repeated one takes its last value. A malformed part empties the token again, while
// an incomplete one keeps the fields that were found.
PatientConnector::TokenForm PatientConnector::readAuthToken(const std::string& text, Token& token)
{
    token = Token();
    // The pointers lead into the caller's token. Assigning a fresh Token empties its strings in
    // place, so they stay valid.
    const std::array<std::pair<const char*, std::string*>, 4> fields{{
        {"patient-id", &token.patientId},
        {"patient-password", &token.password},
        {"study-id", &token.studyId},
        {"version-id", &token.versionId},
    }};
    for (const std::string& part : RequestReader::trimmedPieces(text, ';'))
    {
        const std::vector<std::string> pieces = RequestReader::trimmedPieces(part, '=');
        if (pieces.size() < 2)
        {
            token = Token();
            return TokenForm::malformed;
        }
        for (const auto& [key, value] : fields)
        {
            if (pieces[0] == key)
                *value = pieces[1];
        }
    }
    const bool complete = !token.patientId.empty() && !token.password.empty() &&
                          !token.studyId.empty() && !token.versionId.empty();
    return complete ? TokenForm::complete : TokenForm::incomplete;
}

// Tells whether readAuthToken would give the password back unchanged. "p=1" would return as "p",
// since just the piece after the first '=' is kept, and "ab " as "ab", since pieces are trimmed.
// Blanks inside are fine. The test for empty comes first because front and back need a character.
bool PatientConnector::fitsInToken(const std::string& password)
{
    if (password.find_first_of(";=") != std::string::npos)
        return false;
    return password.empty() || (!isBlank(password.front()) && !isBlank(password.back()));
}

bool PatientConnector::holdsControlCharacter(const std::string& password)
{
    // Without the cast, a signed char would make the bytes of non-ASCII letters negative and so
    // count them as below 0x20: 0xC3 would be -61.
    return std::any_of(password.begin(), password.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Also replaces the request's tokenText, so a later parseAuthToken in the same request reads the
// new token.
std::string PatientConnector::buildAuthToken(const Token& token)
{
    tokenText = authTokenText(token);
    return tokenText;
}

// Checks the form alone: four fields present and not empty. Whether the password is right is left
// to the calls on patient.
bool PatientConnector::parseAuthToken(Token& token)
{
    // A malformed part is refused like a missing one, without quoting any of the token.
    if (readAuthToken(tokenText, token) == TokenForm::complete)
        return true;
    setError(401, kInvalidToken);
    return false;
}

bool PatientConnector::queryValue(const RequestReader::Pairs& parameters, const std::string& key,
                                  std::string& value)
{
    std::string refusal;
    if (RequestReader::queryValue(parameters, key, value, refusal))
        return true;
    setError(400, refusal);
    return false;
}

bool PatientConnector::bodyHas(const std::string& key) const
{
    return body.contains(key);
}

// Returns the member as text, converting other types: the number 5 gives "5". A missing or null
// member throws, which ends the route, while an empty string is returned for the caller to judge.
std::string PatientConnector::bodyValue(const std::string& key) const
{
    if (!body.contains(key))
        throw Poco::NotFoundException("the body has no member", key);
    const Poco::Dynamic::Var& value = body[key];
    if (value.isEmpty())
        throw Poco::InvalidArgumentException("the body member is null", key);
    return value.convert<std::string>();
}

// Moves the value out of the body, so that a photo's text is not held twice. It works once for a
// key: the member is erased, and a second call throws as for a missing one.
std::string PatientConnector::takeBodyValue(const std::string& key)
{
    std::string value;
    // A string is swapped out in place; extract returns a const reference, hence the cast. Other
    // types, and a missing or null member, go through bodyValue.
    if (body.contains(key) && body[key].type() == typeid(std::string))
        value.swap(const_cast<std::string&>(body[key].extract<std::string>()));
    else
        value = bodyValue(key);
    body.erase(key);
    return value;
}

// Clears the three forms a reply can take, so that at most one is set afterwards. noStore stays as
// it is, so an error set later is still sent with the no-store header.
void PatientConnector::reset()
{
    object = nullptr;
    array = nullptr;
    written = nullptr;
    status = 200;
}

// Errors are an array of one object, with the code as text in it and as the HTTP status: 404 gives
// "status": "404". Any reply prepared before is dropped.
void PatientConnector::setError(int code, const std::string& message)
{
    reset();
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("message", message);
    error->set("status", std::to_string(code));
    array = new Poco::JSON::Array;
    array->add(error);
    status = code;
}

void PatientConnector::setErrorFromStatus(const EdcConnector::Status& callStatus)
{
    reset();
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("debug", callStatus.getDebug());
    error->set("message", callStatus.getMessage());
    error->set("sender", callStatus.getContext());
    error->set("status", callStatus.toString());
    array = new Poco::JSON::Array;
    array->add(error);
    // The first code that matches decides the HTTP status, and anything else is 500. The body's
    // own status member is the call's text, not this number.
    if (callStatus.hasCode(EdcConnector::Status::notAuthorized))
        status = 403;
    else if (callStatus.hasCode(EdcConnector::Status::studyUnreadable))
        status = 404;
    else if (callStatus.hasCode(EdcConnector::Status::sessionInvalid))
        status = 401;
    else
        status = 500;
}

void PatientConnector::setSuccess(const std::string& message)
{
    reset();
    object = new Poco::JSON::Object;
    object->set("message", message);
    object->set("status", "success");
}

// The returned pointer shares the object that send will render, so members set after this call are
// in the reply. A later setError discards them.
Poco::JSON::Object::Ptr PatientConnector::replyObject()
{
    reset();
    object = new Poco::JSON::Object;
    return object;
}

Poco::JSON::Array::Ptr PatientConnector::replyArray()
{
    reset();
    array = new Poco::JSON::Array;
    return array;
}

// write runs in send, after the route has returned, so it must own or share what it uses; a
// reference to a route's local would dangle.
void PatientConnector::replyWrittenBy(std::function<void(JsonReply::Writer&)> write)
{
    reset();
    written = std::move(write);
}

// Renders the reply, sends it and returns the length of its text without headers, which
// afterRequestOf compares with its threshold. With no form set the text is empty.
std::size_t PatientConnector::send(Poco::Net::HTTPServerResponse& response)
{
    const auto render = [this](unsigned indent)
    {
        if (written)
        {
            std::string text;
            JsonReply::Writer writer(text, indent);
            written(writer);
            return text;
        }
        if (!object.isNull())
            return JsonReply::text(object, indent);
        return array.isNull() ? std::string() : JsonReply::text(array, indent);
    };
    if (noStore)
        response.set("Cache-Control", "no-store");
    const std::string text = render(static_cast<unsigned>(jsonIndent));
    JsonReply::send(response, status, kJson, text);
    // Rendered a second time with indent 0 to keep the log entry compact, whatever indent the
    // client got.
    if (status != 200)
        logger.error(render(0));
    return text.size();
}

// The patient handler's routes of the patient's study work: scheduled events, unscheduled-event
// templates and unscheduled events, their widgets, and measurement values read and written.

#include <Poco/DateTime.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>

#include "connectors/PatientConnector.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace
{
using ValuePtr = EdcConnector::PatientInterface::ValuePtr;

// Each id of the list is a capture-server request of its own.
constexpr std::size_t kMaxMeasurementIds = 100;

// A date and time written 2016-03-15T14:30:00, with optional fractional seconds (".000", as
// JavaScript's toISOString writes them, or ",5") and an optional zone designator (Z, +01:00,
// +0100 or +01), both read but not applied: times compare as written, to the second. Nothing
// may follow, not even a line feed.
bool readDateTime(const std::string& text, Poco::DateTime& dateTime)
{
    static const Poco::RegularExpression form(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:[.,]\\d+)?"
        "(Z|[+-]\\d{2}(:?\\d{2})?)?$",
        Poco::RegularExpression::RE_DOLLAR_ENDONLY);
    std::vector<std::string> parts;
    // split returns the count of captured parts, the whole match included, and 0 without a match.
    // A text without a zone gives exactly 7 (the match and six fields), "Z" gives 8 and "+01:00"
    // gives 9, so anything below 7 did not fit the form.
    if (form.split(text, parts) < 7)
        return false;
    int fields[6];
    // parts[0] is the whole match, so field i stands in parts[i + 1]. The pattern lets only digits
    // through here, so parse has nothing to throw on.
    for (int i = 0; i < 6; ++i)
        fields[i] = Poco::NumberParser::parse(parts[i + 1]);
    // The pattern checks digits, not the calendar: 2016-02-30T10:00:00 matches it and is refused
    // here. This has to come before assign, which expects fields that form a real date and time.
    if (!Poco::DateTime::isValid(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]))
        return false;
    dateTime.assign(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
    return true;
}

// A JSON object of each item, in the order of the list.
template <typename Items>
void addObjects(const Items& items, Poco::JSON::Array& reply)
{
    for (const auto& item : items)
    {
        // A null item still adds its {}, so the reply has as many elements as the list and each
        // keeps its position: item, null, item gives [{...}, {}, {...}].
        Poco::JSON::Object::Ptr written = new Poco::JSON::Object;
        if (item)
            item->toJSON(*written);
        reply.add(written);
    }
}

// A document as App items write it: its object, or null without one.
void writeObjectOrNull(const std::shared_ptr<DataModel::Generic>& document,
                       JsonReply::Writer& writer)
{
    // Both a missing document and a document that holds no object end up as null, so the member
    // itself is present in either case.
    if (!document || !document->object())
        writer.null();
    else
        writer.value(document->object());
}

// The names are written in the order of these calls, so the byte order the replies keep has to be
// kept by hand: "offset-end" before "offset-start". A new member belongs at its sorted place.
void writeWindow(const DataModel::Window* window, JsonReply::Writer& writer)
{
    if (!window)
        return writer.null();
    writer.openObject();
    writer.name("offset-end");
    writer.integer(window->end());
    writer.name("offset-start");
    writer.integer(window->start());
    writer.closeObject();
}

// An event without a notification shows null, not an object of defaults. As in writeWindow, the
// calls stand in name order.
void writeNotification(const DataModel::Notification* notification, JsonReply::Writer& writer)
{
    if (!notification)
        return writer.null();
    writer.openObject();
    writer.name("email");
    writer.boolean(notification->email());
    writer.name("message");
    writer.text(notification->message());
    writer.name("offset");
    writer.integer(notification->offset());
    writer.name("push");
    writer.boolean(notification->push());
    writer.name("sms");
    writer.boolean(notification->sms());
    writer.closeObject();
}

// The item's JSON object, {} for none.
template <typename Item>
void writeObject(const Item& item, Poco::JSON::Object::Ptr reply)
{
    // reply shares the object the handler prepared, so filling it here fills the reply; for an
    // empty item that object stays {}.
    if (item)
        item->toJSON(*reply);
}
}  // namespace

void PatientConnector::listScheduledEvents()
{
    // "?" is the default that marks an absent from-date: queryValue accepts absence only when
    // value already holds text. A parameter sent without a value still gets the 400 reply, and one
    // sent as "?" counts as no filter.
    Token token;
    std::string fromDate = "?";
    if (!parseAuthToken(token) || !queryValue(query, "from-date", fromDate))
        return;
    const bool filtered = fromDate != "?";
    Poco::DateTime from;
    // Checked before the capture server is asked, so an unreadable date costs no call.
    // RequestReader::queryParameters turns "+" into a blank, so a zone such as +01:00 fits the
    // form only when its plus is sent as %2B.
    if (filtered && !readDateTime(fromDate, from))
    {
        setError(400, "from-date is not a date and time");
        return;
    }
    std::vector<EdcConnector::PatientInterface::ScheduledEventPtr> events;
    if (!succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return patient->getScheduledEvents(token.patientId, token.password, token.studyId,
                                                   token.versionId, events, callStatus);
            },
            true))
        return;
    if (filtered)
        filterFromDate(events, from);
    // Written from the events as the reply is sent: a list holds hundreds of them.
    replyWrittenBy([listed = std::move(events)](JsonReply::Writer& writer)
                   { writeScheduledEvents(listed, writer); });
}

void PatientConnector::writeScheduledEvents(
    const std::vector<EdcConnector::PatientInterface::ScheduledEventPtr>& events,
    JsonReply::Writer& writer)
{
    writer.openArray();
    for (const auto& event : events)
    {
        writer.openObject();
        if (event)
        {
            // The members of App::ScheduledEvent::toJSON, in name order.
            writer.name("condition");
            writeObjectOrNull(event->condition(), writer);
            writer.name("description");
            writer.text(event->description());
            writer.name("id");
            writer.text(event->id());
            writer.name("name");
            writer.text(event->name());
            writer.name("notification");
            writeNotification(event->notification().get(), writer);
            writer.name("value");
            // Only "?" becomes null here; any other marker, "!" among them, is written as text.
            // The reply to a write differs: writeValue shows "!" as null too.
            if (event->value() == "?")
                writer.null();
            else
                writer.text(event->value());
            writer.name("window");
            writeWindow(event->window().get(), writer);
        }
        writer.closeObject();
    }
    writer.closeArray();
}

// Survivors are collected in a second list and swapped in at the end, which keeps their order. The
// pointers are shared, so no event is copied.
void PatientConnector::filterFromDate(
    std::vector<EdcConnector::PatientInterface::ScheduledEventPtr>& events,
    const Poco::DateTime& fromDate)
{
    std::vector<EdcConnector::PatientInterface::ScheduledEventPtr> kept;
    for (const auto& event : events)
    {
        // Null events and events still at "?" go without a log line. Without a from-date this
        // method is not run, and the same events are listed, as {} or with a null value.
        if (!event || event->value() == "?")
            continue;
        Poco::DateTime at;
        if (!readDateTime(event->value(), at))
        {
            // "!" and "-" (no readable value) among them: one such event must not fail the list.
            logger.warning(Poco::format(
                "scheduled event '%s' left out of the from-date filter: no date and time",
                event->id()));
            continue;
        }
        // Equal times stay. With a from-date of 2016-03-15T14:30:00+01:00, an event at 14:30:00Z
        // that day is kept, since zones are not applied, and one at 14:29:59.900 goes, since it
        // reads as 14:29:59.
        if (at >= fromDate)
            kept.push_back(event);
    }
    events.swap(kept);
}

void PatientConnector::getScheduledEvent()
{
    readItem(&EdcConnector::PatientInterface::getScheduledEvent, lastSegment());
}

void PatientConnector::setScheduledEventValue()
{
    writeValue(&EdcConnector::PatientInterface::setScheduledEventValue, false);
}

void PatientConnector::listTemplates()
{
    Token token;
    // parseAuthToken has already prepared the 401 reply, so the route only has to stop. The other
    // routes here rely on the same rule for each helper that answers false.
    if (!parseAuthToken(token))
        return;
    std::vector<EdcConnector::PatientInterface::TemplatePtr> templates;
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return patient->getUnscheduledEventTemplates(token.patientId, token.password,
                                                             token.studyId, token.versionId,
                                                             templates, callStatus);
            },
            true))
        addObjects(templates, *replyArray());
}

void PatientConnector::getTemplate()
{
    readItem(&EdcConnector::PatientInterface::getUnscheduledEventTemplate, lastSegment());
}

void PatientConnector::createUnscheduledEvent()
{
    Token token;
    // Left empty on purpose of queryValue: without a default, an absent template-id is refused
    // with 400.
    std::string templateId;
    if (!parseAuthToken(token) || !queryValue(query, "template-id", templateId))
        return;
    EdcConnector::PatientInterface::UnscheduledEventPtr event;
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return patient->createUnscheduledEvent(token.patientId, token.password,
                                                       token.studyId, token.versionId, templateId,
                                                       event, callStatus);
            }))
        writeObject(event, replyObject());
}

void PatientConnector::getUnscheduledEvent()
{
    readItem(&EdcConnector::PatientInterface::getUnscheduledEvent, lastSegment());
}

void PatientConnector::setUnscheduledEventValue()
{
    writeValue(&EdcConnector::PatientInterface::setUnscheduledEventValue, false);
}

void PatientConnector::listMeasurements()
{
    Token token;
    std::string ids;
    if (!parseAuthToken(token) || !queryValue(query, "ids", ids))
        return;
    // Blank pieces are dropped and repeats are kept: "a, ,b,a" gives a, b, a. A text of separators
    // alone passes queryValue but gives an empty list.
    const std::vector<std::string> measurementIds = RequestReader::trimmedPieces(ids, ',');
    // Counted after blank pieces are gone and before the call: 100 ids pass, 101 are refused
    // without a request to the capture server.
    if (measurementIds.size() > kMaxMeasurementIds)
    {
        setError(400, Poco::format("ids holds more than %z ids", kMaxMeasurementIds));
        return;
    }
    std::vector<ValuePtr> values;
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return patient->getMeasurements(token.patientId, token.password, token.studyId,
                                                token.versionId, measurementIds, values,
                                                callStatus);
            }))
        addObjects(values, *replyArray());
}

void PatientConnector::getMeasurement()
{
    readItem(&EdcConnector::PatientInterface::getMeasurement, lastSegment());
}

void PatientConnector::setMeasurementValue()
{
    // true lets the body name a "mime-type"; the two event writes pass false and ignore that
    // member.
    writeValue(&EdcConnector::PatientInterface::setMeasurementValue, true);
}

void PatientConnector::listWidgets()
{
    Token token;
    if (!parseAuthToken(token))
        return;
    std::vector<EdcConnector::PatientInterface::WidgetPtr> widgets;
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                // Segments count from the base path, so segment(0) names the kind of event and
                // segment(1) holds its id. The comparison tells the connector which kind the id
                // belongs to; any other first segment means unscheduled.
                return patient->getWidgets(token.patientId, token.password, token.studyId,
                                           token.versionId, segment(1),
                                           segment(0) == "scheduled-events", widgets, callStatus);
            }))
        addObjects(widgets, *replyArray());
}

void PatientConnector::getScheduledWidget()
{
    readItem(&EdcConnector::PatientInterface::getWidget, lastSegment());
}

void PatientConnector::getUnscheduledWidget()
{
    // The widget list hands out ids whose second part is the widget's own capture-server id;
    // a widget of an unscheduled event is read under the event's occurrence instead.
    std::string widget;
    // Takes the half of each id that is not needed. With a widget id of parts (w5, 12) and an
    // event id of parts (e3, 40), the id read is joined from w5 and 40.
    std::string ignored;
    std::string occurrence;
    EdcConnector::VelmoranPatientConnector::splitItemId(lastSegment(), widget, ignored);
    EdcConnector::VelmoranPatientConnector::splitItemId(segment(1), ignored, occurrence);
    readItem(&EdcConnector::PatientInterface::getWidget,
             EdcConnector::VelmoranPatientConnector::joinItemId(widget, occurrence));
}

// Item is deduced from the member function passed in, so a route names only the operation. The
// definition is visible in this source file alone; a route elsewhere could not instantiate it for
// a new item type.
template <typename Item>
void PatientConnector::readItem(ItemReader<Item> read, const std::string& id)
{
    Token token;
    if (!parseAuthToken(token))
        return;
    Item item;
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                // Unary * binds before .*, so this calls the chosen operation on the connector
                // object that patient points to.
                return (*patient.*read)(token.patientId, token.password, token.studyId,
                                        token.versionId, id, item, callStatus);
            }))
        writeObject(item, replyObject());
}

void PatientConnector::writeValue(ValueWriter write, bool withMimeType)
{
    // The token is checked before the body, so a request lacking both gets the 401 reply.
    Token token;
    std::string value;
    if (!parseAuthToken(token) || !readWrittenValue(value))
        return;
    // bodyValue throws for an absent member, hence the bodyHas test first. Without a type the
    // value item gets an empty one.
    const std::string mimeType = withMimeType && bodyHas("mime-type") ? bodyValue("mime-type") : "";
    // The value is moved in, so the local string must not be read afterwards. The call takes this
    // pointer by reference and may change the item or replace it; the reply shows what written
    // points to after the call.
    ValuePtr written =
        std::make_shared<DataModel::App::Value>(std::move(value), lastSegment(), mimeType);
    if (succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return (*patient.*write)(token.patientId, token.password, token.studyId,
                                         token.versionId, written, callStatus);
            }))
    {
        // Written from the value itself, as its JSON object reads: a photo's text is not
        // copied into an object first.
        replyWrittenBy(
            [written](JsonReply::Writer& writer)
            {
                // The lambda holds its own shared pointer, so the item outlives this route and the
                // reference stays valid while the reply is sent.
                const std::string& text = written->value();
                writer.openObject();
                writer.name("id");
                writer.text(written->id());
                writer.name("value");
                if (text == "?" || text == "!")
                    writer.null();
                else
                    writer.text(text);
                writer.closeObject();
            });
    }
}

bool PatientConnector::succeeded(const std::function<bool(EdcConnector::Status&)>& call,
                                 bool checksStudy)
{
    EdcConnector::Status callStatus;
    if (call(callStatus))
        return true;
    // Both branches answer 403 for this code; the difference is the form. setError gives the
    // message and status only, while setErrorFromStatus adds the "debug" and "sender" members.
    if (checksStudy && callStatus.hasCode(EdcConnector::Status::notAuthorized))
        setError(403, callStatus.getMessage());
    else
        setErrorFromStatus(callStatus);
    return false;
}

bool PatientConnector::readWrittenValue(std::string& value)
{
    // Takes the member out of the body, so it can be read only once. An absent or null "value"
    // throws in takeBodyValue; the 400 below is for an empty text. Numbers and booleans arrive in
    // their text form.
    value = takeBodyValue("value");
    if (!value.empty())
        return true;
    setError(400, "body.value has no value");
    return false;
}

/*
 * Drives the patient connector against the fake capture server from PatientTest and checks both
 * ends of the exchange. A table pins down the query and body its operations send. The later tests
 * read replies into the outputs, then spoil replies with injected faults and look at the status,
 * the outputs and the log. The fake keeps accounts, faults and received requests between calls, so
 * a fault has to be added before the call it should hit, and the table loops reset the fake for
 * each case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/integration/edcconnector/PatientTest.h"

using EdcConnector::Status;
using EdcConnector::VelmoranPatientConnector;
using Testing::kHead;
using Testing::kPassword;
using Testing::kPatientContext;
using Testing::PatientTest;

namespace
{

using Call = std::function<bool(VelmoranPatientConnector&, Status&)>;

// The order of the pieces matters, because the vectors are compared element by element. For
// example patientQuery("timepoint", "r", {"id=tp.1"}) gives name, mode, pid, pwd and then id. An
// empty mode leaves the parameter out altogether instead of sending "mode=".
std::vector<std::string> patientQuery(const std::string& name, const std::string& mode,
                                      const std::vector<std::string>& more = {})
{
    std::vector<std::string> query{"name=" + name};
    if (!mode.empty())
        query.push_back("mode=" + mode);
    query.push_back("pid=P-1");
    query.push_back("pwd=" + kPassword);
    query.insert(query.end(), more.begin(), more.end());
    return query;
}

// Reads by parent and reads by record id ask for the same three fields, so the three measurement
// cases share this text.
const std::string kMeasurementFields = "<fields>value,data-type,input-format</fields>";

}  // namespace

// The comparison is exact, so a parameter or XML element that moves, or a changed quote or space,
// fails the case even where a server would accept it. Expected query values are written unencoded,
// such as "first&pw", while body values appear escaped, such as "scm&amp;2".
TEST_F(PatientTest, EveryRequestSendsItsExactQueryAndBody)
{
    // Outputs the lambdas capture by reference. They must outlive the loop below, and they carry
    // values from one case to the next, which does no harm because this test looks at the requests
    // and the status, not at the outputs.
    std::string a, b, c1, d;
    std::vector<std::string> list;
    VelmoranPatientConnector::TimepointMap timepoints;
    const struct
    {
        // Serves as the trace label and as the end of the expected status context. Overloads
        // therefore share one name, as the two forms of requestTimepointValue do.
        std::string operation;
        Call run;
        std::vector<std::string> query;  // after "uid"
        std::string body;                // after the XML declaration and "<xmlreq>"
    } cases[] = {
        {"requestValidate",
         [&](auto& p, auto& s) { return p.requestValidate("P-1", kPassword, s); },
         patientQuery("validate-pid", ""), "</xmlreq>"},
        {"requestProtocol",
         [&](auto& p, auto& s) { return p.requestProtocol("P-1", kPassword, a, s); },
         patientQuery("validate-pid", ""), "<fields>protocol-id</fields></xmlreq>"},
        {"requestEnlistmentInfo",
         [&](auto& p, auto& s) { return p.requestEnlistmentInfo("P-1", kPassword, a, b, s); },
         patientQuery("validate-pid", ""), "<fields>subject-id,subject-nr</fields></xmlreq>"},
        {"requestStudyState",
         [&](auto& p, auto& s) { return p.requestStudyState("P-1", kPassword, list, a, b, s); },
         patientQuery("validate-pid", ""),
         "<fields>schedule-id,openOccasions,protocol-id</fields></xmlreq>"},
        {"requestAllowedEvents",
         [&](auto& p, auto& s) { return p.requestAllowedEvents("P-1", kPassword, list, a, s); },
         patientQuery("validate-pid", ""), "<fields>allowedEvents,protocol-id</fields></xmlreq>"},
        {"requestChangePassword",
         [&](auto& p, auto& s) { return p.requestChangePassword("P-2", "", "first&pw", s); },
         {"name=changepassword", "pid=P-2", "new-password=first&pw"},
         "</xmlreq>"},
        {"requestChangePassword",
         [&](auto& p, auto& s) { return p.requestChangePassword("P-1", kPassword, "new pw", s); },
         {"name=changepassword", "pid=P-1", "new-password=new pw", "pwd=" + kPassword},
         "</xmlreq>"},
        {"requestInfo",
         [&](auto& p, auto& s) { return p.requestInfo("P-1", kPassword, "note", a, b, s); },
         patientQuery("subject", "r"),
         "<fields>note</fields><parent id='P-1' type='enl'/></xmlreq>"},
        {"requestMeasurementValue",
         [&](auto& p, auto& s) {
             // A measurement name becomes a filter on the field "name", placed between the field
             // list and the parent.
             return p.requestMeasurementValue("P-1", kPassword, "weight", "scm.1", "scm", a, b, c1,
                                              d, s);
         },
         patientQuery("measurement", "r"),
         kMeasurementFields + "<filter op='EQ' field='name'>weight</filter><parent id='scm.1' "
                              "type='scm'/></xmlreq>"},
        {"requestMeasurementValue",
         [&](auto& p, auto& s) {
             // With an empty name the filter element is left out, so the parent alone narrows the
             // read.
             return p.requestMeasurementValue("P-1", kPassword, "", "scm.1", "scm", a, b, c1, d, s);
         },
         patientQuery("measurement", "r"),
         kMeasurementFields + "<parent id='scm.1' type='scm'/></xmlreq>"},
        {"requestMeasurementValue",
         [&](auto& p, auto& s)
         { return p.requestMeasurementValue("P-1", kPassword, "m.1", a, b, c1, s); },
         patientQuery("measurement", "r", {"id=m.1"}), kMeasurementFields + "</xmlreq>"},
        {"requestTimepointValue",
         [&](auto& p, auto& s)
         { return p.requestTimepointValue("P-1", kPassword, "sct.1", "sct", "", a, b, c1, s); },
         patientQuery("timepoint", "r"),
         "<fields>expected-date-time,data-complete</fields><parent id='sct.1' type='sct'/>"
         "<option name='DCforSCM'></option></xmlreq>"},
        {"requestTimepointValue",
         [&](auto& p, auto& s) { return p.requestTimepointValue("P-1", kPassword, "tp.1", a, s); },
         patientQuery("timepoint", "r", {"id=tp.1"}),
         "<fields>expected-date-time</fields></xmlreq>"},
        {"requestTimepointValues",
         [&](auto& p, auto& s)
         { return p.requestTimepointValues("P-1", kPassword, "scm.1,scm&2", timepoints, s); },
         patientQuery("timepoint", "r"),
         "<fields>expected-date-time,data-complete,sct-id</fields><parent id='P-1' type='enl'/>"
         "<option name='DCforSCM'>scm.1,scm&amp;2</option></xmlreq>"},
        {"createEvent",
         [&](auto& p, auto& s) { return p.createEvent("P-1", kPassword, "Headache", a, b, s); },
         patientQuery("event", "c"),
         "<record name='event' status='new'><field name='activ-name' >Headache</field></record>"
         "</xmlreq>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.operation);
        // A fresh fake for each case. Without it the case that changes the password of P-1 to "new
        // pw" would make the following cases fail, since they still log in with kPassword, and the
        // count of one request below would not hold.
        fake().reset(Testing::kPatientFixture);
        auto patient = connector();
        Status status;
        EXPECT_TRUE(c.run(*patient, status)) << status.getMessage();
        EXPECT_EQ(status.getContext(), kPatientContext + c.operation);
        // The class name is needed here: the variable is already in scope in its own initializer,
        // so a plain sent() would name the variable and not the method.
        const auto sent = PatientTest::sent();
        // Fatal, because the next lines index the first request. A failure ends the whole test, so
        // the cases after it do not run.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].parameters, c.query);
        EXPECT_EQ(sent[0].body, kHead + c.body);
    }
}

// Reads the raw query as the fake recorded it, since the parsed parameters used elsewhere no
// longer show the encoding. The password holds a space, an ampersand and a plus: a bare "&" would
// start a new parameter, and a bare "+" is commonly read as a space.
TEST_F(PatientTest, QueryValuesArePercentEncoded)
{
    auto patient = connector();
    Status status;
    EXPECT_TRUE(patient->requestValidate("P-1", kPassword, status));
    auto entry = fake().requests()->getObject(0);
    const std::string query = entry->getValue<std::string>("query");
    // Cutting at "&name=" drops the uid that comes before it and is not part of the expectation.
    EXPECT_EQ(query.substr(query.find("&name=")), "&name=validate-pid&pid=P-1&pwd=pw%201%26%2B");
}

// One connector and one fake serve the whole test, so the calls build on each other and "value" is
// reused for several replies. The outputs are joined with a separator so that one comparison
// covers them and shows which part differs.
TEST_F(PatientTest, RepliesAreReadIntoTheOutputs)
{
    auto patient = connector();
    Status status;
    std::string protocol;
    EXPECT_TRUE(patient->requestProtocol("P-1", kPassword, protocol, status));
    EXPECT_EQ(protocol, "PRO-A");

    std::string subjectId, subjectNumber;
    EXPECT_TRUE(patient->requestEnlistmentInfo("P-1", kPassword, subjectId, subjectNumber, status));
    EXPECT_EQ(subjectId + "/" + subjectNumber, "S-1/0001");

    // Lists are cut at commas, trimmed, empty pieces dropped, and appended to.
    std::vector<std::string> occasions{"earlier"};
    std::string schedule;
    std::string stateProtocol;
    EXPECT_TRUE(
        patient->requestStudyState("P-1", kPassword, occasions, schedule, stateProtocol, status));
    // The reply's 3, 5 and 7 follow the element that was there already: the call does not clear
    // the list, so a caller that wants only the new occasions must pass an empty one.
    EXPECT_EQ(occasions, (std::vector<std::string>{"earlier", "3", "5", "7"}));
    EXPECT_EQ(schedule + "|" + stateProtocol, "SCH-1|PRO-A");
    std::vector<std::string> allowed;
    std::string allowedProtocol;
    EXPECT_TRUE(patient->requestAllowedEvents("P-1", kPassword, allowed, allowedProtocol, status));
    EXPECT_EQ(allowed, (std::vector<std::string>{"Headache", "Dizziness"}));
    EXPECT_EQ(allowedProtocol, "PRO-A");

    std::string value, recordId;
    EXPECT_TRUE(patient->requestInfo("P-1", kPassword, "note", value, recordId, status));
    // The value comes back as plain text with "&" and "<" in it, so XML entities are resolved on
    // the way in. The second output is the id of the subject record.
    EXPECT_EQ(value + "|" + recordId, "a&b<c'd|sub.1");

    // Date and time values come in the app's form, whatever the case of the data type; other
    // data types as stored.
    std::string id, dataType, format;
    EXPECT_TRUE(patient->requestMeasurementValue("P-1", kPassword, "weight", "scm.1", "scm", id,
                                                 value, dataType, format, status));
    // A read by name also reports the id of the record it found. The overload used next takes that
    // id as input and so has one output fewer.
    EXPECT_EQ(id + "|" + value + "|" + dataType + "|" + format, "m.1|72|integer|999");
    EXPECT_TRUE(
        patient->requestMeasurementValue("P-1", kPassword, "m.2", value, dataType, format, status));
    EXPECT_EQ(value + "|" + dataType, "2016-03-15|Date");
    EXPECT_TRUE(
        patient->requestMeasurementValue("P-1", kPassword, "m.3", value, dataType, format, status));
    EXPECT_EQ(value + "|" + dataType, "20160315|number");

    std::string timepointId, expected, complete;
    EXPECT_TRUE(patient->requestTimepointValue("P-1", kPassword, "sct.1", "sct", "", timepointId,
                                               expected, complete, status));
    EXPECT_EQ(timepointId + "|" + expected + "|" + complete, "tp.1|2016-03-15T14:30:00|no");
    EXPECT_TRUE(patient->requestTimepointValue("P-1", kPassword, "tp.2", expected, status));
    // An unknown date is handed through as "?" and still counts as a success when a single
    // timepoint is read, unlike in the list below.
    EXPECT_EQ(expected, "?");

    // Timepoints whose date is "?" or whose data are complete ("yes", with case) are left out;
    // of two with the same scheduled timepoint the later stays.
    VelmoranPatientConnector::TimepointMap timepoints;
    EXPECT_TRUE(patient->requestTimepointValues("P-1", kPassword, "", timepoints, status));
    // Fatal, so that the lookups below run on a map of the expected size; at() throws for a key
    // that is absent.
    ASSERT_EQ(timepoints.size(), 2u);
    // The map is keyed by the scheduled timepoint. Both tp.1 and tp.5 belong to sct.1, and tp.5
    // has taken the place.
    EXPECT_EQ(timepoints.at("sct.1")->id(), "tp.5");
    EXPECT_EQ(timepoints.at("sct.1")->value(), "2016-03-18T09:05:00");
    EXPECT_EQ(timepoints.at("sct.4")->id(), "tp.4");

    std::string eventId;
    EXPECT_TRUE(patient->createEvent("P-1", kPassword, "Headache", eventId, value, status));
    EXPECT_EQ(eventId + "|" + value, "evt.P-1.1|2016-03-16T09:00:00");
}

// A false result does not mean that the outputs are untouched. Which of them were written depends
// on the order of the lookups inside each call, and this test fixes that order by presetting
// outputs to "before" and removing one field at a time.
TEST_F(PatientTest, LookupsThatFailKeepWhatWasReadBefore)
{
    auto patient = connector();
    // Must exist before the first call, because the counts at the end cover the whole test.
    Testing::LogCapture log("VelmoranPatientConnector");
    Status status;

    // The record id is read before the field: a missing field fails but gives the record id.
    std::string value = "before", recordId;
    EXPECT_FALSE(patient->requestInfo("P-1", kPassword, "phone", value, recordId, status));
    EXPECT_EQ(value + "|" + recordId, "before|sub.1");
    EXPECT_TRUE(status.hasCode(-1));
    // The message names the field by a path within the record, while the study-state failure
    // further down names the full path from xmldata.
    EXPECT_EQ(status.getMessage(), "could not resolve xPath : field[@name='phone']");

    // Both study-state fields are checked before either is stored.
    fake().addFault(R"({"match": {"name": "validate-pid"}, "fields": {"openOccasions": null}})");
    std::vector<std::string> occasions;
    std::string schedule = "before";
    std::string protocol = "before";
    EXPECT_FALSE(
        patient->requestStudyState("P-1", kPassword, occasions, schedule, protocol, status));
    EXPECT_EQ(schedule + "|" + protocol, "before|before");
    EXPECT_TRUE(occasions.empty());
    EXPECT_EQ(status.getMessage(),
              "could not resolve : xmldata/recordset/record/field[@name=openOccasions]");

    // The subject id is stored before the subject number is looked up.
    fake().addFault(R"({"match": {"name": "validate-pid"}, "fields": {"subject-nr": null}})");
    std::string subjectId, subjectNumber = "before";
    EXPECT_FALSE(
        patient->requestEnlistmentInfo("P-1", kPassword, subjectId, subjectNumber, status));
    EXPECT_EQ(subjectId + "|" + subjectNumber, "S-1|before");

    // The expected date is stored first, the timepoint id last.
    fake().addFault(R"({"match": {"name": "timepoint"}, "fields": {"data-complete": null}})");
    // "expected" starts empty, so the date found in it after the failed call can only come from
    // that call.
    std::string timepointId = "before", expected, complete;
    EXPECT_FALSE(patient->requestTimepointValue("P-1", kPassword, "sct.1", "sct", "", timepointId,
                                                expected, complete, status));
    EXPECT_EQ(timepointId + "|" + expected, "before|2016-03-15T14:30:00");

    // A timepoint list takes a missing field's lookup text, which converts to "-".
    fake().addFault(
        R"({"match": {"name": "timepoint"}, "fields": {"expected-date-time": null}, "record": "tp.1"})");
    VelmoranPatientConnector::TimepointMap timepoints;
    // The list read succeeds although one record lacks its date, whereas the single read above
    // fails on a missing field.
    EXPECT_TRUE(patient->requestTimepointValues("P-1", kPassword, "", timepoints, status));
    EXPECT_EQ(timepoints.at("sct.1")->id(), "tp.5");  // the later record with the same id
    EXPECT_EQ(log.count("failed to import date/time : could not resolve xPath : "
                        "field[@name='expected-date-time']"),
              1u);

    // Every strict failure left one error line with the status text.
    EXPECT_EQ(log.count("could not resolve"), 5u);
}

// Each case runs one call that must fail and checks the code, the exact text and the number of
// requests the fake received. The calls keep their outputs local, as only the status matters here.
TEST_F(PatientTest, RefusalsAndExchangeFailuresBecomeTheStatus)
{
    const Call timepoint = [](auto& p, auto& s)
    {
        std::string expected;
        return p.requestTimepointValue("P-1", kPassword, "tp.1", expected, s);
    };
    const Call event = [](auto& p, auto& s)
    {
        std::string id, value;
        return p.createEvent("P-1", kPassword, "Headache", id, value, s);
    };
    const Call measurement = [](auto& p, auto& s)
    {
        std::string value, type, format;
        return p.requestMeasurementValue("P-1", kPassword, "m.1", value, type, format, s);
    };
    const Call info = [](auto& p, auto& s)
    {
        std::string value, id;
        return p.requestInfo("P-1", kPassword, "email", value, id, s);
    };
    const Call protocol = [](auto& p, auto& s)
    {
        std::string id;
        return p.requestProtocol("P-1", "wrong", id, s);
    };
    // An empty current password asks to set a first one. P-1 already has a password, so the fake
    // refuses without an injected fault.
    const Call password = [](auto& p, auto& s)
    { return p.requestChangePassword("P-1", "", "again", s); };
    // Matches on the script instead of a request name, so the same fault serves the read and the
    // create. It lasts for four replies, enough to spoil all the attempts of a read.
    const std::string notXml = R"({"match": {"script": "tavo"}, "body": "no xml", "times": 4})";
    const struct
    {
        const char* label;
        Call run;
        std::string fault;  // JSON, or empty
        // A message with the id SESSION gives -2, and the other failures in the table give -1.
        int code;
        // A refusal reads as the request name, " : " and the server's text, as in "timepoint :
        // gone". A reply that lacks an expected part names the path that was not found; the record
        // set is looked up with case, so "event" does not pass for "Event".
        std::string message;
        // A reply that is not XML makes a read try four times, while a create is sent once, as a
        // repeat could leave a second event. An HTTP error and a refusal end the call after one
        // attempt.
        unsigned attempts;
    } cases[] = {
        {"session message", timepoint,
         R"({"match": {"name": "timepoint"}, "message": {"id": "SESSION", "text": "gone"}})", -2,
         "timepoint : gone", 1},
        {"other message", timepoint,
         R"({"match": {"name": "timepoint"}, "message": {"id": "X", "text": "no"}})", -1,
         "timepoint : no", 1},
        {"refusal without message", event,
         R"({"match": {"name": "event"}, "body": "<xmldata status=\"FAILURE\"/>"})", -1,
         "could not resolve : xmldata/message", 1},
        {"wrong password", protocol, "", -1, "validate-pid : invalid patient id or password", 1},
        {"password already set", password, "", -1,
         "changepassword : the enlistment already has a password", 1},
        {"subject refused", info,
         R"({"match": {"name": "subject"}, "message": {"id": "X", "text": "no"}})", -1,
         "subject : no", 1},
        {"http 500", measurement, R"({"match": {"name": "measurement"}, "http": 500})", -1,
         "communication: Internal Server Error", 1},
        {"body not XML, read", measurement, notXml, -1, "velmoran communication error", 4},
        {"body not XML, create", event, notXml, -1, "velmoran communication error", 1},
        {"success without a field", timepoint,
         R"({"match": {"name": "timepoint"}, "fields": {"expected-date-time": null}})", -1,
         "could not resolve : xmldata/recordset/record/field[@name=expected-date-time]", 1},
        {"record set of another name", event,
         R"({"match": {"name": "event"}, "body": "<xmldata status=\"SUCCESS\"><recordset name=\"event\"><record name=\"event\" id=\"e1\"><field name=\"value\">?</field></record></recordset></xmldata>"})",
         -1, "could not resolve : xmldata/recordset[@name='Event']", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Also clears what a case left over: the create uses one of the four broken replies, and
        // the rest must not reach the next case.
        fake().reset(Testing::kPatientFixture);
        // Cases without a fault rely on the fake's own password checks.
        if (!c.fault.empty())
            fake().addFault(c.fault);
        auto patient = connector();
        Status status;
        EXPECT_FALSE(c.run(*patient, status));
        EXPECT_TRUE(status.hasCode(c.code)) << status.getMessage();
        EXPECT_EQ(status.getMessage(), c.message);
        EXPECT_EQ(fake().requests()->size(), c.attempts);
    }
}

// The steps depend on each other: the first password is set, used to log in, and then given as the
// current password for the second change.
TEST_F(PatientTest, PasswordChangeWithoutAMessageIsASuccess)
{
    auto patient = connector();
    // "silent" makes the fake carry out the change but leave the message out of its reply.
    fake().addFault(R"({"match": {"name": "changepassword"}, "silent": true})");
    Status status;
    EXPECT_TRUE(patient->requestChangePassword("P-2", "", "first", status));
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "");
    // The password was set: the patient can use it.
    EXPECT_TRUE(patient->requestValidate("P-2", "first", status));

    // The silent fault is used up by now, so this reply has a message, and a success keeps that
    // text in the status.
    EXPECT_TRUE(patient->requestChangePassword("P-2", "first", "second", status));
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "password changed");
}

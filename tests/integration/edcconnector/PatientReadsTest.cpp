/*
 * Checks what the patient connector returns when it joins a study stored in Mongo with the records
 * of a fake capture server. Events, widgets and measurements come from Mongo, dates and values
 * from the server, and an item id ties them together as Mongo id, underscore, record id. The tests
 * compare JSON texts, the requests the fake received, status messages and logged warnings. Several
 * change stored documents or the fake's answers first, and such a change has to come before the
 * read it is meant to affect.
 */
#include <Poco/MongoDB/Array.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/MongoConnection.h"
#include "tests/integration/edcconnector/PatientStudy.h"

using EdcConnector::Status;
using EdcConnector::VelmoranPatientConnector;
using Testing::kPid;
using Testing::kPwd;
using Testing::kStudy;
using PatientReadsTest = Testing::PatientStudyTest;

namespace
{

// Placeholders such as {e:Morning} stand for ids known only once the study is stored, so the text
// has to pass through expand() before it is compared. Three tests share it, which ties the list
// and the single read of the event to the same result.
const std::string kMorningJson =
    R"({"condition":{"all":[{"above":70,"measurement":"{m:weight}_m.w"}],"scheduledEvent":"{e:Morning}"},)"
    R"("description":"Morning measurements","id":"{e:Morning}_tp.1","name":"Morning",)"
    R"("notification":{"email":false,"message":"Time to measure","offset":-30,"push":false,"sms":true},)"
    R"("value":"2016-03-15T14:30:00","window":{"offset-end":300,"offset-start":-300}})";

}  // namespace

// The expected record ids run tp.1, tp.6, tp.4 and the names Morning, Anytime, Evening, so neither
// record number nor name sets the order. Only Morning has a condition and a notification; the
// other two must show null for both and not drop the keys.
TEST_F(PatientReadsTest, ScheduledEventsAreTheOpenOnesOfTheVersionInOccasionOrder)
{
    std::vector<VelmoranPatientConnector::ScheduledEventPtr> events;
    Status status;
    ASSERT_TRUE(
        patient_->getScheduledEvents(kPid, kPwd, kStudy, study_.v1->currentId(), events, status))
        << status.getMessage();
    EXPECT_EQ(
        json(events),
        expand(kMorningJson + "\n" +
               R"({"condition":null,"description":"Anytime measurements","id":"{e:Anytime}_tp.6",)"
               R"("name":"Anytime","notification":null,"value":"!",)"
               R"("window":{"offset-end":300,"offset-start":-300}})"
               "\n" +
               R"({"condition":null,"description":"Evening measurements","id":"{e:Evening}_tp.4",)"
               R"("name":"Evening","notification":null,"value":"2016-03-17T08:00:00",)"
               R"("window":{"offset-end":300,"offset-start":-300}})"));

    // One timepoint read for all events; its option names every readable measurement of the
    // events' widgets, also those after a widget and a measurement that are not stored.
    const auto requests = sent();
    ASSERT_GE(requests.size(), 2u);
    // The patient check goes out first because its answer carries the open occasions, which decide
    // the events to list.
    EXPECT_EQ(requests[0].parameters.at(0), "name=validate-pid");
    EXPECT_EQ(requests[1].parameters.at(0), "name=timepoint");
    EXPECT_NE(requests[1].body.find("<option name='DCforSCM'>scm.n,scm.v,scm.w,scm.h,scm.t,scm.x"
                                    "</option>"),
              std::string::npos)
        << requests[1].body;
    // Morning's condition was resolved under its measurement's own record.
    EXPECT_EQ(measurementParents(), std::vector<std::string>{"scm:scm.w"});
}

TEST_F(PatientReadsTest, AnUnreadableWidgetOrMeasurementIsLeftOutOfTheOptionWithAWarning)
{
    // The capture has to exist before the call, since the warnings are written while the ids are
    // collected.
    Testing::LogCapture log("VelmoranPatientConnector");
    std::string ids;
    Status status;
    const std::vector<std::shared_ptr<DataModel::Cfg::ScheduledEvent>> events{
        study_.events.at("Evening"), study_.events.at("Morning")};
    // The call still succeeds: an item that cannot be read costs only its own ids.
    EXPECT_TRUE(patient_->collectScheduledMeasurementIds(kPid, kPwd, kStudy, events, ids, status));
    // Ids follow the order of the events passed in: Evening's scm.t and scm.x, then Morning's
    // four, the reverse of the list test above. Within Morning the note's scm.n comes first
    // although its widget has sequence 3, so the option is not sorted by sequence.
    EXPECT_EQ(ids, "scm.t,scm.x,scm.n,scm.v,scm.w,scm.h");
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    // Exactly two warnings, both for Evening's items, show that Morning's widgets and measurements
    // were all readable.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "Failed to Mongo read 'PATIENT_STUDY.widget' {_id:" + study_.gone->currentId() + "}");
    EXPECT_EQ(warnings[1], "Failed to Mongo read 'PATIENT_STUDY.measurement' {_id:" +
                               study_.deleted->currentId() + "}");
}

// Writes unusual documents straight to Mongo and expects "7,scm.v,scm.w," for Morning. The note's
// numeric id is read as the text 7, the visit keeps scm.v in spite of the refused value, and the
// BMI widget gives weight before height. Height has no id, so it leaves an empty entry, which is
// why the text ends in a comma.
TEST_F(PatientReadsTest, LinksAndCaptureIdsInEveryStoredFormGiveTheIdsTheItemsWouldRead)
{
    // Links named out of their order and without padding, a number for an id, a value KeyVal
    // refuses beside the id, and no id at all.
    const auto set = [&](const std::string& collection, const std::string& id,
                         const std::string& key, const auto& value)
    {
        Poco::MongoDB::Document filter;
        filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
        Poco::MongoDB::Document change;
        // $set replaces just this key, so the rest of the document stays as the data model stored
        // it.
        change.addNewDocument("$set").add(key, value);
        ASSERT_TRUE(client().update("PATIENT_STUDY", collection, filter, change).succeeded());
    };
    const auto link = [](const std::string& id)
    {
        Poco::MongoDB::Document::Ptr made = new Poco::MongoDB::Document;
        made->add("type", std::string("measurement")).add("id", id);
        return made;
    };
    Poco::MongoDB::Array::Ptr reversed = new Poco::MongoDB::Array;
    // A BSON array is a document whose keys are the indexes, so its entries can be stored in
    // another order than their names. Height is stored first here but named 1, and the expected
    // ids show that the name decides.
    reversed->add("1", link(id("m:height"))).add("0", link(id("m:weight")));
    set("widget", id("w:bmi"), "_measurements", reversed);
    Poco::MongoDB::Array::Ptr plain = new Poco::MongoDB::Array;
    plain->add("0", link(id("m:note")));
    set("widget", id("w:note"), "_measurements", plain);
    Poco::MongoDB::Document::Ptr number = new Poco::MongoDB::Document;
    number->add("id", 7);
    set("measurement", id("m:note"), "edc-information", number);
    Poco::MongoDB::Document::Ptr refused = new Poco::MongoDB::Document;
    // The nested document is put before the id, so the reader has to get past the refused value to
    // find scm.v.
    refused->add("nested", link("x")).add("id", std::string("scm.v"));
    set("measurement", id("m:visit"), "edc-information", refused);
    Poco::MongoDB::Document::Ptr without = new Poco::MongoDB::Document;
    without->add("field_name", std::string("HEIGHT"));
    set("measurement", id("m:height"), "edc-information", without);

    std::string ids;
    Status status;
    EXPECT_TRUE(patient_->collectScheduledMeasurementIds(
        kPid, kPwd, kStudy, {study_.events.at("Morning")}, ids, status));
    EXPECT_EQ(ids, "7,scm.v,scm.w,");
}

// The odd links must not change what the app sees: all three events are still listed, and
// Morning's JSON is the same as with ordinary links. Only the option of the timepoint request
// shows the difference for Evening.
TEST_F(PatientReadsTest, EventWidgetLinksInEveryStoredFormListTheWidgetsTheEventsWouldRead)
{
    // Morning's links named out of their order (read through the document classes), Evening's
    // not an array (no widgets).
    const auto set = [&](const std::string& eventId, const auto& value)
    {
        Poco::MongoDB::Document filter;
        filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(eventId)));
        Poco::MongoDB::Document change;
        change.addNewDocument("$set").add("_widgets", value);
        ASSERT_TRUE(
            client().update("PATIENT_STUDY", "scheduled-event", filter, change).succeeded());
    };
    const auto& morning = *study_.events.at("Morning");
    Poco::MongoDB::Array::Ptr reversed = new Poco::MongoDB::Array;
    // The test compares before it decrements, so the loop runs from size - 1 down to 0 and the
    // unsigned index causes no trouble when the list is empty. Each link is named after its true
    // index although the last one is added first.
    for (std::size_t index = morning.widgetIds().size(); index-- > 0;)
    {
        Poco::MongoDB::Document::Ptr link = new Poco::MongoDB::Document;
        link->add("type", std::string("widget")).add("id", morning.widgetIds()[index]);
        reversed->add(std::to_string(index), link);
    }
    set(morning.currentId(), reversed);
    set(study_.events.at("Evening")->currentId(), std::string("none"));

    std::vector<VelmoranPatientConnector::ScheduledEventPtr> events;
    Status status;
    ASSERT_TRUE(
        patient_->getScheduledEvents(kPid, kPwd, kStudy, study_.v1->currentId(), events, status))
        << status.getMessage();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json(events.front()), expand(kMorningJson));
    const auto requests = sent();
    ASSERT_GE(requests.size(), 2u);
    // Morning's four ids keep their usual order, while Evening's scm.t and scm.x are gone because
    // its links are now a plain string.
    EXPECT_NE(requests[1].body.find("<option name='DCforSCM'>scm.n,scm.v,scm.w,scm.h</option>"),
              std::string::npos)
        << requests[1].body;
}

// Evening belongs to occasion 2 and Morning to occasion 1. With "2,1,2" as the open occasions the
// list must be tp.4, tp.1, tp.4: it follows the server's order, and nothing is sorted or merged.
// Anytime drops out because its occasion is not named.
TEST_F(PatientReadsTest, AnOccasionNamedTwiceListsItsEventsTwice)
{
    fake().addFault(R"({"match": {"name": "validate-pid"}, "fields": {"openOccasions": "2,1,2"}})");
    std::vector<VelmoranPatientConnector::ScheduledEventPtr> events;
    Status status;
    ASSERT_TRUE(
        patient_->getScheduledEvents(kPid, kPwd, kStudy, study_.v1->currentId(), events, status))
        << status.getMessage();
    std::vector<std::string> ids;
    for (const auto& event : events)
        ids.push_back(event->id());
    const std::string evening = id("e:Evening") + "_tp.4";
    EXPECT_EQ(ids, (std::vector<std::string>{evening, id("e:Morning") + "_tp.1", evening}));
}

// No open occasion is a success with an empty list, not an error. The timepoint request is still
// sent, with an empty option, and the exact count of two requests shows that nothing follows it.
TEST_F(PatientReadsTest, NoOpenOccasionsListNothing)
{
    fake().addFault(R"({"match": {"name": "validate-pid"}, "fields": {"openOccasions": ""}})");
    std::vector<VelmoranPatientConnector::ScheduledEventPtr> events;
    Status status;
    EXPECT_TRUE(
        patient_->getScheduledEvents(kPid, kPwd, kStudy, study_.v1->currentId(), events, status));
    EXPECT_TRUE(events.empty());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("<option name='DCforSCM'></option>"), std::string::npos);
}

TEST_F(PatientReadsTest, OneScheduledEventIsReadWithItsCurrentTimepoint)
{
    Status status;
    VelmoranPatientConnector::ScheduledEventPtr event;
    // The second part of the id is not used: the event's current timepoint is read.
    ASSERT_TRUE(patient_->getScheduledEvent(kPid, kPwd, kStudy, "", id("e:Morning") + "_tp.99",
                                            event, status));
    EXPECT_EQ(json(event), expand(kMorningJson));
    // Left out of the list, but read alone: complete data, and no date yet (no value).
    ASSERT_TRUE(patient_->getScheduledEvent(kPid, kPwd, kStudy, "", id("e:Done"), event, status));
    // The id passed in had no second part, so tp.3 must come from the timepoint found during the
    // read.
    EXPECT_EQ(event->id(), id("e:Done") + "_tp.3");
    EXPECT_EQ(event->value(), "2016-03-16T08:00:00");
    ASSERT_TRUE(patient_->getScheduledEvent(kPid, kPwd, kStudy, "", id("e:NoDate"), event, status));
    // A missing date is sent as an explicit null; the key itself stays in the JSON.
    EXPECT_NE(json(event).find(R"("value":null)"), std::string::npos);
}

// Each call names an item that is not in Mongo and must fail with the same code and message form,
// both in the status and in the log. The collection in the message tells which lookup failed, and
// the id shown is only the part before the underscore.
TEST_F(PatientReadsTest, ItemsThatAreNotStoredGiveCodeMinusFour)
{
    Testing::LogCapture log("VelmoranPatientConnector");
    // This id has the right form but belongs to no stored item. The "not an id" case below covers
    // malformed text, which must give the same kind of error.
    const std::string unknown = "5a0000000000000000000099";
    // The connector call and the status are arguments of the same call. The status is taken by
    // reference, and all arguments are evaluated before the body runs, so the checks see what the
    // connector has just set.
    const auto expectMissing = [&](bool result, const Status& status, const std::string& collection,
                                   const std::string& shownId)
    {
        const std::string text =
            "Failed to Mongo read 'PATIENT_STUDY." + collection + "' {_id:" + shownId + "}";
        EXPECT_FALSE(result);
        EXPECT_TRUE(status.hasCode(-4)) << status.getMessage();
        EXPECT_EQ(status.getMessage(), text);
        EXPECT_TRUE(log.contains(text));
    };
    Status status;
    VelmoranPatientConnector::ScheduledEventPtr scheduled;
    expectMissing(
        patient_->getScheduledEvent(kPid, kPwd, kStudy, "", "not an id_tp.1", scheduled, status),
        status, "scheduled-event", "not an id");
    std::vector<VelmoranPatientConnector::WidgetPtr> widgets;
    // An id of neither kind of event fails with the error of the kind the route names.
    expectMissing(
        patient_->getWidgets(kPid, kPwd, kStudy, "", unknown + "_tp.1", true, widgets, status),
        status, "scheduled-event", unknown);
    expectMissing(
        patient_->getWidgets(kPid, kPwd, kStudy, "", unknown + "_tp.1", false, widgets, status),
        status, "unscheduled-event", unknown);
    VelmoranPatientConnector::WidgetPtr widget;
    expectMissing(patient_->getWidget(kPid, kPwd, kStudy, "", unknown, widget, status), status,
                  "widget", unknown);
    VelmoranPatientConnector::TemplatePtr eventTemplate;
    expectMissing(patient_->getUnscheduledEventTemplate(kPid, kPwd, kStudy, "", unknown,
                                                        eventTemplate, status),
                  status, "unscheduled-event", unknown);
    VelmoranPatientConnector::UnscheduledEventPtr event;
    expectMissing(patient_->createUnscheduledEvent(kPid, kPwd, kStudy, "", unknown, event, status),
                  status, "unscheduled-event", unknown);
    expectMissing(
        patient_->getUnscheduledEvent(kPid, kPwd, kStudy, "", unknown + "_evt.1", event, status),
        status, "unscheduled-event", unknown);
    // The write looks up the measurement by the first half of the value's id, so it fails before
    // anything is sent.
    auto value = std::make_shared<DataModel::App::Value>("1", unknown + "_m.w", "");
    expectMissing(patient_->setMeasurementValue(kPid, kPwd, kStudy, "", value, status), status,
                  "measurement", unknown);
    // This check has to stay above the successful read below, which does ask the server.
    EXPECT_TRUE(sent().empty());  // nothing was asked of the capture server

    // A condition that names a measurement that is not stored stays as configured.
    auto morning = study_.events.at("Morning");
    // Changing the event in memory is not enough: the whole study is stored again so that the
    // connector reads the new condition.
    morning->setCondition(Testing::conditionFrom(R"({"measurement":")" + unknown + R"("})"));
    DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
    ASSERT_TRUE(connection.storeDatabase(*study_.database));
    ASSERT_TRUE(
        patient_->getScheduledEvent(kPid, kPwd, kStudy, "", id("e:Morning"), scheduled, status));
    EXPECT_NE(json(scheduled).find(R"("condition":{"measurement":")" + unknown + R"("})"),
              std::string::npos);
}

// A condition reaches the app resolved in full or as configured: an id that cannot be resolved
// (not stored, or without a value record) leaves the ids resolved before it as they were.
TEST_F(PatientReadsTest, AConditionIsResolvedWholeOrNotAtAll)
{
    DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
    // The two rounds cover the two reasons: the first id is not stored at all, while m:missing is
    // stored but has no record to be read under.
    for (const std::string& unresolved : {std::string("5a0000000000000000000099"), id("m:missing")})
    {
        // Weight comes first, so it has been resolved by the time the second id fails. The
        // expected text still holds its bare id, without the "_m.w" that a resolved condition
        // would show.
        const std::string condition = Poco::format(
            R"({"all":[{"measurement":"%s"},{"measurement":"%s"}]})", id("m:weight"), unresolved);
        study_.events.at("Morning")->setCondition(Testing::conditionFrom(condition));
        ASSERT_TRUE(connection.storeDatabase(*study_.database));
        Status status;
        VelmoranPatientConnector::ScheduledEventPtr event;
        ASSERT_TRUE(
            patient_->getScheduledEvent(kPid, kPwd, kStudy, "", id("e:Morning"), event, status));
        EXPECT_NE(json(event).find(R"("condition":)" + condition), std::string::npos)
            << json(event);
    }
}

TEST_F(PatientReadsTest, WidgetsComeInSequenceOrderWithTheirValues)
{
    std::vector<VelmoranPatientConnector::WidgetPtr> widgets;
    Status status;
    ASSERT_TRUE(patient_->getWidgets(kPid, kPwd, kStudy, "", id("e:Morning") + "_tp.1", true,
                                     widgets, status));
    // The visit widget's condition names weight, a measurement of the BMI widget, and is still
    // resolved to m.w. The BMI widget has one type-information entry per measurement, in the same
    // order: kg for weight, then cm for height. The note has a record without a value and shows
    // null, whereas a widget with no measurements is still listed, with an empty array.
    EXPECT_EQ(
        json(widgets),
        expand(
            R"({"app-information":null,"condition":{"measurement":"{m:weight}_m.w"},"description":"",)"
            R"("id":"{w:visit}_w.visit","measurements":[{"id":"{m:visit}_m.v","value":"2016-03-15"}],)"
            R"("name":"visit","sequence":"1","type":"DIAL_DATE","type-information":[{"format":"yyyy-MM-dd"}]})"
            "\n"
            R"({"app-information":{"unit":"kg/m2"},"condition":null,"description":"",)"
            R"("id":"{w:bmi}_w.bmi","measurements":[{"id":"{m:weight}_m.w","value":"72"},)"
            R"({"id":"{m:height}_m.h","value":"180"}],"name":"bmi","sequence":"2",)"
            R"("type":"CALCULATE_BMI","type-information":[)"
            R"({"default":70,"format":"","maximum":300,"minimum":20,"precision":0,"step":1,"unit":"kg"},)"
            R"({"default":170,"format":"","maximum":250,"minimum":50,"precision":0,"step":1,"unit":"cm"}]})"
            "\n"
            R"({"app-information":null,"condition":null,"description":"",)"
            R"("id":"{w:note}_w.note","measurements":[{"id":"{m:note}_m.n","value":null}],)"
            R"("name":"note","sequence":"3","type":"FIELD_STRING",)"
            R"("type-information":[{"max-length":80,"single-line":true}]})"
            "\n"
            R"({"app-information":null,"condition":null,"description":"no measurements",)"
            R"("id":"{w:tie}_w.tie","measurements":[],"name":"tie","sequence":"3","type":"FIELD_TEXT",)"
            R"("type-information":null})"));

    // Evening: the widget that is not stored, the one whose measurement is not stored and the
    // one without a value record are left out.
    widgets.clear();
    ASSERT_TRUE(
        patient_->getWidgets(kPid, kPwd, kStudy, "", id("e:Evening"), true, widgets, status));
    // Stops the test when the count is wrong, because widgets[0] is read next.
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_EQ(widgets[0]->id(), id("w:at") + "_w.at");
    EXPECT_NE(
        json(widgets[0])
            .find(expand(R"("measurements":[{"id":"{m:at}_m.t","value":"2016-03-15T14:30:45"}])")),
        std::string::npos);
}

// A template describes an event that has not been started, so its value is empty and its id and
// template-id are the same. Only HEADACHE is expected here; DIZZINESS can be read by id further
// down but is not offered in the list.
TEST_F(PatientReadsTest, TemplatesAreTheAllowedEnabledUnscheduledEventsOfTheVersion)
{
    std::vector<VelmoranPatientConnector::TemplatePtr> templates;
    Status status;
    ASSERT_TRUE(patient_->getUnscheduledEventTemplates(kPid, kPwd, kStudy, study_.v1->currentId(),
                                                       templates, status));
    // Without an occurrence the condition's measurement has no record to be read under: it
    // stays as configured, and no read without a parent goes out.
    EXPECT_EQ(
        json(templates),
        expand(R"({"condition":{"measurement":"{m:severity}"},"description":"Report HEADACHE",)"
               R"("id":"{u:HEADACHE}_evd.1","name":"HEADACHE",)"
               R"("template-id":"{u:HEADACHE}_evd.1","value":""})"));
    EXPECT_EQ(measurementParents(), std::vector<std::string>{"scm:evm.sev"});

    // No template of another version.
    templates.clear();
    // A version without matching events is a success with an empty list.
    EXPECT_TRUE(patient_->getUnscheduledEventTemplates(kPid, kPwd, kStudy, study_.v2->currentId(),
                                                       templates, status));
    EXPECT_TRUE(templates.empty());

    // By id, an event the patient may not start now is returned all the same.
    VelmoranPatientConnector::TemplatePtr dizziness;
    ASSERT_TRUE(patient_->getUnscheduledEventTemplate(
        kPid, kPwd, kStudy, "", id("u:DIZZINESS") + "_ignored", dizziness, status));
    // The "_ignored" part of the requested id does not come back: the returned id carries evd.2,
    // the event's own record.
    EXPECT_EQ(json(dizziness), expand(R"({"condition":null,"description":"Report DIZZINESS",)"
                                      R"("id":"{u:DIZZINESS}_evd.2","name":"DIZZINESS",)"
                                      R"("template-id":"{u:DIZZINESS}_evd.2","value":""})"));
}

// Follows one event from start to reading: it is created, read back by its new id, and its widget
// is read both in the list and alone. The id returned by the creation must be passed on unchanged,
// because its second part names the occurrence that the later reads need.
TEST_F(PatientReadsTest, AStartedEventIsReadBackWithItsOccurrencesValues)
{
    Status status;
    VelmoranPatientConnector::UnscheduledEventPtr created;
    ASSERT_TRUE(patient_->createUnscheduledEvent(kPid, kPwd, kStudy, "",
                                                 id("u:HEADACHE") + "_evd.1", created, status))
        << status.getMessage();
    // Compared with the template, the id now ends in evt.P-R.1 instead of evd.1 and the value
    // holds a date. The condition can be resolved as well, because severity has a record under
    // this occurrence, evt.P-R.1.1.
    const std::string expected =
        expand(R"({"condition":{"measurement":"{m:severity}_evt.P-R.1.1"},)"
               R"("description":"Report HEADACHE","id":"{u:HEADACHE}_evt.P-R.1","name":"HEADACHE",)"
               R"("value":"2016-03-16T09:00:00"})");
    EXPECT_EQ(json(created), expected);
    const auto requests = sent();
    ASSERT_GE(requests.size(), 1u);
    // The server is told the event's name, not its Mongo id, so the connector must read the stored
    // event before it can send this.
    EXPECT_EQ(requests[0].body, Testing::kHead +
                                    "<record name='event' status='new'><field name='activ-name' >"
                                    "HEADACHE</field></record></xmlreq>");

    VelmoranPatientConnector::UnscheduledEventPtr read;
    ASSERT_TRUE(patient_->getUnscheduledEvent(kPid, kPwd, kStudy, "", created->id(), read, status));
    EXPECT_EQ(json(read), expected);

    std::vector<VelmoranPatientConnector::WidgetPtr> widgets;
    ASSERT_TRUE(
        patient_->getWidgets(kPid, kPwd, kStudy, "", created->id(), false, widgets, status));
    ASSERT_EQ(widgets.size(), 1u);
    // The measurement's record is that of the occurrence, evt.P-R.1.1, the same one the event's
    // condition names. Its value is null because nothing has been entered yet.
    EXPECT_EQ(
        json(widgets[0]),
        expand(R"({"app-information":null,"condition":null,"description":"",)"
               R"("id":"{w:severity}_w.severity","measurements":[{"id":"{m:severity}_evt.P-R.1.1",)"
               R"("value":null}],"name":"severity","sequence":"1","type":"KEYPAD_NUMBER",)"
               R"("type-information":[{"default":5,"format":"","maximum":9,"minimum":0,)"
               R"("precision":0,"step":1,"unit":""}]})"));
    // One widget by an id whose second part names the occurrence.
    VelmoranPatientConnector::WidgetPtr widget;
    ASSERT_TRUE(patient_->getWidget(kPid, kPwd, kStudy, "", id("w:severity") + "_evt.P-R.1", widget,
                                    status));
    EXPECT_EQ(json(widget), json(widgets[0]));

    // The capture server decides whether an event may be started.
    EXPECT_FALSE(patient_->createUnscheduledEvent(kPid, kPwd, kStudy, "", id("u:DIZZINESS"),
                                                  created, status));
    // The server's own refusal text reaches the caller through the status.
    EXPECT_EQ(status.getMessage(), "event : event 'DIZZINESS' cannot be started now");
}

TEST_F(PatientReadsTest, MeasurementValuesAreReadByTheirRecordIds)
{
    Status status;
    VelmoranPatientConnector::ValuePtr value;
    // Neither part is checked against the study: the record named by the second part is read.
    ASSERT_TRUE(patient_->getMeasurement(kPid, kPwd, kStudy, "", "anything_m.v", value, status));
    // The id comes back exactly as it was given, so the caller can match each value to its
    // request.
    EXPECT_EQ(json(value), R"({"id":"anything_m.v","value":"2016-03-15"})");

    std::vector<VelmoranPatientConnector::ValuePtr> values;
    // Asking for no measurements succeeds and gives an empty list.
    EXPECT_TRUE(patient_->getMeasurements(kPid, kPwd, kStudy, "", {}, values, status));
    EXPECT_TRUE(values.empty());
    // The second of three ids is refused. The value read before it is kept, c_m.n after it is not
    // returned, and the call reports failure with the message for m.0001. A caller may therefore
    // find values in the list even when the result is false.
    EXPECT_FALSE(patient_->getMeasurements(kPid, kPwd, kStudy, "", {"a_m.w", "b_m.0001", "c_m.n"},
                                           values, status));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(json(values[0]), R"({"id":"a_m.w","value":"72"})");
    EXPECT_EQ(status.getMessage(),
              "measurement : record 'm.0001' does not belong to patient 'P-R'");

    // Without "_" the record id is empty and the capture server's answer decides.
    EXPECT_FALSE(patient_->getMeasurement(kPid, kPwd, kStudy, "", "m.w", value, status));
    EXPECT_EQ(status.getMessage(), "measurement : record '' does not belong to patient 'P-R'");
}

TEST_F(PatientReadsTest, ScheduledWidgetsAreReadAloneWithTheSameValues)
{
    Status status;
    VelmoranPatientConnector::WidgetPtr widget;
    ASSERT_TRUE(
        patient_->getWidget(kPid, kPwd, kStudy, "", id("w:bmi") + "_not used", widget, status));
    std::vector<VelmoranPatientConnector::WidgetPtr> widgets;
    ASSERT_TRUE(
        patient_->getWidgets(kPid, kPwd, kStudy, "", id("e:Morning"), true, widgets, status));
    // Index 1 is the BMI widget, because the list is ordered by sequence and the visit widget
    // comes before it.
    EXPECT_EQ(json(widget), json(widgets[1]));
    // A widget whose measurement has no record fails alone with that read's status.
    EXPECT_FALSE(patient_->getWidget(kPid, kPwd, kStudy, "", id("w:no-record"), widget, status));
    EXPECT_EQ(status.getMessage(), expand("measurement '{m:missing}' has no 'atp' record to be "
                                          "read under"));
}

// Splitting drops empty parts, trims spaces and ignores anything after the second part: "a__b"
// gives a and b, and "a_b_c" loses its c. Because empty parts are dropped, "_123" puts 123 in the
// first part and not in the second.
TEST(PatientItemIdTest, CompositeIdsAreSplitAndJoined)
{
    const struct
    {
        std::string id;
        std::string first;
        std::string second;
    } cases[] = {
        {"5a1b_123", "5a1b", "123"}, {"5a1b", "5a1b", "kept"}, {"_123", "123", "kept"},
        {"a_b_c", "a", "b"},         {" a _ b ", "a", "b"},    {"", "kept", "kept"},
        {"a__b", "a", "b"},          {"_", "kept", "kept"},
    };
    for (const auto& c : cases)
    {
        // Both outputs start as "kept" to show that a part that is not found leaves its argument
        // untouched. Callers must therefore set both variables before they split an id.
        std::string first = "kept", second = "kept";
        VelmoranPatientConnector::splitItemId(c.id, first, second);
        EXPECT_EQ(first + "|" + second, c.first + "|" + c.second) << "'" << c.id << "'";
    }
    EXPECT_EQ(VelmoranPatientConnector::joinItemId("5a1b", "123"), "5a1b_123");
    // The underscore is written even when the second part is empty.
    EXPECT_EQ(VelmoranPatientConnector::joinItemId("5a1b", ""), "5a1b_");
}

/*
 * Runs the patient connector's write calls against the capture-server fake and checks each from
 * three sides: what the caller gets back, which requests were sent, and what the fake holds
 * afterwards. An accepted plain value takes two requests, a read and then an update that names
 * both the new value and the one just read, while an attachment goes up in a single request. The
 * tests share one fake, so loops that count requests per case reset it first, which restores the
 * patient's records and empties the request log.
 */
#include <Poco/Base64Encoder.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/edcconnector/PatientStudy.h"

using EdcConnector::Status;
using EdcConnector::VelmoranPatientConnector;
using Testing::kHead;
using Testing::kPid;
using Testing::kPwd;
using Testing::kStudy;

namespace
{

// Expected with code -1 whenever a value has no form that can be stored or sent; one test also
// counts it in the log.
const std::string kUnsupported = "Value has unsupported value";

std::string base64(const std::string& bytes)
{
    // The encoder holds back an incomplete group of three bytes, so close() must come before str()
    // or the last characters and the padding would be missing.
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder << bytes;
    encoder.close();
    return text.str();
}

// Builds the update body the fake should receive, with the new record before the old one. The
// field argument appears only in the fields list; inside the records the field is called 'value'
// whatever was asked for. Values go in unescaped, so a caller expecting "a&b" on the wire has to
// pass "a&amp;b".
std::string update(const std::string& record, const std::string& id, const std::string& field,
                   const std::string& newValue, const std::string& oldValue)
{
    return kHead + "<fields>" + field + "</fields><record name='" + record + "' id='" + id +
           "' status='new'><field name='value' >" + newValue + "</field></record><record name='" +
           record + "' id='" + id + "' status='old'><field name='value' >" + oldValue +
           "</field></record></xmlreq>";
}

// Adds one write helper for measurements and events, and a view of the fake's records after the
// write.
class PatientWritesTest : public Testing::PatientStudyTest
{
public:
    // The value and its id after writing value to the measurement or event.
    std::string write(bool event, const std::string& id, const std::string& value, Status& status,
                      bool& written, const std::string& mimeType = "")
    {
        // The Value constructor takes the value before the id, the reverse of this helper's own
        // order.
        auto item = std::make_shared<DataModel::App::Value>(value, id, mimeType);
        written = event ? patient_->setScheduledEventValue(kPid, kPwd, kStudy, "", item, status)
                        : patient_->setMeasurementValue(kPid, kPwd, kStudy, "", item, status);
        // Read only after the call, because the connector may replace the item's value;
        // "14:30:45", for instance, comes back as "14:30:00".
        return item->id() + "|" + item->value();
    }

    // The patient's records of a kind ("measurements", "timepoints", "attachments") as the fake
    // holds them now, by id (attachments by measurement).
    static std::map<std::string, Poco::JSON::Object::Ptr> held(const std::string& kind)
    {
        // A kind the patient has no list for gives an empty map, and that is how tests see that
        // nothing was uploaded. Two records under the same key would leave just the later one.
        std::map<std::string, Poco::JSON::Object::Ptr> records;
        auto list = fake().patients()->getObject(0)->getArray(kind);
        for (unsigned i = 0; list && i < list->size(); ++i)
        {
            auto record = list->getObject(i);
            records[record->has("id") ? record->getValue<std::string>("id")
                                      : record->getValue<std::string>("measurement")] = record;
        }
        return records;
    }
    static std::string heldValue(const std::string& kind, const std::string& id)
    {
        // at() throws for an unknown id, so a missing record fails the test instead of passing as
        // an empty value.
        return held(kind).at(id)->getValue<std::string>("value");
    }
};

}  // namespace

TEST_F(PatientWritesTest, ANumberIsWrittenWithTheStoredValueAsOld)
{
    Status status;
    bool written = false;
    // The item's id is a study item's id, an underscore and the record id. Only "m.w" reaches the
    // requests, yet the item keeps its full id.
    EXPECT_EQ(write(false, id("m:weight") + "_m.w", "75", status, written),
              id("m:weight") + "_m.w|75");
    EXPECT_TRUE(written) << status.getMessage();
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parameters, (std::vector<std::string>{"name=measurement", "mode=r",
                                                                "pid=P-R", "pwd=pw-r", "id=m.w"}));
    EXPECT_EQ(requests[1].parameters, (std::vector<std::string>{"name=measurement", "mode=u",
                                                                "pid=P-R", "pwd=pw-r", "id=m.w"}));
    // The test never passes 72, so the connector can only have taken the old value from its own
    // read.
    EXPECT_EQ(requests[1].body, update("measurement", "m.w", "value", "75", "72"));
    EXPECT_EQ(heldValue("measurements", "m.w"), "75");
    // The context names applyMeasurementValue although setMeasurementValue was called, so the
    // status is labelled by the inner step.
    EXPECT_EQ(status.getContext(), Testing::kPatientContext + "applyMeasurementValue");
}

TEST_F(PatientWritesTest, DatesAndTimesGoInTheStoredFormAndTheOldValueAsItWasStored)
{
    // The fake refuses an "old" value that differs from what it holds: seconds dropped,
    // unknown digits filled in or an unreadable value turned into "-" would all be refused.
    const struct
    {
        std::string record;
        // For m.t, 14:30:45 is sent as 20160315143000 and handed back as 14:30:00, while the old
        // value still carries its 45 seconds. For m.q, the stored "2016****" is returned to the
        // server with its asterisks, not as a full date.
        std::string value;
        std::string sentNew;
        std::string sentOld;
        std::string out;
    } cases[] = {
        {"m.t", "2016-03-15T14:30:45", "20160315143000", "20160315143045", "2016-03-15T14:30:00"},
        {"m.v", "2016-03-16", "20160316", "20160315", "2016-03-16"},
        {"m.q", "2016-03-15", "20160315", "2016****", "2016-03-15"},
        {"m.k", "07:15:59", "071500", "0630**", "07:15:00"},
        {"m.b", "2016-03-15", "20160315", "garbage", "2016-03-15"},
        {"m.n", "a&b", "a&amp;b", "?", "a&b"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.record);
        fake().reset(Testing::kStudyPatientFixture);
        Status status;
        // A copy, because applyMeasurementValue writes the stored form back into its argument and
        // the case is const.
        std::string value = c.value;
        EXPECT_TRUE(patient_->applyMeasurementValue(kPid, kPwd, c.record, value, status))
            << status.getMessage();
        EXPECT_EQ(value, c.out);
        const auto requests = sent();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].body, update("measurement", c.record, "value", c.sentNew, c.sentOld));
    }
}

TEST_F(PatientWritesTest, AValueWithoutAStoredFormIsRefusedBeforeAnyUpdate)
{
    Testing::LogCapture log("VelmoranPatientConnector");
    for (const std::string value : {"15-03-2016", "2016-3-5", "-"})
    {
        SCOPED_TRACE(value);
        fake().reset(Testing::kStudyPatientFixture);
        Status status;
        // Starts as true so that the refusal itself has to clear it.
        bool written = true;
        write(false, id("m:visit") + "_m.v", value, status, written);
        EXPECT_FALSE(written);
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), kUnsupported);
        EXPECT_EQ(sent().size(), 1u);  // the read only
        EXPECT_EQ(heldValue("measurements", "m.v"), "20160315");
    }
    // The capture spans the whole loop and outlives the resets, so three means one log entry per
    // refused value.
    EXPECT_EQ(log.count(kUnsupported), 3u);
}

TEST_F(PatientWritesTest, AttachmentsAreUploadedAsTheDecodedBytes)
{
    Testing::LogCapture log({"VelmoranRequest", "VelmoranConnector", "VelmoranPatientConnector"});
    // The length is given explicitly because the data contains a zero byte, where a plain C string
    // would end. The zero, the high bytes and the boundary-like text would show up any handling of
    // the content as text.
    const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff\xfe--boundary\r\n", 22);
    const struct
    {
        std::string mimeType;
        std::string fileName;
    } cases[] = {{"image/png", "data.png"},
                 {"IMAGE/JPEG", "data.jpg"},
                 {"application/x-unknown", "data.bin"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mimeType);
        fake().reset(Testing::kStudyPatientFixture);
        Status status;
        bool written = false;
        // Line breaks in the Base64 text are skipped.
        EXPECT_EQ(write(false, id("m:photo") + "_m.p", base64(bytes) + "\r\n", status, written,
                        c.mimeType),
                  id("m:photo") + "_m.p|" + base64(bytes) + "\r\n");
        // The item keeps its text with the trailing line break, while the bytes the fake holds
        // encode back to the text without it.
        EXPECT_TRUE(written) << status.getMessage();
        auto attachment = held("attachments").at("m.p");
        EXPECT_EQ(attachment->getValue<std::string>("name"), "filename");
        // The file name's extension follows the MIME type regardless of case, so IMAGE/JPEG gives
        // data.jpg; a type that isn't known gives data.bin.
        EXPECT_EQ(attachment->getValue<std::string>("file-name"), c.fileName);
        EXPECT_EQ(attachment->getValue<std::string>("media-type"), Poco::toLower(c.mimeType));
        EXPECT_EQ(attachment->getValue<std::string>("bytes"), base64(bytes));
        // The upload is the first request: unlike a plain value, an attachment is not preceded by
        // a read.
        auto entry = fake().requests()->getObject(0);
        EXPECT_EQ(entry->getValue<std::string>("version"), "HTTP/1.0");
        EXPECT_EQ(Testing::VelmoranFake::parameters(entry),
                  (std::vector<std::string>{"name=attachment", "mode=u", "pid=P-R", "pwd=pw-r",
                                            "id=m.p"}));
        // Keys are lower-cased so that the lookups below don't depend on spelling; the names
        // string keeps the original spelling and order.
        std::map<std::string, std::string> headers;
        std::string names;  // in their order, as the form and POCO's session wrote them
        auto list = entry->getArray("headers");
        for (unsigned i = 0; i < list->size(); ++i)
        {
            headers[Poco::toLower(list->getArray(i)->getElement<std::string>(0))] =
                list->getArray(i)->getElement<std::string>(1);
            names += list->getArray(i)->getElement<std::string>(0) + " ";
        }
        EXPECT_EQ(names, "Content-Type Connection Content-Length User-Agent Host ");
        EXPECT_EQ(headers["connection"], "Close");
        EXPECT_EQ(headers["user-agent"], "-");
        // Only the start is compared, since the boundary that follows is not known to the test.
        EXPECT_EQ(headers["content-type"].rfind("multipart/form-data; boundary=\"", 0), 0u);
        // The body's size is announced by Content-Length; HTTP/1.0 has no chunked transfer.
        EXPECT_EQ(headers.count("transfer-encoding"), 0u);
    }

    // No value yet: written as a value, not uploaded.
    fake().reset(Testing::kStudyPatientFixture);
    Status status;
    bool written = false;
    write(false, id("m:photo") + "_m.p", "?", status, written, "image/png");
    EXPECT_TRUE(written);
    EXPECT_EQ(sent().at(1).body, update("measurement", "m.p", "value", "?", "?"));
    EXPECT_TRUE(held("attachments").empty());
    // Proves that the capture did receive the communication log, without which the zero count
    // below would mean nothing.
    EXPECT_GT(log.count("velmoran communication ["), 0u);
    EXPECT_EQ(log.count(kPwd), 0u);  // the upload's target carries the password
}

TEST_F(PatientWritesTest, AnAttachmentThatCannotBeSentAsGivenIsRefused)
{
    const struct
    {
        // The first text has 11 characters, which is two groups of four and three left over. In
        // the fourth, the last group is "G===", whose single character carries six bits, too few
        // for a byte. The last case has a valid text, but the line break in its MIME type would
        // start a further header line.
        std::string text;
        std::string mimeType;
        std::string message;
    } cases[] = {
        {"iVBORw0KGgo", "image/png", kUnsupported},  // a group cut short
        {"iVBO$w0KGgo=", "image/png", kUnsupported},
        {"iV==Rw0KGgo=", "image/png", kUnsupported},  // "=" before the end
        {"iVBORw0KG===", "image/png", kUnsupported},  // too much padding
        {"iVBORw0KGgo=", "image/png\r\nX-Injected: 1", "mime-type has unsupported value"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Status status;
        bool written = true;
        write(false, id("m:photo") + "_m.p", c.text, status, written, c.mimeType);
        EXPECT_FALSE(written);
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), c.message);
    }
    // Checked once after the loop, without any reset, so it covers all the cases: these refusals
    // come before even a read.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(held("attachments").empty());
}

TEST_F(PatientWritesTest, TimepointValuesGoInTheTimepointsStoredForm)
{
    const struct
    {
        std::string label;
        std::string timepoint;
        std::string value;
        std::string sentNew;  // empty: no update
        std::string sentOld;
        // What the item holds after the call is the timepoint's date as it was read, not the value
        // written. In the date-time case 09:30:12 is sent as 20160317093000, but the item comes
        // back with 08:00, the date before the update.
        std::string out;
    } cases[] = {
        // Every yes-no value but "?" and "!" is written as 1.
        {"yes-no", "tp.1", "0", "1", "?", "2016-03-15T14:30:00"},
        {"yes-no, no value", "tp.1", "?", "?", "?", "2016-03-15T14:30:00"},
        {"date-time", "tp.4", "2016-03-17T09:30:12", "20160317093000", "20160317080000",
         "2016-03-17T08:00:00"},
        // A void timepoint is never written: its date comes back as the capture server wrote it.
        {"void", "tp.5", "1", "", "", "15/03/2016 14:30"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        fake().reset(Testing::kStudyPatientFixture);
        Status status;
        bool written = false;
        EXPECT_EQ(write(true, id("e:Morning") + "_" + c.timepoint, c.value, status, written),
                  id("e:Morning") + "_" + c.timepoint + "|" + c.out);
        // Also true for the void timepoint, where nothing is sent: skipping the update counts as
        // success.
        EXPECT_TRUE(written) << status.getMessage();
        const auto requests = sent();
        // The read fetches the data type and input format along with the date, as these decide how
        // the value is written.
        EXPECT_EQ(
            requests.at(0).body,
            kHead + "<fields>value,data-type,input-format,expected-date-time</fields></xmlreq>");
        if (c.sentNew.empty())
        {
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].parameters,
                  (std::vector<std::string>{"name=timepoint", "mode=u", "pid=P-R", "pwd=pw-r",
                                            "id=" + c.timepoint}));
        EXPECT_EQ(requests[1].body,
                  update("timepoint", c.timepoint, "expected-date-time", c.sentNew, c.sentOld));
        EXPECT_EQ(heldValue("timepoints", c.timepoint), c.sentNew);
    }
}

TEST_F(PatientWritesTest, ATimepointValueWithoutAStoredFormIsRefused)
{
    Status status;
    bool written = true;
    // The timepoint holds a date with a time, so a date alone is refused, and the item keeps the
    // value it was given.
    EXPECT_EQ(write(true, id("e:Evening") + "_tp.4", "2016-03-17", status, written),
              id("e:Evening") + "_tp.4|2016-03-17");
    EXPECT_FALSE(written);
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), kUnsupported);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(heldValue("timepoints", "tp.4"), "20160317080000");

    // The unscheduled form is the same write.
    auto item = std::make_shared<DataModel::App::Value>("1", "x_tp.1", "");
    // The prefix "x" is no study item's id; the record id behind the underscore is enough for the
    // write. As with a scheduled event, the item ends up with the timepoint's date instead of the
    // "1" passed in.
    EXPECT_TRUE(patient_->setUnscheduledEventValue(kPid, kPwd, kStudy, "", item, status));
    EXPECT_EQ(item->value(), "2016-03-15T14:30:00");
}

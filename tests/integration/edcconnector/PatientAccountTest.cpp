#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/AuditLog.h"
#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"
#include "tests/integration/edcconnector/PatientTest.h"

using EdcConnector::Status;
using Testing::kHead;
using Testing::kPassword;
using Testing::kPatientContext;

namespace
{

const std::string kAlreadyActivated = "enlistment is already activated.";
const std::string kUnknownStudy = "enlistment points to unknown study.";

// The patient tests with three study databases: STUDY_A carries the protocol PRO-A, NO_STUDY
// holds no study item, EMPTY_ID's study item carries an empty protocol id.
class PatientAccountTest : public Testing::PatientTest
{
public:
    void SetUp() override
    {
        PatientTest::SetUp();
        // As at start-up: the audit log's database is no study database.
        DataModel::AuditLog::AuditLog::instance()->configure(
            {host(), port(), "AUDIT", "audit-log"});
        storeStudy("STUDY_A", "PRO-A");
        // A widget collection makes this look like a study's database, yet there is no study item
        // to read a protocol id from.
        insert("NO_STUDY", "widget", withId(oid(1)));
        storeStudy("EMPTY_ID", "");
    }

    // The protocol id also becomes the item's name, so a test can tell from name() which study was
    // found. A failed ASSERT ends this helper only, not the calling test.
    static void storeStudy(const std::string& database, const std::string& protocolId)
    {
        DataModel::Cfg::Database study(database);
        auto item = DataModel::Cfg::StudyInfo::create(&study);
        item->setName(protocolId);
        item->setEdcInformation("protocol-id", protocolId);
        DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
        ASSERT_TRUE(connection.storeDatabase(study));
    }

    // Relies on the "name=..." parameter coming first in each request; at(0) throws for a request
    // without parameters.
    static std::vector<std::string> sentNames()
    {
        std::vector<std::string> names;
        for (const auto& request : sent())
            names.push_back(request.parameters.at(0));
        return names;
    }
};

}  // namespace

TEST_F(PatientAccountTest, ActivateSetsThePasswordAndFindsTheStudyOfTheProtocol)
{
    auto patient = connector();
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // P-2 has no password yet, so the change goes through without an old one.
    EXPECT_TRUE(patient->activate("P-2", "first pw", database, study, status))
        << status.getMessage();
    EXPECT_EQ(database, "STUDY_A");
    // Stops the test here if no study came back, because the next line dereferences it.
    ASSERT_TRUE(study);
    EXPECT_EQ(study->name(), "PRO-A");  // the study item as stored
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "password changed");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestProtocol");
    const auto requests = sent();
    // One request sets the password; the second logs in with that new password to fetch the
    // protocol id, which the database is then found by.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parameters, (std::vector<std::string>{"name=changepassword", "pid=P-2",
                                                                "new-password=first pw"}));
    EXPECT_EQ(requests[1].parameters,
              (std::vector<std::string>{"name=validate-pid", "pid=P-2", "pwd=first pw"}));
    EXPECT_EQ(requests[1].body, kHead + "<fields>protocol-id</fields></xmlreq>");
    // A separate Status and a fresh login confirm that the password was really kept by the capture
    // server.
    Status check;
    EXPECT_TRUE(patient->validate("P-2", "first pw", check));
}

TEST_F(PatientAccountTest, TheFirstListedDatabaseOfTheProtocolWins)
{
    // Both databases now carry PRO-A. B_COPY is stored after STUDY_A, so it wins by its place in
    // the list and not by its age.
    storeStudy("B_COPY", "PRO-A");
    auto patient = connector();
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    EXPECT_TRUE(patient->activate("P-2", "pw", database, study, status));
    EXPECT_EQ(database, "B_COPY");
}

TEST_F(PatientAccountTest, AnActivatedEnlistmentActivatesAgainOnlyWithItsPassword)
{
    auto patient = connector();
    Testing::LogCapture log("VelmoranPatientConnector");
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // A study not imported yet: the password is set, the activation fails.
    EXPECT_FALSE(patient->activate("P-3", "pw-3", database, study, status));
    EXPECT_EQ(status.getMessage(), kUnknownStudy);
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_TRUE(database.empty());

    // Once it is there the same password activates: the refused password change is followed
    // by a check of that password.
    storeStudy("STUDY_LATER", "PRO-LATER");
    EXPECT_TRUE(patient->activate("P-3", "pw-3", database, study, status)) << status.getMessage();
    EXPECT_EQ(database, "STUDY_LATER");
    EXPECT_TRUE(status.isSuccess());
    // The first attempt sent two requests: the password change and the query for the protocol id.
    // The second sent three: the refused change, the check of the password and the query for the
    // protocol id.
    EXPECT_EQ(sentNames(), (std::vector<std::string>{"name=changepassword", "name=validate-pid",
                                                     "name=changepassword", "name=validate-pid",
                                                     "name=validate-pid"}));

    // Another password does not.
    database.clear();
    // The database name was cleared first because the successful activation had left STUDY_LATER
    // in it; otherwise the check for an empty name could not pass.
    EXPECT_FALSE(patient->activate("P-1", "not the password", database, study, status));
    EXPECT_EQ(status.getMessage(), kAlreadyActivated);
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_TRUE(database.empty());
    // The second activation of P-3 also met a refused password change, but its password proved
    // right, so only the refusal of P-1 is logged.
    EXPECT_EQ(log.count(kAlreadyActivated), 1u);
    EXPECT_EQ(log.count(kUnknownStudy), 1u);
}

TEST_F(PatientAccountTest, AnExchangeFailureIsNotReportedAsAnActivatedEnlistment)
{
    auto patient = connector();
    // The capture server sets the password, but its reply is lost.
    fake().addFault(R"({"match": {"name": "changepassword"}, "http": 503})");
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // The connector cannot know that the password was set, so it reports the failed exchange and
    // sends nothing further.
    EXPECT_FALSE(patient->activate("P-2", "pw", database, study, status));
    EXPECT_EQ(status.getMessage(), "communication: Service Unavailable");
    EXPECT_EQ(sent().size(), 1u);
    // The patient tries again with the same password and is let in.
    EXPECT_TRUE(patient->activate("P-2", "pw", database, study, status));
    EXPECT_EQ(database, "STUDY_A");
    EXPECT_TRUE(status.isSuccess());
    // A first activation ends with "password changed". Here the change was refused and the
    // password check let the patient in, so no message remains.
    EXPECT_EQ(status.getMessage(), "");
}

TEST_F(PatientAccountTest, NoStudyItemNoProtocolIdAndRefusedNamesNeverMatch)
{
    // An empty protocol id would match every database without a study item (admin, config,
    // local, NO_STUDY) and EMPTY_ID's study; the audit database is no study database.
    storeStudy("AUDIT", "PRO-AUDIT");
    auto patient = connector();
    // The first pair has the server answer with an empty protocol id, the second with the id
    // stored in the audit database. Neither may lead to a study.
    for (const auto& [patientId, protocolId] :
         std::vector<std::pair<std::string, std::string>>{{"P-4", ""}, {"P-2", "PRO-AUDIT"}})
    {
        SCOPED_TRACE(patientId);
        // Starts each round from the plain fixture, so that the fault of the round before does not
        // answer in this one.
        fake().reset(Testing::kPatientFixture);
        // The pieces join to one JSON text. For the second pair its last part reads "fields":
        // {"protocol-id": "PRO-AUDIT"}, which puts that id into the reply to validate-pid.
        fake().addFault(R"({"match": {"name": "validate-pid"}, "fields": {"protocol-id": ")" +
                        protocolId + R"("}})");
        Status status;
        std::string database;
        std::shared_ptr<DataModel::Cfg::StudyInfo> study;
        EXPECT_FALSE(patient->activate(patientId, "pw", database, study, status));
        EXPECT_EQ(status.getMessage(), kUnknownStudy);
        EXPECT_TRUE(database.empty());
    }
}

TEST_F(PatientAccountTest, ActivationWhosePasswordChangeHasNoMessageSucceeds)
{
    // The password change is answered without a message, so success must not depend on finding
    // "password changed" in the reply.
    fake().addFault(R"({"match": {"name": "changepassword"}, "silent": true})");
    auto patient = connector();
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    EXPECT_TRUE(patient->activate("P-2", "pw", database, study, status));
    EXPECT_EQ(database, "STUDY_A");
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "");
}

TEST_F(PatientAccountTest, ValidateChecksIdAndPassword)
{
    auto patient = connector();
    Testing::LogCapture log("VelmoranPatientConnector");
    Status status;
    EXPECT_TRUE(patient->validate("P-1", kPassword, status));
    EXPECT_FALSE(patient->validate("P-1", "wrong", status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), "validate-pid : invalid patient id or password");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestValidate");
    // An unknown patient id gets the same message as a wrong password, so the reply does not tell
    // whether the id exists.
    EXPECT_FALSE(patient->validate("P-9", "any", status));
    EXPECT_EQ(status.getMessage(), "validate-pid : invalid patient id or password");
    // Two lines for three calls: each refusal is logged once as an error, and the successful
    // validation adds none.
    const auto lines = log.texts(Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines, std::vector<std::string>(2, "validate-pid : invalid patient id or password"));
}

TEST_F(PatientAccountTest, SubjectFieldsAreReadAndWrittenWithTheirOldValue)
{
    auto patient = connector();
    Status status;
    std::string value;
    EXPECT_TRUE(patient->getInfo("P-1", kPassword, "note", value, status));
    EXPECT_EQ(value, "a&b<c'd");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestInfo");

    // Resetting also empties the list of received requests, so the count below covers setInfo
    // alone.
    fake().reset(Testing::kPatientFixture);
    value = "x&y<z'";
    EXPECT_TRUE(patient->setInfo("P-1", kPassword, "note", value, status));
    EXPECT_EQ(value, "x&y<z'");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestInfo");
    // An update has to name the record's id and its old value, so setInfo first reads the field
    // and then sends the change.
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].parameters,
              (std::vector<std::string>{"name=subject", "mode=u", "pid=P-1", "pwd=" + kPassword}));
    // The new record stands before the old one. Both values are escaped for XML: the old one is
    // the a&b<c'd read before, the new one the x&y<z' handed in.
    EXPECT_EQ(requests[1].body,
              kHead +
                  "<fields>note</fields>"
                  "<record name='subject' id='sub.1' status='new'><field name='note' >"
                  "x&amp;y&lt;z&apos;</field></record>"
                  "<record name='subject' id='sub.1' status='old'><field name='note' >"
                  "a&amp;b&lt;c&apos;d</field></record></xmlreq>");
    // Reading the field again shows that the escaped text reaches the server and comes back
    // unchanged.
    EXPECT_TRUE(patient->getInfo("P-1", kPassword, "note", value, status));
    EXPECT_EQ(value, "x&y<z'");

    // A field the subject record lacks fails in the read; no update goes out.
    fake().reset(Testing::kPatientFixture);
    value = "new";
    EXPECT_FALSE(patient->setInfo("P-1", kPassword, "phone", value, status));
    EXPECT_EQ(status.getMessage(), "could not resolve xPath : field[@name='phone']");
    EXPECT_EQ(value, "new");
    // The single request is the read; its failure ends setInfo before the update.
    EXPECT_EQ(sent().size(), 1u);
    // A failed read must leave the caller's variable as it was, which a preset text makes visible.
    std::string untouched = "untouched";
    EXPECT_FALSE(patient->getInfo("P-1", kPassword, "phone", untouched, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(untouched, "untouched");

    // The reply's text replaces the value.
    fake().reset(Testing::kPatientFixture);
    fake().addFault(
        R"({"match": {"name": "subject", "mode": "u"}, "fields": {"note": "as kept"}})");
    value = "sent";
    EXPECT_TRUE(patient->setInfo("P-1", kPassword, "note", value, status));
    // The value is both input and output: "sent" goes out, and what the server says it kept comes
    // back in its place.
    EXPECT_EQ(value, "as kept");
}

TEST_F(PatientAccountTest, EnlistmentInfoAndPasswordChanges)
{
    auto patient = connector();
    Status status;
    std::string subjectId, subjectNumber;
    EXPECT_TRUE(patient->getEnlistmentInfo("P-1", kPassword, subjectId, subjectNumber, status));
    // Joining both values with a bar lets one comparison cover them and shows at once if they were
    // swapped.
    EXPECT_EQ(subjectId + "|" + subjectNumber, "S-1|0001");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestEnlistmentInfo");

    EXPECT_TRUE(patient->changePassword("P-1", kPassword, "changed", status));
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "password changed");
    EXPECT_EQ(status.getContext(), kPatientContext + "requestChangePassword");
    // From here on the password is "changed"; the two refused calls below start from that state.
    EXPECT_TRUE(patient->validate("P-1", "changed", status));
    // A reset without the old password is refused once a password is set.
    EXPECT_FALSE(patient->changePassword("P-1", "", "reset", status));
    EXPECT_EQ(status.getMessage(), "changepassword : the enlistment already has a password");
    // A wrong old password is refused with another message than an empty one, which stands for a
    // reset.
    EXPECT_FALSE(patient->changePassword("P-1", "wrong", "other", status));
    EXPECT_EQ(status.getMessage(), "changepassword : invalid patient id or password");
}

TEST_F(PatientAccountTest, NoPatientPasswordReachesTheLogAtTraceLevel)
{
    // Each password made up for P-2 starts with this marker and ends in its own number, so a
    // single count at the end finds any of them in the log.
    const std::string marker = "Pw-7f3e";
    Testing::LogCapture log({"VelmoranRequest", "VelmoranConnector", "VelmoranPatientConnector",
                             "DataModel.Cfg.Database", "DataModel.Cfg.StudyInfo", "ClientPool"});
    auto patient = connector();
    Status status;
    std::string database, value = "v";
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    EXPECT_TRUE(patient->activate("P-2", marker + "-1", database, study, status));
    // The numbers follow the password through the test: -1 is set, -2 is refused, -3 replaces -1,
    // and -4 and -5 are refused in turn.
    EXPECT_FALSE(patient->activate("P-2", marker + "-2", database, study, status));
    EXPECT_TRUE(patient->changePassword("P-2", marker + "-1", marker + "-3", status));
    EXPECT_FALSE(patient->changePassword("P-2", "", marker + "-4", status));
    EXPECT_FALSE(patient->validate("P-2", marker + "-5", status));
    EXPECT_TRUE(patient->setInfo("P-1", kPassword, "note", value, status));
    fake().addFault(R"({"match": {"script": "tavo"}, "body": "no xml", "times": 4})");
    // Replies that cannot be parsed and HTTP errors are reported along other paths than a plain
    // refusal, and those messages must not quote the password either.
    EXPECT_FALSE(patient->validate("P-2", marker + "-6", status));
    fake().addFault(R"({"match": {"script": "tavo"}, "http": 500})");
    EXPECT_FALSE(patient->getInfo("P-2", marker + "-7", "note", value, status));
    EXPECT_GT(log.count("validate-pid"), 0u);  // the requests were logged
    // The zero counts carry weight only because the check before them proved that the capture
    // works; an empty log would pass them too.
    EXPECT_EQ(log.count(marker), 0u);
    EXPECT_EQ(log.count(kPassword), 0u);
}

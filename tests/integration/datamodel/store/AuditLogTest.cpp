#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/AuditLog.h"
#include "datamodel/ObjectId.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using DataModel::AuditLog::AuditLog;

class AuditLogTest : public Testing::MongoStandInTest
{
protected:
    // The record start-up builds from the defaults.
    void configureDefaults()
    {
        // The instance is shared by all tests in the process, so a test that skipped this would
        // use the settings left by an earlier one.
        DataModel::AuditLog::Settings settings;
        settings.host = host();
        settings.port = port();
        settings.database = "AUDIT";
        settings.collection = "audit-log";
        AuditLog::instance()->configure(settings);
    }
};

TEST_F(AuditLogTest, WritesOneRecordPerCall)
{
    EXPECT_EQ(AuditLog::instance(), AuditLog::instance());
    configureDefaults();
    Testing::LogCapture log({"DataModel.AuditLog.AuditLog"});
    // Whole seconds, like the stored time, so a record written within the same second still lies
    // between the two bounds.
    const auto before = Poco::Timestamp().epochTime();
    AuditLog::instance()->log("alice", "study copied", "STUDY-1");
    AuditLog::instance()->log("bob", "version removed", "v2");
    const auto after = Poco::Timestamp().epochTime();
    EXPECT_TRUE(log.texts().empty());

    const auto records = all("AUDIT", "audit-log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Testing::elementNames(*records[0]),
              (std::vector<std::string>{"_id", "who", "when", "what", "info"}));
    EXPECT_EQ(records[0]->get<std::string>("who"), "alice");
    EXPECT_EQ(records[0]->get<std::string>("what"), "study copied");
    EXPECT_EQ(records[0]->get<std::string>("info"), "STUDY-1");
    EXPECT_EQ(records[1]->get<std::string>("who"), "bob");
    EXPECT_NE(records[0]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString(),
              records[1]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString());
    for (const auto& record : records)
    {
        const std::string when = record->get<std::string>("when");
        ASSERT_EQ(when.size(), 20u) << when;
        EXPECT_EQ(when.back(), 'Z');
        // Starts at a value other than 0, so that the check below proves the parser read the Z as
        // UTC.
        int tzd = 1;
        const auto time =
            Poco::DateTimeParser::parse(Poco::DateTimeFormat::ISO8601_FORMAT, when, tzd)
                .timestamp()
                .epochTime();
        EXPECT_EQ(tzd, 0);
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
    }
}

TEST_F(AuditLogTest, ServerDownGivesOneErrorLineAndReturns)
{
    configureDefaults();
    standIn().stop();
    Testing::LogCapture log({"DataModel.AuditLog.AuditLog"});
    AuditLog::instance()->log("alice", "study copied", "STUDY-1");
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can only match at the start, so this tests for the prefix.
    EXPECT_EQ(errors[0].rfind("exception: ", 0), 0u) << errors[0];
    EXPECT_EQ(log.texts().size(), 1u);
}

TEST_F(AuditLogTest, RefusedWriteIsLoggedWithTheServersText)
{
    configureDefaults();
    // The record is written with an update command, not an insert, so that is the one to make
    // fail.
    standIn().failCommand("update", {.errmsg = "disk full", .code = 11000});
    Testing::LogCapture log({"DataModel.AuditLog.AuditLog"});
    AuditLog::instance()->log("alice", "study copied", "STUDY-1");
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"database communication error: disk full"});
    EXPECT_TRUE(all("AUDIT", "audit-log").empty());
}

}  // namespace

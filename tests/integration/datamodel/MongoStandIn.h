#pragma once

#include <Poco/MongoDB/Document.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mongo/MongoClient.h"
#include "tests/support/StandInProcess.h"

namespace Testing
{

// A fixture that runs the MongoDB stand-in for one test and talks to it.
class MongoStandInTest : public ::testing::Test
{
protected:
    void SetUp() override { standIn_ = std::make_unique<StandInProcess>("mongo_standin.py"); }
    void TearDown() override { standIn_->stop(); }

    std::string host() const { return standIn_->host(); }
    unsigned port() const { return static_cast<unsigned>(standIn_->port()); }
    StandInProcess& standIn() { return *standIn_; }

    std::vector<Poco::MongoDB::Document::Ptr> all(const std::string& database,
                                                  const std::string& collection)
    {
        Mongo::MongoClient client(host(), port());
        return client.find(database, collection, Poco::MongoDB::Document());
    }

    // Makes the next count update commands fail with a write error carrying errmsg.
    void failNextUpdates(int count, const std::string& errmsg)
    {
        Mongo::MongoClient client(host(), port());
        Poco::MongoDB::Document command;
        command.add("standinFailCommand", std::string("update"));
        command.add("count", count);
        command.add("code", 11000);
        command.add("errmsg", errmsg);
        command.add("writeError", true);
        ASSERT_TRUE(Mongo::MongoClient::isOk(*client.runCommand("admin", command)));
    }

private:
    std::unique_ptr<StandInProcess> standIn_;
};

}  // namespace Testing

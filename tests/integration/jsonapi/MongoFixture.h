#pragma once

#include <Poco/Format.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jsonapi/JsonApiHelper.h"
#include "mongo/MongoClient.h"
#include "tests/support/StandInProcess.h"

namespace Testing
{

// One MongoDB stand-in for a whole test suite, emptied before every test.
class MongoFixture : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        standIn_ = std::make_unique<StandInProcess>("mongo_standin.py");
    }
    static void TearDownTestSuite() { standIn_.reset(); }

    void SetUp() override { admin("standinReset", 1); }

    static JsonApiHelper::Settings settings(int indent = 0)
    {
        JsonApiHelper::Settings result;
        result.setJsonApiPrefix("http://h");
        result.setHost(standIn_->host());
        result.setPort(standIn_->port());
        result.setJsonIndent(indent);
        return result;
    }

    static Mongo::MongoClient client()
    {
        return Mongo::MongoClient(standIn_->host(), static_cast<unsigned int>(standIn_->port()));
    }

    // A 24-digit id whose last digits are n.
    static std::string oid(int n)
    {
        char text[32];
        std::snprintf(text, sizeof text, "5a%022x", static_cast<unsigned int>(n));
        return text;
    }

    static Poco::MongoDB::Document::Ptr withId(const std::string& id)
    {
        Poco::MongoDB::Document::Ptr document = new Poco::MongoDB::Document;
        document->add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
        return document;
    }

    static void link(Poco::MongoDB::Document& document, const std::string& name,
                     const std::string& type, const std::string& id)
    {
        document.addNewDocument(name).add("type", type).add("id", id);
    }

    static void insert(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document::Ptr& document)
    {
        const Mongo::WriteResult result = client().insert(database, collection, *document);
        ASSERT_TRUE(result.succeeded()) << result.errorMessage;
    }

    // Runs a stand-in test control (a command on "admin").
    static void admin(const std::string& name, const std::string& value,
                      const Poco::MongoDB::Document::Ptr& extra = nullptr)
    {
        Poco::MongoDB::Document command;
        command.add(name, value);
        appendAll(command, extra);
        client().runCommand("admin", command);
    }
    static void admin(const std::string& name, Poco::Int32 value)
    {
        Poco::MongoDB::Document command;
        command.add(name, value);
        client().runCommand("admin", command);
    }

    // Answers the next `count` commands `name` with `reply` as it stands.
    static void setReply(const std::string& name, const Poco::MongoDB::Document::Ptr& reply,
                         int count = 1)
    {
        Poco::MongoDB::Document::Ptr extra = new Poco::MongoDB::Document;
        extra->add("reply", reply);
        extra->add("count", static_cast<Poco::Int32>(count));
        admin("standinSetReply", name, extra);
    }

    // The next `command` reports a write error with `message`.
    static void failNextWrite(const std::string& command, const std::string& message)
    {
        Poco::MongoDB::Document::Ptr extra = new Poco::MongoDB::Document;
        extra->add("errmsg", message);
        extra->add("writeError", true);
        extra->add("count", static_cast<Poco::Int32>(1));
        admin("standinFailCommand", command, extra);
    }

    static Poco::MongoDB::Document::Ptr stored(const std::string& database,
                                               const std::string& collection, const std::string& id)
    {
        Poco::MongoDB::Document filter;
        filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
        return client().findOne(database, collection, filter);
    }

private:
    static void appendAll(Poco::MongoDB::Document& to, const Poco::MongoDB::Document::Ptr& from)
    {
        if (from.isNull())
            return;
        std::vector<std::string> names;
        from->elementNames(names);
        for (const std::string& name : names)
            to.addElement(from->get(name));
    }

    static inline std::unique_ptr<StandInProcess> standIn_;
};

}  // namespace Testing

#include "tests/support/MongoStandIn.h"

#include <Poco/Exception.h>
#include <Poco/MongoDB/ObjectId.h>

#include <cstdio>

namespace Testing
{

using Poco::MongoDB::Document;

MongoStandIn::MongoStandIn() : process_("mongo_standin.py") {}

void MongoStandIn::reset()
{
    control(Document().add("standinReset", 1));
}

void MongoStandIn::failCommand(const std::string& command, const Failure& failure)
{
    control(Document()
                .add("standinFailCommand", command)
                .add("count", failure.count)
                .add("after", failure.after)
                .add("code", failure.code)
                .add("errmsg", failure.errmsg)
                .add("writeError", failure.writeError));
}

void MongoStandIn::setReply(const std::string& command, const Document::Ptr& reply, int count)
{
    control(Document().add("standinSetReply", command).add("reply", reply).add("count", count));
}

int MongoStandIn::connectionCount()
{
    return control(Document().add("standinConnectionCount", 1))->getInteger("count");
}

std::vector<Document::Ptr> MongoStandIn::all(const std::string& database,
                                             const std::string& collection) const
{
    return client().find(database, collection, Document());
}

Document::Ptr MongoStandIn::stored(const std::string& database, const std::string& collection,
                                   const std::string& id) const
{
    Document filter;
    filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
    return client().findOne(database, collection, filter);
}

Document::Ptr MongoStandIn::control(const Document& command)
{
    Document::Ptr reply = client().runCommand("admin", command);
    if (!Mongo::MongoClient::isOk(*reply))
        throw Poco::RuntimeException("stand-in control refused", reply->toString());
    return reply;
}

void MongoStandInTest::SetUpTestSuite()
{
    standIn_ = std::make_unique<MongoStandIn>();
}

void MongoStandInTest::TearDownTestSuite()
{
    standIn_.reset();
}

void MongoStandInTest::SetUp()
{
    if (!standIn_->running())
        standIn_->restart();
    standIn_->reset();
}

std::string MongoStandInTest::oid(int n)
{
    char text[32];
    std::snprintf(text, sizeof text, "5a%022x", static_cast<unsigned int>(n));
    return text;
}

Document::Ptr MongoStandInTest::withId(const std::string& id)
{
    Document::Ptr document = new Document;
    document->add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
    return document;
}

void MongoStandInTest::link(Document& document, const std::string& name, const std::string& type,
                            const std::string& id)
{
    document.addNewDocument(name).add("type", type).add("id", id);
}

void MongoStandInTest::insert(const std::string& database, const std::string& collection,
                              const Document::Ptr& document)
{
    const Mongo::WriteResult result = client().insert(database, collection, *document);
    if (!result.succeeded())
        throw Poco::RuntimeException("test data not stored", result.errorMessage);
}

}  // namespace Testing

#include "tests/support/MongoStandIn.h"

#include <Poco/Exception.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/ObjectId.h>

#include <cstdio>

namespace Testing
{

using Poco::MongoDB::Document;

MongoStandIn::MongoStandIn(const std::vector<std::string>& args)
    : process_("mongo_standin.py", args)
{
}

void MongoStandIn::reset()
{
    control(Document().add("standinReset", 1));
}

void MongoStandIn::failCommand(const std::string& command, const Failure& failure)
{
    Document request;
    // The command's name goes in first, because MongoDB's protocol takes a document's first
    // element as the command to run.
    request.add("standinFailCommand", command)
        .add("count", failure.count)
        .add("after", failure.after)
        .add("code", failure.code)
        .add("errmsg", failure.errmsg)
        .add("writeError", failure.writeError);
    // A negative statement is left out of the request altogether, so the failure is then not tied
    // to one statement by number.
    if (failure.statement >= 0)
        request.add("statement", failure.statement);
    control(request);
}

void MongoStandIn::stepDown(const std::string& command, int count)
{
    control(Document().add("standinStepDown", command).add("count", count));
}

void MongoStandIn::election(int ms)
{
    control(Document().add("standinElection", ms));
}

void MongoStandIn::closeConnection(const std::string& command, bool applied)
{
    control(Document().add("standinCloseConnection", command).add("applied", applied));
}

void MongoStandIn::writeConcernError(const std::string& command, int count)
{
    control(Document().add("standinWriteConcernError", command).add("count", count));
}

void MongoStandIn::setReply(const std::string& command, const Document::Ptr& reply, int count)
{
    control(Document().add("standinSetReply", command).add("reply", reply).add("count", count));
}

int MongoStandIn::connectionCount()
{
    return control(Document().add("standinConnectionCount", 1))->getInteger("count");
}

std::vector<MongoStandIn::LoggedCommand> MongoStandIn::takeCommandLog()
{
    Document::Ptr reply = control(Document().add("standinCommandLog", 1));
    // A log with dropped entries throws instead of coming back short, since a test that counts
    // commands could otherwise pass on an incomplete list.
    if (reply->getInteger("dropped") != 0)
        throw Poco::RuntimeException("the stand-in's command log overflowed");
    std::vector<LoggedCommand> commands;
    const auto entries = reply->get<Poco::MongoDB::Array::Ptr>("commands");
    std::vector<std::string> names;
    entries->elementNames(names);
    for (const auto& name : names)
    {
        // A BSON array is a document whose element names are its positions, "0", "1" and so on.
        // The cast is needed because Array's own get takes a position and hides the one that takes
        // a name.
        Document::Ptr entry = static_cast<const Document&>(*entries).get<Document::Ptr>(name);
        // Entries without a statement count give 0, and those without a collection give an empty
        // name.
        const int statements =
            entry->exists("statements") ? static_cast<int>(entry->getInteger("statements")) : 0;
        commands.push_back({entry->get<std::string>("command"), entry->get<std::string>("db"),
                            entry->get<std::string>("collection", ""), statements,
                            static_cast<int>(entry->getInteger("connection"))});
    }
    return commands;
}

std::vector<std::string> MongoStandIn::takeUncoveredQueries()
{
    Document::Ptr reply = control(Document().add("standinUncoveredQueries", 1));
    const auto entries = reply->get<Poco::MongoDB::Array::Ptr>("queries");
    std::vector<std::string> names;
    entries->elementNames(names);
    std::vector<std::string> queries;
    for (const auto& name : names)
    {
        Document::Ptr entry = static_cast<const Document&>(*entries).get<Document::Ptr>(name);
        // One line per query, in the form "find db.items {filter} sorted by {sort}", with the last
        // part left out when the query had no sort.
        queries.push_back(entry->get<std::string>("command") + " " + entry->get<std::string>("db") +
                          "." + entry->get<std::string>("collection") + " " +
                          entry->get<std::string>("filter") +
                          (entry->exists("sort") ? " sorted by " + entry->get<std::string>("sort")
                                                 : std::string()));
    }
    // The reply's count may exceed the entries it lists. With 20 listed of 35, a 21st line "... 35
    // in all" is added, so a test that expects an empty result also shows the true total when it
    // fails.
    if (reply->getInteger("count") != static_cast<Poco::Int64>(queries.size()))
        queries.push_back("... " + std::to_string(reply->getInteger("count")) + " in all");
    return queries;
}

std::vector<std::string> MongoStandIn::indexNames(const std::string& database,
                                                  const std::string& collection) const
{
    const auto reply = client().runCommand(database, Document().add("listIndexes", collection));
    std::vector<std::string> names;
    // A refusal gives an empty list, not an exception: MongoDB itself answers listIndexes with an
    // error when the collection does not exist.
    if (!Mongo::PooledClient::isOk(*reply))
        return names;
    const auto entries =
        reply->get<Document::Ptr>("cursor")->get<Poco::MongoDB::Array::Ptr>("firstBatch");
    std::vector<std::string> entryNames;
    entries->elementNames(entryNames);
    for (const auto& name : entryNames)
    {
        Document::Ptr entry = static_cast<const Document&>(*entries).get<Document::Ptr>(name);
        // A sparse index is marked in its text, so "email_1" and "email_1 sparse" compare as
        // different and a test can check the option along with the name.
        names.push_back(entry->get<std::string>("name") +
                        (entry->get<bool>("sparse", false) ? " sparse" : ""));
    }
    return names;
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
    // The id text has to become an ObjectId, since a string never equals an ObjectId in a MongoDB
    // filter, even with the same digits.
    filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
    return client().findOne(database, collection, filter);
}

Document::Ptr MongoStandIn::control(const Document& command)
{
    Document::Ptr reply = client().runCommand("admin", command);
    // Throwing here lets the callers read the reply's fields without checking it first, and stops
    // a test whose fault was never set up.
    if (!Mongo::PooledClient::isOk(*reply))
        throw Poco::RuntimeException("stand-in control refused", reply->toString());
    return reply;
}

void MongoStandInTest::SetUpTestSuite()
{
    standIn_ = std::make_unique<MongoStandIn>();
}

void MongoStandInTest::TearDownTestSuite()
{
    // The pointer is shared by the whole suite, so it is released here rather than at program
    // exit.
    standIn_.reset();
}

void MongoStandInTest::SetUp()
{
    // A test may have left the process stopped. It has to run again before the reset, which is
    // itself a command sent to it.
    if (!standIn_->running())
        standIn_->restart();
    standIn_->reset();
}

std::string MongoStandInTest::oid(int n)
{
    char text[32];
    // "5a" and 22 zero-padded hex digits make the 24 digits of an ObjectId: 255 gives "5a", twenty
    // zeros, then "ff". Different numbers give different ids, and the same number gives the same
    // id in each run.
    std::snprintf(text, sizeof text, "5a%022x", static_cast<unsigned int>(n));
    return text;
}

Document::Ptr MongoStandInTest::withId(const std::string& id)
{
    Document::Ptr document = new Document;
    // Put in first, so that "_id" stays ahead of the fields a test adds afterwards.
    document->add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
    return document;
}

void MongoStandInTest::link(Document& document, const std::string& name, const std::string& type,
                            const std::string& id)
{
    // The id is stored as text here, unlike the ObjectId in a document's "_id".
    document.addNewDocument(name).add("type", type).add("id", id);
}

void MongoStandInTest::insert(const std::string& database, const std::string& collection,
                              const Document::Ptr& document)
{
    const Mongo::WriteResult result = client().insert(database, collection, *document);
    // Failing at once keeps a test from running on without its data and reporting a misleading
    // result.
    if (!result.succeeded())
        throw Poco::RuntimeException("test data not stored", result.errorMessage);
}

}  // namespace Testing

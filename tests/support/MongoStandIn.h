#pragma once

#include <Poco/MongoDB/Document.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mongo/PooledClient.h"
#include "tests/support/StandInProcess.h"

namespace Testing
{

// The MongoDB stand-in of testing/ as a child process, with its test controls (commands on
// "admin" that make the next commands of a name fail, answer a given reply or as a primary
// that stepped down, or lose their connection; count the connections opened, log the commands
// that arrive, or empty every database). Started with {"--replica-set", "rs0"}, it is the
// primary of that one-member set.
class MongoStandIn
{
public:
    // One command that arrived, as the command log records it.
    struct LoggedCommand
    {
        std::string command;
        std::string database;
        // The command's collection ("" for a command that names none).
        std::string collection;
        // The statements of an insert, update or delete (0 for other commands).
        int statements = 0;
        // The stand-in's number of the connection it came on.
        int connection = 0;

        // What was sent; the connection is not compared.
        bool operator==(const LoggedCommand& other) const
        {
            return command == other.command && database == other.database &&
                   collection == other.collection && statements == other.statements;
        }
    };

    // How the next commands of one name fail.
    struct Failure
    {
        std::string errmsg = "injected failure";
        int code = 1;
        // true: the command succeeds with this write error (ok 1, "writeErrors");
        // false: the command itself fails (ok 0).
        bool writeError = true;
        int count = 1;
        // Commands of the name that pass before the first one fails.
        int after = 0;
        // From 0: only this statement of the write command fails, with a write error; the ones
        // before it are applied and, as the command is ordered, none after it.
        int statement = -1;
    };

    // args: options of testing/mongo_standin.py after "--port 0" ("--max-write-batch", "50").
    explicit MongoStandIn(const std::vector<std::string>& args = {});

    std::string host() const { return process_.host(); }
    unsigned port() const { return static_cast<unsigned>(process_.port()); }
    // "mongodb://127.0.0.1:<port>/" followed by options ("?replicaSet=rs0").
    std::string uri(const std::string& options = "") const
    {
        return "mongodb://" + host() + ":" + std::to_string(port()) + "/" + options;
    }
    // A pooled client for the stand-in (see Mongo::PooledClient: one per use).
    Mongo::PooledClient client() const { return Mongo::PooledClient(host(), port()); }

    // Stops the process; the port is kept, so that restart() brings the server back on it.
    void stop() { process_.stop(); }
    void restart() { process_.restart(); }
    bool running() const { return process_.running(); }

    // Empties every database and drops the cursors and pending controls.
    void reset();
    // After failure.after commands `command` ("*": any but the handshake), the next
    // failure.count ones fail as described.
    void failCommand(const std::string& command, const Failure& failure);
    // The next `count` commands `command` answer as a primary that has just stepped down:
    // NotWritablePrimary (code 10107) with the label RetryableWriteError.
    void stepDown(const std::string& command, int count = 1);
    // With "--replica-set": for `ms` milliseconds the set has no primary (the member answers
    // as a secondary: writes NotWritablePrimary, reads that want the primary
    // NotPrimaryNoSecondaryOk); a reset ends the election at once.
    void election(int ms);
    // The next command `command` loses its connection: before it runs, or (applied) after it
    // ran, so that only its reply is lost.
    void closeConnection(const std::string& command, bool applied);
    // The next `count` commands `command` run, and their replies carry a writeConcernError
    // (code 64, "waiting for replication timed out").
    void writeConcernError(const std::string& command, int count = 1);
    // The next `count` commands `command` are answered with `reply` as it stands.
    void setReply(const std::string& command, const Poco::MongoDB::Document::Ptr& reply,
                  int count = 1);
    // The connections the stand-in has accepted since it started.
    int connectionCount();
    // The commands that arrived since the last reset or call, oldest first, without the
    // drivers' handshake and monitoring and the test controls; empties the log.
    std::vector<LoggedCommand> takeCommandLog();
    // The queries (of finds, counts, updates, deletes and findAndModify) that no index covered
    // since the last reset or call, each described as "<command> <db>.<collection> <filter>",
    // and " sorted by <sort>" for a find whose order no index that covers it serves (the first
    // 100 of them); starts the count again.
    std::vector<std::string> takeUncoveredQueries();

    std::vector<Poco::MongoDB::Document::Ptr> all(const std::string& database,
                                                  const std::string& collection) const;
    // The names of the collection's indexes as listIndexes gives them, each sparse one followed
    // by " sparse" ("_version.id_1 sparse"); none for a collection that does not exist.
    std::vector<std::string> indexNames(const std::string& database,
                                        const std::string& collection) const;
    // The stored document with the ObjectId `id` (24 hexadecimal digits), or null.
    Poco::MongoDB::Document::Ptr stored(const std::string& database, const std::string& collection,
                                        const std::string& id) const;

private:
    Poco::MongoDB::Document::Ptr control(const Poco::MongoDB::Document& command);

    StandInProcess process_;
};

// A fixture for tests against the MongoDB stand-in: one stand-in for the whole suite, emptied
// before every test, and started again when a test stopped it. Test data helpers make ids and
// documents the way the stored study configurations hold them.
class MongoStandInTest : public ::testing::Test
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static MongoStandIn& standIn() { return *standIn_; }
    static std::string host() { return standIn_->host(); }
    static unsigned port() { return standIn_->port(); }
    static Mongo::PooledClient client() { return standIn_->client(); }
    static std::vector<Poco::MongoDB::Document::Ptr> all(const std::string& database,
                                                         const std::string& collection)
    {
        return standIn_->all(database, collection);
    }
    static std::vector<std::string> indexNames(const std::string& database,
                                               const std::string& collection)
    {
        return standIn_->indexNames(database, collection);
    }
    static Poco::MongoDB::Document::Ptr stored(const std::string& database,
                                               const std::string& collection, const std::string& id)
    {
        return standIn_->stored(database, collection, id);
    }

    // A 24-digit id whose last digits are n.
    static std::string oid(int n);
    // A new document holding only "_id", the ObjectId `id`.
    static Poco::MongoDB::Document::Ptr withId(const std::string& id);
    // Adds the link {"type": type, "id": id} as `name`.
    static void link(Poco::MongoDB::Document& document, const std::string& name,
                     const std::string& type, const std::string& id);
    static void insert(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document::Ptr& document);

private:
    static inline std::unique_ptr<MongoStandIn> standIn_;
};

}  // namespace Testing

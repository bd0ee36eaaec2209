#pragma once

#include <Poco/Dynamic/Struct.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace EdcConnector
{
class Status;
}

namespace Mongo
{
class PooledClient;
struct WriteResult;
}  // namespace Mongo

namespace DataModel::Cfg
{
class CollectionItem;
class Database;
class HeldStudyLock;
class StudyInfo;
}  // namespace DataModel::Cfg

namespace Poco::Net
{
class HTTPServerResponse;
}

// Maps JSON:API requests onto the documents of the MongoDB study databases (one database per
// study configuration, one collection per item type) and builds the JSON:API replies.
//
// A helper serves one request on one worker thread: it keeps one reply (a JSON:API document and
// an HTTP status) that every reading operation replaces, and the handler finally writes it with
// send(). Reading operations reset the reply and either fill "data" and return true, or fill
// "errors" (exactly one error object), set the status and return false. Every operation catches
// what it throws and turns it into a 500 error reply. MongoDB is reached through a pooled client
// taken for the length of one operation, so helpers share no connection and need no lock.
//
// The class's sources follow its concerns: JsonApiHelper.cpp the settings and the reply (reset,
// errors, rendering, send), JsonApiBody.cpp request bodies to BSON, JsonApiRead.cpp the reads
// and listings, JsonApiWrite.cpp the writes, JsonApiLinks.cpp the checks of the links a write
// stores, JsonApiAudit.cpp the audit entries.
class JsonApiHelper
{
public:
    // The JSON:API store's settings, filled once at start-up and read-only afterwards.
    class Settings
    {
    public:
        Settings() = default;

        void setJsonApiPrefix(const std::string& prefix);
        void setHost(const std::string& host);
        const std::string& getHost() const { return host; }
        void setPort(int port);
        int getPort() const { return port; }
        void setJsonIndent(int indent);

        std::string jsonApiPrefix;
        std::string host = "localhost";
        int port = 27017;
        int jsonIndent = 2;
    };

    // basePath: the path under which the handler's resources lie ("/api/config/studies"); every
    // link starts with the settings' prefix followed directly by it. The reply is empty until
    // the first reset() or operation.
    JsonApiHelper(const std::string& basePath, const Settings& settings);
    ~JsonApiHelper();

    JsonApiHelper(const JsonApiHelper&) = delete;
    JsonApiHelper& operator=(const JsonApiHelper&) = delete;

    // A fresh reply {"jsonapi": {"version": "1.0"}} with status 200.
    void reset();
    // True exactly when the reply status is 200 (201 and 204 are not).
    bool isOk() const { return status == 200; }
    int getStatus() const { return status; }

    // Each replaces the reply by one holding a single error object.
    void setError(const int& status, const std::string& title);
    void setError(const int& status, const std::string& title, const std::string& pointer);
    // 401 for code -2, 403 for code -3, 500 for any other code.
    void setErrorFromStatus(EdcConnector::Status status);

    // The reply document without any whitespace; the resources of a collection read keep the
    // indent they were rendered with (the settings' jsonIndent).
    std::string toString() const;

    // Writes status, headers and the reply indented by the settings' jsonIndent. The document is
    // rendered before anything goes out, so a value without a text form yields a clean 500
    // reply; a 204 reply carries headers only. An error reply (status 400 and above) is logged; no
    // other reply is, for it holds the stored values.
    void send(Poco::Net::HTTPServerResponse& response);
    // The bytes of the body that the last send wrote.
    std::size_t sentBytes() const { return sent; }

    // Reading (each resets the reply first). Database names are checked as study database names
    // before they reach MongoDB: a refused name reads like a database that does not exist. An
    // id that is not 24 hexadecimal digits is not found.

    // "data": the resources of every document of the collection, in the server's order. Each
    // resource is rendered as its document arrives, so a value without a text form gives this
    // read's 500, and the reply holds the resources' text only, never all their documents.
    bool generateCollection(const std::string& database, const std::string& collection);
    // "data": the one document whose key equals value (for the key "_id" the ObjectId of
    // value); none or several is a 404.
    bool generateDocumentByKeyValue(const std::string& database, const std::string& collection,
                                    const std::string& key, const std::string& value);
    // Builds the resource into data and its id into id, on a client of its own. Leaves the reply
    // alone when the document is found; otherwise sets the 404 and returns false. Throws.
    bool generateDocument(const std::string& database, const std::string& collection,
                          const std::string& key, const std::string& value,
                          Poco::JSON::Object& data, std::string& id);
    // The same on the caller's client.
    bool generateDocument(Mongo::PooledClient& client, const std::string& database,
                          const std::string& collection, const std::string& key,
                          const std::string& value, Poco::JSON::Object& data, std::string& id);
    // The stored document that generateDocument builds its resource from, with the same 404.
    bool findDocument(Mongo::PooledClient& client, const std::string& database,
                      const std::string& collection, const std::string& key,
                      const std::string& value, Poco::MongoDB::Document::Ptr& stored);
    // One member per element whose name begins with "_" (not "_id"), named without the "_",
    // holding the "self" and "related" links of that element.
    Poco::JSON::Object::Ptr generateRelationships(const Poco::MongoDB::Document::Ptr& document,
                                                  std::string selfLink);
    // "data": the resource, the resources or null that the relation element of the document
    // links to; "_audit-entries" lists the document's entries of "audit-log" instead. A relation
    // the document does not hold (or one not beginning with "_") is a 404.
    bool generateRelation(const std::string& database, const std::string& collection,
                          const std::string& id, const std::string& relation);
    // "data": the resources of the documents of collection whose "_link" names id.
    bool generateLinkedCollection(const std::string& database, const std::string& collection,
                                  const std::string& id);
    // "data": for every database of the server named in studies, its description document (the
    // one of collection type whose attribute type holds the database's name), with the
    // attribute "can-change" set to the map's value. Databases without one are logged and left
    // out.
    bool generateCollectionByMap(const std::string& type,
                                 const std::map<std::string, std::string>& studies);

    // Listing for the caller; both append to the given list and never clear it.
    // The database's collection names, without those beginning with "old-".
    bool listCollections(const std::string& database, std::vector<std::string>& names);
    // The ids of the collection's documents matching query; leaves the reply alone unless an
    // exception turns it into an error reply.
    bool listDocuments(const std::string& database, const std::string& collection,
                       std::vector<std::string>& ids, const Poco::MongoDB::Document& query);
    // The documents of the collection matching query, each with the ids (lower case) of the
    // links its list relation holds in the data model's order (none when it holds no list);
    // leaves the reply alone unless an exception turns it into an error reply.
    struct ListedLinks
    {
        std::string id;
        std::vector<std::string> linked;
    };
    bool listLinks(const std::string& database, const std::string& collection,
                   const Poco::MongoDB::Document& query, const std::string& relation,
                   std::vector<ListedLinks>& found);
    // The ids (lower case) of the links that the list relation of the document holds, in the
    // data model's order; none when the document or the list is not stored. A relation that
    // is not "_" and lower-case letters, digits and "-" is refused with 400.
    bool listLinkedIds(const std::string& database, const std::string& collection,
                       const std::string& id, const std::string& relation,
                       std::vector<std::string>& ids);

    // Writing. Each checks and converts the body, sends one write, reports a write the server
    // refuses as a 500 naming the server's text, and on success answers with the stored state.
    //
    // Before anything is written, every link the write would store must fit its field (the data
    // model's LinkField: a list or one link, of the field's collection) and name a stored
    // document of the same database: its "type" one of the study's item collections, its "id"
    // 24 hexadecimal digits, stored in lower case (one find per collection named; a link naming
    // nothing is a 404 naming it). A document that belongs to a version keeps its "_version"
    // and links only documents of that version (409). The updates take the study as the
    // request read it (may be null, for no such rules): a write of a "study" document keeps its
    // "_versions" to a reorder of the listed versions and its "_active-version" to one of them,
    // and its "name", "study" and "edc-information" as stored (409 otherwise), and is sent with
    // a selector that requires the stored list to be still as read, so that a list another
    // writer changed meanwhile is never overwritten (409).

    // Inserts the body as a new document under a fresh id (set into id before the body is
    // checked); the reply is the new resource with status 201.
    bool createDocument(const std::string& database, const std::string& collection,
                        const Poco::Dynamic::Struct<std::string>& body, std::string& id);
    // "$set" of the body's attributes and relationships on the document whose key equals value;
    // the reply is the stored document. By "_id", the write and the read of the document as it
    // is then are one command.
    bool updateDocumentByKeyValue(const std::string& database, const std::string& collection,
                                  const std::string& key, const std::string& value,
                                  const Poco::Dynamic::Struct<std::string>& body,
                                  const DataModel::Cfg::StudyInfo* study = nullptr);
    // "$set" of one link field (relation, with its "_") from a relationship object; the reply is
    // the stored relation. A relation that is not "_" and lower-case letters, digits and "-" is
    // refused; "_audit-entries" (the entries about the document) is answered and not written.
    bool updateRelation(const std::string& database, const std::string& collection,
                        const std::string& id, const std::string& relation,
                        const Poco::Dynamic::Struct<std::string>& body,
                        const DataModel::Cfg::StudyInfo* study = nullptr);
    // Deletes every matching document; the reply is the bare document with status 204.
    bool deleteDocumentByKeyValue(const std::string& database, const std::string& collection,
                                  const std::string& key, const std::string& value);
    // The writes of a deletion that takes many documents, each one command whatever it
    // matches; they leave the reply alone unless one fails. deleteMatching deletes every
    // document matching query; pullLinks removes from the list relation of every document of
    // the collection each link to one of ids.
    bool deleteMatching(const std::string& database, const std::string& collection,
                        const Poco::MongoDB::Document& query);
    bool pullLinks(const std::string& database, const std::string& collection,
                   const std::string& relation, const std::vector<std::string>& ids);
    // Removes every link to relatedId from the link array relation of the document.
    bool deleteRelation(const std::string& database, const std::string& collection,
                        const std::string& id, const std::string& relation,
                        const std::string& relatedId);
    // As deleteRelation, and removes from the array paired of the document the element at each
    // position (in the data model's order) of a link removed, so that the two lists, read side by
    // side, stay paired (a widget's "_measurements" and "type-information").
    bool deletePairedRelation(const std::string& database, const std::string& collection,
                              const std::string& id, const std::string& relation,
                              const std::string& relatedId, const std::string& paired);

    // Attribute-level audit entries, written into the study database's "audit-log" collection,
    // named after user and linked to the item they are about. Only the entries are stored: the
    // items they link to or name keep their stored documents. A collection without an item type
    // gets no entry. Call them after a create or update that succeeded: the item is then taken
    // from the document the reply was made from instead of being read again, and the entries of
    // one call go in with one insert. False when an entry could not be stored (the reply is left
    // as it was unless an exception turned it into a 500).

    // "CREATE" for the document and one entry per attribute of the body with a value.
    bool writeAuditEntry(const std::string& user, const std::string& database,
                         const std::string& collection, const std::string& id,
                         const Poco::Dynamic::Struct<std::string>& body);
    // ADD, REMOVE and UPDATE entries for the body's attributes that differ from before (the
    // resource as read before the update); for "study" only a change of its active version.
    bool writeAuditEntry(const std::string& user, const std::string& database,
                         const std::string& collection, const std::string& id,
                         const Poco::Dynamic::Struct<std::string>& body,
                         const Poco::JSON::Object& before, const DataModel::Cfg::StudyInfo& study);
    // One entry about a collection-level change, linked to item (may be null). Returns whether it
    // was stored. Throws.
    bool writeCollectionAuditEntry(const std::string& user, const std::string& database,
                                   std::shared_ptr<DataModel::Cfg::CollectionItem> item,
                                   const std::string& collection, const std::string& oldValue,
                                   const std::string& newValue, const std::string& action);
    // The text of such an entry: "<action>: collection '<collection>'", then ", old value:
    // '<old>'" and ", new value: '<new>'" for each that is not empty (the new value also when
    // both are), and ".".
    static std::string collectionAuditText(const std::string& collection,
                                           const std::string& oldValue, const std::string& newValue,
                                           const std::string& action);
    // The entry of the linking item that listed a deleted one, naming the deleted item. Throws.
    bool writeDeletionAuditEntry(const std::string& user, const std::string& database,
                                 const std::string& linkingCollection, const std::string& linkingId,
                                 const std::string& deletedCollection, const std::string& deletedId,
                                 const std::string& action);

    // Request bodies. bodyToDocument checks the resource object of a create or update body and
    // appends its attributes (in name order) and then its relationships as link fields ("_" and
    // the name) to document; expectedId is the id of an update by "_id", empty otherwise. An
    // attribute whose name begins with "_" (the id and the link fields) is refused with 400, and
    // so is one the data model reads (DataModel::Cfg::AttributeField) with a value of another
    // type; those it reads as 64-bit integers are stored so. A relationship without "data", and
    // "audit-entries" (the service's record), write nothing. A refused body records its error
    // in the reply and gives false; fields written before the failing check stay in document,
    // which the caller then does not send. Values that cannot be converted throw.
    bool bodyToDocument(const Poco::Dynamic::Struct<std::string>& body,
                        const std::string& collection, Poco::MongoDB::Document& document,
                        const std::string& expectedId);
    // Appends a relationship object's linkage under field: an identifier as a sub-document of
    // its "type" and "id", an array of them as an array; any other "data" (null) writes nothing.
    bool relationshipToDocument(const std::string& field,
                                const Poco::Dynamic::Struct<std::string>& relationship,
                                Poco::MongoDB::Document& document);
    bool identifierToDocument(const Poco::Dynamic::Struct<std::string>& identifier,
                              Poco::MongoDB::Document& document);
    // JSON values into BSON: booleans, 32-bit integers (wider ones are refused), doubles,
    // strings, documents, arrays named "0", "1", ... and null.
    static void structToDocument(const Poco::Dynamic::Struct<std::string>& object,
                                 Poco::MongoDB::Document& document);
    static void vectorToArray(const std::vector<Poco::Dynamic::Var>& array,
                              Poco::MongoDB::Array& target);
    // Appends element to target under name; an element of a kind that is not a document, array,
    // null, text, boolean or number keeps its own name.
    static void appendRenamed(Poco::MongoDB::Array& target, const std::string& name,
                              const Poco::MongoDB::Element::Ptr& element);

    // The noun (a collection's name) after "a" or "an", as English has it: "an element".
    static std::string withArticle(const std::string& noun);

    // A stored document as resource attributes: names beginning with "_" are left out at every
    // depth. Not tied to a helper.
    static Poco::JSON::Object::Ptr documentToJson(const Poco::MongoDB::Document::Ptr& document);
    static Poco::JSON::Array::Ptr arrayToJson(const Poco::MongoDB::Array::Ptr& array);

    // The study lock that the writes which follow run under (null: none). Each write then
    // checks the lock's fence right before it (HeldStudyLock::confirmFence), and an update of
    // the study document is conditioned on the fence: a holder that lost its lease stops with
    // the lock's refusal (StudyBusyException, which passes through) before it writes.
    void fenceWritesWith(const DataModel::Cfg::HeldStudyLock* held) { writeFence = held; }

private:
    // Runs an operation's body; an exception becomes a 500 error reply titled after the
    // operation's signature, and the result false. A StudyBusyException passes on.
    bool guarded(const char* signature, const std::function<bool()>& body);

    static std::string exceptionTitle(const std::string& signature, const std::string& what);
    std::string render(int indent) const;
    static std::string render(const Poco::JSON::Object::Ptr& object, unsigned int step);
    // Writes the reply indented by indent (negative: none) to out and returns its bytes; a
    // collection read's resources go in as they were rendered.
    std::size_t write(std::ostream& out, int indent) const;
    // The reply's text around a collection read's resources, indented by step.
    struct Frame
    {
        std::string before;   // up to the first resource
        std::string between;  // between two
        std::string after;    // after the last
    };
    Frame frame(unsigned int step) const;
    std::string linkBase() const { return settings.jsonApiPrefix + basePath; }
    std::string resourceLink(const std::string& database, const std::string& collection,
                             const std::string& id) const;
    // The reply of one document: its resource as "data" and its link; the reply's source.
    void answerWith(const std::string& database, const std::string& collection,
                    const Poco::MongoDB::Document::Ptr& stored);
    // The resource of a stored document into data and its id into id. Throws for an "_id" that
    // is no object id.
    void buildResource(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document::Ptr& stored, Poco::JSON::Object& data,
                       std::string& id);
    // The selector of a document by key and value; false when it can match nothing (a refused
    // database name, or an "_id" value that is not an id).
    static bool keySelector(const std::string& database, const std::string& key,
                            const std::string& value, Poco::MongoDB::Document& selector);
    bool checkRelationName(const std::string& relation);
    // bodyToDocument's steps; each false has set the error reply. checkBodyData: the body's depth
    // and its "data" object. checkResourceIdentity: the resource's "id" as expectedId asks and
    // its "type" the collection. attributesToDocument and relationshipsToDocument: the members
    // of "attributes" and "relationships" checked and appended to document.
    bool checkBodyData(const Poco::Dynamic::Struct<std::string>& body);
    bool checkResourceIdentity(const Poco::Dynamic::Struct<std::string>& data,
                               const std::string& collection, const std::string& expectedId);
    bool attributesToDocument(const std::string& collection, const Poco::Dynamic::Var& attributes,
                              Poco::MongoDB::Document& document);
    bool relationshipsToDocument(const std::string& collection,
                                 const Poco::Dynamic::Var& relationships,
                                 Poco::MongoDB::Document& document);
    // The checks of the links that fields (an inserted document or a "$set") would store; each
    // false has set the error reply. checkStudyLinks adds to condition what the stored study
    // document must still hold when the write reaches it.
    //
    // checkLinkShape: the relationship of a body fits the link field of the collection's
    // documents (LinkField): a list for a to-many field, one identifier for a to-one field, or
    // null, which writes nothing (400 otherwise). checkLinkTargets: each list names a document at
    // most once and at most maxListedLinks of them, every link names a stored document (404) of the
    // field's collection (400); where the document belongs to the version owner (not empty), every
    // target that belongs to a version belongs to that one, and with keptVersion (the stored
    // "_version" of an updated document) the fields keep its "_version" (409 for both).
    bool checkLinkShape(const std::string& collection, const std::string& field,
                        const Poco::Dynamic::Struct<std::string>& relationship);
    bool checkLinkTargets(Mongo::PooledClient& client, const std::string& database,
                          const std::string& collection, const Poco::MongoDB::Document& fields,
                          const std::string& owner, const std::string* keptVersion);
    // The study document's own fields (its protocol's name, its database, the capture server's
    // record) are written by imports only: a write that changes one of them is refused (409).
    bool checkStudyFields(Mongo::PooledClient& client, const std::string& database,
                          const Poco::MongoDB::Document& selector,
                          const Poco::MongoDB::Document& fields);
    bool checkStudyLinks(const Poco::MongoDB::Document& fields,
                         const DataModel::Cfg::StudyInfo& study,
                         Poco::MongoDB::Document& condition);
    // A document of a collection whose documents belong to a version is created with its
    // "_version", so that the version rule holds for every link it is given (400 otherwise).
    bool checkCreatedVersion(const std::string& collection, const Poco::MongoDB::Document& created);
    // The insert of created after the link checks of its fields. Each holds its client only for
    // the check and the write, so that the read-back that follows takes the only one.
    bool insertChecked(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document& created);
    // The update of the document whose key equals value, after the link checks of its "$set";
    // true also when the selector can match nothing or the "$set" is empty (nothing is sent
    // then). With changed, a
    // write that no study rule conditions is a findAndModify that sets changed to the document
    // as it is then (null when none matched); changed stays null otherwise.
    bool checkedUpdate(const std::string& database, const std::string& collection,
                       const std::string& key, const std::string& value,
                       const Poco::MongoDB::Document& update,
                       const DataModel::Cfg::StudyInfo* study,
                       Poco::MongoDB::Document::Ptr* changed = nullptr);
    // True when the server took the write; otherwise the reply becomes a 500 whose title is
    // titleFormat with the server's text, and the result false.
    bool checkWrite(const Mongo::WriteResult& result,
                    const char* titleFormat = "Internal db error: '%s'");
    // A study database name from outside input must not pick an arbitrary database.
    static bool isAcceptableDatabase(const std::string& database);
    // deleteRelation (paired empty) and deletePairedRelation, whose exception replies name
    // signature.
    bool removeLinks(const char* signature, const std::string& database,
                     const std::string& collection, const std::string& id,
                     const std::string& relation, const std::string& relatedId,
                     const std::string& paired);
    // deletePairedRelation's write: pairedRemoval's update where the lists are still as read,
    // read again and sent again while another writer changed them meanwhile (409 after
    // pairedRemovalAttempts).
    bool removePairedLinks(Mongo::PooledClient& client, const std::string& database,
                           const std::string& collection, const std::string& id,
                           const std::string& relation, const std::string& relatedId,
                           const std::string& paired);
    // Builds into update the "$set" of relation without its links to relatedId and of paired
    // without the elements at their positions, from the document as stored (a widget's
    // "number-of-measurements" set to the count left), and adds to selector the lists as read;
    // false when the document holds no such link (nothing to change).
    bool pairedRemoval(Mongo::PooledClient& client, const std::string& database,
                       const std::string& collection, Poco::MongoDB::Document& selector,
                       const std::string& relation, const std::string& relatedId,
                       const std::string& paired, Poco::MongoDB::Document& update);
    static constexpr int pairedRemovalAttempts = 10;
    // A widget's "type-information" and "number-of-measurements" stay paired with its
    // "_measurements". writesWidgetLists: whether fields (a "$set" of collection) write one of
    // them; addWidgetLists: the stored fields that pairWidgetLists needs, into a projection.
    // pairWidgetLists appends fields to set, those lists paired with the ones stored: a written
    // list gets the entries of the measurements it keeps and the data model's default type
    // information for those it adds, and the count follows it; a written "type-information" or
    // "number-of-measurements" that disagrees with the list is refused (400).
    static bool writesWidgetLists(const std::string& collection,
                                  const Poco::MongoDB::Document& fields);
    static void addWidgetLists(Poco::MongoDB::Document& projection);
    bool pairWidgetLists(Mongo::PooledClient& client, const std::string& database,
                         const Poco::MongoDB::Document& stored,
                         const Poco::MongoDB::Document& fields, Poco::MongoDB::Document& set);
    // The "type-information" of the widget stored for the list ids.
    static Poco::MongoDB::Array::Ptr pairedWith(Mongo::PooledClient& client,
                                                const std::string& database,
                                                const Poco::MongoDB::Document& stored,
                                                const std::vector<std::string>& ids);
    // The title of the 404 for a document that is not stored.
    static const std::string notFound;
    // The most links a list written through the JSON:API may hold.
    static constexpr std::size_t maxListedLinks = 1000;

    // The item of collection's class read by id into database (an empty one when not stored);
    // null for a collection without an item type.
    std::shared_ptr<DataModel::Cfg::CollectionItem> loadItem(DataModel::Cfg::Database& database,
                                                             const std::string& collection,
                                                             const std::string& id) const;
    // Stores one new entry per message, all linked to item, with one insert.
    bool storeAuditEntries(const std::string& database, const std::string& user,
                           const std::vector<std::string>& messages,
                           const std::shared_ptr<DataModel::Cfg::CollectionItem>& item) const;
    bool writeStudyAuditEntry(const std::string& user, const std::string& database,
                              const Poco::Dynamic::Struct<std::string>& data,
                              const Poco::JSON::Object& before,
                              const DataModel::Cfg::StudyInfo& study);

    // generateRelation's steps; each false has set the 404. findRelation: the document of id
    // with its relation element (the document is read with that element only). renderLinkage:
    // the element's linkage as "data": the resource of one link, those of a list of links in
    // their order, or null. linkedResource: the resource of the link at index.
    class LinkedDocuments;
    bool findRelation(Mongo::PooledClient& client, const std::string& database,
                      const std::string& collection, const std::string& id,
                      const std::string& relation, const std::string& self,
                      Poco::MongoDB::Document::Ptr& stored);
    bool renderLinkage(Mongo::PooledClient& client, const std::string& database,
                       const Poco::MongoDB::Document& stored, const std::string& relation);
    bool renderLinkedResource(Mongo::PooledClient& client, const std::string& database,
                              const Poco::MongoDB::Document::Ptr& link);
    bool renderLinkedResources(Mongo::PooledClient& client, const std::string& database,
                               const Poco::MongoDB::Array& list);
    bool linkedResource(LinkedDocuments& linked, const std::string& database, std::size_t index,
                        Poco::JSON::Object& item);

    // The resources of the documents matching selector, read with one find, as the reply's
    // "data": each rendered at the settings' indent into listed as its document arrives.
    bool collectResources(const std::string& database, const std::string& collection,
                          const Poco::MongoDB::Document& selector);
    std::unique_ptr<Mongo::PooledClient> newClient() const;
    // The fence check before a write, where writes are fenced (fenceWritesWith).
    void confirmWriteFence(Mongo::PooledClient& client) const;
    const DataModel::Cfg::HeldStudyLock* writeFence = nullptr;
    Poco::JSON::Object::Ptr newErrorObject(int errorStatus, const std::string& title);
    void setErrorObject(const Poco::JSON::Object::Ptr& error);

    // The stored document that the reply's "data" was made from by the last read or write of
    // one document, and where it is stored; empty after a reset.
    struct Answered
    {
        std::string database;
        std::string collection;
        Poco::MongoDB::Document::Ptr document;
    };

    Poco::Logger& logger;
    Settings settings;
    std::string basePath;
    Poco::JSON::Object::Ptr document;
    int status = 0;
    Answered answered;
    // A collection read's resources, each rendered as it stands in the reply's "data" (whose
    // own entry then is an empty array); empty for every other reply.
    std::vector<std::string> listed;
    std::size_t sent = 0;
};

#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Document.h>

#include <memory>
#include <string>
#include <vector>

#include "datamodel/KeyVal.h"
#include "datamodel/ObjectId.h"
#include "datamodel/Status.h"
#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"

namespace DataModel::Cfg
{

class Database;
class ItemListBase;

// Base of every stored study configuration item: id, name, description, collection name (the
// item's type text and MongoDB collection) and the "edc-information" map, plus a plain back
// pointer to the Database whose list holds it.
//
// How a concrete item class is written:
//   - derive from CollectionItem, VersionItem or SequenceItem and pass the collection name to the
//     base constructor;
//   - give it `static constexpr const char* collectionName` (the same text), a static
//     `create(Database*)` factory that makes an empty item held by std::shared_ptr and registers
//     it in that database, and `copyTo(Concrete& other) const` that copies its own fields and
//     then calls its base's copyTo (Database::clone uses both);
//   - override the virtual operations, each calling its direct base's first: validate (return
//     false at once when the base did; record failures with recordFailure), remapIds,
//     fromMongoDB and toMongoDB (the base's keys come first);
//   - read and write links with Cfg::Link (Link.h).
//
// The back pointer does not own: the database owns its items through its lists. It is null for an
// item that was never registered, and a database clears it in the items that still point to it
// when it is destroyed, so an item that outlives its database sees null. An item also knows the
// lists that hold it (of its own database and of any other), which index it by id: every change
// of its id goes to them.
class CollectionItem
{
public:
    CollectionItem(Database* database, const std::string& name, const std::string& description,
                   const std::string& collection);
    virtual ~CollectionItem() = default;

    CollectionItem(const CollectionItem&) = delete;
    CollectionItem& operator=(const CollectionItem&) = delete;

    // The id; an item without one gets a fresh id first, which it keeps. The reference holds
    // until the id changes (a load, a copy, a remap) or the item is destroyed.
    const std::string& id();
    // The id as stored, "_" while none is assigned; never assigns one.
    const std::string& currentId() const { return id_; }
    bool hasId() const { return id_ != "_"; }

    const std::string& name() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    const std::string& description() const { return description_; }
    void setDescription(const std::string& description) { description_ = description; }
    const std::string& collection() const { return collection_; }

    Database* database() const { return database_; }
    void setDatabase(Database* database) { database_ = database; }
    // The database's name, or "" without a database.
    std::string databaseName() const;

    void setEdcInformation(const std::string& key, const std::string& value);
    std::string edcInformation(const std::string& key, const std::string& defaultValue) const;

    // Makes other unassigned (id "_"), gives it this item's name and description where its own are
    // empty, this item's collection name and a copy of the "edc-information". Returns true.
    bool copyTo(CollectionItem& other) const;

    // The id of the study version the item belongs to ("" here).
    virtual std::string versionId() const;
    // Checks the item against its database. Returns false only when the walk over the database
    // cannot go on; failures found clear ok (never set it) and are recorded.
    virtual bool validate(const std::string& context, bool& ok, EdcConnector::Status& status);
    // Replaces the stored ids of other items that are keys of oldToNew by the mapped values.
    virtual void remapIds(const IdMap& oldToNew);
    // Reads "_id", "name", "description" and "edc-information"; mistyped keys are passed over.
    virtual void fromMongoDB(const Poco::MongoDB::Document& document);
    // As fromMongoDB, from lookups in the document's bytes (a view BsonView::checked made), which
    // the readers of the class and its bases share, so that the bytes are walked once. This one
    // decodes them for fromMongoDB; the classes stored by the thousand read the bytes in place,
    // with the same results and the same exceptions.
    virtual void fromBson(Mongo::BsonLookup& document);
    // Appends "name", "description" and "edc-information" (null when empty). "_id" is the
    // store's to write.
    virtual void toMongoDB(Poco::MongoDB::Document& document);
    // The elements of toMongoDB, written as bytes. This one encodes the document toMongoDB
    // makes; the classes stored by the thousand write the bytes themselves, the same bytes.
    virtual void toBson(Mongo::BsonWriter& document);

protected:
    // The fields this class's fromMongoDB reads, from bytes: for the fromBson of a subclass.
    void readFields(Mongo::BsonLookup& document);
    // The elements this class's toMongoDB appends, written as bytes: for the toBson of a subclass.
    void writeFields(Mongo::BsonWriter& document);

    // Records a validation failure of this item: an audit entry in its database named context,
    // with message as text and linked to this item as registered there; sets the message into
    // status as an error when status is given; clears ok. The item must have a database.
    void recordFailure(const std::string& context, const std::string& message, bool& ok,
                       EdcConnector::Status* status);

    // Replaces id by its mapped value when it is a key of oldToNew.
    static void remapId(std::string& id, const IdMap& oldToNew);

private:
    friend class ItemListBase;

    // A list that holds the item, and the item's position in it.
    struct Listing
    {
        ItemListBase* list = nullptr;
        std::size_t position = 0;
    };

    // Sets the id and tells the lists that hold the item.
    void changeId(std::string id);
    // Records that list holds the item at position; a list holds an item at most once.
    void addListing(ItemListBase* list, std::size_t position);
    // Forgets list, if it holds the item.
    void removeListing(const ItemListBase* list);

    Poco::Logger& logger_;
    Database* database_;
    // The lists that hold the item. Nearly every item is held by one list, which firstListing_
    // keeps without a heap block of its own; further lists go to otherListings_. While
    // firstListing_ names no list, otherListings_ is empty.
    Listing firstListing_;
    std::vector<Listing> otherListings_;
    std::string id_ = "_";
    std::string name_;
    std::string description_;
    std::string collection_;
    KeyVal edcInformation_;
};

// An item that belongs to one study version, which it names by "_version".
class VersionItem : public CollectionItem
{
public:
    VersionItem(Database* database, const std::string& name, const std::string& description,
                const std::string& collection);

    std::string versionId() const override { return versionId_; }
    void setVersionId(const std::string& versionId) { versionId_ = versionId; }

    bool copyTo(VersionItem& other) const;

    // The owning version must be registered in the database; a missing one is recorded as a
    // failure and does not stop the walk.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // "_version" as a sub-document must hold a string "id" (Poco::NotFoundException,
    // Poco::BadCastException otherwise); any other type leaves the version id empty.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

protected:
    void readFields(Mongo::BsonLookup& document);
    void writeFields(Mongo::BsonWriter& document);

private:
    std::string versionId_;
    Poco::Logger& logger_;
};

}  // namespace DataModel::Cfg

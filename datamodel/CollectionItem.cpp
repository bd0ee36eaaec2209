/*
 * Holds what the items of a study database share: id, name, description, EDC information and, in
 * VersionItem, the owning version. An id is generated when id() finds none, and changeId() passes
 * a change on to the lists that hold the item. When reading, writing and checking, VersionItem
 * runs the base method first and then adds the version. fromBson() and toBson() go through a Poco
 * document and the virtual fromMongoDB() and toMongoDB(); readFields() and writeFields() handle
 * the same fields directly, for classes that override the former two.
 */
#include "datamodel/CollectionItem.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/MongoDB/ObjectId.h>

#include <algorithm>
#include <utility>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "mongo/BsonCodec.h"

namespace DataModel::Cfg
{

CollectionItem::CollectionItem(Database* database, const std::string& name,
                               const std::string& description, const std::string& collection)
    : logger_(classLogger<CollectionItem>("DataModel.Cfg.CollectionItem")),
      database_(database),
      name_(name),
      description_(description),
      collection_(collection)
{
}

// Not const: the call may generate the id and report it to the lists.
const std::string& CollectionItem::id()
{
    if (!hasId())
        changeId(generateObjectId());
    return id_;
}

void CollectionItem::changeId(std::string id)
{
    if (id == id_)
        return;
    // id_ already holds the new id when the lists are told; the old one is kept aside so that they
    // can find their entry under it.
    const std::string old = std::exchange(id_, std::move(id));
    if (firstListing_.list)
        firstListing_.list->idChanged(firstListing_.position, old, id_);
    for (const Listing& listing : otherListings_)
        listing.list->idChanged(listing.position, old, id_);
}

// Invariant: when firstListing_ is empty, otherListings_ is empty too. An item in a single list
// therefore needs no storage in the vector.
void CollectionItem::addListing(ItemListBase* list, std::size_t position)
{
    if (firstListing_.list)
        otherListings_.push_back({list, position});
    else
        firstListing_ = {list, position};
}

void CollectionItem::removeListing(const ItemListBase* list)
{
    if (firstListing_.list == list)
    {
        firstListing_ = {};
        // The last of the others moves up to keep the invariant of addListing(). With lists A, B
        // and C, removing A leaves C first and B behind it, so the order of the listings means
        // nothing.
        if (!otherListings_.empty())
        {
            firstListing_ = otherListings_.back();
            otherListings_.pop_back();
        }
        return;
    }
    otherListings_.erase(
        std::remove_if(otherListings_.begin(), otherListings_.end(),
                       [list](const Listing& listing) { return listing.list == list; }),
        otherListings_.end());
}

std::string CollectionItem::databaseName() const
{
    return database_ ? database_->name() : std::string();
}

void CollectionItem::setEdcInformation(const std::string& key, const std::string& value)
{
    edcInformation_.set(key, value);
}

std::string CollectionItem::edcInformation(const std::string& key,
                                           const std::string& defaultValue) const
{
    return edcInformation_.get(key, defaultValue);
}

bool CollectionItem::copyTo(CollectionItem& other) const
{
    // The copy does not take over the source's id; the placeholder goes through changeId() so that
    // lists holding other follow.
    other.changeId("_");
    // A name or description that other already has wins: copying "A" onto an item named "B" leaves
    // "B". The collection and the EDC information are overwritten in any case.
    if (other.name_.empty())
        other.name_ = name_;
    if (other.description_.empty())
        other.description_ = description_;
    other.collection_ = collection_;
    other.edcInformation_ = edcInformation_;
    return true;
}

std::string CollectionItem::versionId() const
{
    return {};
}

bool CollectionItem::validate(const std::string&, bool& ok, EdcConnector::Status& status)
{
    // The return value says whether derived checks can go on, while ok carries the verdict.
    // Without a database there is nowhere to put an audit entry, so this failure goes to the
    // logger.
    if (database_)
        return true;
    logger_.error(Poco::format("Invalid database for : %s", name_));
    status.setError("Internal error: Invalid database");
    ok = false;
    return false;
}

// A plain item refers to no other item, and its own id is not remapped here.
void CollectionItem::remapIds(const IdMap&) {}

void CollectionItem::fromMongoDB(const Poco::MongoDB::Document& document)
{
    using Poco::MongoDB::ObjectId;
    // A field that is missing or of another type leaves the current value in place. The id goes
    // through changeId() to keep the lists in step.
    if (document.isType<ObjectId::Ptr>("_id"))
        changeId(objectIdText(*document.get<ObjectId::Ptr>("_id")));
    if (document.isType<std::string>("name"))
        name_ = document.get<std::string>("name");
    if (document.isType<std::string>("description"))
        description_ = document.get<std::string>("description");
    edcInformation_.readElement(document, "edc-information");
}

void CollectionItem::fromBson(Mongo::BsonLookup& document)
{
    // The call is virtual, so a class that overrides only fromMongoDB() still gets its own fields
    // read.
    fromMongoDB(*Mongo::BsonCodec::decode(document.view().data(), document.view().size()));
}

void CollectionItem::readFields(Mongo::BsonLookup& document)
{
    const Mongo::BsonField id = document.find("_id");
    if (id.is<Poco::MongoDB::ObjectId::Ptr>())
        changeId(id.objectIdHex());
    const Mongo::BsonField name = document.find("name");
    if (name.is<std::string>())
        name_ = name.string();
    const Mongo::BsonField description = document.find("description");
    if (description.is<std::string>())
        description_ = description.string();
    edcInformation_.readElement(document, "edc-information");
}

void CollectionItem::toMongoDB(Poco::MongoDB::Document& document)
{
    // The id is not among the fields written here.
    document.add("name", name_);
    document.add("description", description_);
    edcInformation_.appendAsElement(document, "edc-information");
}

void CollectionItem::toBson(Mongo::BsonWriter& document)
{
    Poco::MongoDB::Document fields;
    // Virtual as well: the fields of a derived class are included.
    toMongoDB(fields);
    document.elementsOf(Mongo::BsonCodec::encode(fields));
}

// Keeps the names and order of toMongoDB(), so that both paths store the same fields.
void CollectionItem::writeFields(Mongo::BsonWriter& document)
{
    document.string("name", name_);
    document.string("description", description_);
    edcInformation_.appendAsElement(document, "edc-information");
}

void CollectionItem::recordFailure(const std::string& context, const std::string& message, bool& ok,
                                   EdcConnector::Status* status)
{
    // The link needs a shared_ptr, which the database holds. An item that is not registered is not
    // found, and the entry then has no link. database_ must not be null, so validate() tests it
    // before anything gets here.
    const auto registered = database_->find(collection_, id_);
    database_->addAuditEntry(AuditEntry::createLinked(database_, context, message, registered));
    // A null status records the failure in the audit trail and in ok only.
    if (status)
        status->setError(message);
    ok = false;
}

void CollectionItem::remapId(std::string& id, const IdMap& oldToNew)
{
    // An id that is not in the map stays, and the map is applied once: with a to b and b to c, "a"
    // becomes "b", not "c".
    const auto it = oldToNew.find(id);
    if (it != oldToNew.end())
        id = it->second;
}

VersionItem::VersionItem(Database* database, const std::string& name,
                         const std::string& description, const std::string& collection)
    : CollectionItem(database, name, description, collection),
      logger_(classLogger<VersionItem>("DataModel.Cfg.VersionItem"))
{
}

bool VersionItem::copyTo(VersionItem& other) const
{
    // Unlike the name, the version replaces the one that other has.
    other.versionId_ = versionId_;
    return CollectionItem::copyTo(other);
}

bool VersionItem::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!CollectionItem::validate(context, ok, status))
        return false;
    if (database()->findStudyVersionById(versionId_))
        return true;
    // A missing version sets the status too, yet true is returned so that the checks of derived
    // classes still run.
    recordFailure(context,
                  Poco::format("Failed to locate '%s.%s'", std::string("version"), versionId_), ok,
                  &status);
    return true;
}

void VersionItem::remapIds(const IdMap& oldToNew)
{
    CollectionItem::remapIds(oldToNew);
    remapId(versionId_, oldToNew);
}

void VersionItem::fromMongoDB(const Poco::MongoDB::Document& document)
{
    CollectionItem::fromMongoDB(document);
    // Cleared first, so that an item read again from a document without "_version" does not keep
    // its former version.
    versionId_.clear();
    if (document.isType<Poco::MongoDB::Document::Ptr>("_version"))
        versionId_ = Link::readId(*document.get<Poco::MongoDB::Document::Ptr>("_version"));
}

void VersionItem::readFields(Mongo::BsonLookup& document)
{
    CollectionItem::readFields(document);
    versionId_.clear();
    const Mongo::BsonField version = document.find("_version");
    if (version.is<Poco::MongoDB::Document::Ptr>())
        versionId_ = Link::readId(version.document());
}

void VersionItem::writeFields(Mongo::BsonWriter& document)
{
    CollectionItem::writeFields(document);
    // An item without a version gets no "_version" at all, which readFields() turns back into an
    // empty id.
    if (!versionId_.empty())
        Link::write(document, "_version", "version", versionId_);
}

void VersionItem::toMongoDB(Poco::MongoDB::Document& document)
{
    CollectionItem::toMongoDB(document);
    if (!versionId_.empty())
        Link::write(document, "_version", "version", versionId_);
}

}  // namespace DataModel::Cfg

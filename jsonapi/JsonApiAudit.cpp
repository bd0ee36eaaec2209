/*
 * Turns the creation, update and deletion of stored resources into audit messages and stores them
 * as entries linked to a data model item. The two writeAuditEntry overloads compare or list the
 * attributes of a request body, while a study's update goes to writeStudyAuditEntry, which looks
 * at its active version alone. Attribute values become text through valueText, which drops
 * credential members on the way, and the write paths end in storeAuditEntries. Items and their
 * names come from loadItem, which takes the document held in the member answered when it is the
 * one asked for and otherwise reads the database, so a name can be given only while one of the two
 * has the document.
 */
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/String.h>

#include <set>
#include <sstream>

#include "datamodel/AuditEntry.h"
#include "datamodel/CredentialNames.h"
#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/PooledClient.h"

namespace
{
using Struct = Poco::Dynamic::Struct<std::string>;
using Vector = std::vector<Poco::Dynamic::Var>;

// Attributes no audit entry records.
const std::set<std::string> kUnaudited = {"number",         "edc-information", "execution-time",
                                          "reference-time", "sequence",        "can-change"};
// What an absent or null attribute reads as in the update comparison.
const std::string kAbsent = " ";

// Declared ahead because the two templates below call it and it calls them: the three recurse
// together through nested values. A body that passed checkBodyData keeps this recursion within 64
// levels.
Poco::Dynamic::Var toJsonValue(const Poco::Dynamic::Var& value);

// The members of an object as a JSON object, without those named as credentials.
template <typename Members>
Poco::Dynamic::Var objectWithoutCredentials(const Members& members)
{
    // A default Poco JSON object keeps its members sorted by name, so the same members give the
    // same text whatever order they were written in. The update comparison relies on this:
    // {"b":1,"a":2} and {"a":2,"b":1} count as equal.
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& [name, member] : members)
    {
        if (!EdcConnector::isCredentialName(name))
            object->set(name, toJsonValue(member));
    }
    return object;
}

template <typename Elements>
Poco::Dynamic::Var arrayOf(const Elements& elements)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const auto& element : elements)
        array->add(toJsonValue(element));
    return array;
}

// A value of a request body or a stored resource as JSON, with every member whose name is a
// credential's left out at any depth, as the request-level audit record leaves them out.
Poco::Dynamic::Var toJsonValue(const Poco::Dynamic::Var& value)
{
    using Poco::JSON::Array;
    using Poco::JSON::Object;
    // A request body holds Struct and Vector values, a parsed JSON document holds Object::Ptr and
    // Array::Ptr. Both forms are mapped to the same JSON types here, so that old and new values
    // can be compared as text.
    if (value.type() == typeid(Struct))
        return objectWithoutCredentials(value.extract<Struct>());
    if (value.type() == typeid(Object::Ptr))
        return objectWithoutCredentials(*value.extract<Object::Ptr>());
    if (value.type() == typeid(Vector))
        return arrayOf(value.extract<Vector>());
    if (value.type() == typeid(Array::Ptr))
        return arrayOf(*value.extract<Array::Ptr>());
    return value;
}

// Whether an entry may record the attribute: a credential's value is recorded nowhere.
bool isRecorded(const std::string& name)
{
    // This looks at the attribute's own name only. Inside an object value, credentials are left
    // out by objectWithoutCredentials, but a member called "sequence" is still recorded there.
    return kUnaudited.count(name) == 0 && !EdcConnector::isCredentialName(name);
}

// The text of an attribute value, from a request body or from a stored resource alike: a string
// as it is, objects and arrays as compact JSON, other values by the library's conversion; empty
// for null.
std::string valueText(const Poco::Dynamic::Var& value)
{
    // Must come before the conversion at the end, which throws on an empty value.
    if (value.isEmpty())
        return "";
    // Strings are not quoted, so the text does not show the type: the number 5 and the string "5"
    // both read as 5 and are equal in the update comparison.
    if (value.isString())
        return value.extract<std::string>();
    // The credentials are gone before anything is serialized. An update that changes only a
    // credential inside an object therefore gives equal old and new texts, and no entry.
    const Poco::Dynamic::Var json = toJsonValue(value);
    if (json.type() == typeid(Poco::JSON::Object::Ptr) ||
        json.type() == typeid(Poco::JSON::Array::Ptr))
    {
        std::ostringstream out;
        // An indent of 0 writes the JSON on one line without padding.
        Poco::JSON::Stringifier::stringify(json, out, 0);
        return out.str();
    }
    return value.convert<std::string>();
}
}  // namespace

// The result is null only if createItemByType gives no item for the collection. With a malformed
// id or a missing document the item is returned unfilled, so a non-null result does not prove that
// the document exists.
std::shared_ptr<DataModel::Cfg::CollectionItem> JsonApiHelper::loadItem(
    DataModel::Cfg::Database& database, const std::string& collection, const std::string& id) const
{
    using DataModel::Cfg::MongoConnection;
    // Made before the read, unlike loadItemByType's result: an entry about a document that is
    // not stored still links an item of the collection's class, and its name reads as empty.
    const auto item = MongoConnection::createItemByType(database, collection);
    if (!item || !DataModel::isObjectIdText(id))
        return item;
    // The document the reply was just made from is the stored one: it is not read again.
    const auto& source = answered.document;
    // The held document is used only if database, collection and id all agree; otherwise an entry
    // would name another item. The type of "_id" is tested first because get throws on a different
    // type. The given id is lowered for the comparison, so an id in upper case still matches.
    if (source && answered.database == database.name() && answered.collection == collection &&
        source->isType<Poco::MongoDB::ObjectId::Ptr>("_id") &&
        DataModel::objectIdText(*source->get<Poco::MongoDB::ObjectId::Ptr>("_id")) ==
            Poco::toLower(id))
    {
        item->fromMongoDB(*source);
        return item;
    }
    // A connection is opened only where there is a document to read.
    MongoConnection connection(settings.host, settings.port);
    std::string error;  // a miss leaves the item empty
    connection.readItemById(id, *item, error);
    return item;
}

// Common last step of the write methods: one entry is made for each message, all with the same
// user and item, and they are inserted with a single insertNew call whose result is returned.
bool JsonApiHelper::storeAuditEntries(
    const std::string& database, const std::string& user, const std::vector<std::string>& messages,
    const std::shared_ptr<DataModel::Cfg::CollectionItem>& item) const
{
    // Nothing to record counts as success. The update overload depends on this: without a changed
    // attribute it arrives here with no messages and a null item, which must not reach
    // createLinked.
    if (messages.empty())
        return true;
    DataModel::Cfg::Database linked(database);
    // A database of the entries alone: storing it leaves the linked item's document untouched.
    DataModel::Cfg::Database entries(database);
    for (const std::string& message : messages)
        entries.addAuditEntry(
            DataModel::Cfg::AuditEntry::createLinked(&linked, user, message, item));
    return entries.insertNew(*newClient());
}

bool JsonApiHelper::writeCollectionAuditEntry(const std::string& user, const std::string& database,
                                              std::shared_ptr<DataModel::Cfg::CollectionItem> item,
                                              const std::string& collection,
                                              const std::string& oldValue,
                                              const std::string& newValue,
                                              const std::string& action)
{
    return storeAuditEntries(database, user,
                             {collectionAuditText(collection, oldValue, newValue, action)}, item);
}

// With action "UPDATE", collection "site", old value "A" and new value "B" the text is: UPDATE:
// collection 'site', old value: 'A', new value: 'B'.
std::string JsonApiHelper::collectionAuditText(const std::string& collection,
                                               const std::string& oldValue,
                                               const std::string& newValue,
                                               const std::string& action)
{
    // Appended rather than formatted: an import writes one such text per item it creates.
    std::string text;
    // The fixed parts add up to at most 46 characters, so the 48 extra hold the longest form
    // without a second allocation.
    text.reserve(action.size() + collection.size() + oldValue.size() + newValue.size() + 48);
    text.append(action).append(": collection '").append(collection).append("'");
    if (!oldValue.empty())
        text.append(", old value: '").append(oldValue).append("'");
    // An empty new value is left out only beside an old one. A deletion thus shows the old value
    // alone, and with both empty the text still ends in new value: ''.
    if (oldValue.empty() || !newValue.empty())
        text.append(", new value: '").append(newValue).append("'");
    return text.append(".");
}

// The entry names the deleted item but is linked to the linking one. The deleted item's name is
// read from its document, so the call needs that document still stored or held in answered;
// otherwise the old value is empty.
bool JsonApiHelper::writeDeletionAuditEntry(const std::string& user, const std::string& database,
                                            const std::string& linkingCollection,
                                            const std::string& linkingId,
                                            const std::string& deletedCollection,
                                            const std::string& deletedId, const std::string& action)
{
    DataModel::Cfg::Database loaded(database);
    const auto deleted = loadItem(loaded, deletedCollection, deletedId);
    if (!deleted)
        return true;  // no item type: nothing to name, no entry
    const auto linking = loadItem(loaded, linkingCollection, linkingId);
    return writeCollectionAuditEntry(user, database, linking, deletedCollection, deleted->name(),
                                     "", action);
}

// Records a change of the active version by the names of the versions, not their ids. The study
// argument must hold the state from before the update, since its activeVersionId is taken as the
// old value. Changed attributes of a study give no entry here.
bool JsonApiHelper::writeStudyAuditEntry(const std::string& user, const std::string& database,
                                         const Poco::Dynamic::Struct<std::string>& data,
                                         const Poco::JSON::Object& before,
                                         const DataModel::Cfg::StudyInfo& study)
{
    // Checked before the body is looked at, so a before object without relationships throws even
    // if the update touches none.
    if (before.getObject("relationships").isNull())
        throw Poco::NullPointerException("relationships");
    if (!data.contains("relationships"))
        return true;
    const Struct& relationships = data["relationships"].extract<Struct>();
    if (!relationships.contains("active-version"))
        return true;
    // A null or missing linkage wrote nothing.
    const Struct& activeVersion = relationships["active-version"].extract<Struct>();
    if (!activeVersion.contains("data") || activeVersion["data"].type() != typeid(Struct))
        return true;
    // Brought to the form in which ids are stored, as identifierToDocument does on writing.
    // Otherwise the same id in another letter case would be recorded as a change.
    const std::string newId = DataModel::storedIdText(
        activeVersion["data"].extract<Struct>()["id"].convert<std::string>());
    const std::string oldId = study.activeVersionId();
    if (newId == oldId)
        return true;
    DataModel::Cfg::Database loaded(database);
    // The id "_" stands for no version and gives an empty name without a lookup. Going from "_" to
    // a version named "V2" is recorded with old value '' and new value 'V2'.
    const auto versionName = [&](const std::string& versionId)
    { return versionId == "_" ? std::string() : loadItem(loaded, "version", versionId)->name(); };
    // Poco's %s takes a std::string, which is why the literals are wrapped.
    const std::string message = Poco::format(
        "UPDATE: attribute '%s.%s', old value: '%s', new value: '%s'.", std::string("study"),
        std::string("active-version"), versionName(oldId), versionName(newId));
    return storeAuditEntries(database, user, {message},
                             loadItem(loaded, "study", study.currentId()));
}

// Creation: the first message names the item, then one follows for each recorded attribute with a
// non-empty text. Attributes {"label":"A","number":3,"note":null} give two messages, as "number"
// is unaudited and "note" is null.
bool JsonApiHelper::writeAuditEntry(const std::string& user, const std::string& database,
                                    const std::string& collection, const std::string& id,
                                    const Poco::Dynamic::Struct<std::string>& body)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       const Struct& data = body["data"].extract<Struct>();
                       DataModel::Cfg::Database loaded(database);
                       const auto item = loadItem(loaded, collection, id);
                       if (!item)
                           return true;
                       std::vector<std::string> messages{
                           collectionAuditText(collection, "", item->name(), "CREATE")};
                       if (data.contains("attributes"))
                       {
                           for (const auto& [name, value] : data["attributes"].extract<Struct>())
                           {
                               const std::string text = valueText(value);
                               if (!isRecorded(name) || text.empty())
                                   continue;
                               messages.push_back(Poco::format("CREATE: '%s.%s', new value: '%s'.",
                                                               collection, name, text));
                           }
                       }
                       return storeAuditEntries(database, user, messages, item);
                   });
}

// Update: only attributes present in the body are compared with before, so one the client left out
// gives no message. The before object must have been taken ahead of the write, or old and new
// values would be equal.
bool JsonApiHelper::writeAuditEntry(const std::string& user, const std::string& database,
                                    const std::string& collection, const std::string& id,
                                    const Poco::Dynamic::Struct<std::string>& body,
                                    const Poco::JSON::Object& before,
                                    const DataModel::Cfg::StudyInfo& study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       const Struct& data = body["data"].extract<Struct>();
                       if (collection == "study")
                           return writeStudyAuditEntry(user, database, data, before, study);

                       const Poco::JSON::Object::Ptr stored = before.getObject("attributes");
                       if (stored.isNull())
                           throw Poco::NullPointerException("attributes");
                       if (!data.contains("attributes"))
                           return true;
                       DataModel::Cfg::Database loaded(database);
                       std::shared_ptr<DataModel::Cfg::CollectionItem> item;
                       std::vector<std::string> messages;
                       for (const auto& [name, value] : data["attributes"].extract<Struct>())
                       {
                           if (!isRecorded(name))
                               continue;
                           // Null becomes kAbsent but an empty string stays empty, so the two
                           // differ: stored "A" with null in the body is a REMOVE, with "" an
                           // UPDATE to ''.
                           const std::string newText = value.isEmpty() ? kAbsent : valueText(value);
                           const std::string oldText = stored->has(name) && !stored->isNull(name)
                                                           ? valueText(stored->get(name))
                                                           : kAbsent;
                           if (newText == oldText)
                               continue;
                           std::string message;
                           // Equal texts were skipped above, so at most one side is kAbsent here
                           // and the three cases cannot overlap.
                           if (oldText == kAbsent)
                               message = Poco::format("ADD: attribute '%s.%s', new value: '%s'.",
                                                      collection, name, newText);
                           else if (newText == kAbsent)
                               message = Poco::format("REMOVE: attribute '%s.%s', old value: '%s'.",
                                                      collection, name, oldText);
                           else
                               message = Poco::format(
                                   "UPDATE: attribute '%s.%s', old value: '%s', new value: '%s'.",
                                   collection, name, oldText, newText);
                           // Loaded at the first change and then shared by all messages, so an
                           // update that changes nothing reads no document.
                           if (!item)
                               item = loadItem(loaded, collection, id);
                           if (!item)
                               return true;  // no item type
                           messages.push_back(message);
                       }
                       return storeAuditEntries(database, user, messages, item);
                   });
}

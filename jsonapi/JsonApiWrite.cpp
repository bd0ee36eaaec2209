/*
 * Carries out the JSON:API's writes on MongoDB: creating, updating and deleting documents and
 * taking links out of their lists. Each operation runs under guarded() and reports a refusal
 * through setError() and a false result. Creation ends in insertChecked, the updates of a document
 * or of one relation meet in checkedUpdate, and single links are removed through removeLinks. Link
 * targets are checked before an insert or update is sent. The write fence is confirmed ahead of
 * the write or, when a study document is updated, made part of the write's own condition.
 */
#include <Poco/Format.h>
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <set>

#include "datamodel/HeldStudyLock.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/PooledClient.h"

bool JsonApiHelper::checkRelationName(const std::string& relation)
{
    // The name becomes a field name of "$set" or "$pull": no operators, paths or the id.
    static const Poco::RegularExpression linkField("^_[a-z0-9-]+$");
    // The pattern alone would let "_id" through, so it is excluded by name. "_measurements"
    // passes; "$set", "_a.b" and "_Name" do not.
    if (relation != "_id" && linkField.match(relation))
        return true;
    setError(400, "failed to resolve requested URI");
    return false;
}

namespace
{
// Whether fields hold a link field (a name beginning with "_", but "_id").
bool writesLinks(const Poco::MongoDB::Document& fields)
{
    // Names alone decide, so a link written as null counts too. A lone "_" does not.
    std::vector<std::string> names;
    fields.elementNames(names);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name)
                       { return name.size() > 1 && name[0] == '_' && name != "_id"; });
}

// The "id" of the one link under name, empty when there is none.
std::string linkId(const Poco::MongoDB::Document& document, const std::string& name)
{
    using Poco::MongoDB::Document;
    // A list of links, a null or an "id" that is no string also ends as the empty text, so callers
    // cannot tell these from a missing link.
    if (!document.isType<Document::Ptr>(name))
        return "";
    const Document& link = *document.get<Document::Ptr>(name);
    return link.isType<std::string>("id") ? link.get<std::string>("id") : "";
}

// The version a document (as stored or created) belongs to, for the links it holds: a version
// is its own, an item the one its "_version" names; empty for none.
std::string owningVersion(const std::string& collection, const Poco::MongoDB::Document& document)
{
    // This also works for a version that is just being created, because createDocument puts the
    // "_id" in before anything else.
    if (collection != DataModel::Cfg::StudyVersion::collectionName)
        return linkId(document, "_version");
    return document.isType<Poco::MongoDB::ObjectId::Ptr>("_id")
               ? DataModel::objectIdText(*document.get<Poco::MongoDB::ObjectId::Ptr>("_id"))
               : std::string();
}
}  // namespace

// Judges only whether the database carried out the command. A write that matched no document can
// pass here, so callers that care must look at the result's matched count themselves.
bool JsonApiHelper::checkWrite(const Mongo::WriteResult& result, const char* titleFormat)
{
    if (result.succeeded())
        return true;
    // titleFormat needs exactly one "%s", which takes the database's message.
    setError(500, Poco::format(titleFormat, result.errorMessage));
    return false;
}

bool JsonApiHelper::createDocument(const std::string& database, const std::string& collection,
                                   const Poco::Dynamic::Struct<std::string>& body, std::string& id)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       // The id is made here and not left to the database, since the read-back
                       // below needs it. The caller's id is assigned before the checks, so it
                       // holds a value even when creation fails.
                       id = DataModel::generateObjectId();
                       Poco::MongoDB::Document created;
                       created.add("_id", DataModel::toObjectId(id));
                       if (!bodyToDocument(body, collection, created, "") ||
                           !checkCreatedVersion(collection, created))
                           return false;
                       // Checked after the body, so a request with both a bad body and an unknown
                       // database is answered for its body.
                       if (!isAcceptableDatabase(database))
                       {
                           setError(404, notFound, linkBase() + "/" + database + "/" + collection);
                           return false;
                       }
                       if (!insertChecked(database, collection, created))
                           return false;
                       // The answer is built from the document as stored, not from the one sent.
                       if (!generateDocumentByKeyValue(database, collection, "_id", id))
                           return false;
                       status = 201;
                       return true;
                   });
}

// Collections whose documents have no "_version" link pass at once. For the others only the
// presence of the link is tested; whether its target fits is left to checkLinkTargets in
// insertChecked.
bool JsonApiHelper::checkCreatedVersion(const std::string& collection,
                                        const Poco::MongoDB::Document& created)
{
    if (!DataModel::Cfg::LinkField::find(collection, "_version") ||
        !created.get("_version").isNull())
        return true;
    setError(400, Poco::format("'versions' is missing: %s is created in the version it "
                               "belongs to",
                               withArticle(collection)));
    return false;
}

bool JsonApiHelper::insertChecked(const std::string& database, const std::string& collection,
                                  const Poco::MongoDB::Document& created)
{
    // One client serves the link check, the fence and the insert. The last argument of
    // checkLinkTargets is null because a new document has no stored version to compare with.
    const std::unique_ptr<Mongo::PooledClient> client = newClient();
    if (!checkLinkTargets(*client, database, collection, created,
                          owningVersion(collection, created), nullptr))
        return false;
    // Comes after the link check, so that as little time as possible passes between confirming the
    // fence and the insert.
    confirmWriteFence(*client);
    // Lower-case "internal", unlike the other writes: clients compare the titles as they stand.
    return checkWrite(client->insert(database, collection, created), "internal db error: '%s'");
}

// The common path of updateDocumentByKeyValue and updateRelation. True means that nothing stands
// against answering, not that something was written: the selector may match no document, or "$set"
// may be empty. The caller then reads the document back. changed is filled only by a write without
// a condition and otherwise stays as the caller passed it.
bool JsonApiHelper::checkedUpdate(const std::string& database, const std::string& collection,
                                  const std::string& key, const std::string& value,
                                  const Poco::MongoDB::Document& update,
                                  const DataModel::Cfg::StudyInfo* study,
                                  Poco::MongoDB::Document::Ptr* changed)
{
    Poco::MongoDB::Document selector;
    // A selector that can match nothing changes nothing; the read-back answers 404.
    if (!keySelector(database, key, value, selector))
        return true;
    // Both callers add "$set" before they fill it; an update without one must not be passed in.
    const auto& set = *update.get<Poco::MongoDB::Document::Ptr>("$set");
    // Nothing to write (a body of null linkages, or of relationships without "data"): the
    // read-back answers with the document as it is.
    if (set.empty())
        return true;
    const std::unique_ptr<Mongo::PooledClient> client = newClient();
    // The links of a document that belongs to a version stay in it: its "_version" as stored.
    // A widget's lists that are written are paired with those stored.
    Poco::MongoDB::Document::Ptr stored;
    const bool pairs = writesWidgetLists(collection, set);
    // The stored document costs a read, so it is fetched only if its version or its lists are
    // needed. Links of a study document are checked with an empty owning version instead.
    if ((writesLinks(set) && collection != DataModel::Cfg::StudyInfo::collectionName) || pairs)
    {
        Poco::MongoDB::Document::Ptr projection = new Poco::MongoDB::Document;
        // MongoDB returns "_id" along with a projection unless told otherwise, and owningVersion
        // relies on it when the document is itself a version.
        projection->add("_version", static_cast<Poco::Int32>(1));
        if (pairs)
            addWidgetLists(*projection);
        stored = client->findOne(database, collection, selector, projection);
    }
    // The address of this text is passed only if a document was read. That keeps apart "read, and
    // without a version" (an empty text) and "nothing read" (a null pointer).
    const std::string storedVersion = stored ? linkId(*stored, "_version") : "";
    if (!checkLinkTargets(*client, database, collection, set,
                          stored ? owningVersion(collection, *stored) : "",
                          stored ? &storedVersion : nullptr))
        return false;
    Poco::MongoDB::Document paired;
    // Without a stored widget there is nothing to pair with; the update then goes out as it came.
    if (pairs && stored &&
        !pairWidgetLists(*client, database, *stored, set, paired.addNewDocument("$set")))
        return false;
    // A reference to one of two documents that both live until the return, so nothing is copied.
    // From here on sent must be used, not update, or the paired fields would be lost.
    const Poco::MongoDB::Document& sent = pairs && stored ? paired : update;
    // Collects what must still hold in the stored study document when the write arrives.
    // checkStudyLinks and the fence are both handed it; if it stays empty, the plain path below is
    // taken.
    Poco::MongoDB::Document condition;
    const bool ofStudy = collection == DataModel::Cfg::StudyInfo::collectionName;
    if (study && ofStudy &&
        (!checkStudyFields(*client, database, selector, set) ||
         !checkStudyLinks(set, *study, condition)))
        return false;
    // The study document's write is a commit point: it takes effect under the fence alone.
    // Any other document's follows the check of the fence.
    if (writeFence && ofStudy)
        writeFence->fenced(condition);
    else
        confirmWriteFence(*client);
    // Nothing has to be compared, so a write that matches no document needs no explanation here.
    if (condition.empty())
    {
        // The write answers with the document as it is then: no read of it after.
        if (changed)
            return checkWrite(
                client->findAndModify(database, collection, selector, sent, *changed));
        return checkWrite(client->update(database, collection, selector, sent));
    }

    // Selector and condition go out as one query. MongoDB changes a single document atomically, so
    // no other writer can come between the test of the condition and the write.
    Poco::MongoDB::Document conditioned;
    std::vector<std::string> names;
    for (const auto* part : {&selector, &condition})
    {
        // elementNames appends to the vector. Without the clear, the second round would ask
        // condition for the selector's names too and add null elements.
        names.clear();
        part->elementNames(names);
        for (const std::string& name : names)
            conditioned.addElement(part->get(name));
    }
    const Mongo::WriteResult result = client->update(database, collection, conditioned, sent);
    if (!checkWrite(result))
        return false;
    // Found, but no longer as the request read it: another holder raised the fence, or
    // another writer changed the list meanwhile.
    if (result.matched == 0 && client->findOne(database, collection, selector))
    {
        // A raised fence leaves matched at 0 just as a changed list does, so the fence is
        // confirmed before the conflict is put down to the list.
        if (writeFence && ofStudy)
            writeFence->confirmFence(*client);
        setError(409, "the study's versions changed meanwhile; read the study again");
        return false;
    }
    return true;
}

// Writes the body's fields as one "$set" and answers with the whole document. The update may
// select by a key other than "_id"; the answer then comes from a second read by the same key.
bool JsonApiHelper::updateDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value,
                                             const Poco::Dynamic::Struct<std::string>& body,
                                             const DataModel::Cfg::StudyInfo* study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       Poco::MongoDB::Document update;
                       // A reference into update: bodyToDocument fills the "$set" in place, so
                       // update has to outlive it.
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       if (!bodyToDocument(body, collection, set, key == "_id" ? value : ""))
                           return false;
                       Poco::MongoDB::Document::Ptr changed;
                       if (!checkedUpdate(database, collection, key, value, update, study,
                                          key == "_id" ? &changed : nullptr))
                           return false;
                       // Still null after an update by another key, with nothing to write, or with
                       // a condition on a study document. The read-back covers these and also a
                       // document that does not exist.
                       if (!changed)
                           return generateDocumentByKeyValue(database, collection, key, value);
                       reset();
                       answerWith(database, collection, changed);
                       return true;
                   });
}

// Replaces one relation through the same checks as an update of the whole document, then answers
// with that relation alone. No changed document is asked for, as the answer is generated from the
// stored relation.
bool JsonApiHelper::updateRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const Poco::Dynamic::Struct<std::string>& body,
                                   const DataModel::Cfg::StudyInfo* study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       // Must come first: the name is used as a field of "$set" further down.
                       if (!checkRelationName(relation))
                           return false;
                       // The audit entries about a document are read, never written.
                       if (relation == "_audit-entries")
                           return generateRelation(database, collection, id, relation);
                       Poco::MongoDB::Document update;
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       // The shape is checked before the conversion, and either one can end the
                       // request before the database is written to.
                       if (!checkLinkShape(collection, relation, body) ||
                           !relationshipToDocument(relation, body, set))
                           return false;
                       if (!checkedUpdate(database, collection, "_id", id, update, study))
                           return false;
                       return generateRelation(database, collection, id, relation);
                   });
}

// Deleting is repeatable: a document that is already gone, or a key that can match nothing, is
// answered with 204 like a real removal. Only a failed command or an exception gives another
// answer.
bool JsonApiHelper::deleteDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            Poco::MongoDB::Document selector;
            // Without a usable selector no client is taken and nothing is sent, but the answer
            // below stays the same.
            if (keySelector(database, key, value, selector))
            {
                const std::unique_ptr<Mongo::PooledClient> client = newClient();
                confirmWriteFence(*client);
                if (!checkWrite(client->remove(database, collection, selector)))
                    return false;
            }
            reset();
            status = 204;
            // The value is logged only when it is an id; for another key the log shows an empty
            // place instead.
            logger.information(Poco::format("DeleteDocument '%s/%s/%s'", database, collection,
                                            key == "_id" ? value : std::string()));
            return true;
        });
}

// The query is sent as the caller built it, so an empty one restricts nothing. A database that is
// not acceptable counts as success with nothing removed.
bool JsonApiHelper::deleteMatching(const std::string& database, const std::string& collection,
                                   const Poco::MongoDB::Document& query)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            if (!isAcceptableDatabase(database))
                return true;
            const std::unique_ptr<Mongo::PooledClient> client = newClient();
            confirmWriteFence(*client);
            logger.information(Poco::format("DeleteMatching '%s/%s'", database, collection));
            return checkWrite(client->remove(database, collection, query));
        });
}

// Takes the links to the given ids out of one relation in each document of the collection that
// holds such a link. This is meant for many documents at once, whereas deleteRelation changes the
// list of one.
bool JsonApiHelper::pullLinks(const std::string& database, const std::string& collection,
                              const std::string& relation, const std::vector<std::string>& ids)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            if (!checkRelationName(relation))
                return false;
            // With no ids the selector could match nothing, so the round trip is saved.
            if (!isAcceptableDatabase(database) || ids.empty())
                return true;
            Poco::MongoDB::Array::Ptr listed = new Poco::MongoDB::Array;
            // BSON arrays are documents whose fields are named "0", "1" and so on; the size before
            // adding is the next name.
            for (const std::string& id : ids)
                listed->add(std::to_string(listed->size()), id);
            Poco::MongoDB::Document selector;
            // For "_measurements" and ids a, b the selector is "_measurements.id" in [a, b], and
            // the update pulls from "_measurements" the links whose id is in [a, b]. The path can
            // be put together like this because checkRelationName admits no dot and no "$".
            selector.addNewDocument(relation + ".id").add("$in", listed);
            Poco::MongoDB::Document update;
            update.addNewDocument("$pull").addNewDocument(relation).addNewDocument("id").add(
                "$in", listed);
            const std::unique_ptr<Mongo::PooledClient> client = newClient();
            confirmWriteFence(*client);
            logger.information(Poco::format("PullLinks '%s/%s' %s of %z documents", database,
                                            collection, relation, ids.size()));
            // MongoDB changes only the first match unless told to update several; the other
            // documents would keep their links.
            return checkWrite(
                client->update(database, collection, selector, update, Mongo::UPDATE_MULTI));
        });
}

bool JsonApiHelper::deleteRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const std::string& relatedId)
{
    // The empty last argument stands for no second list. The signature is taken here so that
    // guarded() is given this method's and not that of removeLinks.
    return removeLinks(__PRETTY_FUNCTION__, database, collection, id, relation, relatedId, "");
}

bool JsonApiHelper::deletePairedRelation(const std::string& database, const std::string& collection,
                                         const std::string& id, const std::string& relation,
                                         const std::string& relatedId, const std::string& paired)
{
    return removeLinks(__PRETTY_FUNCTION__, database, collection, id, relation, relatedId, paired);
}

// Removes the links to relatedId from one document. Without a paired list a single "$pull" does
// it; with one, the entries at the same positions must go too, which needs the lists to be read
// first.
bool JsonApiHelper::removeLinks(const char* signature, const std::string& database,
                                const std::string& collection, const std::string& id,
                                const std::string& relation, const std::string& relatedId,
                                const std::string& paired)
{
    return guarded(
        signature,
        [&]
        {
            reset();
            if (!checkRelationName(relation))
                return false;
            Poco::MongoDB::Document selector;
            if (!keySelector(database, "_id", id, selector))
                return true;  // names no document: nothing to remove
            const std::unique_ptr<Mongo::PooledClient> client = newClient();
            confirmWriteFence(*client);
            if (!paired.empty())
                return removePairedLinks(*client, database, collection, id, relation, relatedId,
                                         paired);
            Poco::MongoDB::Document update;
            // "$pull" compares only the "id", whatever else a link holds, and removes each link
            // that matches, duplicates included. The server changes the list itself, so no retry
            // is needed here.
            update.addNewDocument("$pull").addNewDocument(relation).add("id", relatedId);
            logger.information(Poco::format("Update '%s/%s' {%s,%s}", database, collection,
                                            selector.toString(), update.toString()));
            return checkWrite(client->update(database, collection, selector, update));
        });
}

bool JsonApiHelper::removePairedLinks(Mongo::PooledClient& client, const std::string& database,
                                      const std::string& collection, const std::string& id,
                                      const std::string& relation, const std::string& relatedId,
                                      const std::string& paired)
{
    // Each attempt writes only where the lists are still as it read them, so that another
    // writer's removal from the same lists is never written over; one that lost the race reads
    // the lists again.
    for (int attempt = 0; attempt < pairedRemovalAttempts; ++attempt)
    {
        // Selector and update start afresh each time, since pairedRemoval adds the lists it read
        // and a "$set" to them. Those of a lost attempt would demand lists that are out of date.
        // The result of keySelector needs no test, as removeLinks has already accepted the same
        // id.
        Poco::MongoDB::Document selector;
        keySelector(database, "_id", id, selector);
        Poco::MongoDB::Document update;
        if (!pairedRemoval(client, database, collection, selector, relation, relatedId, paired,
                           update))
            return true;  // no such link: nothing to remove
        logger.information(Poco::format("Update '%s/%s' {%s,%s}", database, collection,
                                        selector.toString(), update.toString()));
        const Mongo::WriteResult result = client.update(database, collection, selector, update);
        if (!checkWrite(result))
            return false;
        // No match means that a list changed after the read or that the document is gone. The next
        // round tells which: pairedRemoval finds no link in a missing document, and the removal
        // ends as done.
        if (result.matched > 0)
            return true;
    }
    // Reached only if each attempt lost the race; nothing has been written then.
    setError(409, Poco::format("the lists of %s '%s' kept changing; delete again", collection, id));
    return false;
}

namespace
{
// An element carries its own name, so putting its value under another name takes a new element of
// the same type. False means the element is of another type, and nothing was added. A nested
// document or array is held by shared pointer, so target shares it with the source.
template <typename T>
bool appendAs(Poco::MongoDB::Array& target, const std::string& name,
              const Poco::MongoDB::Element::Ptr& element)
{
    const auto* concrete = dynamic_cast<const Poco::MongoDB::ConcreteElement<T>*>(element.get());
    if (!concrete)
        return false;
    target.add(name, concrete->value());
    return true;
}

}  // namespace

void JsonApiHelper::appendRenamed(Poco::MongoDB::Array& target, const std::string& name,
                                  const Poco::MongoDB::Element::Ptr& element)
{
    using Poco::MongoDB::Array;
    using Poco::MongoDB::Document;
    // An element has one concrete type, so at most one of these succeeds and their order does not
    // affect the result. The first success ends the chain.
    if (!appendAs<Document::Ptr>(target, name, element) &&
        !appendAs<Array::Ptr>(target, name, element) &&
        !appendAs<Poco::MongoDB::NullValue>(target, name, element) &&
        !appendAs<std::string>(target, name, element) && !appendAs<bool>(target, name, element) &&
        !appendAs<Poco::Int32>(target, name, element) &&
        !appendAs<Poco::Int64>(target, name, element) && !appendAs<double>(target, name, element))
        target.addElement(element);
}

namespace
{
// The elements of array in the data model's order, but those at the positions dropped, numbered
// "0", "1", ... as the JSON:API writes arrays.
Poco::MongoDB::Array::Ptr withoutPositions(const Poco::MongoDB::Array& array,
                                           const std::set<std::size_t>& dropped)
{
    // With three elements and position 1 dropped, the first stays "0" and the third becomes "1".
    // If all are dropped the result is an empty array, not null.
    Poco::MongoDB::Array::Ptr kept = new Poco::MongoDB::Array;
    const std::vector<std::string> names = DataModel::orderedElementNames(array);
    for (std::size_t position = 0; position < names.size(); ++position)
    {
        // Positions beyond the end of array match nothing, so the same set can be used on a paired
        // list that is shorter than the links.
        if (dropped.count(position) == 0)
            JsonApiHelper::appendRenamed(*kept, std::to_string(kept->size()),
                                         array.Document::get(names[position]));
    }
    return kept;
}
}  // namespace

// Reads both lists and prepares one attempt: update gets the lists without the links to relatedId,
// selector the lists as read. False means there is no such link; selector and update are then
// unchanged.
bool JsonApiHelper::pairedRemoval(Mongo::PooledClient& client, const std::string& database,
                                  const std::string& collection, Poco::MongoDB::Document& selector,
                                  const std::string& relation, const std::string& relatedId,
                                  const std::string& paired, Poco::MongoDB::Document& update)
{
    using Poco::MongoDB::Array;
    using Poco::MongoDB::Document;
    Document::Ptr projection = new Document;
    projection->add(relation, static_cast<Poco::Int32>(1));
    projection->add(paired, static_cast<Poco::Int32>(1));
    const Document::Ptr stored = client.findOne(database, collection, selector, projection);
    if (!stored || !stored->isType<Array::Ptr>(relation))
        return false;
    const Array& links = *stored->get<Array::Ptr>(relation);
    // Positions are counted in the order that withoutPositions uses as well. If the two differed,
    // the wrong entries would be dropped.
    const std::vector<std::string> names = DataModel::orderedElementNames(links);
    std::set<std::size_t> dropped;
    for (std::size_t position = 0; position < names.size(); ++position)
    {
        const auto& name = names[position];
        if (links.Document::isType<Document::Ptr>(name))
        {
            const Document& link = *links.Document::get<Document::Ptr>(name);
            // A link without a text "id" is never dropped but still takes up a position, so the
            // entries after it stay matched. A link listed twice has both positions dropped.
            if (link.isType<std::string>("id") && link.get<std::string>("id") == relatedId)
                dropped.insert(position);
        }
    }
    if (dropped.empty())
        return false;
    Document& set = update.addNewDocument("$set");
    const Array::Ptr kept = withoutPositions(links, dropped);
    set.add(relation, kept);
    // The selector asks for the list as it was read, not as it will be written. MongoDB compares
    // arrays whole, order included, so an added, removed or moved link makes the update match
    // nothing.
    selector.add(relation, stored->get<Array::Ptr>(relation));
    // A paired field that is missing or no array is neither written nor made part of the
    // condition; the links are removed all the same.
    if (stored->isType<Array::Ptr>(paired))
    {
        set.add(paired, withoutPositions(*stored->get<Array::Ptr>(paired), dropped));
        selector.add(paired, stored->get<Array::Ptr>(paired));
    }
    // The widget's count of its measurements follows the list.
    if (collection == DataModel::Cfg::Widget::collectionName && relation == "_measurements")
        set.add("number-of-measurements", static_cast<Poco::Int64>(kept->size()));
    return true;
}

#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/Types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Mongo
{

class BsonView;

// One element of a BsonView: its BSON type code, its name and its value, read in place.
struct BsonField
{
    int type = 0;
    std::string_view name;
    const char* value = nullptr;

    // Whether the value is of the type code Poco::MongoDB gives T (as Document::isType<T>).
    template <typename T>
    bool is() const
    {
        return type == Poco::MongoDB::ElementTraits<T>::TypeId;
    }

    // The value as each type code holds it. The caller checks the type first.
    std::string string() const;
    double number() const;
    Poco::Int32 int32() const;
    Poco::Int64 int64() const;
    bool boolean() const;
    // Of a document (0x03) or an array (0x04).
    BsonView document() const;
    // The 24 lower-case hexadecimal digits of an ObjectId (0x07).
    std::string objectIdHex() const;
};

// The bytes of one BSON document, checked, for reading its fields in place without building a
// document: BsonLookup looks fields up by name, forEach walks them all. A view holds no state
// beyond the bytes, which must outlive it; a const view may be shared between threads.
class BsonView
{
public:
    // Views bytes that BsonCodec::check accepts; throws what it throws for any others.
    static BsonView checked(const void* data, std::size_t size);

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Calls visit with each element in order, duplicates included.
    template <typename Visit>
    void forEach(Visit visit) const
    {
        for (const char* pos = data_ + 4; *pos != '\0';)
        {
            const BsonField field = fieldAt(pos);
            visit(field);
            pos = field.value + valueSize(field);
        }
    }

private:
    // Of bytes already checked.
    BsonView(const char* data, std::size_t size) : data_(data), size_(size) {}
    friend struct BsonField;
    friend class BsonLookup;

    static BsonField fieldAt(const char* pos);
    static std::size_t valueSize(const BsonField& field);

    const char* data_;
    std::size_t size_;
};

// Lookups by name in one BsonView, for a reader that takes a few fields of each of many stored
// documents. They answer as those of Poco::MongoDB::Document over BsonCodec::decode of the same
// bytes: a name given twice finds its first element, a missing name throws
// Poco::NotFoundException (the name), another type Poco::BadCastException ("Invalid type
// mismatch!"). A lookup goes on from where the earlier ones stopped (see find), so the object
// keeps how far they walked: one per reader and thread, while the view may be shared.
class BsonLookup
{
public:
    explicit BsonLookup(const BsonView& view) : view_(view), next_(view.data() + 4) {}

    const BsonView& view() const { return view_; }

    // The first element named name; a field of type 0 when there is none.
    BsonField find(std::string_view name);
    // Whether the first element named name is of the type code Poco::MongoDB gives T.
    template <typename T>
    bool isType(std::string_view name)
    {
        return find(name).is<T>();
    }

    std::string string(std::string_view name);
    // Lookups in the sub-document or array named name.
    BsonLookup document(std::string_view name);
    BsonLookup array(std::string_view name);

private:
    // The element named name of type code type, or the exceptions above.
    BsonField require(std::string_view name, int type);

    BsonView view_;
    // The walk so far: the fields before next_ were walked, and walked_ holds a bit of each
    // one's name (nameBit). A name whose bit is not set is not among them.
    const char* next_;
    std::uint64_t walked_ = 0;
};

}  // namespace Mongo
